/*
 * Turns a store of recordings into the ready-made texts of a list page and passes the row actions
 * on. view() builds a complete snapshot on each call: the cost sums cover all recordings, while
 * the rows come from filteredRecordings() and follow the search text. Its strings are copies, but
 * filteredRecordings() and find() hand out pointers into the store's list, good only until that
 * list changes. The store is only read here, so a change shows up with the next view().
 */
#include "history/history_page_model.h"

#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "base/unicode.h"
#include "history/recording_store.h"
#include "platform/pasteboard.h"

namespace vocalet {

std::string formatLocalDate(TimePoint time, const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat format(icu::UnicodeString::fromUTF8(pattern), icu::Locale::getDefault(), status);
    // A pattern or locale ICU cannot use gives an empty string.
    if (U_FAILURE(status)) return {};
    // The zone as the environment names it now (TZ may change while we run).
    format.adoptTimeZone(icu::TimeZone::detectHostTimeZone());
    // UDate counts milliseconds since 1970 as a double.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    icu::UnicodeString out;
    format.format(static_cast<UDate>(ms), out);
    return toUtf8(out);
}

HistoryPageModel::HistoryPageModel(const RecordingStore* history, HistoryPageActions actions)
    : history_(history), actions_(std::move(actions)) {}

std::string HistoryPageModel::contextTag(const std::string& context) {
    if (context == "code") return "⌥";
    if (context == "chat") return "💬";
    // Any other value, the empty one included, falls back to this sign.
    return "📝";
}

// Cuts down to whole units, so 119 seconds read "1m ago". A timestamp later than now gives a
// negative difference and reads "just now".
std::string HistoryPageModel::relativeTimeString(TimePoint timestamp, TimePoint now) {
    const double s = std::chrono::duration<double>(now - timestamp).count();
    if (s < 60) return "just now";
    if (s < 3600) return fmt::format("{}m ago", static_cast<long long>(s / 60));
    if (s < 86400) return fmt::format("{}h ago", static_cast<long long>(s / 3600));
    // Days are spans of 86400 seconds, not calendar days: 47 hours give d = 1 and read
    // "yesterday". From 7 on the date is shown.
    const long long d = static_cast<long long>(s / 86400);
    if (d == 1) return "yesterday";
    if (d < 7) return fmt::format("{}d ago", d);
    return formatLocalDate(timestamp, "MMM d");
}

// Small amounts keep three decimals so they do not round to nothing: 0.0004 gives "<$0.001",
// 0.0042 gives "$0.004" and 0.128 gives "$0.13". Zero would read "<$0.001" as well, so view() asks
// only for costs above 0.
std::string HistoryPageModel::costText(double cost) {
    if (cost < 0.001) return "<$0.001";
    if (cost < 0.01) return fmt::format("${:.3f}", cost);
    return fmt::format("${:.2f}", cost);
}

// Keeps the order of the store. The search is a case-insensitive substring match on the
// transcription alone, and spaces in it count.
std::vector<const Recording*> HistoryPageModel::filteredRecordings() const {
    std::vector<const Recording*> out;
    if (!history_) return out;
    const auto& all = history_->recordings;
    out.reserve(all.size());
    if (searchText_.empty()) {
        for (const auto& r : all) out.push_back(&r);
        return out;
    }
    const std::string needle = toLower(searchText_);
    for (const auto& r : all)
        if (toLower(r.transcription).find(needle) != std::string::npos) out.push_back(&r);
    return out;
}

std::optional<HistoryPageModel::CostSummary> HistoryPageModel::cloudCostSummary() const {
    if (!history_) return std::nullopt;
    CostSummary summary;
    // A vector, as a map would lose the order of appearance that settles ties in the sort below.
    std::vector<std::pair<std::string, double>> byProvider;  // first appearance order
    bool any = false;
    for (const auto& r : history_->recordings) {
        // Written as a negated comparison so that NaN is skipped too; "<= 0" would let it through
        // and spoil the total.
        if (!r.cloudCostUSD || !(*r.cloudCostUSD > 0)) continue;
        any = true;
        summary.total += *r.cloudCostUSD;
        const std::string name = r.cloudProvider.value_or("Unknown");
        auto it = std::find_if(byProvider.begin(), byProvider.end(), [&](const auto& e) { return e.first == name; });
        if (it == byProvider.end())
            byProvider.emplace_back(name, *r.cloudCostUSD);
        else
            it->second += *r.cloudCostUSD;
    }
    // No cost at all gives none rather than a total of 0, so view() leaves the cost texts empty.
    if (!any) return std::nullopt;
    std::stable_sort(byProvider.begin(), byProvider.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    summary.providers = std::move(byProvider);
    return summary;
}

HistoryPageModel::View HistoryPageModel::view() const {
    View v;
    v.title = "History";
    // Counts all recordings, so the subtitle does not change during a search.
    const size_t count = history_ ? history_->recordings.size() : 0;
    v.subtitle = fmt::format("{} recordings", count);
    v.costSummary = cloudCostSummary();
    if (v.costSummary) {
        v.costTotalText = fmt::format("${:.3f}", v.costSummary->total);
        for (const auto& [name, cost] : v.costSummary->providers)
            v.costEntries.emplace_back(name, fmt::format("${:.3f}", cost));
    }
    v.searchText = searchText_;
    v.showClearButton = !searchText_.empty();
    // Read once, so all rows are measured against the same moment, and taken from the store's
    // clock when there is one.
    const TimePoint now = history_ ? history_->now() : std::chrono::system_clock::now();
    for (const Recording* r : filteredRecordings()) {
        Row row;
        row.id = r->id;
        row.contextTag = contextTag(r->context);
        // The placeholder exists only in the row; copy() takes the stored text.
        row.text = r->transcription.empty() ? "(empty)" : r->transcription;
        row.relativeTime = relativeTimeString(r->timestamp, now);
        if (r->wordCount >= 1) row.wordsText = fmt::format("{} words", r->wordCount);
        if (r->cloudCostUSD && *r->cloudCostUSD > 0) row.costText = costText(*r->cloudCostUSD);
        row.hasAudio = r->hasAudio;
        v.rows.push_back(std::move(row));
    }
    // Tells an empty history from a search without hits.
    if (v.rows.empty()) v.emptyText = searchText_.empty() ? "No recordings yet" : "No matches";
    if (history_ && history_->indexUnreadable())
        v.saveNotice = "The saved history could not be read at start (" + history_->indexReadError() +
                       "). Dictations of this run are listed here until Vocalet quits but are not saved, and their "
                       "audio is not kept; the saved history is left as it is for the next start.";
    return v;
}

// Null for an unknown id, which can happen when the recording went away after the view was built.
const Recording* HistoryPageModel::find(const std::string& id) const {
    if (!history_) return nullptr;
    for (const auto& r : history_->recordings)
        if (r.id == id) return &r;
    return nullptr;
}

void HistoryPageModel::copy(const std::string& id) {
    const Recording* r = find(id);
    if (!r || !actions_.pasteboard) return;
    // Reached only once the recording is found, so an outdated id leaves the clipboard as it was.
    actions_.pasteboard->clearContents();
    actions_.pasteboard->setContents(r->transcription, "");
}

void HistoryPageModel::retranscribe(const std::string& id) {
    // The id is passed on without a look-up, so the callback has to cope with one that no longer
    // exists.
    if (actions_.retranscribe) actions_.retranscribe(id);
}

void HistoryPageModel::deleteRecording(const std::string& id) {
    // Nothing is removed here: the row stays until the callback has changed the store and view()
    // is called again.
    if (actions_.deleteRecording) actions_.deleteRecording(id);
}

}  // namespace vocalet
