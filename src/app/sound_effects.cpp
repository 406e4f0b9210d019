/*
 * Finds, decodes and plays the dictation sounds. The folder list is fixed at construction; the
 * first request for a sound walks it, decodes the file and keeps the result in that sound's slot,
 * which later requests reuse. Playing passes the shared decoded data to the player, so no file is
 * read again.
 */
#include "app/sound_effects.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "base/paths.h"
#include "build_settings.h"

namespace vocalet {
namespace fs = std::filesystem;

SoundEffects::SoundEffects(std::shared_ptr<SoundPlayer> player, std::vector<fs::path> searchFolders)
    : player_(std::move(player)), folders_(std::move(searchFolders)) {}

SoundEffects& SoundEffects::shared() {
    // Kept for the life of the process (never destroyed, so no exit-time teardown
    // races with the sound server's thread).
    static SoundEffects* instance = new SoundEffects(
        makePulseSoundPlayer(),
        defaultSearchFolders([](const char* n) { return std::getenv(n); }, resourcesDirectory(),
                             fs::path(build::kSourceResourcesDir)));
    return *instance;
}

std::vector<fs::path> SoundEffects::defaultSearchFolders(const std::function<const char*(const char*)>& getenv,
                                                         const fs::path& resources,
                                                         const fs::path& sourceResources) {
    std::vector<fs::path> folders;
    // Drops empty paths and repeats, so a folder keeps its earliest, highest-priority place. Paths
    // are compared as written; two spellings of one folder both stay.
    auto add = [&](const fs::path& p) {
        if (p.empty()) return;
        for (const auto& f : folders)
            if (f == p) return;
        folders.push_back(p);
    };
    add(resources.empty() ? fs::path() : resources / "Sounds");
    const char* dirs = getenv("XDG_DATA_DIRS");
    // An empty variable counts as unset.
    std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    std::stringstream in(list);
    std::string dir;
    // Empty and relative entries are skipped: "/opt/share::data" adds only
    // /opt/share/vocalet/Sounds.
    while (std::getline(in, dir, ':'))
        if (!dir.empty() && dir.front() == '/') add(fs::path(dir) / "vocalet" / "Sounds");
    add(sourceResources.empty() ? fs::path() : sourceResources / "Sounds");
    return folders;
}

SoundEffects::Sound SoundEffects::loadSound(const std::string& name, const std::string& extension) const {
    const std::string file = name + "." + extension;
    for (const auto& folder : folders_) {
        fs::path path = folder / file;
        std::error_code ec;
        // With the error code, a missing or inaccessible folder counts as not found instead of
        // throwing, and the search goes on.
        if (!fs::is_regular_file(path, ec)) continue;
        // The sound is made from the file's contents, read now.
        std::ifstream in(path, std::ios::binary);
        std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return decodeSoundFile(contents);
    }
    logLine("SoundEffects", "failed to load " + file);
    return nullptr;
}

void SoundEffects::playSound(const Sound& sound) const {
    // A sound that failed to load arrives here as null and is simply silent.
    if (!sound || !player_) return;
    player_->play(sound, kVolume);
}

SoundEffects::Sound SoundEffects::load(Slot& slot, const char* name) {
    // Threads that ask during the first load wait for it to finish. A null result is kept too, so
    // a missing file is searched for and logged once per slot, and one added later is not noticed
    // in this run.
    std::call_once(slot.once, [&] { slot.sound = loadSound(name, "mp3"); });
    return slot.sound;
}

SoundEffects::Sound SoundEffects::startSound() { return load(start_, "start"); }
SoundEffects::Sound SoundEffects::doneSound() { return load(done_, "done"); }
SoundEffects::Sound SoundEffects::errorSound() { return load(error_, "error"); }

void SoundEffects::preload() {
    startSound();
    doneSound();
    errorSound();
}

}  // namespace vocalet
