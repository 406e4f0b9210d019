#pragma once
// The user's address books, reduced to the four name fields that name matching
// needs. On Linux: vCard files of the desktop's address-book folder and the local
// Evolution address books (GNOME Contacts), read with no server running.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace vocalet {

struct ContactRecord {
    std::string givenName;
    std::string familyName;
    std::string phoneticGivenName;
    std::string phoneticFamilyName;
    bool operator==(const ContactRecord&) const = default;
};

// Whether the address books can be read.
struct ContactsAccess {
    enum class Status { granted, denied, error };
    Status status = Status::granted;
    std::string error;  // the reason, for denied and error
};

class ContactsSource {
public:
    virtual ~ContactsSource() = default;

    // Answers without asking the user: granted unless an address book exists and
    // cannot be read (denied for a permission error, error for any other failure).
    virtual ContactsAccess requestAccess() = 0;

    struct Visitor {
        // Every contact, in the stores' order.
        std::function<void(const ContactRecord&)> contact;
        // A card or file left out, and why; the enumeration goes on.
        std::function<void(const std::string& file, const std::string& reason)> skipped;
    };
    // Throws Error (its what() the reason) when the address books cannot be listed.
    virtual void enumerateContacts(const Visitor& visitor) = 0;
};

// The address books under an XDG data folder:
//   <dataHome>/contacts/**/*.vcf, *.vcard (sorted by path, cards in file order)
//   <dataHome>/evolution/addressbook/*/contacts.db (sorted by path; SQLite, read only)
std::shared_ptr<ContactsSource> makeLocalContactsSource(std::filesystem::path dataHome);
// The same under $XDG_DATA_HOME (else ~/.local/share): the folder that holds the
// data directory.
std::shared_ptr<ContactsSource> makeSystemContactsSource();

}  // namespace vocalet
