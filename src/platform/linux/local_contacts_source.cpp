// Address books as files: vCard folders (KDE's address book, vdirsyncer and khard
// syncs) and the SQLite files of Evolution's local address books (GNOME Contacts).
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/file_util.h"
#include "base/paths.h"
#include "platform/contacts_source.h"
#include "platform/vcard.h"

namespace vocalet {

namespace {

namespace fs = std::filesystem;

// Ignores case, so "Anna.VCF" counts. A file named just ".vcf" does not, because a leading dot
// starts no extension.
bool isVCardFile(const fs::path& path) {
    std::string ext = path.extension().string();
    // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
    // beyond ASCII can be.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return ext == ".vcf" || ext == ".vcard";
}

// These two errors make an answer "denied"; other failures are reported as plain errors.
bool isPermissionError(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

// Reads a whole file; the errno text on failure.
std::optional<std::string> readWhole(const fs::path& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errnoText(errno);
        return std::nullopt;
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal cut the read short before any data came, so it is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Taken before close, which may change errno.
            error = errnoText(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buffer, size_t(n));
    }
    ::close(fd);
    return bytes;
}

// A table name from the file as an SQL identifier: in double quotes, each quote doubled.
std::string quoteIdentifier(const std::string& name) {
    // Needed because SQL parameters can stand for values but not for table names. For example, a"b
    // becomes "a""b".
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Owns one read-only connection. A failing column() also stores its text in error_, so open()
// tells whether opening worked only until then.
class Database {
public:
    explicit Database(const fs::path& file) {
        // Read-only also means that a missing file is an error and is not created. Without
        // SQLite's mutex the connection must not be used by two threads at once.
        const int rc = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            // SQLite normally gives a handle even when opening fails, and the destructor closes
            // it; the handle is null only when there was no memory for it.
            error_ = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            return;
        }
        // Waits up to two seconds for a lock held by another program before a statement fails as
        // busy.
        sqlite3_busy_timeout(db_, 2000);
    }
    ~Database() { sqlite3_close(db_); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    bool open() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // The text of the first column of every row; none (with the error) when the
    // statement fails.
    std::optional<std::vector<std::string>> column(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            error_ = sqlite3_errmsg(db_);
            sqlite3_finalize(statement);
            return std::nullopt;
        }
        std::vector<std::string> values;
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            // The pointer is valid only until the next step, so the text is copied at once. A NULL
            // column becomes an empty string.
            const unsigned char* text = sqlite3_column_text(statement, 0);
            values.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
        // A failure partway drops the rows already read: if the fourth step fails, the caller gets
        // none, not three.
        if (rc != SQLITE_DONE) {
            error_ = sqlite3_errmsg(db_);
            sqlite3_finalize(statement);
            return std::nullopt;
        }
        sqlite3_finalize(statement);
        return values;
    }

private:
    sqlite3* db_ = nullptr;
    std::string error_;
};

// Passes on the contacts first, then the problems, each reported under the file's name. Either
// callback may be left unset.
void deliver(const VCardReadResult& cards, const std::string& file, const ContactsSource::Visitor& visitor) {
    for (const auto& contact : cards.contacts)
        if (visitor.contact) visitor.contact(contact);
    for (const auto& problem : cards.problems)
        if (visitor.skipped) visitor.skipped(file, problem);
}

class LocalContactsSource final : public ContactsSource {
public:
    explicit LocalContactsSource(fs::path dataHome)
        : vcardFolder_(dataHome / "contacts"), evolutionFolder_(dataHome / "evolution" / "addressbook") {}

    // Stops at the first obstacle. The folders are tested by listing them and the databases by
    // opening them; single vCard files are not tried, since enumerateContacts skips an unreadable
    // one.
    ContactsAccess requestAccess() override {
        for (const fs::path& folder : {vcardFolder_, evolutionFolder_}) {
            auto answer = checkFolder(folder);
            if (answer.status != ContactsAccess::Status::granted) return answer;
        }
        std::error_code ec;
        for (const fs::path& db : evolutionFiles(ec)) {
            const int fd = ::open(db.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
                continue;
            }
            // Saved before the path text is built, which could change errno.
            const int err = errno;
            if (err == EACCES || err == EPERM) return {ContactsAccess::Status::denied, db.string() + ": " + errnoText(err)};
            return {ContactsAccess::Status::error, db.string() + ": " + errnoText(err)};
        }
        return {};
    }

    // An unreadable file is reported as skipped and the rest go on, but a folder that cannot be
    // listed throws. The vCard contacts have already been delivered when the Evolution folder
    // throws.
    void enumerateContacts(const Visitor& visitor) override {
        for (const fs::path& file : vcardFiles()) {
            std::string error;
            auto bytes = readWhole(file, error);
            if (!bytes) {
                if (visitor.skipped) visitor.skipped(file.string(), error);
                continue;
            }
            deliver(readVCards(*bytes), file.string(), visitor);
        }
        std::error_code ec;
        auto databases = evolutionFiles(ec);
        if (ec) throw Error(evolutionFolder_.string() + ": " + ec.message());
        for (const fs::path& file : databases) readEvolution(file, visitor);
    }

private:
    static ContactsAccess checkFolder(const fs::path& folder) {
        std::error_code ec;
        if (!fs::exists(folder, ec)) {
            // A folder that is not there is no obstacle: it just means that no address book of
            // this kind exists. Other errors fall through to be reported.
            if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return {};
        } else {
            // Made only to see whether the folder can be opened for listing; its entries are not
            // looked at.
            fs::directory_iterator it(folder, ec);
        }
        if (!ec) return {};
        const std::string reason = folder.string() + ": " + ec.message();
        if (isPermissionError(ec)) return {ContactsAccess::Status::denied, reason};
        return {ContactsAccess::Status::error, reason};
    }

    // Every vCard file under the folder, sorted by path. Throws Error when a folder
    // cannot be listed.
    std::vector<fs::path> vcardFiles() const {
        std::vector<fs::path> files;
        std::error_code ec;
        if (!fs::is_directory(vcardFolder_, ec)) {
            // A missing folder gives an empty list, while one that cannot be examined throws, so
            // the two are not confused.
            if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
                throw Error(vcardFolder_.string() + ": " + ec.message());
            return files;
        }
        fs::recursive_directory_iterator it(vcardFolder_, fs::directory_options::follow_directory_symlink, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            // Kept apart from ec, so an entry whose type cannot be read, such as a dangling link,
            // is passed over without ending the walk.
            std::error_code typeError;
            if (it->is_regular_file(typeError) && isVCardFile(it->path())) files.push_back(it->path());
        }
        if (ec) throw Error(vcardFolder_.string() + ": " + ec.message());
        // Directory order is unspecified; sorting delivers the files in the same order each time.
        std::sort(files.begin(), files.end());
        return files;
    }

    // The contacts.db of each address book, sorted by path; `ec` set when the folder
    // exists and cannot be listed.
    std::vector<fs::path> evolutionFiles(std::error_code& ec) const {
        std::vector<fs::path> files;
        ec.clear();
        if (!fs::is_directory(evolutionFolder_, ec)) {
            // A missing folder is normal, so its error is cleared and the caller sees an empty
            // list without a failure.
            if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) ec.clear();
            return files;
        }
        fs::directory_iterator it(evolutionFolder_, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code fileError;
            // Looks exactly one level down, one subfolder per address book; subfolders without
            // this file are left out.
            const fs::path db = it->path() / "contacts.db";
            if (fs::is_regular_file(db, fileError)) files.push_back(db);
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    // The folders table names the tables that hold the cards, and each is read through its vcard
    // column. A table that fails is reported and the others are still read.
    static void readEvolution(const fs::path& file, const Visitor& visitor) {
        auto skip = [&](const std::string& reason) {
            if (visitor.skipped) visitor.skipped(file.string(), reason);
        };
        Database db(file);
        if (!db.open()) return skip(db.error());
        auto folders = db.column("SELECT folder_id FROM folders");
        if (!folders) return skip("not an address book of a known schema (" + db.error() + ")");
        for (const std::string& folder : *folders) {
            auto cards = db.column("SELECT vcard FROM " + quoteIdentifier(folder));
            if (!cards) {
                skip("not an address book of a known schema (" + db.error() + ")");
                continue;
            }
            for (const std::string& text : *cards) deliver(readVCards(text), file.string(), visitor);
        }
    }

    fs::path vcardFolder_;
    fs::path evolutionFolder_;
};

}  // namespace

std::shared_ptr<ContactsSource> makeLocalContactsSource(std::filesystem::path dataHome) {
    return std::make_shared<LocalContactsSource>(std::move(dataHome));
}

// With the data directory /home/a/.local/share/Vocalet, the folders read are contacts and
// evolution/addressbook under /home/a/.local/share.
std::shared_ptr<ContactsSource> makeSystemContactsSource() {
    // The data directory is $XDG_DATA_HOME/Vocalet; the address books lie beside it.
    return makeLocalContactsSource(appSupportDirectory().parent_path());
}

}  // namespace vocalet
