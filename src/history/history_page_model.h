#pragma once
// The History page of the settings window: every stored dictation, newest first,
// a search over the texts, the sum of what cloud refinement has cost, and per-row
// Copy, Retranscribe and Delete. The page changes nothing itself: re-transcription
// and deletion are the application's callbacks, Copy goes to the clipboard.
// Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "history/recording.h"

namespace vocalet {

class Pasteboard;
class RecordingStore;

struct HistoryPageActions {
    std::function<void(const std::string& id)> retranscribe;  // unset: the button does nothing
    std::function<void(const std::string& id)> deleteRecording;
    std::shared_ptr<Pasteboard> pasteboard;                 // null: Copy does nothing
};

class HistoryPageModel {
public:
    // `history` may be null: an empty history.
    HistoryPageModel(const RecordingStore* history, HistoryPageActions actions);

    struct CostSummary {
        double total = 0;
        std::vector<std::pair<std::string, double>> providers;  // highest cost first
    };
    struct Row {
        std::string id;
        std::string contextTag;     // "⌥", "💬" or "📝"
        std::string text;           // the transcription, or "(empty)"
        std::string relativeTime;
        std::string wordsText;      // "<n> words"; empty for 0 words
        std::string costText;       // empty without a cost
        bool hasAudio = false;
    };
    struct View {
        std::string title;          // "History"
        std::string subtitle;       // "<n> recordings", all of them
        std::optional<CostSummary> costSummary;
        std::string costTotalText;  // "$0.128"
        std::vector<std::pair<std::string, std::string>> costEntries;  // name, "$0.004"
        std::string searchText;
        bool showClearButton = false;
        std::vector<Row> rows;
        std::string emptyText;      // "No recordings yet" / "No matches" when rows is empty
        // Set while the history could not be read at start: this run's dictations
        // are listed but not saved.
        std::optional<std::string> saveNotice;
    };
    View view() const;

    // ---- Intents
    void setSearchText(const std::string& text) { searchText_ = text; }
    void clearSearch() { searchText_.clear(); }
    void copy(const std::string& id);
    void retranscribe(const std::string& id);
    void deleteRecording(const std::string& id);

    const std::string& searchText() const { return searchText_; }
    std::vector<const Recording*> filteredRecordings() const;
    std::optional<CostSummary> cloudCostSummary() const;

    static std::string contextTag(const std::string& context);
    static std::string relativeTimeString(TimePoint timestamp, TimePoint now);
    static std::string costText(double cost);

private:
    const Recording* find(const std::string& id) const;

    const RecordingStore* history_;
    HistoryPageActions actions_;
    std::string searchText_;
};

// A time in the user's locale and time zone with an ICU date pattern ("MMM d").
std::string formatLocalDate(TimePoint time, const char* pattern);

}  // namespace vocalet
