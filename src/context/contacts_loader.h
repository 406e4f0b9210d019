#pragma once
// Contact names for the name matching: a map from the way a contact's name is
// pronounced (its phonetic name fields, lower-cased) to the way it is written, so
// that a name the speech model writes as it sounds becomes the contact's spelling.
#include <map>
#include <string>

#include "platform/contacts_source.h"

namespace vocalet {

namespace ContactsLoader {

// True when the address books may be read; otherwise logs why and gives false.
// Blocks; any thread.
bool requestAccess(ContactsSource& source);
// Spoken form → written form of every contact. A failed enumeration is logged and
// gives an empty map; a card left out is logged and the rest still count.
std::map<std::string, std::string> loadContactNames(ContactsSource& source);
// Adds the entries of one contact to the map (a later contact replaces a key).
void addContactMappings(const ContactRecord& contact, std::map<std::string, std::string>& map);

}  // namespace ContactsLoader

}  // namespace vocalet
