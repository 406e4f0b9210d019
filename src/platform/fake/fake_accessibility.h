#pragma once
// An in-memory accessibility tree for tests: applications by process
// identifier, elements with named attributes, parents and children.
#include <map>
#include <mutex>

#include "platform/accessibility.h"

namespace vocalet {

class FakeAccessibilityElement final : public AccessibilityElement,
                                       public std::enable_shared_from_this<FakeAccessibilityElement> {
public:
    // Sets an attribute the element answers with.
    void set(std::string_view attribute, AccessibilityValue value);
    void remove(std::string_view attribute);
    // Adds a child; it answers "AXParent" with this element and appears in "AXChildren".
    std::shared_ptr<FakeAccessibilityElement> addChild();
    // Makes `element` the answer of "AXFocusedUIElement" on this element.
    void setFocused(const std::shared_ptr<FakeAccessibilityElement>& element);

    std::optional<AccessibilityValue> get(std::string_view attribute) const;
    double messagingTimeout() const { return timeout_; }

private:
    friend class FakeAccessibility;
    std::map<std::string, AccessibilityValue, std::less<>> attributes_;
    std::weak_ptr<FakeAccessibilityElement> parent_;
    std::vector<std::shared_ptr<FakeAccessibilityElement>> children_;
    double timeout_ = 0;
};

class FakeAccessibility final : public Accessibility {
public:
    bool isTrusted() override;
    ElementRef applicationElement(pid_t pid) override;
    std::optional<AccessibilityValue> attributeValue(const ElementRef& element, std::string_view attribute) override;
    bool setAttributeValue(const ElementRef& element, std::string_view attribute,
                           const AccessibilityValue& value) override;
    void setMessagingTimeout(const ElementRef& element, double seconds) override;

    std::shared_ptr<FakeAccessibilityElement> addApplication(pid_t pid);
    // A refused permission: every request fails.
    void setTrusted(bool trusted);
    int requestCount() const;

private:
    mutable std::mutex mutex_;
    std::map<pid_t, std::shared_ptr<FakeAccessibilityElement>> applications_;
    bool trusted_ = true;
    int requests_ = 0;
};

}  // namespace vocalet
