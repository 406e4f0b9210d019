#pragma once
// A reader of vCard 2.1, 3.0 and 4.0 text for the name fields: folded lines, LF or
// CRLF line ends, a byte-order mark, groups ("item1.N"), parameters, names in any
// case, backslash escapes and quoted-printable values (UTF-8).
#include <string>
#include <string_view>
#include <vector>

#include "platform/contacts_source.h"

namespace vocalet {

struct VCardReadResult {
    std::vector<ContactRecord> contacts;  // the well-formed cards, in order
    std::vector<std::string> problems;    // one reason per card left out
};

// Given and family names come from N (its second and first fields), the phonetic
// ones from X-PHONETIC-FIRST-NAME and X-PHONETIC-LAST-NAME.
VCardReadResult readVCards(std::string_view text);

}  // namespace vocalet
