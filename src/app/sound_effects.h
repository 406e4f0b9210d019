#pragma once
// The three short sounds of a dictation: start (recording began), done (text
// delivered) and error (recording failed to start). Each is loaded once, on first
// use, and every play starts a copy at volume 0.3, so plays overlap instead of
// cutting each other off. Whether a sound plays at all is the caller's choice
// (the "soundEffects" setting).
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sound_player.h"

namespace vocalet {

class SoundEffects final {
public:
    using Sound = std::shared_ptr<const DecodedSound>;
    static constexpr float kVolume = 0.3f;

    // Sounds are looked up as <folder>/<name>.<extension> in `searchFolders`, in order.
    SoundEffects(std::shared_ptr<SoundPlayer> player, std::vector<std::filesystem::path> searchFolders);

    // The process-wide sounds: played through PulseAudio, found in defaultSearchFolders().
    static SoundEffects& shared();

    // Where the sounds are looked for: the application's resources folder
    // (resourcesDirectory()/Sounds), then "vocalet/Sounds" in each folder of
    // XDG_DATA_DIRS (default /usr/local/share:/usr/share), then the source tree's
    // resources/Sounds.
    static std::vector<std::filesystem::path> defaultSearchFolders(
        const std::function<const char*(const char*)>& getenv, const std::filesystem::path& resourcesDirectory,
        const std::filesystem::path& sourceResourcesDirectory);

    // The first file found wins; its contents are decoded (none when they cannot be).
    // When no file is found: logs "SoundEffects: failed to load <name>.<extension>".
    Sound loadSound(const std::string& name, const std::string& extension) const;
    // Nothing for none; otherwise plays a copy at volume 0.3 and returns at once.
    void playSound(const Sound& sound) const;

    // Each loaded once, on first use, from any thread.
    Sound startSound();
    Sound doneSound();
    Sound errorSound();
    void playStartSound() { playSound(startSound()); }
    void playErrorSound() { playSound(errorSound()); }
    void playDoneSound() { playSound(doneSound()); }
    // Loads all three, so that the first play has no delay.
    void preload();

private:
    struct Slot {
        std::once_flag once;
        Sound sound;
    };
    Sound load(Slot& slot, const char* name);

    std::shared_ptr<SoundPlayer> player_;
    std::vector<std::filesystem::path> folders_;
    Slot start_, done_, error_;
};

}  // namespace vocalet
