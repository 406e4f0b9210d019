#pragma once
// Other applications' accessibility trees: elements and their attributes, read
// by name the way the callers describe them ("AXFocusedUIElement", "AXValue",
// "AXSelectedTextRange", ...). A backend answers the attributes it can map and
// gives nothing for the others.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vocalet {

// One element of an accessibility tree. Handles are shared; a null handle is no element.
class AccessibilityElement {
public:
    virtual ~AccessibilityElement() = default;
};
using ElementRef = std::shared_ptr<AccessibilityElement>;

// A range of text in UTF-16 code units, as the attribute callers count.
struct TextRange {
    long long location = 0;
    long long length = 0;
    bool operator==(const TextRange&) const = default;
};

using AccessibilityValue = std::variant<std::string, bool, TextRange, ElementRef, std::vector<ElementRef>>;

// Attribute names.
namespace ax {
inline constexpr std::string_view focusedUIElement = "AXFocusedUIElement";  // element (of an application)
inline constexpr std::string_view focusedWindow = "AXFocusedWindow";        // element (of an application)
inline constexpr std::string_view value = "AXValue";                        // string (text of a field)
inline constexpr std::string_view selectedTextRange = "AXSelectedTextRange";  // TextRange
inline constexpr std::string_view role = "AXRole";                          // string
inline constexpr std::string_view title = "AXTitle";                        // string
inline constexpr std::string_view parent = "AXParent";                      // element
inline constexpr std::string_view children = "AXChildren";                  // list of elements
}  // namespace ax

class Accessibility {
public:
    virtual ~Accessibility() = default;

    // Whether this process can read other applications' trees at all.
    virtual bool isTrusted() = 0;
    // The root element of the application with this process identifier; null
    // when that application exposes no tree.
    virtual ElementRef applicationElement(pid_t pid) = 0;
    // The value of a named attribute. Any failure (unknown attribute, no value,
    // time-out, no access) gives none; nothing is logged.
    virtual std::optional<AccessibilityValue> attributeValue(const ElementRef& element, std::string_view attribute) = 0;
    // Sets a named attribute; false when the element does not take it.
    virtual bool setAttributeValue(const ElementRef& element, std::string_view attribute,
                                   const AccessibilityValue& value) = 0;
    // How long requests to the element's application may take before they fail.
    virtual void setMessagingTimeout(const ElementRef& element, double seconds) = 0;
};

// Typed reads: none when the attribute is missing or of another type.
std::optional<std::string> stringAttribute(Accessibility& accessibility, const ElementRef& element,
                                           std::string_view attribute);
std::optional<TextRange> rangeAttribute(Accessibility& accessibility, const ElementRef& element,
                                        std::string_view attribute);
ElementRef elementAttribute(Accessibility& accessibility, const ElementRef& element, std::string_view attribute);

// The accessibility service of the desktop session (AT-SPI2). Without an
// accessibility bus every read gives none and isTrusted() is false. Use it from
// one thread (the main thread).
std::shared_ptr<Accessibility> makeSystemAccessibility();

}  // namespace vocalet
