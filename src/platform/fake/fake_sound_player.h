#pragma once
// A sound player for tests: records each play instead of sounding it.
#include <mutex>
#include <vector>

#include "platform/sound_player.h"

namespace vocalet {

class FakeSoundPlayer final : public SoundPlayer {
public:
    struct Play {
        std::shared_ptr<const DecodedSound> sound;
        float volume;
    };
    void play(std::shared_ptr<const DecodedSound> sound, float volume) override {
        std::lock_guard lock(mutex_);
        plays_.push_back({std::move(sound), volume});
    }
    std::vector<Play> plays() const {
        std::lock_guard lock(mutex_);
        return plays_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Play> plays_;
};

}  // namespace vocalet
