#pragma once
// Helpers of the text-pipeline tests: the shipped resource files, a fixture word
// list in place of the machine's, and small Config folders.
#include <filesystem>
#include <map>
#include <string>

#include "base/regex.h"
#include "base/unicode.h"
#include "platform/word_list.h"
#include "support/temp_dir.h"
#include "text/text_processor.h"

namespace vocalet::testing {

inline std::filesystem::path shippedConfig() { return std::filesystem::path(VOCALET_SOURCE_DIR) / "resources/DefaultConfig"; }

// The words of tests/fixtures/text/words stand in for /usr/share/dict/words.
inline void useFixtureWordList() { WordList::setSharedPath(std::filesystem::path(VOCALET_FIXTURES_DIR) / "text/words"); }

// A processor built from the shipped resource files.
inline TextProcessor shippedProcessor() { return TextProcessor(shippedConfig()); }

// A Config folder holding the shipped files, with some files replaced.
inline std::filesystem::path configWith(const TempDir& dir, const std::map<std::string, std::string>& files) {
    for (const auto& entry : std::filesystem::directory_iterator(shippedConfig()))
        if (entry.path().extension() == ".json")
            std::filesystem::copy_file(entry.path(), dir / entry.path().filename().string(),
                                       std::filesystem::copy_options::overwrite_existing);
    for (const auto& [name, content] : files) dir.write(name, content);
    return dir.path();
}

// A context_rules.json whose three contexts all use the given rules.
inline std::string rulesFile(const ContextRules& r) {
    return "{\"code\":" + r.toJson() + ",\"prose\":" + r.toJson() + ",\"chat\":" + r.toJson() + "}";
}

// A compiled screen vocabulary: single-word terms into the token map, phrases (spoken
// words → on-screen form) as
// "\b" + escaped words joined by "\s+" + "\b", as the screen-context walk builds them.
inline std::shared_ptr<const CompiledDictionary> screenDictionary(const std::map<std::string, std::string>& tokens,
                                                                   const std::vector<std::pair<std::string, std::string>>& phrases = {}) {
    auto d = std::make_shared<CompiledDictionary>();
    d->tokenMap = {tokens.begin(), tokens.end()};
    for (const auto& [phrase, onScreen] : phrases) {
        std::string pattern = "\\b";
        bool first = true;
        size_t start = 0;
        while (start <= phrase.size()) {
            size_t end = phrase.find(' ', start);
            if (end == std::string::npos) end = phrase.size();
            if (end > start) {
                if (!first) pattern += "\\s+";
                pattern += Regex::escapePattern(toLower(phrase.substr(start, end - start)));
                first = false;
            }
            start = end + 1;
        }
        pattern += "\\b";
        d->multiWordRegex.push_back({Regex(pattern, Regex::CaseInsensitive), Regex::escapeTemplate(onScreen)});
    }
    return d;
}

}  // namespace vocalet::testing
