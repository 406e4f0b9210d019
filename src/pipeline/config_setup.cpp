// ModelManager: the Config folder set-up from the bundle, and the staging of
// encrypted model folders in a private temporary folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/file_util.h"
#include "base/log.h"
#include "base/paths.h"
#include "pipeline/model_manager.h"
#include "platform/asset_crypto.h"
#include "platform/crypto.h"

namespace vocalet {
namespace fs = std::filesystem;
namespace {

constexpr const char* kLog = "ModelManager";
// Once this file exists in the Config folder the set-up leaves it alone, while the bundle's copies
// of other files replace those already there.
constexpr const char* kProtectedFile = "custom_words.json";

// The built-in resource files, in the order they are written.
const std::pair<const char*, const char*> kEmbeddedDefaults[] = {
    {"fillers.json", R"J(["uh", "um", "er", "ah", "hmm", "mhm", "uh huh"])J"},
    {"contractions.json",
     R"J({"gonna":"going to","wanna":"want to","gotta":"got to","lemme":"let me","gimme":"give me",)J"
     R"J("kinda":"kind of","sorta":"sort of","coulda":"could have","shoulda":"should have",)J"
     R"J("woulda":"would have","musta":"must have","oughta":"ought to","hafta":"have to",)J"
     R"J("dunno":"don't know","gotcha":"got you"})J"},
    {"modal_fixes.json",
     R"J({"would of":"would have","could of":"could have","should of":"should have",)J"
     R"J("must of":"must have","might of":"might have"})J"},
    {"tech_terms.json",
     R"J({"git hub":"GitHub","java script":"JavaScript","type script":"TypeScript","x code":"Xcode",)J"
     R"J("swift ui":"SwiftUI","core ml":"CoreML","mac os":"macOS","dev ops":"DevOps",)J"
     R"J("post gres":"Postgres","rest api":"REST API","graph ql":"GraphQL"})J"},
    {"app_contexts.json",
     R"J({"exact":{"com.mitchellh.ghostty":"code","com.apple.Terminal":"code","com.googlecode.iterm2":"code",)J"
     R"J("com.apple.dt.Xcode":"code","com.microsoft.VSCode":"code","com.apple.MobileSMS":"chat",)J"
     R"J("com.tinyspeck.slackmacgap":"chat","com.hnc.Discord":"chat","org.telegram.desktop":"chat",)J"
     R"J("net.whatsapp.WhatsApp":"chat","com.microsoft.teams2":"chat"},)J"
     R"J("prefixes":{"com.jetbrains.":"code","com.todesktop.":"code","com.apple.dt.":"code"},)J"
     R"J("default":"prose"})J"},
    {"context_rules.json",
     R"J({"code":{"removeFillersEnabled":true,"expandContractionsEnabled":false,"techTermsEnabled":true,)J"
     R"J("modalFixesEnabled":true,"capitalization":"none","trailingPeriod":"strip"},)J"
     R"J("prose":{"removeFillersEnabled":true,"expandContractionsEnabled":true,"techTermsEnabled":false,)J"
     R"J("modalFixesEnabled":true,"capitalization":"sentence","trailingPeriod":"ensure"},)J"
     R"J("chat":{"removeFillersEnabled":true,"expandContractionsEnabled":true,"techTermsEnabled":false,)J"
     R"J("modalFixesEnabled":true,"capitalization":"firstOnly","trailingPeriod":"strip"}})J"},
    {"custom_words.json", "{}"},
    {"vocabulary.json", "{}"},
    {"code_symbols.json",
     R"J({"open paren":"(","close paren":")","open bracket":"[","close bracket":"]","open brace":"{",)J"
     R"J("close brace":"}","underscore":"_","pipe":"|","ampersand":"&","at sign":"@","asterisk":"*",)J"
     R"J("double equals":"==","not equals":"!=","right arrow":"->","fat arrow":"=>"})J"},
};

// The folder's entries sorted by name; none when it cannot be listed.
std::optional<std::vector<fs::path>> listFolder(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        entries.push_back(it->path());
    }
    // The order in which a directory lists its entries is unspecified; sorting makes files get
    // handled, and their failures logged, in the same order each time.
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Uses lstat, so a symbolic link counts as present even when its target is gone, where a check
// that follows links would report nothing there.
bool existsAt(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Errors are dropped, so callers can use it on a failure path without losing the error they are
// about to report. A symbolic link is removed itself, not what it points to.
void removeQuietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// A random UUID (version 4) in its 36-character upper-case text form.
std::string newUUID() {
    // 16 random bytes give 32 hex digits, which with four hyphens make the 36 characters.
    std::string b = crypto::randomBytes(16);
    // The high half of byte 6 becomes the version, 4, and the low half stays random: 0xAB turns
    // into 0x4B.
    b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
    // The top two bits of byte 8 become binary 10, the standard variant: 0xFF turns into 0xBF, so
    // this digit is one of 8, 9, A or B.
    b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
    std::string hex = crypto::hexEncode(b);
    // Lower-case ASCII letters lie 32 above their capitals, so 'a' (97) becomes 'A' (65); digits
    // pass unchanged.
    std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return c >= 'a' && c <= 'f' ? c - 32 : c; });
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

// Writes a new file readable by its owner only.
void writePrivateFile(const fs::path& path, std::string_view bytes) {
    // O_EXCL makes the call fail if anything, even a link, already has this name, so no existing
    // file is ever written into. The mode is given at creation, so the file is at no moment open
    // to other users.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw Error("Cannot write " + path.string() + ": " + errnoText(errno));
    ::fchmod(fd, 0600);
    if (!writeAllToFd(fd, bytes)) {
        // Saved first, because close may overwrite errno before the message is built.
        int err = errno;
        ::close(fd);
        throw Error("Cannot write " + path.string() + ": " + errnoText(err));
    }
    // Some file systems report a failed write only at close, so its result counts as part of the
    // write.
    if (::close(fd) != 0) throw Error("Cannot write " + path.string() + ": " + errnoText(errno));
}

}  // namespace

// --- Configuration folder ---

void ModelManager::prepareConfigDirectory() const {
    ensureDataSubdirectory("Config");  // a failure shows in the steps below
    const fs::path bundle = resourcesDirectory();
    std::error_code ec;
    // The first source found wins: encrypted files, then plain ones, then the built-in texts. The
    // two bundle folders overwrite what the Config folder holds, apart from the protected file,
    // whereas the built-in texts only fill in what is missing. A folder that cannot be examined
    // counts as absent and the next source is tried.
    if (fs::is_directory(bundle / "EncryptedConfig", ec)) {
        decryptBundledConfig(bundle / "EncryptedConfig");
    } else if (fs::is_directory(bundle / "DefaultConfig", ec)) {
        copyDefaultConfig(bundle / "DefaultConfig");
    } else {
        logLine(kLog, "no config directory found in bundle — using embedded defaults");
        writeEmbeddedDefaults();
    }
}

// Handles each file on its own: one that cannot be read, decrypted or written is logged and the
// loop goes on, so a single bad file does not hold back the others.
void ModelManager::decryptBundledConfig(const fs::path& folder) const {
    auto entries = listFolder(folder);
    if (!entries) return;
    const fs::path config = configDirectory();
    for (const fs::path& entry : *entries) {
        if (entry.extension() != ".enc") continue;
        const std::string fileName = entry.filename().string();
        // Drops the four characters of ".enc": "fillers.json.enc" has 16 characters, and the first
        // 12 give "fillers.json".
        const std::string plainName = fileName.substr(0, fileName.size() - 4);
        const fs::path destination = config / plainName;
        // Tested on the name without ".enc", and before any decryption. On a first run the file
        // does not exist yet, so the bundle's version is still installed.
        if (plainName == kProtectedFile && existsAt(destination)) continue;

        std::string plain;
        try {
            // Decryption comes before the old file is touched, so when it fails the previous
            // configuration file stays in use.
            std::optional<std::string> sealed = readFile(entry);
            if (!sealed) throw Error("unreadable");
            plain = decryptData(*sealed, AssetPurpose::config);
        } catch (const std::exception&) {
            logLine(kLog, "failed to decrypt " + fileName);
            continue;
        }
        if (existsAt(destination)) removeQuietly(destination);
        try {
            writeFileAtomically(destination, plain);
        } catch (const std::exception& e) {
            logLine(kLog, "failed to write " + plainName + ": " + e.what());
        }
    }
}

// The plain counterpart of decryptBundledConfig: names are kept as they are, and files without the
// .json extension are ignored.
void ModelManager::copyDefaultConfig(const fs::path& folder) const {
    auto entries = listFolder(folder);
    if (!entries) return;
    const fs::path config = configDirectory();
    for (const fs::path& entry : *entries) {
        if (entry.extension() != ".json") continue;
        const std::string fileName = entry.filename().string();
        const fs::path destination = config / fileName;
        if (existsAt(destination)) {
            // Reached only when the file already exists, so a missing one is still copied from the
            // bundle.
            if (fileName == kProtectedFile) continue;
            removeQuietly(destination);
        }
        try {
            std::optional<std::string> bytes = readFile(entry);
            if (!bytes) throw Error("cannot read " + entry.string());
            writeFileAtomically(destination, *bytes);
        } catch (const std::exception& e) {
            logLine(kLog, "failed to copy " + fileName + ": " + e.what());
        }
    }
}

void ModelManager::writeEmbeddedDefaults() const {
    const fs::path config = configDirectory();
    for (const auto& [name, text] : kEmbeddedDefaults) {
        const fs::path destination = config / name;
        // Whatever is already there stays, for all the built-in files and not just the protected
        // one. Repeated runs therefore only fill gaps: an edited fillers.json survives, and a
        // deleted one comes back with the default words.
        if (existsAt(destination)) continue;
        try {
            writeFileAtomically(destination, text);
        } catch (const std::exception& e) {
            logLine(kLog, std::string("failed to write ") + name + ": " + e.what());
        }
    }
}

// --- Staging of encrypted model folders ---

fs::path ModelManager::stageModelDirectory(const fs::path& folder) const {
    std::error_code ec;
    // Plain weights need no staging, so the model's own folder is returned. removeStagingDirectory
    // relies on getting that same path back to know that nothing was staged.
    if (fs::exists(folder / "model.safetensors", ec)) return folder;
    if (!fs::exists(folder / "model.safetensors.enc", ec)) throw ModelError(ModelError::Kind::noModelsFound);

    // Decrypted weights are readable by this user only: a 0700 folder with a random
    // name in the runtime directory, files 0600.
    const fs::path base = paths().runtimeDirectory;
    ensureDirectory(base, 0700);
    const fs::path staging = base / ("vocalet-model-" + newUUID());
    // mkdir fails if the name is taken, so the staging folder is always a new one made by this
    // call.
    if (::mkdir(staging.c_str(), 0700) != 0)
        throw Error("Cannot create the staging folder " + staging.string() + ": " + errnoText(errno));
    ::chmod(staging.c_str(), 0700);
    try {
        const std::pair<const char*, const char*> pairs[] = {{"model.safetensors.enc", "model.safetensors"},
                                                              {"config.json.enc", "config.json"}};
        for (const auto& [sealedName, plainName] : pairs) {
            const fs::path sealedPath = folder / sealedName;
            // In practice this skips a missing config.json.enc, as the weights were found above;
            // the staged folder then holds the weights alone.
            if (!fs::exists(sealedPath, ec)) continue;
            std::optional<std::string> sealed = readFile(sealedPath);
            if (!sealed) throw Error("Cannot read " + sealedPath.string());
            std::string plain = decryptData(*sealed, AssetPurpose::model);
            // Weights can be large, so the encrypted copy is freed before the decrypted one is
            // written out.
            sealed.reset();
            writePrivateFile(staging / plainName, plain);
        }
    } catch (...) {
        // Nothing decrypted stays behind when staging fails part-way.
        removeQuietly(staging);
        // The caller gets the original error, whatever its type, and no path to a folder that is
        // already gone.
        throw;
    }
    return staging;
}

// To be called once the staged files are no longer needed, with the path that stageModelDirectory
// returned for this model.
void ModelManager::removeStagingDirectory(const fs::path& staged, const DiscoveredModel& model) const {
    // Without this check, a model that was never encrypted would have its installed folder
    // deleted.
    if (staged == model.folder) return;
    removeQuietly(staged);
}

}  // namespace vocalet
