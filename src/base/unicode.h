#pragma once
// Unicode helpers on UTF-8 text, backed by ICU: grapheme clusters, case mapping
// and character classes. Lengths of user text count grapheme clusters.
#include <unicode/unistr.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocalet {

icu::UnicodeString toUnicode(std::string_view utf8);
std::string toUtf8(const icu::UnicodeString& text);

// The extended grapheme clusters of a text, in order.
std::vector<std::string> graphemes(std::string_view text);
size_t graphemeCount(std::string_view text);

// Locale-independent (root) case mapping.
std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);
// The first grapheme upper-cased, the rest unchanged.
std::string capitalizeFirst(std::string_view text);
// The first grapheme lower-cased, the rest unchanged.
std::string lowercaseFirst(std::string_view text);

// The code points of a UTF-8 text (invalid bytes become U+FFFD).
std::u32string toCodePoints(std::string_view text);
std::string fromCodePoints(std::u32string_view cps);

bool isLetter(char32_t c);
bool isUpper(char32_t c);
bool isLower(char32_t c);
bool isDigit(char32_t c);
bool isPunctuation(char32_t c);
bool isWhitespace(char32_t c);
bool isAlphanumeric(char32_t c);

// The first Unicode scalar of a text; none for an empty text.
std::optional<char32_t> firstUnicodeScalar(std::string_view text);

// First code point of a text (0 for an empty text) and the last one.
char32_t firstCodePoint(std::string_view text);
char32_t lastCodePoint(std::string_view text);

// True when a letter after the first character is upper case (iPhone, API, McDonald).
bool hasInnerUppercase(std::string_view text);

}  // namespace vocalet
