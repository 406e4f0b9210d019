/*
 * Narrows the variant a backend returns from attributeValue to the one type the caller expects.
 * The named readers share a single template, and the default children() builds on
 * elementsAttribute, so a backend that implements attributeValue gets them all.
 */
#include "platform/accessibility.h"

namespace vocalet {

namespace {
template <typename T>
std::optional<T> typedAttribute(Accessibility& accessibility, const ElementRef& element, std::string_view attribute) {
    // A null element is answered here and never reaches the backend.
    if (!element) return std::nullopt;
    auto value = accessibility.attributeValue(element, attribute);
    if (!value) return std::nullopt;
    // get_if gives null when the variant holds another type, so a bool under a string attribute
    // reads as none. The value is a local, so its contents can be moved out.
    if (T* typed = std::get_if<T>(&*value)) return std::move(*typed);
    return std::nullopt;
}
}  // namespace

std::optional<std::string> stringAttribute(Accessibility& accessibility, const ElementRef& element,
                                           std::string_view attribute) {
    return typedAttribute<std::string>(accessibility, element, attribute);
}

std::optional<TextRange> rangeAttribute(Accessibility& accessibility, const ElementRef& element,
                                        std::string_view attribute) {
    return typedAttribute<TextRange>(accessibility, element, attribute);
}

ElementRef elementAttribute(Accessibility& accessibility, const ElementRef& element, std::string_view attribute) {
    // A missing attribute, a wrong type and a stored null handle all come out as null.
    return typedAttribute<ElementRef>(accessibility, element, attribute).value_or(nullptr);
}

std::optional<bool> boolAttribute(Accessibility& accessibility, const ElementRef& element, std::string_view attribute) {
    return typedAttribute<bool>(accessibility, element, attribute);
}

std::optional<std::vector<ElementRef>> elementsAttribute(Accessibility& accessibility, const ElementRef& element,
                                                         std::string_view attribute) {
    return typedAttribute<std::vector<ElementRef>>(accessibility, element, attribute);
}

std::optional<std::vector<ElementRef>> Accessibility::children(const ElementRef& element, size_t limit) {
    auto list = elementsAttribute(*this, element, ax::children);
    // Trims only after the whole list was read: 500 children with a limit of 100 leave the first
    // 100. An empty list stays a list, distinct from none.
    if (list && list->size() > limit) list->resize(limit);
    return list;
}

bool Accessibility::hasTimedOut(const ElementRef&) { return false; }

}  // namespace vocalet
