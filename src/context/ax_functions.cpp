#include "context/ax_functions.h"

namespace vocalet {

std::optional<std::string> readStringAttribute(Accessibility& accessibility, const ElementRef& element,
                                               std::string_view attribute) {
    return stringAttribute(accessibility, element, attribute);
}

std::optional<std::vector<ElementRef>> readElementArrayAttribute(Accessibility& accessibility,
                                                                 const ElementRef& element,
                                                                 std::string_view attribute) {
    return elementsAttribute(accessibility, element, attribute);
}

std::optional<bool> readBoolAttribute(Accessibility& accessibility, const ElementRef& element,
                                      std::string_view attribute) {
    return boolAttribute(accessibility, element, attribute);
}

ElementRef focusedUIElement(Accessibility& accessibility, const ElementRef& application) {
    return elementAttribute(accessibility, application, ax::focusedUIElement);
}

ElementRef focusedWindow(Accessibility& accessibility, const ElementRef& application) {
    return elementAttribute(accessibility, application, ax::focusedWindow);
}

}  // namespace vocalet
