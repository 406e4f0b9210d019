/*
 * Answers accessibility requests from elements linked in memory. Attribute reads and writes and
 * children() cast the reference to the fake type and go through admit(), which counts the request
 * and decides whether it succeeds. Time-out length and timed-out mark are used on the root
 * element, found by rootOf(), so one hung element affects its whole tree. The public methods of
 * FakeAccessibility hold the mutex while they run, and admit() relies on that; the elements take
 * no lock themselves.
 */
#include "platform/fake/fake_accessibility.h"

namespace vocalet {

void FakeAccessibilityElement::set(std::string_view attribute, AccessibilityValue value) {
    attributes_.insert_or_assign(std::string(attribute), std::move(value));
}

void FakeAccessibilityElement::remove(std::string_view attribute) {
    // Removing a stored "AXParent" or "AXChildren" brings back the answer that get() makes from
    // the tree links.
    if (auto it = attributes_.find(attribute); it != attributes_.end()) attributes_.erase(it);
}

std::shared_ptr<FakeAccessibilityElement> FakeAccessibilityElement::addChild() {
    auto child = std::make_shared<FakeAccessibilityElement>();
    child->parent_ = weak_from_this();
    // A root has no stored root, so its children store the root itself and deeper ones copy the
    // link: with application, window and button, both lower elements point at the application. The
    // element must be owned by a shared_ptr for these links to work.
    child->root_ = root_.expired() ? weak_from_this() : root_;
    children_.push_back(child);
    return child;
}

void FakeAccessibilityElement::setFocused(const std::shared_ptr<FakeAccessibilityElement>& element) {
    set(ax::focusedUIElement, ElementRef(element));
}

std::optional<AccessibilityValue> FakeAccessibilityElement::get(std::string_view attribute) const {
    // A stored value wins over the tree links, so a test can replace the parent or the children an
    // element reports.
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
    if (auto it = applications_.find(pid); it != applications_.end()) {
        // Nothing else clears the mark that admit() sets.
        it->second->timedOut_ = false;
        return it->second;
    }
    return nullptr;
}

// A root has neither a stored root nor a parent and so gives itself. If the stored root is gone,
// the climb ends at the topmost ancestor still alive. Null gives null.
std::shared_ptr<FakeAccessibilityElement> FakeAccessibility::rootOf(std::shared_ptr<FakeAccessibilityElement> element) {
    if (element)
        if (auto root = element->root_.lock()) return root;
    while (element) {
        auto parent = element->parent_.lock();
        if (!parent) break;
        element = parent;
    }
    return element;
}

bool FakeAccessibility::admit(const std::shared_ptr<FakeAccessibilityElement>& element) {
    // Counted before the checks, so refused requests are included.
    ++requests_;
    if (!trusted_ || !element) return false;
    auto root = rootOf(element);
    // Tested before the hung flag so that the clock is charged once: with a time-out of 0.8, the
    // first request to a hung element adds 0.8 and the second adds nothing.
    if (root->timedOut_) return false;
    if (element->hung_) {
        elapsed_ += root->timeout_;
        root->timedOut_ = true;
        return false;
    }
    return true;
}

std::optional<AccessibilityValue> FakeAccessibility::attributeValue(const ElementRef& element,
                                                                    std::string_view attribute) {
    std::lock_guard lock(mutex_);
    auto fake = std::dynamic_pointer_cast<FakeAccessibilityElement>(element);
    if (!admit(fake)) return std::nullopt;
    auto value = fake->get(attribute);
    // This read hands out the complete list, so its full length is counted; children() counts only
    // what its limit lets through.
    if (value && attribute == ax::children)
        if (auto* list = std::get_if<std::vector<ElementRef>>(&*value)) childrenRead_ += list->size();
    return value;
}

std::optional<std::vector<ElementRef>> FakeAccessibility::children(const ElementRef& element, size_t limit) {
    std::lock_guard lock(mutex_);
    auto fake = std::dynamic_pointer_cast<FakeAccessibilityElement>(element);
    if (!admit(fake)) return std::nullopt;
    // A list stored by hand replaces the tree's children, as in get(); a stored value of another
    // type fails the request.
    if (auto it = fake->attributes_.find(ax::children); it != fake->attributes_.end()) {
        auto* list = std::get_if<std::vector<ElementRef>>(&it->second);
        if (!list) return std::nullopt;
        std::vector<ElementRef> result(list->begin(), list->begin() + std::min(limit, list->size()));
        childrenRead_ += result.size();
        return result;
    }
    // With 3 children, a limit of 5 gives 3 and a limit of 2 gives the first 2.
    size_t n = std::min(limit, fake->children_.size());
    childrenRead_ += n;
    return std::vector<ElementRef>(fake->children_.begin(), fake->children_.begin() + static_cast<std::ptrdiff_t>(n));
}

bool FakeAccessibility::hasTimedOut(const ElementRef& element) {
    std::lock_guard lock(mutex_);
    auto fake = std::dynamic_pointer_cast<FakeAccessibilityElement>(element);
    if (!fake) return false;
    // Bypasses admit(), so asking neither counts as a request nor moves the clock.
    return rootOf(fake)->timedOut_;
}

bool FakeAccessibility::setAttributeValue(const ElementRef& element, std::string_view attribute,
                                          const AccessibilityValue& value) {
    std::lock_guard lock(mutex_);
    auto fake = std::dynamic_pointer_cast<FakeAccessibilityElement>(element);
    if (!admit(fake)) return false;
    fake->set(attribute, value);
    return true;
}

void FakeAccessibility::setMessagingTimeout(const ElementRef& element, double seconds) {
    std::lock_guard lock(mutex_);
    // Stored on the root, whichever element is named, because admit() reads it there.
    if (auto fake = std::dynamic_pointer_cast<FakeAccessibilityElement>(element)) rootOf(fake)->timeout_ = seconds;
}

double FakeAccessibility::elapsed() const {
    std::lock_guard lock(mutex_);
    return elapsed_;
}

size_t FakeAccessibility::childrenRead() const {
    std::lock_guard lock(mutex_);
    return childrenRead_;
}

std::shared_ptr<FakeAccessibilityElement> FakeAccessibility::addApplication(pid_t pid) {
    std::lock_guard lock(mutex_);
    auto app = std::make_shared<FakeAccessibilityElement>();
    // Adding the same pid again replaces its element, and later lookups find the new one.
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
