// Spoken file names written with a dot or an underscore, matched to the names of
// the files visible in the front window.
#include <climits>
#include <map>

#include "base/log.h"
#include "base/unicode.h"
#include "text/text_processor.h"
#include "text/word_functions.h"
#include "text/word_steps.h"

namespace vocalet {

// Looks each spoken word up whole first, ignoring case, and turns to edit distance only when that
// fails and the word holds a dot or an underscore. Both steps use tables built once per call:
// lower-cased names, buckets keyed by extension, and one extra bucket of stems for words spoken
// without a dot. A replaced word takes the file's own spelling and gets back the punctuation
// stripped from its end. With no file names the text comes back unchanged.
std::string TextProcessor::fuzzyMatchFilenames(std::string_view text, const std::set<std::string>& filenames) {
    if (filenames.empty()) return std::string(text);
    std::unordered_map<std::string, std::string> names;
    struct Candidate {
        std::string stem;  // lower-cased stem, or full name in an extension bucket
        // Points into the caller's set, so the set must stay unchanged while the buckets are in
        // use.
        const std::string* fileName;
    };
    std::map<std::string, std::vector<Candidate>> buckets;
    for (const auto& f : filenames) {
        std::string lower = toLower(f);
        names[lower] = f;
        size_t dot = lower.rfind('.');
        // A name without a dot enters no bucket, so only the whole-name lookup can find it.
        if (dot == std::string::npos) continue;
        buckets[lower.substr(dot + 1)].push_back({lower, &f});
        buckets["_stem_"].push_back({lower.substr(0, dot), &f});
    }

    std::vector<std::string> words = splitWords(text);
    for (auto& word : words) {
        auto [b, p] = stripTrailingPunctuation(word);
        const std::string l = toLower(b);
        if (auto it = names.find(l); it != names.end()) {
            word = it->second + p;
            continue;
        }
        if (b.find('.') == std::string::npos && b.find('_') == std::string::npos) continue;
        std::string spokenStem;
        std::map<std::string, std::vector<Candidate>>::const_iterator bucket;
        bool byExtension = false;
        if (size_t dot = l.rfind('.'); dot != std::string::npos) {
            spokenStem = l.substr(0, dot);
            // The extension has to match exactly; only the stem may differ.
            bucket = buckets.find(l.substr(dot + 1));
            byExtension = true;
        } else {
            spokenStem = l;
            bucket = buckets.find("_stem_");
        }
        if (bucket == buckets.end()) continue;
        const size_t spokenLength = graphemeCount(spokenStem);
        const Candidate* best = nullptr;
        int bestDistance = INT_MAX;
        for (const auto& candidate : bucket->second) {
            std::string stem = byExtension ? candidate.stem.substr(0, candidate.stem.rfind('.')) : candidate.stem;
            const size_t length = graphemeCount(stem);
            const size_t m = std::min(spokenLength, length);
            // Three tenths of the shorter stem, but at least 2: 4 characters allow 2 edits, 10
            // allow 3, 20 allow 6.
            const size_t limit = std::max<size_t>(2, 3 * m / 10);
            const size_t diff = length > spokenLength ? length - spokenLength : spokenLength - length;
            if (diff > limit) continue;
            int d = levenshteinDistance(spokenStem, stem);
            // On equal distances the earlier candidate stays, which is the first in the set's
            // order.
            if (d <= static_cast<int>(limit) && d < bestDistance) {
                bestDistance = d;
                best = &candidate;
            }
        }
        if (!best) continue;
        logRaw("DynVocab fuzzy filename: \"" + b + "\" \u2192 \"" + *best->fileName + "\" (dist=" +
               std::to_string(bestDistance) + ")");
        word = *best->fileName + p;
    }
    return joinWords(words);
}

}  // namespace vocalet
