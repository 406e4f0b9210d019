#pragma once
// An address book in memory for tests: its contacts, the access answer and an
// enumeration failure are set by the test.
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/contacts_source.h"

namespace vocalet {

class FakeContactsSource final : public ContactsSource {
public:
    std::vector<ContactRecord> contacts;
    ContactsAccess access;
    std::optional<std::string> enumerationError;  // thrown after the contacts when set
    int accessRequests = 0;
    int enumerations = 0;

    ContactsAccess requestAccess() override {
        ++accessRequests;
        return access;
    }
    void enumerateContacts(const Visitor& visitor) override {
        ++enumerations;
        for (const auto& c : contacts)
            if (visitor.contact) visitor.contact(c);
        if (enumerationError) throw Error(*enumerationError);
    }
};

}  // namespace vocalet
