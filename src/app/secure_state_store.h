#pragma once
// A small map of texts that must not lie in the user-defaults file in the clear
// (the cloud providers' API keys). It lives in memory and is written, sealed with
// AES-256-GCM under a key bound to this machine and this application, to
// `.secure_state` in the data directory. Main thread only; no lock.
#include <filesystem>
#include <map>
#include <string>

namespace vocalet {

class SecureStateStore {
public:
    // The file in the data directory, keyed to this machine.
    SecureStateStore();
    // A store on the given file with the given hardware identifier (tests).
    SecureStateStore(std::filesystem::path file, const std::string& hardwareId);

    const std::filesystem::path fileURL;
    // The current contents; users change it directly, then call save().
    std::map<std::string, std::string> state;

    // Seals `state` and replaces the file (mode 0600; a missing data directory is
    // created 0700). A failure is logged and leaves the file as it was.
    void save();

    // The machine identifier the key is bound to: the first line of the machine-id
    // file, or "unknown-hardware" when it is missing or empty.
    static std::string readHardwareId(const std::filesystem::path& machineIdFile = "/etc/machine-id");
    // HKDF-SHA256 over hardware id + bundle id with the build's secure-state salt.
    static std::string deriveKey(const std::string& hardwareId);

private:
    void load();
    std::string key_;
};

}  // namespace vocalet
