#include "app/secure_state_store.h"
#include "base/json.h"

#include <nlohmann/json.hpp>

#include "base/file_util.h"
#include "base/log.h"
#include "base/paths.h"
#include "build_settings.h"
#include "platform/crypto.h"

namespace vocalet {

SecureStateStore::SecureStateStore() : SecureStateStore(appSupportDirectory() / ".secure_state", readHardwareId()) {}

SecureStateStore::SecureStateStore(std::filesystem::path file, const std::string& hardwareId)
    : fileURL(std::move(file)), key_(deriveKey(hardwareId)) {
    load();
}

std::string SecureStateStore::readHardwareId(const std::filesystem::path& machineIdFile) {
    auto text = readFile(machineIdFile);
    if (text) {
        std::string line = text->substr(0, text->find('\n'));
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        if (!line.empty()) return line;
    }
    return "unknown-hardware";
}

std::string SecureStateStore::deriveKey(const std::string& hardwareId) {
    return crypto::hkdfSha256(hardwareId + build::kBundleId, build::kSecureStateSalt, "", 32);
}

void SecureStateStore::load() {
    state.clear();
    auto sealed = readFile(fileURL);
    if (!sealed) return;
    std::string plain;
    try {
        plain = crypto::aesGcmOpen(key_, *sealed);
    } catch (const std::exception&) {
        logLine("SecureStateStore", "failed to decrypt state file — treating as empty");
        return;
    }
    try {
        auto json = parseJson(plain);
        if (!json.is_object()) return;
        std::map<std::string, std::string> decoded;
        for (const auto& [k, v] : json.items()) {
            if (!v.is_string()) return;
            decoded[k] = v.get<std::string>();
        }
        state = std::move(decoded);
    } catch (const std::exception&) {
        // Not a JSON object of strings: start empty, without a message.
    }
}

void SecureStateStore::save() {
    try {
        nlohmann::json json = nlohmann::json::object();
        for (const auto& [k, v] : state) json[k] = v;
        std::string sealed = crypto::aesGcmSeal(key_, json.dump());
        const auto dir = fileURL.parent_path();
        if (!dir.empty()) ensureDirectory(dir, 0700);
        writeFileAtomically(fileURL, sealed, 0600);
    } catch (const std::exception& e) {
        logLine("SecureStateStore", std::string("failed to save: ") + e.what());
    }
}

}  // namespace vocalet
