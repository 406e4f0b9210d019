#pragma once
// Delivers the finished text of a dictation into the focused field: the text
// goes on the clipboard (plain and rich text), the front application is checked
// not to have changed meanwhile, a separating space is added when the character
// before the insertion point is not white space, and the paste shortcut is sent.
// On request the clipboard is cleared a minute later unless something else was
// copied since. Main thread only.
#include <sys/types.h>

#include <functional>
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
    static constexpr int kKeyPauseMicroseconds = 30000;
    // Shown when the text stays on the clipboard without being pasted.
    static constexpr std::string_view kCopiedNotice = "Copied to clipboard \u2014 press Ctrl+V to paste";

    PasteboardManager(std::shared_ptr<Pasteboard> pasteboard, std::shared_ptr<Workspace> workspace,
                      std::shared_ptr<Accessibility> accessibility, std::shared_ptr<KeySender> keySender,
                      MainQueue& queue = mainQueue());

    // Installed once at start-up; shows a short message to the user.
    void setNoticeCallback(NoticeCallback callback) { notice_ = std::move(callback); }

    void paste(const std::string& text, bool clearAfterDelay);

    // The RTF document put on the clipboard beside the plain text.
    static std::string rtfData(std::string_view text);
    // Whether the focused field of that application has a character other than
    // white space or a line break right before its insertion point.
    bool needsLeadingSpace(pid_t processIdentifier);
    // Sends the paste shortcut; false when the session could not take it.
    bool postPasteKeystroke();
    static void clearIfUnchanged(Pasteboard& pasteboard, long long changeCount);

private:
    void write(const std::string& text);
    void notice();

    std::shared_ptr<Pasteboard> pasteboard_;
    std::shared_ptr<Workspace> workspace_;
    std::shared_ptr<Accessibility> accessibility_;
    std::shared_ptr<KeySender> keySender_;
    MainQueue& queue_;
    NoticeCallback notice_;
    bool pasting_ = false;
};

}  // namespace vocalet
