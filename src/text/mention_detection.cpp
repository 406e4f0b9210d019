/*
 * Puts "@" before words that name a person or a file on screen. The entry function decides from
 * the vocabulary and the rules whether anything runs, then passes the text through the person step
 * and, for an IDE chat, hands that result to the file step. Both steps split the text into words,
 * look each one up in a lower-cased map of the names, and join the words again.
 */
#include "text/mention_detection.h"

#include <unordered_map>
#include <unordered_set>

#include "base/unicode.h"
#include "text/word_functions.h"
#include "text/word_steps.h"

namespace vocalet {
namespace {

const std::unordered_set<std::string>& addressingWords() {
    static const std::unordered_set<std::string> words = {
        "ask", "tell", "ping", "cc", "tag", "notify", "message", "from",
        "with", "to", "email", "slack", "dm", "invite", "assign", "hey",
    };
    return words;
}

const std::unordered_set<std::string>& followingWords() {
    static const std::unordered_set<std::string> words = {
        "will", "can", "should", "could", "would", "said", "mentioned", "approved",
        "reviewed", "assigned", "reported", "suggested", "is", "was", "has", "needs",
    };
    return words;
}

}  // namespace

std::string applyMentionDetection(std::string_view text, SubContext subContext, const DynamicVocabulary* vocabulary,
                                  const RulesMap& rules) {
    if (!vocabulary) return std::string(text);
    if (!rulesForSubContext(rules, subContext).mentionDetectionEnabled) return std::string(text);
    std::string result(text);
    if (!vocabulary->people.empty()) result = applyPersonMentions(result, vocabulary->people);
    if (subContext == SubContext::ideChat && !vocabulary->filenames.empty())
        result = applyFileMentions(result, vocabulary->filenames);
    return result;
}

std::string applyPersonMentions(std::string_view text, const std::set<std::string>& people) {
    std::vector<std::string> words = splitWords(text);
    if (words.empty()) return std::string(text);
    std::unordered_map<std::string, std::string> names;
    // Lower-cased keys let a match restore the set's spelling. Names that differ only in case
    // share a key, and the last in set order wins.
    for (const auto& n : people) names[toLower(n)] = n;
    std::vector<std::string> keys;
    keys.reserve(words.size());
    // Computed once from the original words, so a neighbour already rewritten with "@" still
    // counts as the plain word it was.
    for (const auto& w : words) keys.push_back(trimmedLower(w));

    std::vector<std::string> out = words;
    for (size_t i = 0; i < words.size(); ++i) {
        auto it = names.find(keys[i]);
        if (it == names.end()) continue;
        // One neighbour is enough. The bounds checks leave the first word with no word before it
        // and the last with none after it.
        bool addressed = i > 0 && addressingWords().count(keys[i - 1]);
        bool followed = i + 1 < words.size() && followingWords().count(keys[i + 1]);
        if (addressed || followed) out[i] = "@" + it->second + stripTrailingPunctuation(words[i]).second;
    }
    return joinWords(out);
}

std::string applyFileMentions(std::string_view text, const std::set<std::string>& filenames) {
    std::unordered_map<std::string, std::string> names;
    for (const auto& f : filenames) names[toLower(f)] = f;
    std::vector<std::string> words = splitWords(text);
    for (auto& word : words) {
        std::string t = trimPunctuation(word);
        // The dot is looked for after trimming, so that a full stop ending a sentence does not
        // make an ordinary word a candidate.
        if (t.find('.') == std::string::npos) continue;
        auto it = names.find(toLower(t));
        if (it == names.end()) continue;
        word = "@" + it->second + stripTrailingPunctuation(word).second;
    }
    return joinWords(words);
}

}  // namespace vocalet
