#pragma once
// Delivers the finished text of a dictation into the focused field: the text
// goes on the clipboard (plain and rich text), the front application is checked
// not to have changed meanwhile, a separating space is added when the character
// before the insertion point is not white space, and the paste shortcut is sent.
// On request the clipboard is cleared a minute later unless something else was
// copied since. Main thread only.
//
// The shortcut's key-up follows its key-down after a 30 ms pause that is a timer
// on the main queue, not a sleep: on X11 the target application fetches the
// clipboard from its owner, this process's main thread, while it handles the
// key-down, and a sleeping main thread would hold the text back until the key-up.
// A paste or a copy asked for during that pause would change the clipboard under
// the target still fetching it: it waits, and runs after the key-up, in order.
#include <sys/types.h>

#include <deque>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "base/main_queue.h"
#include "platform/accessibility.h"
#include "platform/key_sender.h"
#include "platform/pasteboard.h"
#include "platform/workspace.h"

namespace vocalet {

class PasteboardManager {
public:
    using NoticeCallback = std::function<void(const std::string& message)>;

    // Seconds after a paste at which the clipboard is cleared when asked for.
    static constexpr double kClearDelaySeconds = 60.0;
    // Pause between the shortcut's key-down and key-up.
    static constexpr double kKeyPauseSeconds = 0.030;
    // Shown when the text stays on the clipboard without being pasted.
    static constexpr std::string_view kCopiedNotice = "Copied to clipboard \u2014 press Ctrl+V to paste";

    PasteboardManager(std::shared_ptr<Pasteboard> pasteboard, std::shared_ptr<Workspace> workspace,
                      std::shared_ptr<Accessibility> accessibility, std::shared_ptr<KeySender> keySender,
                      MainQueue& queue = mainQueue());
    // Sends the key-up of a shortcut still held, so that Control never stays down.
    // Pastes and copies still waiting for it are dropped (and logged): nothing is
    // pasted after the manager is gone.
    ~PasteboardManager();
    PasteboardManager(const PasteboardManager&) = delete;
    PasteboardManager& operator=(const PasteboardManager&) = delete;

    // Installed once at start-up; shows a short message to the user.
    void setNoticeCallback(NoticeCallback callback) { notice_ = std::move(callback); }

    // While this returns true, something of this application holds the keyboard (its
    // open tray menu): a paste then waits until it is let go and the focus is back
    // (kFocusSettleSeconds), and after kKeyboardWaitSeconds leaves the text on the
    // clipboard with the notice. Installed once at start-up.
    void setKeyboardHeld(std::function<bool()> held) { keyboardHeld_ = std::move(held); }
    static constexpr double kKeyboardPollSeconds = 0.05;
    static constexpr double kFocusSettleSeconds = 0.15;
    static constexpr double kKeyboardWaitSeconds = 30.0;

    // Pastes now, or after the key-up of the shortcut still held (and of those
    // waiting before it); the target is the front application at the time of the call.
    void paste(const std::string& text, bool clearAfterDelay);
    // Puts the text on the clipboard as plain text, replacing everything there: now,
    // or in turn after the pastes under way.
    void copy(const std::string& text);
    // Pastes and copies waiting for a key-up.
    size_t waitingCount() const { return shortcut_->waiting.size(); }

    // The RTF document put on the clipboard beside the plain text.
    static std::string rtfData(std::string_view text);
    // Whether the focused field of that application has a character other than
    // white space or a line break right before its insertion point.
    bool needsLeadingSpace(pid_t processIdentifier);
    // Sends the paste shortcut's key-down now and its key-up after the pause; false
    // when the session could not take it. A call while a shortcut is held (between
    // its key-down and key-up) sends nothing: it is logged and gives false.
    bool postPasteKeystroke();
    static void clearIfUnchanged(Pasteboard& pasteboard, long long changeCount);

private:
    // A paste (or a plain copy) asked for while a shortcut was held.
    struct Request {
        std::string text;
        bool clearAfterDelay = false;
        std::optional<RunningApplication> target;  // front application when asked
        bool copyOnly = false;
    };

    // The shortcut between its key-down and key-up and the requests waiting for its
    // key-up; the pending key-up holds it, not the manager.
    struct HeldShortcut {
        std::shared_ptr<KeySender> keys;
        MainQueue* queue = nullptr;
        PasteboardManager* owner = nullptr;  // null once the manager is gone
        bool held = false;
        TimerHandle keyUp;
        std::deque<Request> waiting;
        // Sends the key-up; the next waiting request runs right after it.
        void release();
        void runWaiting();
    };

    bool busy() const { return shortcut_->held || !shortcut_->waiting.empty() || keyboardWait_.valid(); }
    bool keyboardHeld() const { return keyboardHeld_ && keyboardHeld_(); }
    // Waits for the keyboard to be let go, then runs the waiting requests.
    void waitForKeyboard();
    void keyboardCheck();
    // Runs the request now, or queues it behind the shortcut still held.
    void submit(Request request);
    void perform(const Request& request);
    void write(const std::string& text);
    void notice();

    std::shared_ptr<Pasteboard> pasteboard_;
    std::shared_ptr<Workspace> workspace_;
    std::shared_ptr<Accessibility> accessibility_;
    std::shared_ptr<KeySender> keySender_;
    MainQueue& queue_;
    NoticeCallback notice_;
    std::function<bool()> keyboardHeld_;
    TimerHandle keyboardWait_;   // the poll while the keyboard is held
    double keyboardSince_ = 0;   // when that wait began
    bool settling_ = false;      // let go; waiting for the focus to come back
    double settleStart_ = 0;
    std::shared_ptr<HeldShortcut> shortcut_;
};

}  // namespace vocalet
