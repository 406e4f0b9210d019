/*
 * Guards nlohmann's parser with a single linear scan of the raw text: both parse functions measure
 * bracket nesting first and pass the text on only when it fits the limit. They differ only in how
 * they report failure, by an exception or by a discarded value.
 */
#include "base/json.h"

#include <string>

namespace vocalet {

JsonDepthError::JsonDepthError(size_t limit)
    : nlohmann::json::exception(
          -1, ("[json.exception.depth] JSON nested deeper than " + std::to_string(limit) + " levels").c_str()) {}

bool jsonDepthWithin(std::string_view text, size_t maxDepth) {
    size_t depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;  // the escaped character, whatever it is
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                // With a limit of 2, "[[],[]]" peaks at depth 2 and passes, while "[[[" stops the
                // scan at its third bracket.
                if (++depth > maxDepth) return false;
                break;
            case ']':
            case '}':
                // A stray closer must not wrap the unsigned depth below zero; judging bad pairing
                // is left to the parser.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return true;
}

nlohmann::json parseJson(std::string_view text, size_t maxDepth) {
    if (!jsonDepthWithin(text, maxDepth)) throw JsonDepthError(maxDepth);
    return nlohmann::json::parse(text);
}

nlohmann::json parseJsonOrDiscarded(std::string_view text, size_t maxDepth) {
    if (!jsonDepthWithin(text, maxDepth)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace vocalet
