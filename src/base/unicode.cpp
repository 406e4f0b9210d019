#include "base/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <memory>

namespace vocalet {

icu::UnicodeString toUnicode(std::string_view utf8) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

namespace {

// One character break iterator per thread; cloning the root instance is cheap.
icu::BreakIterator* characterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> it = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> bi(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) bi.reset();
        return bi;
    }();
    return it.get();
}

bool isAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

std::vector<std::string> graphemes(std::string_view text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    if (isAscii(text)) {
        // CR LF is the one ASCII pair that forms a single cluster.
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                out.emplace_back("\r\n");
                ++i;
            } else {
                out.emplace_back(1, text[i]);
            }
        }
        return out;
    }
    icu::UnicodeString u = toUnicode(text);
    icu::BreakIterator* bi = characterIterator();
    if (!bi) {
        for (char32_t c : toCodePoints(text)) out.push_back(fromCodePoints(std::u32string(1, c)));
        return out;
    }
    bi->setText(u);
    int32_t start = bi->first();
    for (int32_t end = bi->next(); end != icu::BreakIterator::DONE; start = end, end = bi->next()) {
        icu::UnicodeString piece(u, start, end - start);
        out.push_back(toUtf8(piece));
    }
    return out;
}

size_t graphemeCount(std::string_view text) {
    if (isAscii(text)) {
        size_t n = text.size();
        for (size_t i = 0; i + 1 < text.size(); ++i)
            if (text[i] == '\r' && text[i + 1] == '\n') --n;
        return n;
    }
    icu::UnicodeString u = toUnicode(text);
    icu::BreakIterator* bi = characterIterator();
    if (!bi) return static_cast<size_t>(u.countChar32());
    bi->setText(u);
    size_t n = 0;
    bi->first();
    while (bi->next() != icu::BreakIterator::DONE) ++n;
    return n;
}

std::string toLower(std::string_view text) {
    if (isAscii(text)) {
        std::string s(text);
        for (char& c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return s;
    }
    icu::UnicodeString u = toUnicode(text);
    u.toLower(icu::Locale::getRoot());
    return toUtf8(u);
}

std::string toUpper(std::string_view text) {
    if (isAscii(text)) {
        std::string s(text);
        for (char& c : s)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return s;
    }
    icu::UnicodeString u = toUnicode(text);
    u.toUpper(icu::Locale::getRoot());
    return toUtf8(u);
}

std::string capitalizeFirst(std::string_view text) {
    if (text.empty()) return {};
    if (static_cast<unsigned char>(text[0]) < 0x80) {
        std::string s(text);
        if (s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
        return s;
    }
    auto g = graphemes(text);
    std::string out = toUpper(g[0]);
    out.append(text.substr(g[0].size()));
    return out;
}

std::string lowercaseFirst(std::string_view text) {
    if (text.empty()) return {};
    if (static_cast<unsigned char>(text[0]) < 0x80) {
        std::string s(text);
        if (s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
        return s;
    }
    auto g = graphemes(text);
    std::string out = toLower(g[0]);
    out.append(text.substr(g[0].size()));
    return out;
}

std::u32string toCodePoints(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t len = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < len) {
        UChar32 c;
        U8_NEXT(s, i, len, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

std::string fromCodePoints(std::u32string_view cps) {
    std::string out;
    out.reserve(cps.size());
    for (char32_t c : cps) {
        uint8_t buf[4];
        int32_t i = 0;
        UBool err = false;
        U8_APPEND(buf, i, 4, static_cast<UChar32>(c), err);
        if (err) {
            out.append("\xEF\xBF\xBD");
        } else {
            out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(i));
        }
    }
    return out;
}

bool isLetter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)); }
bool isUpper(char32_t c) { return u_isupper(static_cast<UChar32>(c)); }
bool isLower(char32_t c) { return u_islower(static_cast<UChar32>(c)); }
bool isDigit(char32_t c) { return u_isdigit(static_cast<UChar32>(c)); }
bool isPunctuation(char32_t c) { return u_ispunct(static_cast<UChar32>(c)); }
bool isWhitespace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
bool isAlphanumeric(char32_t c) { return u_isalnum(static_cast<UChar32>(c)); }

std::optional<char32_t> firstUnicodeScalar(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return firstCodePoint(text);
}

char32_t firstCodePoint(std::string_view text) {
    if (text.empty()) return 0;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(s, i, static_cast<int32_t>(text.size()), c);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

char32_t lastCodePoint(std::string_view text) {
    if (text.empty()) return 0;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t i = static_cast<int32_t>(text.size());
    UChar32 c;
    U8_PREV(s, 0, i, c);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

bool hasInnerUppercase(std::string_view text) {
    auto cps = toCodePoints(text);
    for (size_t i = 1; i < cps.size(); ++i)
        if (isUpper(cps[i])) return true;
    return false;
}

}  // namespace vocalet
