#pragma once
// What the user was typing into when a dictation started: the front application,
// its window and the focused element, with the kind of field it was classified as.
#include <string>

#include "text/sub_context.h"

namespace vocalet {

struct TranscriptionEnvironment {
    SubContext subContext = SubContext::other;
    std::string appBundleID;
    std::string appName;
    std::string windowTitle;
    std::string focusedRole;

    bool operator==(const TranscriptionEnvironment&) const = default;
};

}  // namespace vocalet
