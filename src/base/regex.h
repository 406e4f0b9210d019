#pragma once
// Regular expressions on UTF-8 text through ICU, with the same pattern and
// replacement-template syntax as the platform's regex engine ($0..$9, \ escapes).
// A Regex is immutable and cheap to copy; it may be used from many threads.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uversion.h>
U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace vocalet {

struct RegexMatch {
    // Byte offsets into the searched UTF-8 text; groups[0] is the whole match.
    // A group that did not take part has begin == npos.
    struct Group {
        size_t begin = std::string::npos;
        size_t end = std::string::npos;
    };
    std::vector<Group> groups;
    std::vector<std::string> texts;  // texts[i] of groups[i] (empty when absent)
    size_t begin() const { return groups[0].begin; }
    size_t end() const { return groups[0].end; }
    const std::string& text() const { return texts[0]; }
};

class Regex {
public:
    // UnicodeWordBoundaries makes \b follow the Unicode word-break rules (UAX #29).
    enum Flags : uint32_t { None = 0, CaseInsensitive = 1, Multiline = 2, DotAll = 4, UnicodeWordBoundaries = 8 };

    Regex() = default;
    // Throws Error with ICU's message when the pattern does not compile.
    explicit Regex(std::string_view pattern, uint32_t flags = None);
    // None when the pattern does not compile.
    static std::optional<Regex> tryCompile(std::string_view pattern, uint32_t flags = None);

    const std::string& pattern() const { return pattern_; }
    uint32_t flags() const { return flags_; }
    bool valid() const { return compiled_ != nullptr; }

    bool search(std::string_view text) const;
    std::optional<RegexMatch> firstMatch(std::string_view text, size_t fromByte = 0) const;
    std::vector<RegexMatch> allMatches(std::string_view text) const;
    size_t countMatches(std::string_view text) const;
    // Replaces every match with the template ($n refers to group n; \ escapes).
    std::string replaceAll(std::string_view text, std::string_view templ) const;
    // Replaces every match with what the callback returns for it (taken literally).
    template <class F>
    std::string replaceEach(std::string_view input, F&& replacement) const {
        const std::string text = sanitize(input);
        std::string out;
        size_t last = 0;
        for (const auto& m : allMatches(text)) {
            out.append(text, last, m.begin() - last);
            out.append(replacement(m));
            last = m.end();
        }
        out.append(text, last);
        return out;
    }

    // The text with invalid UTF-8 sequences replaced by U+FFFD (matching works on this form).
    static std::string sanitize(std::string_view text);

    // Escapes a text so that it matches itself literally inside a pattern.
    static std::string escapePattern(std::string_view literal);
    // Escapes a text so that a replacement template inserts it literally.
    static std::string escapeTemplate(std::string_view literal);

private:
    std::string pattern_;
    uint32_t flags_ = None;
    std::shared_ptr<const icu::RegexPattern> compiled_;
};

}  // namespace vocalet
