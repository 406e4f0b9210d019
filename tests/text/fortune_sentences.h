#pragma once
// Sentences people wrote: the fortune-cookie files of the Debian package `fortunes`.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/regex.h"
#include "text/word_steps.h"

namespace vocalet::testing {

inline const std::filesystem::path fortuneFolder = "/usr/share/games/fortunes";

// The sentences of every fortune file, each once, in file order: plain ASCII words (an
// apostrophe only inside a word), commas, one capital to begin with and a final . ? or
// !; 4 to 25 words. `endsSentence` says which word closes a sentence.
inline std::vector<std::string> fortuneSentences(const std::function<bool(const std::string&)>& endsSentence) {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(fortuneFolder))
        if (entry.is_regular_file() && entry.path().extension().empty()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    static const Regex shape("^[A-Z][a-z]*(?:'[a-z]+)?,?(?: [A-Za-z]+(?:'[a-z]+)?,?)+[.?!]$");
    std::vector<std::string> sentences;
    std::unordered_set<std::string> seen;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        std::string entry, line;
        auto flush = [&] {
            std::string sentence;
            for (const auto& w : splitWords(entry)) {
                sentence += sentence.empty() ? w : " " + w;
                if (!endsSentence(w)) continue;
                const size_t count = splitWords(sentence).size();
                if (count >= 4 && count <= 25 && shape.search(sentence) && seen.insert(sentence).second)
                    sentences.push_back(sentence);
                sentence.clear();
            }
            entry.clear();
        };
        while (std::getline(content, line)) {
            if (line == "%") {
                flush();
                continue;
            }
            for (char& c : line)
                if (c == '\t' || c == '\r') c = ' ';
            entry += " " + line;
        }
        flush();
    }
    return sentences;
}

}  // namespace vocalet::testing
