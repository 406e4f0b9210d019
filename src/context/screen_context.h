#pragma once
// What the user is typing into at key-down: the front application, its focused
// window's title, the focused element's role and the titles around it, and the
// sub-context a keyword classifier makes of them.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context/transcription_environment.h"
#include "platform/accessibility.h"
#include "platform/workspace.h"

namespace vocalet {

class ScreenContext {
public:
    ScreenContext(std::shared_ptr<Workspace> workspace, std::shared_ptr<Accessibility> accessibility);

    // Reads the front application through accessibility (0.5 s messaging
    // time-out) and classifies its focused field. Never fails. Main thread.
    TranscriptionEnvironment captureEnvironment();
    // The same for a front application already read (on the main thread): this part
    // asks accessibility only and may run on any thread.
    TranscriptionEnvironment captureEnvironment(const std::optional<RunningApplication>& app);
    // The environment of an application without a bundle identifier: sub-context
    // other, role "unknown", no window title.
    TranscriptionEnvironment captureAppOnlyEnvironment();

    // The sub-context of a focused field from the application's bundle identifier,
    // the field's role and its ancestors' titles (nearest first).
    static SubContext classifySubContext(std::string_view bundleID, std::string_view role,
                                         const std::vector<std::string>& ancestorTitles);

    static constexpr double messagingTimeout = 0.5;
    static constexpr int maxAncestors = 15;

private:
    static TranscriptionEnvironment appOnly(const std::optional<RunningApplication>& app);

    std::shared_ptr<Workspace> workspace_;
    std::shared_ptr<Accessibility> accessibility_;
};

}  // namespace vocalet
