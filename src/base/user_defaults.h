#pragma once
// The user-defaults database: typed values under text keys, kept in a JSON file
// (mode 0600) that is rewritten atomically after every change. Absent keys read
// as false, 0 or empty. Safe for concurrent use.
//
// With a FileSaver the file is rewritten on the saver's worker: a change is in the
// store at once and on the disk soon after, in the order of the changes (and of
// the other files saved on that saver); the caller never waits for the disk.
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/write_failure.h"

namespace vocalet {

class FileSaver;

class UserDefaults {
public:
    // Loads the file when it exists. A malformed file is kept aside
    // (keepDamagedFileAside) and the store starts empty. A file that cannot be read
    // (a read error) is logged and left alone: the store starts empty and keeps its
    // changes in memory only, never writing over that file in this run.
    // `saver`: where the file is written; none = by the changing thread itself.
    explicit UserDefaults(std::filesystem::path file, FileSaver* saver = nullptr);
    // Finishes the saves still queued.
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // The store at paths().defaultsFile, saved on FileSaver::shared().
    static UserDefaults& standard();

    bool hasKey(const std::string& key) const;
    bool boolValue(const std::string& key) const;
    long long intValue(const std::string& key) const;
    double doubleValue(const std::string& key) const;
    std::string stringValue(const std::string& key) const;
    std::vector<std::string> stringArray(const std::string& key) const;
    // The raw stored value, none when absent.
    std::optional<nlohmann::json> value(const std::string& key) const;

    void set(const std::string& key, nlohmann::json value);
    void setBool(const std::string& key, bool v) { set(key, v); }
    void setInt(const std::string& key, long long v) { set(key, v); }
    void setDouble(const std::string& key, double v) { set(key, v); }
    void setString(const std::string& key, const std::string& v) { set(key, v); }
    void remove(const std::string& key);

    const std::filesystem::path& file() const { return file_; }
    // The failure of the last write of the file that ended; none after a write that
    // reached the disk (a write left out after a read error is no failure).
    std::optional<WriteFailure> lastSaveFailure() const;
    // The saver the file is written on; none when written at each change.
    FileSaver* saver() const { return saver_; }
    // Waits until every change made so far is on the disk (or has failed).
    void finishSaves() const;

private:
    void persistLocked() const;
    std::filesystem::path file_;
    FileSaver* saver_ = nullptr;
    mutable std::mutex mutex_;
    nlohmann::json values_ = nlohmann::json::object();
    bool fileUnreadable_ = false;
    mutable std::optional<WriteFailure> lastSaveFailure_;
};

}  // namespace vocalet
