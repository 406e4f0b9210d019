#pragma once
// Small accessibility trees of typical applications, on the fake backend.
#include <string>

#include "platform/fake/fake_accessibility.h"

namespace vocalet::testing {

using FakeElement = std::shared_ptr<FakeAccessibilityElement>;

// Adds a child with a role and, when given, a title and a value.
inline FakeElement add(const FakeElement& parent, const std::string& role, const std::string& title = {},
                       const std::string& value = {}) {
    auto child = parent->addChild();
    child->set(ax::role, role);
    if (!title.empty()) child->set(ax::title, title);
    if (!value.empty()) child->set(ax::value, value);
    return child;
}

// An application with one focused window titled `title`.
struct FakeApp {
    FakeElement app;
    FakeElement window;
};

inline FakeApp addApp(FakeAccessibility& ax, pid_t pid, const std::string& title) {
    FakeApp result;
    result.app = ax.addApplication(pid);
    result.window = add(result.app, "AXWindow", title);
    result.app->set(ax::focusedWindow, ElementRef(result.window));
    return result;
}

}  // namespace vocalet::testing
