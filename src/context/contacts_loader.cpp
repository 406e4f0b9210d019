/*
 * Turns address-book records into map entries whose keys are lower-cased spoken names and whose
 * values keep the written spelling. Access is asked for in one call and the contacts are read in
 * another, which passes every record through addContactMappings into a single map. Refusals and
 * exceptions derived from std::exception are logged here, and the caller sees just false or an
 * empty map.
 */
#include "context/contacts_loader.h"

#include <unicode/uchar.h>

#include "base/log.h"
#include "base/unicode.h"

namespace vocalet {

namespace {

constexpr std::string_view kLog = "ContactsLoader";

// The tab needs its own test because Unicode classes it as a control character, not as a space
// separator.
bool isSpaceOrTab(char32_t c) { return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

// Without the space separators and tabs at either end; line breaks stay.
std::string trimSpaces(std::string_view text) {
    std::u32string cps = toCodePoints(text);
    size_t begin = 0, end = cps.size();
    while (begin < end && isSpaceOrTab(cps[begin])) ++begin;
    while (end > begin && isSpaceOrTab(cps[end - 1])) --end;
    return fromCodePoints(std::u32string_view(cps).substr(begin, end - begin));
}

}  // namespace

bool ContactsLoader::requestAccess(ContactsSource& source) {
    const ContactsAccess access = source.requestAccess();
    switch (access.status) {
        case ContactsAccess::Status::granted:
            return true;
        case ContactsAccess::Status::denied:
            logLine(kLog, "contacts access denied");
            return false;
        case ContactsAccess::Status::error:
            logLine(kLog, "contacts access error: " + access.error);
            return false;
    }
    return false;
}

std::map<std::string, std::string> ContactsLoader::loadContactNames(ContactsSource& source) {
    std::map<std::string, std::string> map;
    try {
        source.enumerateContacts({
            .contact = [&map](const ContactRecord& contact) { addContactMappings(contact, map); },
            .skipped = [](const std::string& file, const std::string& reason) {
                logLine(kLog, "skipped " + file + ": " + reason);
            },
        });
    } catch (const std::exception& e) {
        logLine(kLog, std::string("failed to enumerate contacts: ") + e.what());
        // Entries gathered before the exception are dropped too, so a caller never gets a partly
        // filled map from a failed run.
        return {};
    }
    return map;
}

void ContactsLoader::addContactMappings(const ContactRecord& contact, std::map<std::string, std::string>& map) {
    const std::string g = trimSpaces(contact.givenName), f = trimSpaces(contact.familyName);
    const std::string pg = trimSpaces(contact.phoneticGivenName), pf = trimSpaces(contact.phoneticFamilyName);
    // A missing phonetic half falls back to the written one: given "Anna", family "Nguyen",
    // phonetic family "Win" gives "anna win" → "Anna Nguyen".
    if (!g.empty() && !f.empty() && (!pg.empty() || !pf.empty())) {
        const std::string spoken = (pg.empty() ? g : pg) + " " + (pf.empty() ? f : pf);
        const std::string written = g + " " + f;
        if (toLower(spoken) != toLower(written)) map[toLower(spoken)] = written;
    }
    // The family name also gets an entry by itself, here "win" → "Nguyen".
    if (!f.empty() && !pf.empty() && toLower(f) != toLower(pf)) map[toLower(pf)] = f;
}

}  // namespace vocalet
