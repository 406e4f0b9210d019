#pragma once
// The desktop clipboard as the paste path and the history's copy action use it:
// one item offered as plain text and, optionally, as rich text (RTF).
#include <memory>
#include <optional>
#include <string>

namespace vocalet {

class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    // Empties the clipboard.
    virtual void clearContents() = 0;
    // Replaces the contents by one item: `text` as plain text and, when
    // `richText` is not empty, the RTF document `richText` beside it.
    virtual void setContents(const std::string& text, const std::string& richText) = 0;
    // The plain text on the clipboard; none when it holds no text.
    virtual std::optional<std::string> string() = 0;
    // The RTF document on the clipboard; none when it holds none.
    virtual std::optional<std::string> richText() = 0;
    // Grows whenever the contents change, through this object or because
    // another application copied something. Only comparisons are meaningful.
    virtual long long changeCount() = 0;
};

// The clipboard of the desktop session, on Qt's clipboard. Needs the Qt GUI
// application object; use it on the main (Qt) thread only. Throws Error when
// no Qt GUI application exists.
std::shared_ptr<Pasteboard> makeSystemPasteboard();

}  // namespace vocalet
