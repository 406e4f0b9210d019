#pragma once
// A small map of texts that must not lie in the user-defaults file in the clear
// (the cloud providers' API keys). It lives in memory and is written, sealed with
// AES-256-GCM under a key bound to this machine and this application, to
// `.secure_state` in the data directory. Main thread only; no lock.
//
// The file holds every provider's key, and each save replaces it whole, so a start
// that could not take the file in never writes over it blindly:
// - a file that cannot be read (EMFILE, EIO, EACCES, a folder at the path) says
//   nothing about the bytes on disk: the store starts empty, the file is left alone
//   and no save writes in this run;
// - without the machine identifier (the file exists but cannot be read) there is no
//   key this machine can open again: whether or not a file exists, the store starts
//   empty and no save writes in this run (a key sealed under a stand-in identifier
//   would not open at the next normal start);
// - a file that was read but does not open (another machine's key, damage) or does
//   not hold a JSON object of texts is moved aside (keepDamagedFileAside) by the
//   first save, before the new file is written; it stays in place until then.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vocalet {

class SecureStateStore {
public:
    // The machine identifier the key is bound to; `readError` (an errno) when the
    // identifier file exists but could not be read.
    struct HardwareId {
        std::string id;
        int readError = 0;
        std::filesystem::path source = "/etc/machine-id";  // the identifier file, for messages
    };

    // The file in the data directory, keyed to this machine.
    SecureStateStore();
    // A store on the given file with the given hardware identifier (tests).
    SecureStateStore(std::filesystem::path file, const std::string& hardwareId);
    SecureStateStore(std::filesystem::path file, const HardwareId& hardwareId);

    const std::filesystem::path fileURL;
    // The current contents; users change it directly, then call save().
    std::map<std::string, std::string> state;

    // Seals `state` and replaces the file (mode 0600; a missing data directory is
    // created 0700). A failure is logged and leaves the file as it was. After a read
    // error at start nothing is written (logged); a file that did not open is kept
    // aside first, and when it cannot be moved nothing is written either.
    void save();

    // What the start made of the file.
    enum class Load {
        fresh,       // no file yet, or it opened
        unreadable,  // read error: saves are left out in this run
        unopenable,  // read but not opened or not decoded: kept aside at the first save
    };
    Load load() const { return load_; }
    // Why, for a read error ("Too many open files") or a file that did not open.
    const std::string& loadReason() const { return loadReason_; }
    // Whether a key file was there at start (read or not).
    bool fileFound() const { return fileFound_; }
    // Where the file that did not open was kept, once a save moved it.
    const std::optional<std::filesystem::path>& keptAside() const { return keptAside_; }
    // Whether save() writes nothing in this run.
    bool savesWithheld() const { return load_ == Load::unreadable; }

    // The machine identifier the key is bound to: the first line of the machine-id
    // file, or "unknown-hardware" when it is missing or empty.
    static std::string readHardwareId(const std::filesystem::path& machineIdFile = "/etc/machine-id");
    // The same, telling a read error apart.
    static HardwareId hardwareId(const std::filesystem::path& machineIdFile = "/etc/machine-id");
    // HKDF-SHA256 over hardware id + bundle id with the build's secure-state salt.
    static std::string deriveKey(const std::string& hardwareId);

private:
    void loadFile(const HardwareId& hardware);
    std::string key_;
    bool fileFound_ = false;
    bool identifierUnreadable_ = false;
    Load load_ = Load::fresh;
    std::string loadReason_;
    std::optional<std::filesystem::path> keptAside_;
};

}  // namespace vocalet
