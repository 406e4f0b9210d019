#pragma once
// Character tests of the screen vocabulary on UTF-8 words: a character is one
// user-perceived character (grapheme cluster). ASCII text takes a fast path.
#include <cstddef>
#include <string>
#include <string_view>

namespace vocalet::AXTreeWalker {

// Length in characters.
size_t characterCount(std::string_view text);
// The first character; empty for an empty text.
std::string_view firstCharacter(std::string_view text);
std::string_view lastCharacter(std::string_view text);

// Upper-case: a single scalar with the Uppercase property, or one that
// upper-casing leaves unchanged and lower-casing changes. Lower-case likewise.
bool isUpperCharacter(std::string_view character);
bool isLowerCharacter(std::string_view character);
// Its first scalar has the Alphabetic property.
bool isLetterCharacter(std::string_view character);

bool startsUpper(std::string_view word);
bool startsLower(std::string_view word);

std::string lowerCased(std::string_view text);
std::string upperCased(std::string_view text);

}  // namespace vocalet::AXTreeWalker
