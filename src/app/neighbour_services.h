#pragma once
// Components of the screen-context and correction-learning side that start-up calls.
// Each is handed to the delegate as a pointer; a missing one takes the absent path
// (no known words, no screen vocabulary, no contacts, nothing learned).
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "text/dynamic_vocabulary.h"

namespace vocalet {

// The accessibility walk of the front window.
class VocabularyWalker {
public:
    virtual ~VocabularyWalker() = default;
    // Loads the known words for compound splitting from the Config folder; any thread.
    virtual void loadKnownWords(const std::filesystem::path& configFolder) = 0;
    // The vocabulary of that application's focused window, or none; may take long,
    // called off the main thread.
    virtual std::optional<DynamicVocabulary> buildDynamicVocabulary(pid_t processIdentifier,
                                                                    const std::string& bundleIdentifier) = 0;
};

// The user's contacts as custom-word pairs.
class ContactNames {
public:
    virtual ~ContactNames() = default;
    // Blocks until answered; any thread. Logs its own refusal or error.
    virtual bool requestAccess() = 0;
    // Form to replace → contact name; main thread.
    virtual std::map<std::string, std::string> loadContactNames() = 0;
};

// The correction tracker as start-up connects it.
class CorrectionLearning {
public:
    virtual ~CorrectionLearning() = default;
    // (source, corrected), on the main thread, once per learned variant.
    virtual void setOnCorrectionLearned(std::function<void(const std::string&, const std::string&)> handler) = 0;
};

}  // namespace vocalet
