/*
 * Puts text on the clipboard and sends the paste shortcut, one request at a time. Pastes and
 * copies go through submit, which performs a request at once or queues it behind a held shortcut,
 * earlier requests or a wait for the keyboard. A sent key-down leaves a timer for its key-up,
 * after which the queue moves on in order. The keyboard poll ends by running the same queue, or at
 * its time limit leaves the text on the clipboard. Queue and held flag live in a state shared with
 * the pending timer.
 */
#include "pipeline/pasteboard_manager.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/unicode.h"

namespace vocalet {

namespace {
constexpr std::string_view kLogPrefix = "PasteboardManager";
// Opens the group that rtfData closes with its last brace. RTF counts font sizes in half points,
// so fs28 is 14 points.
constexpr std::string_view kRtfHeader = "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0 .AppleSystemUIFont;}}\\f0\\fs28 ";
}  // namespace

PasteboardManager::PasteboardManager(std::shared_ptr<Pasteboard> pasteboard, std::shared_ptr<Workspace> workspace,
                                     std::shared_ptr<Accessibility> accessibility,
                                     std::shared_ptr<KeySender> keySender, MainQueue& queue)
    : pasteboard_(std::move(pasteboard)),
      workspace_(std::move(workspace)),
      accessibility_(std::move(accessibility)),
      keySender_(std::move(keySender)),
      queue_(queue),
      shortcut_(std::make_shared<HeldShortcut>()) {
    // The shared state has its own reference to the key sender, so release can send the key-up
    // without the manager; the owner serves only to run further requests.
    shortcut_->keys = keySender_;
    shortcut_->queue = &queue_;
    shortcut_->owner = this;
}

PasteboardManager::~PasteboardManager() {
    keyboardWait_.cancel();
    // Cleared before release, which then sends the key-up but posts no further paste. A runWaiting
    // task already posted finds the null owner and does nothing.
    shortcut_->owner = nullptr;
    shortcut_->keyUp.cancel();
    shortcut_->release();
    if (const size_t dropped = shortcut_->waiting.size()) {
        logLine(kLogPrefix, fmt::format("{} waiting paste{} dropped: the application is closing", dropped,
                                        dropped == 1 ? "" : "s"));
        shortcut_->waiting.clear();
    }
}

void PasteboardManager::HeldShortcut::release() {
    if (!held) return;
    // From here until the posted task runs, held is false but the queue is not empty, so busy()
    // stays true and a new request lines up behind the older ones.
    held = false;
    keys->postPasteKeyUp();
    if (!owner || waiting.empty()) return;
    // The next paste runs once the key-up was handed to the session, as its own task.
    queue->post([self = owner->shortcut_] { self->runWaiting(); });
}

void PasteboardManager::HeldShortcut::runWaiting() {
    // Requests that send no shortcut (a copy, an abandoned paste) let the next run at once.
    while (owner && !held && !waiting.empty()) {
        Request next = std::move(waiting.front());
        waiting.pop_front();
        owner->perform(next);
    }
}

std::string PasteboardManager::rtfData(std::string_view text) {
    std::string out(kRtfHeader);
    for (char32_t c : toCodePoints(text)) {
        switch (c) {
            // The space ends the control word, so that a letter following the tab is not read as
            // part of its name.
            case U'\t': out += "\\tab "; break;
            case U'\n': out += "\\par\n"; break;
            case U'\\': out += "\\\\"; break;
            case U'{': out += "\\{"; break;
            case U'}': out += "\\}"; break;
            default:
                if (c < 128) {
                    out.push_back(static_cast<char>(c));
                } else {
                    // One escape per UTF-16 code unit, as a signed 16-bit number.
                    char16_t units[2];
                    int count = 1;
                    if (c > 0xFFFF) {
                        char32_t v = c - 0x10000;
                        units[0] = static_cast<char16_t>(0xD800 + (v >> 10));
                        units[1] = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
                        count = 2;
                    } else {
                        units[0] = static_cast<char16_t>(c);
                    }
                    for (int i = 0; i < count; ++i)
                        out += fmt::format("\\u{}?", static_cast<int16_t>(units[i]));
                }
        }
    }
    out += "}";
    return out;
}

void PasteboardManager::write(const std::string& text) {
    // Replaces whatever was on the clipboard by the text and its rich-text copy.
    pasteboard_->setContents(text, rtfData(text));
}

void PasteboardManager::notice() {
    if (notice_) notice_(std::string(kCopiedNotice));
}

void PasteboardManager::paste(const std::string& text, bool clearAfterDelay) {
    VOCALET_ASSERT_MAIN_THREAD();
    // The target is taken here and not in perform, so a paste that had to wait is still compared
    // with the application that was in front when it was asked for.
    submit(Request{text, clearAfterDelay, workspace_->frontmostApplication(), false});
}

void PasteboardManager::copy(const std::string& text) {
    VOCALET_ASSERT_MAIN_THREAD();
    submit(Request{text, false, std::nullopt, true});
}

void PasteboardManager::submit(Request request) {
    if (busy()) {
        shortcut_->waiting.push_back(std::move(request));
        return;
    }
    // A copy needs no focus and goes ahead while the menu is open, unless a paste is already
    // waiting; then busy() has queued it above to keep the order.
    if (!request.copyOnly && keyboardHeld()) {
        // The shortcut would reach our own open menu, not the field: wait for it.
        logLine(kLogPrefix, "the tray menu holds the keyboard; the paste waits until it closes");
        shortcut_->waiting.push_back(std::move(request));
        waitForKeyboard();
        return;
    }
    perform(request);
}

void PasteboardManager::waitForKeyboard() {
    keyboardSince_ = queue_.now();
    settling_ = false;
    keyboardWait_ = queue_.repeatEvery(kKeyboardPollSeconds, [this, alive = std::weak_ptr<HeldShortcut>(shortcut_)] {
        if (alive.lock()) keyboardCheck();
    });
}

void PasteboardManager::keyboardCheck() {
    const double waited = queue_.now() - keyboardSince_;
    if (keyboardHeld()) {
        // Taking the keyboard again during the settle time starts that time over. The limit is
        // tested only while the keyboard is held, so a menu closed just before 30 s still gets its
        // paste.
        settling_ = false;
        if (waited < kKeyboardWaitSeconds) return;
        // Held too long: the texts stay on the clipboard for the user to paste.
        keyboardWait_.cancel();
        keyboardWait_ = TimerHandle();
        logLine(kLogPrefix, "the tray menu stayed open; the text is left on the clipboard");
        std::deque<Request> given;
        // The queue is emptied before the loop because the notice callback runs inside it: a
        // request submitted from there goes into the new queue, not the one being walked. Each
        // write replaces the one before, so the last text is the one that remains.
        given.swap(shortcut_->waiting);
        for (const auto& request : given) {
            if (request.copyOnly) {
                perform(request);
            } else {
                write(request.text);
                notice();
            }
        }
        return;
    }
    if (!settling_) {
        // Let go: the focus returns to the window under the menu a moment later.
        settling_ = true;
        settleStart_ = queue_.now();
        return;
    }
    // With a poll every 0.05 s and a settle time of 0.15 s the paste runs about three ticks after
    // the first free one. The small tolerance keeps a sum such as 0.1499999 from costing a fourth
    // tick.
    if (queue_.now() - settleStart_ + 1e-6 < kFocusSettleSeconds) return;  // (timer ticks add up inexactly)
    keyboardWait_.cancel();
    keyboardWait_ = TimerHandle();
    settling_ = false;
    shortcut_->runWaiting();
}

void PasteboardManager::perform(const Request& request) {
    const std::string& text = request.text;
    if (request.copyOnly) {
        pasteboard_->clearContents();
        pasteboard_->setContents(text, "");
        return;
    }
    const auto& first = request.target;
    // Written before the target check, so the text is already on the clipboard on the paths that
    // give up and show the notice.
    write(text);
    auto second = workspace_->frontmostApplication();
    // Only two known and different processes stop the paste; when either application is unknown it
    // goes on.
    if (first && second && first->processIdentifier != second->processIdentifier) {
        logLine(kLogPrefix, "target app changed, skipping paste");
        notice();
        return;
    }
    if (first && needsLeadingSpace(first->processIdentifier)) write(" " + text);
    // Read after the last write, since the version with the leading space changes the clipboard
    // again; an earlier count would no longer match when the delayed clear compares it.
    long long changeCount = pasteboard_->changeCount();
    if (!postPasteKeystroke()) {
        // The text stays on the clipboard for the user to paste by hand.
        notice();
        return;
    }
    if (request.clearAfterDelay) {
        // The task holds the pasteboard and not the manager, so the clearing does not depend on
        // the manager still existing.
        queue_.postAfter(kClearDelaySeconds,
                         [pasteboard = pasteboard_, changeCount] { clearIfUnchanged(*pasteboard, changeCount); });
    }
}

bool PasteboardManager::needsLeadingSpace(pid_t processIdentifier) {
    if (!accessibility_) return false;
    ElementRef app = accessibility_->applicationElement(processIdentifier);
    if (!app) return false;
    ElementRef focused = elementAttribute(*accessibility_, app, ax::focusedUIElement);
    if (!focused) return false;
    auto value = stringAttribute(*accessibility_, focused, ax::value);
    if (!value || value->empty()) return false;
    auto range = rangeAttribute(*accessibility_, focused, ax::selectedTextRange);
    if (!range) return false;
    // The location counts UTF-16 code units; the character before it is the
    // one whose code units end there (a whole surrogate pair counts as one).
    icu::UnicodeString units = toUnicode(*value);
    // Location 0 has no character before it, and a location past the text cannot be looked up;
    // both mean no space. In "ab" with the insertion point at 2, unit 1 is read, the "b", and a
    // space is due.
    if (range->location <= 0 || range->location > units.length()) return false;
    char32_t before = static_cast<char32_t>(units.char32At(static_cast<int32_t>(range->location - 1)));
    return !isWhitespace(before);
}

bool PasteboardManager::postPasteKeystroke() {
    if (shortcut_->held) {
        logLine(kLogPrefix, "skipping re-entrant paste");
        return false;
    }
    if (!keySender_) {
        logLine(kLogPrefix, "cannot send the paste shortcut: no key sender");
        return false;
    }
    if (auto reason = keySender_->unavailableReason()) {
        logLine(kLogPrefix, "cannot send the paste shortcut: " + *reason);
        return false;
    }
    // Set before the key-down goes out and taken back if it is refused, so a refused press gets no
    // key-up and does not block later requests.
    shortcut_->held = true;
    if (!keySender_->postPasteKeyDown()) {
        shortcut_->held = false;
        logLine(kLogPrefix, "cannot send the paste shortcut: the key press was refused");
        return false;
    }
    // The main thread stays free during the pause to hand the clipboard over.
    shortcut_->keyUp = queue_.postAfter(kKeyPauseSeconds, [shortcut = shortcut_] { shortcut->release(); });
    return true;
}

void PasteboardManager::clearIfUnchanged(Pasteboard& pasteboard, long long changeCount) {
    VOCALET_ASSERT_MAIN_THREAD();
    if (pasteboard.changeCount() == changeCount) pasteboard.clearContents();
}

}  // namespace vocalet
