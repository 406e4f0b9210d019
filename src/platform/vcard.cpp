/*
 * Turns vCard text into contact records in three stages. The text is first joined into content
 * lines, undoing folds and quoted-printable soft breaks; each line is then split into name,
 * parameters and raw value; last, a loop over the lines tracks whether it is inside a card and
 * gathers the name fields until END. Values are decoded in a fixed order: quoted-printable to
 * bytes, bytes to UTF-8, then separators and backslash escapes. A line without a colon costs only
 * its own card, which is then listed among the problems instead of the contacts.
 */
#include "platform/vcard.h"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <optional>

namespace vocalet {

namespace {

// Changes ASCII letters only, whatever the locale, so the bytes of other UTF-8 characters pass
// through untouched.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) { return upper(a) == upper(b); }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns "=" and two hex digits into one byte, so "=C3=A9" gives the bytes 195 (12 * 16 + 3) and
// 169 (10 * 16 + 9). An "=" without two hex digits after it stays as it is. The result is still in
// the value's own character set.
std::string decodeQuotedPrintable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '=' && i + 2 < s.size()) {
            const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// Backslash escapes of text values: \n \N \, \; \\ (an unknown escape keeps its character).
std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char next = s[++i];
            out.push_back(next == 'n' || next == 'N' ? '\n' : next);
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The components of a structured value, split at semicolons that are not escaped;
// of a component listing several values (commas), the first.
std::vector<std::string> splitComponents(std::string_view s) {
    // Starting with one part means that an empty value still gives one empty component.
    // "Doe,Smith;Ann" gives "Doe" and "Ann".
    std::vector<std::string> parts(1);
    bool listEnded = false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            // Escape pairs are copied whole and resolved only after the split, so a\;b;c gives
            // "a;b" and "c". The pair is stepped over even in a skipped part, or its semicolon
            // would start a new component.
            if (!listEnded) parts.back() += s.substr(i, 2);
            ++i;
        } else if (s[i] == ';') {
            parts.emplace_back();
            listEnded = false;
        } else if (s[i] == ',') {
            listEnded = true;
        } else if (!listEnded) {
            parts.back().push_back(s[i]);
        }
    }
    for (auto& p : parts) p = unescape(p);
    return parts;
}

// A value in another character set than UTF-8 (vCard 2.1's CHARSET), converted.
std::string toUtf8From(const std::string& bytes, const std::string& charset) {
    if (charset.empty() || charset == "UTF-8" || charset == "UTF8" || charset == "US-ASCII") return bytes;
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(charset.c_str(), &status);
    // A character set ICU does not know leaves the bytes as they came.
    if (U_FAILURE(status)) return bytes;
    icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), converter, status);
    // Closed before the status is looked at, so a failed conversion releases the converter too.
    ucnv_close(converter);
    if (U_FAILURE(status)) return bytes;
    std::string out;
    text.toUTF8String(out);
    return out;
}

struct ContentLine {
    std::string name;  // upper case, without its group
    bool quotedPrintable = false;
    std::string charset;  // upper case; empty when not given
    std::string value;  // as written
};

// Position of the first `c` outside double quotes; npos when none.
size_t findOutsideQuotes(std::string_view s, char c, size_t from = 0) {
    // The scan starts unquoted, so `from` must itself lie outside quotes. A quote left open hides
    // every later `c`.
    bool quoted = false;
    for (size_t i = from; i < s.size(); ++i) {
        if (s[i] == '"') quoted = !quoted;
        else if (s[i] == c && !quoted) return i;
    }
    return std::string_view::npos;
}

// Splits at the first colon outside quotes and gives none without one.
// "item1.N;CHARSET=ISO-8859-1:Doe;Ann" gives the name "N", the character set "ISO-8859-1" and the
// value "Doe;Ann", which is not decoded here.
std::optional<ContentLine> parseLine(std::string_view line) {
    const size_t colon = findOutsideQuotes(line, ':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view head = line.substr(0, colon);
    ContentLine out;
    out.value = std::string(line.substr(colon + 1));
    size_t semicolon = findOutsideQuotes(head, ';');
    std::string_view name = head.substr(0, semicolon);
    if (size_t dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
    out.name = upper(name);
    while (semicolon != std::string_view::npos) {
        const size_t next = findOutsideQuotes(head, ';', semicolon + 1);
        // Without a further semicolon the count is npos, which takes the rest of the head. In
        // "N;CHARSET=X;Y" the semicolons are at 1 and 11, so 11 - 1 - 1 = 9 characters are taken
        // from 2.
        std::string_view param = head.substr(semicolon + 1, next == std::string_view::npos ? next : next - semicolon - 1);
        std::string p = upper(param);
        if (p == "QUOTED-PRINTABLE" || p == "ENCODING=QUOTED-PRINTABLE" || p == "ENCODING=\"QUOTED-PRINTABLE\"")
            out.quotedPrintable = true;
        else if (p.starts_with("CHARSET="))
            out.charset = p.substr(8);
        semicolon = next;
    }
    return out;
}

bool isQuotedPrintableHead(std::string_view line) {
    const size_t colon = findOutsideQuotes(line, ':');
    if (colon == std::string_view::npos) return false;
    return upper(line.substr(0, colon)).find("QUOTED-PRINTABLE") != std::string::npos;
}

// Physical lines joined into content lines: a line starting with a space or a tab
// continues the one before (that one character dropped); a quoted-printable value
// ending in "=" continues on the next line.
std::vector<std::string> logicalLines(std::string_view text) {
    // Left in place, the mark would become part of the first line's name and the first BEGIN would
    // not be recognised.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::vector<std::string> lines;
    bool softBreak = false;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Tested before the fold rule: after a soft break a leading space belongs to the value and
        // must stay.
        if (softBreak && !lines.empty()) {
            lines.back().pop_back();  // the "="
            lines.back() += line;
        } else if (!lines.empty() && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            lines.back() += line.substr(1);
        } else {
            lines.emplace_back(line);
        }
        // The head is checked because base64 data can end in "=" too and must not swallow the next
        // line. The joined line is tested, so a value can run over several lines.
        softBreak = !lines.empty() && lines.back().ends_with('=') && isQuotedPrintableHead(lines.back());
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return lines;
}

}  // namespace

VCardReadResult readVCards(std::string_view text) {
    VCardReadResult result;
    bool inCard = false;
    int cardNumber = 0;
    std::optional<std::string> problem;
    bool haveName = false;
    ContactRecord card;

    for (const std::string& raw : logicalLines(text)) {
        std::string_view line = raw;
        // Blank lines have no colon and would otherwise count as a problem of the card.
        if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
        auto content = parseLine(line);
        const bool begin = content && content->name == "BEGIN" && equalsIgnoringCase(content->value, "VCARD");
        const bool end = content && content->name == "END" && equalsIgnoringCase(content->value, "VCARD");
        if (begin) {
            // A BEGIN inside an open card drops that card, since a card reaches the contacts only
            // at its END.
            if (inCard) result.problems.push_back("card " + std::to_string(cardNumber) + " has no END:VCARD");
            inCard = true;
            ++cardNumber;
            problem.reset();
            haveName = false;
            card = {};
            continue;
        }
        if (!inCard) continue;  // text between cards
        if (end) {
            if (problem) {
                result.problems.push_back("card " + std::to_string(cardNumber) + ": " + *problem);
            } else {
                result.contacts.push_back(card);
            }
            inCard = false;
            continue;
        }
        if (!content) {
            // The first problem is the one reported; the rest of the card is still read to find
            // its END.
            if (!problem) problem = "a line without \":\"";
            continue;
        }
        // Quoted-printable goes first because CHARSET describes the bytes it decodes to.
        std::string value = toUtf8From(
            content->quotedPrintable ? decodeQuotedPrintable(content->value) : content->value, content->charset);
        // The first N wins and later ones are ignored, whereas a repeated phonetic field
        // overwrites the earlier one. Components that are missing become empty names.
        if (content->name == "N" && !haveName) {
            auto parts = splitComponents(value);
            card.familyName = parts.size() > 0 ? parts[0] : "";
            card.givenName = parts.size() > 1 ? parts[1] : "";
            haveName = true;
        } else if (content->name == "X-PHONETIC-FIRST-NAME") {
            card.phoneticGivenName = unescape(value);
        } else if (content->name == "X-PHONETIC-LAST-NAME") {
            card.phoneticFamilyName = unescape(value);
        }
    }
    if (inCard) result.problems.push_back("card " + std::to_string(cardNumber) + " has no END:VCARD");
    return result;
}

}  // namespace vocalet
