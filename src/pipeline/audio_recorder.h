#pragma once
// Captures the microphone for one dictation at a time: every captured block is
// converted to 16 kHz mono float, run through the WebRTC processing, appended to the
// recording and handed to the owner, and an input level is reported for the
// indicator. Stopping returns the whole recording, optionally trimmed of leading and
// trailing silence and normalised in peak. The capture backend ("engine") is rebuilt
// when the sound system's configuration changes.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/main_queue.h"
#include "platform/audio_input.h"

namespace vocalet {

class WebRTCAudioProcessor;

class AudioRecorder final {
public:
    using InputFactory = std::function<std::unique_ptr<AudioInput>()>;

    // `makeInput` builds a capture backend; it may throw vocalet::Error (no sound
    // server), which is logged, and the recorder then has no input until it succeeds
    // at a later start. Level reports are posted to `queue`.
    explicit AudioRecorder(InputFactory makeInput = makePulseAudioInput, MainQueue& queue = mainQueue());
    ~AudioRecorder();
    AudioRecorder(const AudioRecorder&) = delete;
    AudioRecorder& operator=(const AudioRecorder&) = delete;

    // Main thread. An empty uid changes nothing (the default input stays in use), nor
    // does one that matches no device (the input used before stays in use): the
    // result says which.
    DeviceSelection::Result setInputDevice(const std::string& uid);
    bool isBluetoothInput();
    // The microphone the next recording would use; none without one (or without a
    // sound server).
    std::optional<AudioInputDevice> inputInUse();
    // The microphones of the sound server; empty without one.
    std::vector<AudioInputDevice> devices();
    // Main thread, while not recording: nothing on success, else the user-facing reason.
    std::optional<std::string> start();
    // Main thread: ends capture and returns the recording.
    std::vector<float> stop(bool normalize, bool trimSilence);
    // Main thread: ends capture and drops what was recorded.
    void discard();

    bool isRecording() const;
    // How many 16 kHz samples the running recording holds so far (none once it is
    // stopped or discarded); any thread.
    size_t recordedSampleCount() const;
    // The current capture backend (none while the sound server is unreachable).
    AudioInput* engine() { return input_.get(); }
    // Reads the input format once, as the owner does after microphone permission.
    void prime();

    // Set these while not recording.
    std::function<void()> onAudioReset;                              // main thread
    // A microphone was connected or went away, or the input was rebuilt (main thread).
    std::function<void()> onDevicesChanged;
    std::function<void(float)> onAudioLevel;                         // main thread, 0...1
    std::function<void(const std::vector<float>&)> onSamplesAvailable;  // capture thread

    static std::vector<float> trimSilence(const std::vector<float>& samples, size_t padding, float threshold);
    static std::vector<float> normalize(const std::vector<float>& samples, float target);
    static std::vector<float> trimTrailingSilence(const std::vector<float>& samples, size_t padding,
                                                  float threshold);

    static constexpr double targetSampleRate = 16000.0;
    static constexpr size_t bufferSize = 4096;

private:
    // trimSilence and normalize on the samples themselves (no second buffer).
    static void trimSilenceInPlace(std::vector<float>& samples, size_t padding, float threshold);
    static void normalizeInPlace(std::vector<float>& samples, float target);
    struct ProtectedState {
        std::vector<float> rawSamples;
        bool isRecording = false;
    };
    struct Capture;

    void makeEngine();
    void stopCapture();
    void handleConfigurationChange();
    void tap(Capture& capture, const float* interleaved, size_t frames);

    InputFactory makeInput_;
    MainQueue& queue_;
    std::unique_ptr<AudioInput> input_;
    std::unique_ptr<Capture> capture_;  // converter and processor of the running recording
    mutable std::mutex mutex_;
    ProtectedState state_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace vocalet
