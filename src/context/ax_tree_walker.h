#pragma once
// The accessibility walk of an application's focused window into its screen
// vocabulary: file names, people, identifiers and branch names the user is
// likely to say, with their compiled matcher. Log prefix "AXTreeWalker: ".
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context/vocabulary_compiler.h"
#include "context/word_statistics.h"
#include "platform/accessibility.h"
#include "platform/spell_checker.h"
#include "text/dynamic_vocabulary.h"

namespace vocalet::AXTreeWalker {

constexpr int nodeBudget = 5000;
constexpr double messagingTimeout = 1.0;
constexpr double manualAccessibilityTimeout = 2.0;

// What the walk gathers before the word statistics.
struct WalkResult {
    std::vector<TextEntry> entries;
    std::set<std::string> filenames;
    std::set<std::string> people;
    std::set<std::string> branches;
    std::string windowTitle;
    int visited = 0;
};

// Walks the focused window of the application with this process identifier.
// Null when it has no focused window (no permission, no window, a time-out).
// Off the main thread; it may take long. Logs one summary line.
std::shared_ptr<const DynamicVocabulary> buildDynamicVocabulary(Accessibility& accessibility, pid_t pid,
                                                                const std::string& bundleID);
// The same with a given spell checker (the shared one above).
std::shared_ptr<const DynamicVocabulary> buildDynamicVocabulary(Accessibility& accessibility, pid_t pid,
                                                                const std::string& bundleID,
                                                                const SpellChecker& checker);

// The walk alone, from a window element; the application element bounds it.
WalkResult walkWindow(Accessibility& accessibility, const ElementRef& application, const ElementRef& window);

// The (lower-cased) title names a list of people.
bool isPeopleContainer(std::string_view title);

}  // namespace vocalet::AXTreeWalker
