/*
 * Measures, picks out and case-tests characters, taking a byte-level shortcut where ASCII settles
 * the answer and grapheme segmentation or Unicode case rules otherwise. firstCharacter and
 * lastCharacter return views into the caller's text, which must outlive them; startsUpper and
 * startsLower pass such a view straight to the case tests. A shortcut has to agree with the
 * Unicode path, which is why CR and LF are singled out. Nothing here holds state.
 */
#include "context/text_shape.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "base/unicode.h"

namespace vocalet::AXTreeWalker {

namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

size_t characterCount(std::string_view text) {
    if (isAscii(text)) {
        // CR LF is one character.
        size_t n = text.size();
        // "a\r\nb" has four bytes and counts as three characters.
        for (size_t i = 0; i + 1 < text.size(); ++i)
            if (text[i] == '\r' && text[i + 1] == '\n') --n;
        return n;
    }
    return graphemeCount(text);
}

std::string_view firstCharacter(std::string_view text) {
    if (text.empty()) return {};
    auto c0 = static_cast<unsigned char>(text[0]);
    // The next byte must be ASCII as well, since a combining mark may follow: "e" and U+0301 form
    // one character of three bytes. CR takes the slow path because an LF may belong to it.
    if (c0 < 0x80 && c0 != '\r' && (text.size() == 1 || static_cast<unsigned char>(text[1]) < 0x80))
        return text.substr(0, 1);
    auto clusters = graphemes(text);
    if (clusters.empty()) return {};
    return text.substr(0, clusters.front().size());
}

std::string_view lastCharacter(std::string_view text) {
    if (text.empty()) return {};
    auto last = static_cast<unsigned char>(text.back());
    // A final LF may be the second half of a CR LF, and a non-ASCII character before the last byte
    // may join with it, so both cases go through the clusters.
    if (last < 0x80 && last != '\n' && (text.size() == 1 || static_cast<unsigned char>(text[text.size() - 2]) < 0x80))
        return text.substr(text.size() - 1);
    auto clusters = graphemes(text);
    if (clusters.empty()) return {};
    // Invalid UTF-8 comes back as replacement characters, which may be longer than
    // the bytes they stand for.
    return text.substr(text.size() - std::min(clusters.back().size(), text.size()));
}

bool isUpperCharacter(std::string_view character) {
    if (character.empty()) return false;
    if (character.size() == 1) return character[0] >= 'A' && character[0] <= 'Z';
    auto scalars = toCodePoints(character);
    // The property covers capitals that have no lower-case form, such as U+1D400. The comparison
    // below covers characters of several scalars, such as "E" with a combining accent.
    if (scalars.size() == 1 && u_hasBinaryProperty(static_cast<UChar32>(scalars[0]), UCHAR_UPPERCASE)) return true;
    return toUpper(character) == character && toLower(character) != character;
}

bool isLowerCharacter(std::string_view character) {
    if (character.empty()) return false;
    if (character.size() == 1) return character[0] >= 'a' && character[0] <= 'z';
    auto scalars = toCodePoints(character);
    // The property covers lower-case characters with no capital form, such as U+00AA.
    if (scalars.size() == 1 && u_hasBinaryProperty(static_cast<UChar32>(scalars[0]), UCHAR_LOWERCASE)) return true;
    return toLower(character) == character && toUpper(character) != character;
}

bool isLetterCharacter(std::string_view character) {
    auto first = firstUnicodeScalar(character);
    // Only the first scalar is looked at, so a letter followed by combining marks still counts as
    // a letter.
    return first && u_hasBinaryProperty(static_cast<UChar32>(*first), UCHAR_ALPHABETIC);
}

bool startsUpper(std::string_view word) { return isUpperCharacter(firstCharacter(word)); }
bool startsLower(std::string_view word) { return isLowerCharacter(firstCharacter(word)); }

std::string lowerCased(std::string_view text) {
    if (isAscii(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    return toLower(text);
}

std::string upperCased(std::string_view text) {
    if (isAscii(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    return toUpper(text);
}

}  // namespace vocalet::AXTreeWalker
