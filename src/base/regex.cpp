/*
 * Wraps ICU regular expressions so that callers work in UTF-8 and byte offsets, although ICU
 * matches over UTF-16. A pattern is compiled once in the constructor and each call makes its own
 * matcher from it. Calls that report positions go through MatchSession, which pairs the matcher
 * with an OffsetMap back to bytes; search, countMatches and replaceAll need no positions and skip
 * the map. Matching calls report an ICU failure as no match, zero or unchanged text, whereas a bad
 * pattern throws from the constructor.
 */
#include "base/regex.h"

#include <unicode/regex.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <optional>

#include "base/error.h"
#include "base/unicode.h"

namespace vocalet {
namespace {

uint32_t icuFlags(uint32_t flags) {
    uint32_t f = 0;
    if (flags & Regex::CaseInsensitive) f |= UREGEX_CASE_INSENSITIVE;
    if (flags & Regex::Multiline) f |= UREGEX_MULTILINE;
    if (flags & Regex::DotAll) f |= UREGEX_DOTALL;
    if (flags & Regex::UnicodeWordBoundaries) f |= UREGEX_UWORD;
    return f;
}

// Maps UTF-16 offsets of a UnicodeString back to byte offsets of its UTF-8 form.
class OffsetMap {
public:
    // Stores one byte offset per UTF-16 unit plus a final one for the end. For "aé😀", whose
    // characters start at bytes 0, 1 and 3, the table is 0, 1, 3, 3, 7.
    explicit OffsetMap(std::string_view utf8) {
        offsets_.reserve(utf8.size() + 1);
        size_t i = 0;
        while (i < utf8.size()) {
            unsigned char c = static_cast<unsigned char>(utf8[i]);
            // The length comes from the lead byte alone, which is enough because MatchSession is
            // given text already checked or cleaned. Other bytes count as one, so the loop always
            // moves forward.
            size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
            if (i + len > utf8.size()) len = 1;
            offsets_.push_back(i);
            if (len == 4) offsets_.push_back(i);  // surrogate pair: two UTF-16 units
            i += len;
        }
        // A match's end is exclusive and may equal the text's length, so that position needs an
        // entry as well.
        offsets_.push_back(utf8.size());
    }
    size_t byteOffset(int32_t utf16) const {
        // ICU reports -1 for a group that took no part in the match.
        if (utf16 < 0) return std::string::npos;
        size_t u = static_cast<size_t>(utf16);
        return u < offsets_.size() ? offsets_[u] : offsets_.back();
    }
    // An offset inside a character moves to the next one: in "aé😀", byte 2 lies within é and gives
    // index 2, the start of the emoji. The binary search relies on the offsets never decreasing.
    int32_t utf16Offset(size_t byte) const {
        // Smallest index whose byte offset is >= byte.
        auto it = std::lower_bound(offsets_.begin(), offsets_.end(), byte);
        return static_cast<int32_t>(it - offsets_.begin());
    }

private:
    std::vector<size_t> offsets_;
};

bool validUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    int32_t len = static_cast<int32_t>(s.size()), i = 0;
    while (i < len) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        UChar32 c;
        U8_NEXT(p, i, len, c);
        // U8_NEXT yields a negative code point for an ill-formed sequence.
        if (c < 0) return false;
    }
    return true;
}

}  // namespace

Regex::Regex(std::string_view pattern, uint32_t flags) : pattern_(pattern), flags_(flags) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError pe;
    std::shared_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(toUnicode(pattern), icuFlags(flags), pe, status));
    if (U_FAILURE(status) || !p) throw Error("invalid regular expression \"" + pattern_ + "\": " + u_errorName(status));
    compiled_ = std::move(p);
}

std::optional<Regex> Regex::tryCompile(std::string_view pattern, uint32_t flags) {
    try {
        return Regex(pattern, flags);
    } catch (const Error&) {
        // Only Error, which the constructor throws for a bad pattern, becomes nullopt; other
        // exceptions pass through.
        return std::nullopt;
    }
}

namespace {

// A matcher over a text, with the map from its UTF-16 offsets back to bytes.
struct MatchSession {
    // Only a view, so the caller's bytes must outlive the session.
    std::string_view text;
    // The matcher refers to this string instead of copying it. It is declared first so that it is
    // destroyed after the matcher, and the session must not be moved once built.
    icu::UnicodeString unicode;
    std::unique_ptr<icu::RegexMatcher> matcher;
    std::optional<OffsetMap> map;

    MatchSession(const icu::RegexPattern& pattern, std::string_view t) : text(t), unicode(toUnicode(t)) {
        UErrorCode status = U_ZERO_ERROR;
        matcher.reset(pattern.matcher(unicode, status));
        // A null matcher is the failure signal; callers must test it before using the matcher or
        // the map.
        if (U_FAILURE(status)) matcher.reset();
        else map.emplace(t);
    }

    RegexMatch current() {
        UErrorCode status = U_ZERO_ERROR;
        RegexMatch match;
        // Group 0 is the whole match and groupCount() leaves it out, hence the inclusive bound.
        for (int32_t g = 0; g <= matcher->groupCount(); ++g) {
            int32_t s = matcher->start(g, status), e = matcher->end(g, status);
            RegexMatch::Group grp;
            if (s >= 0) {
                grp.begin = map->byteOffset(s);
                grp.end = map->byteOffset(e);
                match.texts.emplace_back(text.substr(grp.begin, grp.end - grp.begin));
            } else {
                // A group that took no part still gets an empty text, so texts and groups share
                // the same indexes.
                match.texts.emplace_back();
            }
            match.groups.push_back(grp);
        }
        return match;
    }
};

}  // namespace

std::string Regex::sanitize(std::string_view text) {
    return validUtf8(text) ? std::string(text) : fromCodePoints(toCodePoints(text));
}

std::vector<RegexMatch> Regex::allMatches(std::string_view text) const {
    std::vector<RegexMatch> out;
    if (!compiled_) return out;
    // Invalid UTF-8 would shift offsets; such text is matched in its cleaned form.
    std::string cleaned;
    if (!validUtf8(text)) {
        // The offsets returned then refer to the cleaned text, so a caller that slices by them
        // must slice sanitize(text), not the original. The copy is declared outside this block
        // because the view and the session keep pointing into it.
        cleaned = sanitize(text);
        text = cleaned;
    }
    MatchSession session(*compiled_, text);
    if (!session.matcher) return out;
    UErrorCode status = U_ZERO_ERROR;
    while (session.matcher->find(status) && U_SUCCESS(status)) out.push_back(session.current());
    return out;
}

std::optional<RegexMatch> Regex::firstMatch(std::string_view text, size_t fromByte) const {
    // An offset equal to the size is allowed, since a pattern may match emptily at the very end.
    if (!compiled_ || fromByte > text.size()) return std::nullopt;
    std::string cleaned;
    if (!validUtf8(text)) {
        cleaned = sanitize(text);
        text = cleaned;
    }
    MatchSession session(*compiled_, text);
    if (!session.matcher) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // Searching the full text from an index, rather than a cut-off tail, keeps offsets relative to
    // the start and lets lookbehind see what comes before.
    if (!session.matcher->find(session.map->utf16Offset(fromByte), status) || U_FAILURE(status)) return std::nullopt;
    return session.current();
}

bool Regex::search(std::string_view text) const {
    if (!compiled_) return false;
    icu::UnicodeString u = toUnicode(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(compiled_->matcher(u, status));
    if (U_FAILURE(status)) return false;
    return m->find(status) && U_SUCCESS(status);
}

size_t Regex::countMatches(std::string_view text) const {
    if (!compiled_) return 0;
    icu::UnicodeString u = toUnicode(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(compiled_->matcher(u, status));
    if (U_FAILURE(status)) return 0;
    size_t n = 0;
    while (m->find(status) && U_SUCCESS(status)) ++n;
    return n;
}

std::string Regex::replaceAll(std::string_view text, std::string_view templ) const {
    if (!compiled_) return std::string(text);
    icu::UnicodeString u = toUnicode(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(compiled_->matcher(u, status));
    if (U_FAILURE(status)) return std::string(text);
    // The template uses ICU syntax, where $1 inserts a group and a backslash escapes. Naming a
    // group the pattern lacks, such as $3 with one group, is an error and returns the text
    // unchanged.
    icu::UnicodeString result = m->replaceAll(toUnicode(templ), status);
    if (U_FAILURE(status)) return std::string(text);
    return toUtf8(result);
}

std::string Regex::escapePattern(std::string_view literal) {
    // The characters the platform's escapedPattern escapes.
    static const std::string_view special = "\\*?+[(){}^$|./";
    std::string out;
    out.reserve(literal.size() * 2);
    // Going byte by byte cannot split a character, because the escaped ones are ASCII and UTF-8
    // multibyte sequences contain no ASCII bytes. "a.b" becomes "a\.b".
    for (char c : literal) {
        if (special.find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string Regex::escapeTemplate(std::string_view literal) {
    std::string out;
    out.reserve(literal.size());
    for (char c : literal) {
        // Only these two are special in a replacement template, so "$5" becomes "\$5" and
        // replaceAll inserts it literally.
        if (c == '$' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace vocalet
