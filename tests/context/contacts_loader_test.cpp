/*
 * Checks how contacts become a map from spoken names to written ones, and how contacts are
 * gathered from vCard files and Evolution databases. Each contact with phonetic names adds
 * lower-case spoken keys to a shared map, where a later contact replaces an earlier one under the
 * same key. Some tests use a fake source to produce refusals and errors; the others write real
 * files into a temporary directory and read them through the local source. Problems are reported
 * through the log, so the tests compare its lines along with the map.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/log.h"
#include "context/contacts_loader.h"
#include "platform/fake/fake_contacts_source.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

namespace fs = std::filesystem;
using Map = std::map<std::string, std::string>;

TEST(ContactMappings, SpokenFormsOfOneContact) {
    struct Case {
        std::string name;
        ContactRecord contact;
        Map expected;
    };
    // A contact lists given name, family name and then their phonetic forms. The full-name key
    // uses the phonetic form of each part and falls back to the written one: Wah-keen and Phoenix
    // give "wah-keen phoenix". A family name also gets a key of its own if it has a differing
    // phonetic form. Nothing is added if the spoken form equals the written one apart from case,
    // or if there is no family name.
    const std::vector<Case> cases = {
        {"no phonetic names", {"Siobhan", "Kelly", "", ""}, {}},
        {"both phonetic names", {"Siobhán", "Ní Bhriain", "Shivawn", "Nee Breean"},
         {{"shivawn nee breean", "Siobhán Ní Bhriain"}, {"nee breean", "Ní Bhriain"}}},
        {"a phonetic family name only, no given name", {"", "Nguyen", "", "Win"}, {{"win", "Nguyen"}}},
        {"phonetic names equal apart from case", {"Anna", "Berg", "anna", "BERG"}, {}},
        {"a phonetic given name only", {"Joaquin", "Phoenix", "Wah-keen", ""}, {{"wah-keen phoenix", "Joaquin Phoenix"}}},
        {"spaces and tabs trimmed", {" \tXi ", "\u3000Jinping\t", " Shee\t", " Jin Ping "},
         {{"shee jin ping", "Xi Jinping"}, {"jin ping", "Jinping"}}},
        {"a given name alone", {"Zoë", "", "Zoey", ""}, {}},
    };
    for (const auto& c : cases) {
        // addContactMappings adds to the map it is given, so each case needs an empty one.
        Map map;
        ContactsLoader::addContactMappings(c.contact, map);
        EXPECT_EQ(map, c.expected) << c.name;
    }
}

TEST(ContactsLoaderTest, AccessAnswersAndEnumeration) {
    FakeContactsSource source;
    // Both contacts are spoken as smith. The full names stay distinct, but the bare key smith can
    // hold one value, and the later Smythe wins.
    source.contacts = {{"Jon", "Smyth", "", "Smith"}, {"Ann", "Smythe", "", "Smith"}};
    {
        LogCapture log;
        EXPECT_TRUE(ContactsLoader::requestAccess(source));
        EXPECT_EQ(log.text(), "");
        EXPECT_EQ(ContactsLoader::loadContactNames(source),
                  (Map{{"jon smith", "Jon Smyth"}, {"ann smith", "Ann Smythe"}, {"smith", "Smythe"}}));
    }
    // The detail text is set here but does not appear in the log line for a denial; for the error
    // status below it does.
    source.access = {ContactsAccess::Status::denied, "/home/u/.local/share/contacts: Permission denied"};
    {
        LogCapture log;
        EXPECT_FALSE(ContactsLoader::requestAccess(source));
        EXPECT_EQ(log.text(), "ContactsLoader: contacts access denied\n");
    }
    source.access = {ContactsAccess::Status::error, "contacts.db: Input/output error"};
    {
        LogCapture log;
        EXPECT_FALSE(ContactsLoader::requestAccess(source));
        EXPECT_EQ(log.text(), "ContactsLoader: contacts access error: contacts.db: Input/output error\n");
    }
    // The two contacts are still in the source, so the empty map shows that a failed enumeration
    // gives no partial result.
    source.enumerationError = "contacts: Permission denied";
    {
        LogCapture log;
        EXPECT_EQ(ContactsLoader::loadContactNames(source), Map{});
        EXPECT_EQ(log.text(), "ContactsLoader: failed to enumerate contacts: contacts: Permission denied\n");
    }
}

// An Evolution address book: the folders table naming each contacts table.
void writeEvolutionBook(const fs::path& file, const std::vector<std::pair<std::string, std::vector<std::string>>>& tables) {
    // SQLite creates a missing file but not missing folders, so these have to exist before the
    // open.
    fs::create_directories(file.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // ASSERT_EQ needs a function that returns void and leaves only the function it stands in, here
    // the lambda and not writeEvolutionBook.
    auto exec = [&](const std::string& sql) { ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; };
    exec("CREATE TABLE folders (folder_id TEXT PRIMARY KEY, version INTEGER, multivalues TEXT)");
    for (const auto& [table, cards] : tables) {
        // A table name cannot be bound as a parameter, so it is put into the SQL as a quoted
        // identifier with inner quotes doubled: my "work" book becomes "my ""work"" book".
        std::string quoted = "\"";
        for (char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        quoted += "\"";
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO folders (folder_id, version) VALUES (?, 12)", -1, &insert, nullptr);
        // In the folders row the table name is plain data and can be bound without quoting.
        // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
        sqlite3_bind_text(insert, 1, table.c_str(), -1, SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
        sqlite3_finalize(insert);
        exec("CREATE TABLE " + quoted + " (uid TEXT PRIMARY KEY, Rev TEXT, vcard TEXT, bdata TEXT)");
        int uid = 0;
        for (const auto& card : cards) {
            sqlite3_stmt* row = nullptr;
            sqlite3_prepare_v2(db, ("INSERT INTO " + quoted + " (uid, vcard) VALUES (?, ?)").c_str(), -1, &row, nullptr);
            // Numbers start again at 1 for each table; uid is a primary key, so they must differ
            // only within one table.
            const std::string id = "pas-id-" + std::to_string(++uid);
            sqlite3_bind_text(row, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(row, 2, card.c_str(), -1, SQLITE_TRANSIENT);
            ASSERT_EQ(sqlite3_step(row), SQLITE_DONE);
            // Statements have to be finalized before the close below, since sqlite3_close refuses
            // to close a connection that still has open ones.
            sqlite3_finalize(row);
        }
    }
    sqlite3_close(db);
}

// Builds a card with a phonetic family name only, so the spoken full name always uses the written
// given name. In the N line the family name comes first, the reverse of ContactRecord's order.
std::string card(const std::string& family, const std::string& given, const std::string& phoneticFamily) {
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nN:" + family + ";" + given + ";;;\r\nX-PHONETIC-LAST-NAME:" + phoneticFamily +
           "\r\nEND:VCARD\r\n";
}

// Reads address books below a temporary directory. Members are initialized in the order of
// declaration, so dir_ must stay above source_, which takes its path. The source is created before
// a test writes its files, so it has to look for them when it is asked and not when it is made.
class LocalAddressBooks : public ::testing::Test {
protected:
    testing::TempDir dir_;
    std::shared_ptr<ContactsSource> source_ = makeLocalContactsSource(dir_.path());
};

TEST_F(LocalAddressBooks, VCardFilesAndEvolutionBooksInPathOrder) {
    dir_.write("contacts/b/later.vcf", card("Smyth", "Jon", "Smith"));
    // The extension is accepted in capitals, and one file may hold several cards.
    dir_.write("contacts/a/earlier.VCF", card("Smythe", "Jon", "Smith") + card("Nguyen", "Lan", "Win"));
    // Neither this name nor a message about the file may turn up: other extensions are passed over
    // silently.
    dir_.write("contacts/a/notes.txt", card("Not", "Read", "Nought"));
    // The first card never ends before the next one begins. It is reported as card 1 and dropped,
    // while the complete card after it is still read.
    dir_.write("contacts/c.vcard", "BEGIN:VCARD\nN:Broken;Card;;;\n" + card("Kowalczyk", "Ewa", "Kovalchik"));
    // One table has the same name as a column of folders and the other contains quote marks, so
    // the reader must quote the names it finds there properly.
    writeEvolutionBook(dir_ / "evolution/addressbook/system/contacts.db",
                       {{"folder_id", {card("Ó Sé", "Dara", "O Shay")}}, {"my \"work\" book", {card("Lee", "Kim", "Lea")}}});
    dir_.write("evolution/addressbook/other/contacts.db", "");  // an empty file: a database without tables

    LogCapture log;
    EXPECT_TRUE(ContactsLoader::requestAccess(*source_));
    const Map names = ContactsLoader::loadContactNames(*source_);
    // Six complete cards give two keys each, 12 in all. The two Jon cards share both of theirs,
    // which leaves 10 entries.
    EXPECT_EQ(names, (Map{{"jon smith", "Jon Smyth"},  // contacts/b comes after contacts/a
                          {"smith", "Smyth"},
                          {"lan win", "Lan Nguyen"},
                          {"win", "Nguyen"},
                          {"ewa kovalchik", "Ewa Kowalczyk"},
                          {"kovalchik", "Kowalczyk"},
                          {"dara o shay", "Dara Ó Sé"},
                          {"o shay", "Ó Sé"},
                          {"kim lea", "Kim Lee"},
                          {"lea", "Lee"}}));
    EXPECT_TRUE(log.contains("ContactsLoader: skipped " + (dir_ / "contacts/c.vcard").string() +
                             ": card 1 has no END:VCARD\n"))
        << log.text();
    EXPECT_TRUE(log.contains("ContactsLoader: skipped " + (dir_ / "evolution/addressbook/other/contacts.db").string() +
                             ": not an address book of a known schema (no such table: folders)\n"))
        << log.text();
    // Exactly two messages: the bad card and the empty database are reported, and nothing else is.
    EXPECT_EQ(log.count("ContactsLoader: "), 2u) << log.text();
}

TEST_F(LocalAddressBooks, NoAddressBooksAtAll) {
    LogCapture log;
    // Missing folders count neither as a refusal nor as an error; the result is just empty,
    // without a log line.
    EXPECT_TRUE(ContactsLoader::requestAccess(*source_));
    EXPECT_EQ(ContactsLoader::loadContactNames(*source_), Map{});
    EXPECT_EQ(log.text(), "");
}

TEST_F(LocalAddressBooks, UnreadableFoldersAndFiles) {
    // Root can read files whatever their mode, so the refusals expected below would not happen.
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    dir_.write("contacts/ok.vcf", card("Smyth", "Jon", "Smith"));
    const fs::path locked = dir_.write("contacts/locked.vcf", card("Lee", "Kim", "Lea"));
    ::chmod(locked.c_str(), 0);
    {
        LogCapture log;
        EXPECT_TRUE(ContactsLoader::requestAccess(*source_));
        // The one readable card gives two keys, jon smith and smith. A single locked file costs
        // only its own contacts, and access as a whole still counts as granted.
        EXPECT_EQ(ContactsLoader::loadContactNames(*source_).size(), 2u);
        EXPECT_TRUE(log.contains("ContactsLoader: skipped " + locked.string() + ": Permission denied\n")) << log.text();
    }
    ::chmod((dir_ / "contacts").c_str(), 0);
    {
        LogCapture log;
        // With the folder itself locked, its files cannot even be listed, so here access is denied
        // as a whole.
        EXPECT_FALSE(ContactsLoader::requestAccess(*source_));
        EXPECT_EQ(log.text(), "ContactsLoader: contacts access denied\n");
        // Loading after a denial is still allowed: it logs the failure and returns an empty map
        // instead of throwing.
        EXPECT_EQ(ContactsLoader::loadContactNames(*source_), Map{});
        EXPECT_TRUE(log.contains("ContactsLoader: failed to enumerate contacts: ")) << log.text();
    }
    ::chmod((dir_ / "contacts").c_str(), 0755);
}

}  // namespace
}  // namespace vocalet
