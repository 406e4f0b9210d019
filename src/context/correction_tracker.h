#pragma once
// Learns custom words from the edits a user makes to dictated text. After each
// paste the tracker waits 8 seconds, reads the focused field of the same
// application back through accessibility, aligns the pasted words with the words
// now in the field and takes every stretch of replaced words as a correction
// (source phrase → corrected phrase). Corrections of the same target are counted
// in pending_corrections.json in the Config folder; a target seen twice (a proper
// noun once) is learned and handed to onCorrectionLearned, once per source.
// Main thread only.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/main_queue.h"
#include "base/wall_clock.h"
#include "platform/accessibility.h"
#include "platform/spell_checker.h"
#include "platform/workspace.h"

namespace vocalet {

// The pasted words a user replaced and the words that replaced them, each word
// stripped of surrounding punctuation with its case kept, joined by single spaces.
struct CorrectionPair {
    std::string source;
    std::string corrected;
    bool operator==(const CorrectionPair&) const = default;
};

// One correction target awaiting learning.
struct PendingTarget {
    std::string corrected;            // the longest spelling observed (the first among equals)
    std::set<std::string> sources;    // lower-cased source phrases
    int totalCount = 0;               // observations counted
    TimePoint lastSeen;               // the latest observation
    bool operator==(const PendingTarget&) const = default;
};

class CorrectionTracker : public std::enable_shared_from_this<CorrectionTracker> {
public:
    struct Options {
        std::shared_ptr<Workspace> workspace;
        std::shared_ptr<Accessibility> accessibility;
        // The queue whose timers run the check; the process-wide main queue when null.
        MainQueue* queue = nullptr;
        // Every date of the tracker: the paste time, lastSeen, the hour's expiry.
        // The system clock when empty.
        WallClock clock;
        // Where pending_corrections.json lies; the data directory's Config folder when empty.
        std::filesystem::path configFolder;
        // Tells names from words; SpellChecker::shared() when null.
        std::shared_ptr<const SpellChecker> spellChecker;
    };

    using LearnedHandler = std::function<void(const std::string& source, const std::string& corrected)>;

    static constexpr int requiredCount = 2;       // observations to learn an ordinary correction
    static constexpr int nameRequiredCount = 1;   // observations to learn a proper noun
    static constexpr double checkDelay = 8.0;     // seconds from the paste to the check
    static constexpr double maxCheckAge = 13.0;   // a check later than this after its paste is dropped
    static constexpr double readTimeout = 0.8;    // messaging time-out of the read-back
    static constexpr double pendingLifetime = 3600.0;  // seconds a target stays pending after lastSeen
    static constexpr size_t maxPending = 50;

    // Builds the tracker and loads the pending corrections.
    static std::shared_ptr<CorrectionTracker> create(Options options);

    CorrectionTracker(const CorrectionTracker&) = delete;
    CorrectionTracker& operator=(const CorrectionTracker&) = delete;
    ~CorrectionTracker();

    void setOnCorrectionLearned(LearnedHandler handler) { onCorrectionLearned_ = std::move(handler); }

    // Remembers a paste into the front application and schedules its check,
    // replacing the check of an earlier paste. An empty text, or no front
    // application, does nothing.
    void recordPaste(const std::string& text);
    // The check the timer runs: reads the field back and observes its corrections.
    void checkForCorrections();
    // The value of the application's focused text field or area; none for another
    // kind of element, a password field or an unreadable value.
    std::optional<std::string> readFocusedText(const ElementRef& application);
    // The corrections that turn the pasted text into the current one, in text order.
    static std::vector<CorrectionPair> extractCorrections(std::string_view pasted, std::string_view current);

    // Counts one correction, learning its target when it has been seen often enough.
    void observeCorrection(const std::string& source, const std::string& corrected);
    // A pending key close to `key` in spelling or sound.
    std::optional<std::string> findFuzzyTarget(const std::string& key) const;
    void learnTarget(const PendingTarget& target);
    static bool isPunctuationOrCaseOnly(std::string_view a, std::string_view b);
    bool isLikelyProperNoun(std::string_view phrase) const;

    void loadPendingCorrections();
    void savePendingCorrections();

    // State, for the owner and tests.
    const std::string& lastPastedText() const { return lastPastedText_; }
    std::optional<TimePoint> lastPasteTime() const { return lastPasteTime_; }
    pid_t lastPastedAppPID() const { return lastPastedAppPID_; }
    bool hasScheduledCheck() const { return checkTimer_.valid() && !checkTimer_.cancelled(); }
    const std::map<std::string, PendingTarget>& pendingByTarget() const { return pendingByTarget_; }
    std::filesystem::path pendingFile() const { return configFolder_ / "pending_corrections.json"; }

private:
    explicit CorrectionTracker(Options options);
    void resetPasteRecord();
    void prune();
    TimePoint now() const { return clock_(); }
    MainQueue& queue() const { return queue_ ? *queue_ : mainQueue(); }

    std::shared_ptr<Workspace> workspace_;
    std::shared_ptr<Accessibility> accessibility_;
    MainQueue* queue_;  // null: the process-wide main queue at the time of use
    WallClock clock_;
    std::filesystem::path configFolder_;
    std::shared_ptr<const SpellChecker> spellChecker_;

    std::string lastPastedText_;
    std::optional<TimePoint> lastPasteTime_;
    pid_t lastPastedAppPID_ = 0;
    TimerHandle checkTimer_;
    std::map<std::string, PendingTarget> pendingByTarget_;
    // The file could not be read at start: it is not written over in this run.
    bool pendingFileUnreadable_ = false;
    LearnedHandler onCorrectionLearned_;
};

}  // namespace vocalet
