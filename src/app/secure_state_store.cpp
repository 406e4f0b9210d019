#include "app/secure_state_store.h"
#include "base/json.h"

#include <nlohmann/json.hpp>

#include "base/damaged_file.h"
#include "base/file_util.h"
#include "base/log.h"
#include "base/paths.h"
#include "build_settings.h"
#include "platform/crypto.h"

namespace vocalet {
namespace {

constexpr const char* kLog = "SecureStateStore";
constexpr const char* kMachineIdFile = "/etc/machine-id";

}  // namespace

SecureStateStore::SecureStateStore()
    : SecureStateStore(appSupportDirectory() / ".secure_state", hardwareId(kMachineIdFile)) {}

SecureStateStore::SecureStateStore(std::filesystem::path file, const std::string& hardwareId)
    : SecureStateStore(std::move(file), HardwareId{hardwareId, 0}) {}

SecureStateStore::SecureStateStore(std::filesystem::path file, const HardwareId& hardware)
    : fileURL(std::move(file)), key_(deriveKey(hardware.id)) {
    loadFile(hardware);
}

SecureStateStore::HardwareId SecureStateStore::hardwareId(const std::filesystem::path& machineIdFile) {
    const FileRead read = readWholeFile(machineIdFile);
    if (read.bytes) {
        std::string line = read.bytes->substr(0, read.bytes->find('\n'));
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        if (!line.empty()) return {line, 0, machineIdFile};
    }
    return {"unknown-hardware", read.readError() ? read.error : 0, machineIdFile};
}

std::string SecureStateStore::readHardwareId(const std::filesystem::path& machineIdFile) {
    return hardwareId(machineIdFile).id;
}

std::string SecureStateStore::deriveKey(const std::string& hardwareId) {
    return crypto::hkdfSha256(hardwareId + build::kBundleId, build::kSecureStateSalt, "", 32);
}

void SecureStateStore::loadFile(const HardwareId& hardware) {
    state.clear();
    const FileRead read = readWholeFile(fileURL);
    fileFound_ = !read.missing;
    if (hardware.readError != 0) {
        // Without the identifier this is not the machine's key: the file on disk may
        // be fine and stays as it is, and a key sealed now would not open at the
        // next normal start, so none is saved in this run.
        identifierUnreadable_ = true;
        logLine(kLog, "cannot read the machine identifier " + hardware.source.string() + ": " +
                          errnoText(hardware.readError) + "; " +
                          (fileFound_ ? fileURL.string() + " is not opened, and nothing is written over it"
                                      : std::string("no API key is saved")) +
                          " until the next start");
        loadReason_ = "the machine identifier could not be read: " + errnoText(hardware.readError);
        load_ = Load::unreadable;
        return;
    }
    if (read.missing) return;  // first start
    if (!read.bytes) {
        // The keys on disk may be fine: the file stays as it is for the next start.
        logUnreadableFile(fileURL, read.error, kLog);
        loadReason_ = errnoText(read.error);
        load_ = Load::unreadable;
        return;
    }
    std::string plain;
    try {
        plain = crypto::aesGcmOpen(key_, *read.bytes);
    } catch (const std::exception&) {
        logLine(kLog, "failed to decrypt state file — treating as empty");
        load_ = Load::unopenable;
        loadReason_ = "it is damaged or was sealed on another machine";
        return;
    }
    try {
        auto json = parseJson(plain);
        if (!json.is_object()) throw std::runtime_error("not an object");
        std::map<std::string, std::string> decoded;
        for (const auto& [k, v] : json.items()) {
            if (!v.is_string()) throw std::runtime_error("a value is not a text");
            decoded[k] = v.get<std::string>();
        }
        state = std::move(decoded);
    } catch (const std::exception&) {
        // Not a JSON object of strings: start empty, without a message; the file
        // goes aside before anything replaces it.
        load_ = Load::unopenable;
        loadReason_ = "it does not hold a set of keys";
    }
}

void SecureStateStore::save() {
    if (load_ == Load::unreadable) {
        if (identifierUnreadable_)
            logLine(kLog, "not saving " + fileURL.string() +
                              ": the machine identifier could not be read at start, so the change is kept in memory "
                              "only until quit");
        else
            logWriteWithheld(fileURL, kLog);
        return;
    }
    if (load_ == Load::unopenable) {
        // The keys in that file may be the only copy (another machine's identifier
        // comes back, a backup opens it): it is moved, never written over.
        keptAside_ = keepDamagedFileAside(fileURL, kLog);
        std::error_code ec;
        if (!keptAside_ && std::filesystem::symlink_status(fileURL, ec).type() != std::filesystem::file_type::not_found) {
            logLine(kLog, "not saving " + fileURL.string() +
                              ": the file that could not be opened could not be kept aside; the change is kept in "
                              "memory only");
            return;
        }
        load_ = Load::fresh;
    }
    try {
        nlohmann::json json = nlohmann::json::object();
        for (const auto& [k, v] : state) json[k] = v;
        std::string sealed = crypto::aesGcmSeal(key_, json.dump());
        const auto dir = fileURL.parent_path();
        if (!dir.empty()) ensureDirectory(dir, 0700);
        writeFileAtomically(fileURL, sealed, 0600);
    } catch (const std::exception& e) {
        logLine(kLog, std::string("failed to save: ") + e.what());
    }
}

}  // namespace vocalet
