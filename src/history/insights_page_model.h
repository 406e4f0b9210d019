#pragma once
// The Insights page: totals of the kept history, sentences about the user's pace,
// streak, active hour and filler words, and three milestones. Every figure is
// computed afresh from the history on each view. Main thread only.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vocalet {

class RecordingStore;

class InsightsPageModel {
public:
    // `history` may be null (an empty history). `fillersCaught` and
    // `totalWordsTranscribed` are the lifetime counters of the settings.
    InsightsPageModel(const RecordingStore* history, int64_t fillersCaught, int64_t totalWordsTranscribed);

    struct Card {
        std::string value;
        std::string caption;
    };
    struct View {
        std::string title;     // "Insights"
        std::string subtitle;  // "Your voice at a glance"
        bool empty = true;     // only the empty state below the header
        std::array<Card, 3> overview;
        std::vector<std::string> performance;                        // insight rows in order
        std::vector<std::pair<std::string, std::string>> milestones;  // label, value
    };
    View view() const;

    static std::string formatCount(int64_t n);
    static std::string formatDuration(double seconds);
    static std::string wordsLabel(int64_t totalWords);
    // The filler-rate row: none below 1 filler or 51 words, or outside the table.
    static std::optional<std::string> fillerRow(int64_t fillersCaught, int64_t totalWords);

private:
    const RecordingStore* history_;
    int64_t fillersCaught_;
    int64_t totalWordsTranscribed_;
};

}  // namespace vocalet
