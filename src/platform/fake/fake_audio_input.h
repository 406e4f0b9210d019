#pragma once
// Capture for tests. A FakeAudioSystem stands for the sound hardware: its format,
// devices and the capture in progress; the inputs it makes share it, so a test can
// keep playing into whichever input its owner holds after a rebuild. Blocks reach
// the capture handler on the thread that calls play().
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_input.h"

namespace vocalet {

class FakeAudioInput;

class FakeAudioSystem : public std::enable_shared_from_this<FakeAudioSystem> {
public:
    static std::shared_ptr<FakeAudioSystem> create() { return std::shared_ptr<FakeAudioSystem>(new FakeAudioSystem); }

    // A new input on this system (the factory the owner is given).
    std::unique_ptr<AudioInput> makeInput();

    // Plays interleaved samples in the current format into the running capture, in
    // blocks of `blockFrames` (0: the size capture asked for). Returns the frames
    // delivered; none when nothing captures.
    size_t play(const std::vector<float>& interleaved, size_t blockFrames = 0);
    // Calls the configuration-change handler of the newest input, as the main queue would.
    void changeConfiguration();
    // Calls the device-list handler of the newest input, as the main queue would
    // after a microphone came or went (change `devices` first).
    void changeDevices();

    bool capturing() const;
    size_t requestedBlockFrames() const;

    AudioInputFormat format{48000, 2};
    std::vector<AudioInputDevice> devices{{"fake-mic", "Fake Microphone", false}};
    std::string defaultDevice = "fake-mic";
    std::optional<std::string> startFailure;   // start() throws Error with it
    std::function<void()> beforeStop;          // runs inside stop(), before capture ends

    int inputsMade = 0;
    int starts = 0;
    std::string selectedDevice;                // of the newest input

private:
    FakeAudioSystem() = default;
    friend class FakeAudioInput;

    mutable std::mutex mutex_;
    FakeAudioInput* current_ = nullptr;  // the newest live input
    AudioInput::BlockHandler handler_;         // of the running capture
    AudioInputFormat captureFormat_;
    size_t captureBlock_ = 0;
};

}  // namespace vocalet
