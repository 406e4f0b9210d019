#include "platform/fake/fake_accessibility.h"

namespace vocalet {

void FakeAccessibilityElement::set(std::string_view attribute, AccessibilityValue value) {
    attributes_.insert_or_assign(std::string(attribute), std::move(value));
}

void FakeAccessibilityElement::remove(std::string_view attribute) {
    if (auto it = attributes_.find(attribute); it != attributes_.end()) attributes_.erase(it);
}

std::shared_ptr<FakeAccessibilityElement> FakeAccessibilityElement::addChild() {
    auto child = std::make_shared<FakeAccessibilityElement>();
    child->parent_ = weak_from_this();
    children_.push_back(child);
    return child;
}

void FakeAccessibilityElement::setFocused(const std::shared_ptr<FakeAccessibilityElement>& element) {
    set(ax::focusedUIElement, ElementRef(element));
}

std::optional<AccessibilityValue> FakeAccessibilityElement::get(std::string_view attribute) const {
    if (auto it = attributes_.find(attribute); it != attributes_.end()) return it->second;
    if (attribute == ax::parent) {
        if (auto parent = parent_.lock()) return ElementRef(parent);
        return std::nullopt;
    }
    if (attribute == ax::children) {
        std::vector<ElementRef> children(children_.begin(), children_.end());
        return children;
    }
    return std::nullopt;
}

bool FakeAccessibility::isTrusted() {
    std::lock_guard lock(mutex_);
    return trusted_;
}

ElementRef FakeAccessibility::applicationElement(pid_t pid) {
    std::lock_guard lock(mutex_);
    if (auto it = applications_.find(pid); it != applications_.end()) return it->second;
    return nullptr;
}

std::optional<AccessibilityValue> FakeAccessibility::attributeValue(const ElementRef& element,
                                                                    std::string_view attribute) {
    std::lock_guard lock(mutex_);
    ++requests_;
    auto fake = std::dynamic_pointer_cast<FakeAccessibilityElement>(element);
    if (!trusted_ || !fake) return std::nullopt;
    return fake->get(attribute);
}

bool FakeAccessibility::setAttributeValue(const ElementRef& element, std::string_view attribute,
                                          const AccessibilityValue& value) {
    std::lock_guard lock(mutex_);
    ++requests_;
    auto fake = std::dynamic_pointer_cast<FakeAccessibilityElement>(element);
    if (!trusted_ || !fake) return false;
    fake->set(attribute, value);
    return true;
}

void FakeAccessibility::setMessagingTimeout(const ElementRef& element, double seconds) {
    std::lock_guard lock(mutex_);
    if (auto fake = std::dynamic_pointer_cast<FakeAccessibilityElement>(element)) fake->timeout_ = seconds;
}

std::shared_ptr<FakeAccessibilityElement> FakeAccessibility::addApplication(pid_t pid) {
    std::lock_guard lock(mutex_);
    auto app = std::make_shared<FakeAccessibilityElement>();
    applications_[pid] = app;
    return app;
}

void FakeAccessibility::setTrusted(bool trusted) {
    std::lock_guard lock(mutex_);
    trusted_ = trusted;
}

int FakeAccessibility::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace vocalet
