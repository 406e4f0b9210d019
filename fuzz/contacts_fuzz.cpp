// Address-book cards (vCard 2.1/3.0/4.0 text) and the name map made of them.
#include <map>

#include "context/contacts_loader.h"
#include "fuzz_support.h"
#include "platform/vcard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vocalet;
    (void)fuzz::scratch();  // quiet logging
    const VCardReadResult cards = readVCards(fuzz::text(data, size));
    std::map<std::string, std::string> names;
    for (const auto& contact : cards.contacts) ContactsLoader::addContactMappings(contact, names);
    return 0;
}
