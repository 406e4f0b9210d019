#pragma once
// An in-memory accessibility tree for tests: applications by process
// identifier, elements with named attributes, parents and children. Time is
// virtual: a request to a hung element takes its application's messaging
// time-out on the fake clock and fails, and after that every request on that
// application fails at once until applicationElement() is asked again.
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

    // Requests to this element time out.
    void setHung(bool hung) { hung_ = hung; }

    std::optional<AccessibilityValue> get(std::string_view attribute) const;
    double messagingTimeout() const { return timeout_; }
    size_t childCount() const { return children_.size(); }

private:
    friend class FakeAccessibility;
    std::map<std::string, AccessibilityValue, std::less<>> attributes_;
    std::weak_ptr<FakeAccessibilityElement> parent_;
    std::weak_ptr<FakeAccessibilityElement> root_;  // the topmost ancestor; empty for a root
    std::vector<std::shared_ptr<FakeAccessibilityElement>> children_;
    double timeout_ = 0.8;  // libatspi's default
    bool hung_ = false;
    bool timedOut_ = false;  // of an application element
};

class FakeAccessibility final : public Accessibility {
public:
    bool isTrusted() override;
    ElementRef applicationElement(pid_t pid) override;
    std::optional<AccessibilityValue> attributeValue(const ElementRef& element, std::string_view attribute) override;
    bool setAttributeValue(const ElementRef& element, std::string_view attribute,
                           const AccessibilityValue& value) override;
    void setMessagingTimeout(const ElementRef& element, double seconds) override;
    std::optional<std::vector<ElementRef>> children(const ElementRef& element, size_t limit) override;
    bool hasTimedOut(const ElementRef& element) override;

    std::shared_ptr<FakeAccessibilityElement> addApplication(pid_t pid);
    // A refused permission: every request fails.
    void setTrusted(bool trusted);
    int requestCount() const;
    // Seconds spent waiting on hung elements.
    double elapsed() const;
    // Children handed out by children() and "AXChildren" reads.
    size_t childrenRead() const;

private:
    // A request on an element: false when it fails (hung, or its application timed out).
    bool admit(const std::shared_ptr<FakeAccessibilityElement>& element);
    static std::shared_ptr<FakeAccessibilityElement> rootOf(std::shared_ptr<FakeAccessibilityElement> element);

    mutable std::mutex mutex_;
    std::map<pid_t, std::shared_ptr<FakeAccessibilityElement>> applications_;
    bool trusted_ = true;
    int requests_ = 0;
    double elapsed_ = 0;
    size_t childrenRead_ = 0;
};

}  // namespace vocalet
