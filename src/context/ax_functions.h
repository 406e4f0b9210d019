#pragma once
// Typed reads of another application's accessibility tree. Every failure (an
// unsupported attribute, no value, a time-out, no permission) and a value of
// another type give nothing; no retry, no logging. The callers set the messaging
// time-out of the application element before they read.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accessibility.h"

namespace vocalet {

std::optional<std::string> readStringAttribute(Accessibility& accessibility, const ElementRef& element,
                                               std::string_view attribute);
std::optional<std::vector<ElementRef>> readElementArrayAttribute(Accessibility& accessibility,
                                                                 const ElementRef& element, std::string_view attribute);
std::optional<bool> readBoolAttribute(Accessibility& accessibility, const ElementRef& element,
                                      std::string_view attribute);
// "AXFocusedUIElement" and "AXFocusedWindow" of an application element; null when absent.
ElementRef focusedUIElement(Accessibility& accessibility, const ElementRef& application);
ElementRef focusedWindow(Accessibility& accessibility, const ElementRef& application);

}  // namespace vocalet
