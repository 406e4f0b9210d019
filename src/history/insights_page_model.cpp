/*
 * Builds the content of the Insights page from the recording store and two lifetime counters. The
 * view method fills the three cards first, then the performance rows, then the milestones, leaving
 * out rows that have too little data behind them. The static helpers only format or classify
 * numbers and hold no state. The store is borrowed through a raw pointer, so it must outlive the
 * model.
 */
#include "history/insights_page_model.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/unicode.h"
#include "history/history_page_model.h"
#include "history/insight_texts.h"
#include "history/recording_store.h"

namespace vocalet {

InsightsPageModel::InsightsPageModel(const RecordingStore* history, int64_t fillersCaught,
                                     int64_t totalWordsTranscribed)
    : history_(history), fillersCaught_(fillersCaught), totalWordsTranscribed_(totalWordsTranscribed) {}

// One decimal above a thousand: 1234 gives "1.2k" and 2500000 gives "2.5M".
std::string InsightsPageModel::formatCount(int64_t n) {
    if (n >= 1000000) return fmt::format("{:.1f}M", static_cast<double>(n) / 1000000.0);
    if (n >= 1000) return fmt::format("{:.1f}k", static_cast<double>(n) / 1000.0);
    return fmt::format("{}", n);
}

// Hours keep one decimal, while minutes and seconds are cut to whole numbers: 5400 gives "1.5h",
// 3599 gives "59m".
std::string InsightsPageModel::formatDuration(double s) {
    if (s / 3600 >= 1) return fmt::format("{:.1f}h", s / 3600);
    if (s / 60 >= 1) return fmt::format("{}m", static_cast<long long>(s / 60));
    return fmt::format("{}s", static_cast<long long>(s));
}

// Each limit belongs to the next label: 499 is still "words spoken", 500 is already an essay.
std::string InsightsPageModel::wordsLabel(int64_t n) {
    if (n < 500) return "words spoken";
    if (n < 5000) return "words — a solid essay";
    if (n < 20000) return "words — a short novella";
    if (n < 50000) return "words — a novel's worth";
    if (n < 100000) return "words — a bestseller";
    return "words — a literary career";
}

// The word minimum also keeps the division away from zero. 20 fillers in 1000 words are 2 per
// cent, which falls in the 1.5 to 3 band.
std::optional<std::string> InsightsPageModel::fillerRow(int64_t fillersCaught, int64_t totalWords) {
    if (fillersCaught < 1 || totalWords < 51) return std::nullopt;
    const double rate = static_cast<double>(fillersCaught) / static_cast<double>(totalWords) * 100.0;
    return fillerInsight(rate);
}

InsightsPageModel::View InsightsPageModel::view() const {
    View v;
    v.title = "Insights";
    v.subtitle = "Your voice at a glance";
    // Returns with `empty` still true and only the header set. Everything below relies on at least
    // one entry, as all.back() does.
    if (!history_ || history_->recordings.empty()) return v;
    v.empty = false;
    const auto& all = history_->recordings;

    // A dictation that gave no text stays in the history (with its audio) but, as in
    // the running totals, is not counted as a recording or as audio transcribed.
    const int64_t words = history_->totalWords();
    int64_t counted = 0;
    double seconds = 0;
    for (const auto& r : all)
        if (!r.transcription.empty()) {
            ++counted;
            seconds += r.audioDuration;
        }
    v.overview[0] = {formatCount(words), wordsLabel(words)};
    v.overview[1] = {fmt::format("{}", counted), "recordings"};
    v.overview[2] = {formatDuration(seconds), "audio transcribed"};

    // The store reports 0 when the whole history holds six seconds of audio or less, so no pace
    // row appears then.
    const double wpm = history_->wordsPerMinute();
    if (wpm > 50)
        if (auto text = paceInsight(wpm)) v.performance.push_back(*text);
    const int streak = history_->currentStreakDays();
    // The sentence is lowered because it continues the row: 3 days give "3-day streak — building
    // momentum".
    if (streak >= 1)
        if (auto text = streakInsight(streak)) v.performance.push_back(fmt::format("{}-day streak — {}", streak, toLower(*text)));
    if (auto hour = history_->mostActiveHour()) v.performance.push_back(activeHourInsight(*hour));
    // The filler counter runs over the whole lifetime, so it is divided by the lifetime
    // word count: the kept history holds at most 200 entries and is emptied by Clear All.
    if (auto text = fillerRow(fillersCaught_, totalWordsTranscribed_)) v.performance.push_back(*text);

    // New entries are inserted at the front, so the last one is the oldest still kept.
    v.milestones.emplace_back("First dictation", formatLocalDate(all.back().timestamp, "MMM d, yyyy"));
    double fastest = 0;
    int64_t longest = 0;
    for (const auto& r : all) {
        // Entries of five seconds or less count as 0, since a few words in a tiny time would give
        // an inflated pace. 30 words in 12 seconds are 30 / 0.2 = 150.
        double pace = r.audioDuration > 5 ? static_cast<double>(r.wordCount) / (r.audioDuration / 60) : 0;
        fastest = std::max(fastest, pace);
        longest = std::max(longest, r.wordCount);
    }
    if (fastest > 0) v.milestones.emplace_back("Fastest burst", fmt::format("{} wpm", static_cast<long long>(fastest)));
    if (longest >= 4) v.milestones.emplace_back("Longest dictation", fmt::format("{} words", longest));
    return v;
}

}  // namespace vocalet
