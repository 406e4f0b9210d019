#pragma once
// Microphone capture: the input devices of the sound system, the choice of one of
// them, and a capture stream that hands over blocks of interleaved 32-bit float
// samples at the device's own rate on the backend's capture thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vocalet {

struct AudioInputFormat {
    double sampleRate = 0;   // frames per second
    uint32_t channels = 0;   // 0 when there is no input device
    bool usable() const { return channels > 0 && sampleRate > 0; }
    // "48000 Hz, 2 ch, float32"
    std::string description() const;
};

struct AudioInputDevice {
    std::string uid;         // stable identifier (the sound server's source name)
    std::string name;        // for people
    bool bluetooth = false;
};

struct DeviceSelection {
    enum class Result { selected, notFound, failed };
    Result result = Result::selected;
    int status = 0;          // the backend's error code when failed
};

class AudioInput {
public:
    // Runs on the capture thread for each block: `frames` frames of interleaved float
    // samples in the format capture was started with. It must return quickly.
    using BlockHandler = std::function<void(const float* interleaved, size_t frames)>;

    virtual ~AudioInput() = default;

    // Microphones, without the monitors of outputs.
    virtual std::vector<AudioInputDevice> devices() = 0;
    // Captures from the device with this uid from the next start on.
    virtual DeviceSelection selectDevice(const std::string& uid) = 0;
    // The format of the device capture would use now; channels 0 when there is none.
    virtual AudioInputFormat inputFormat() = 0;
    // Whether that device is connected over Bluetooth.
    virtual bool isBluetoothInput() = 0;
    // The microphone capture would record from now: the chosen one, else the one the
    // sound system offers by default; none when there is no microphone.
    virtual std::optional<AudioInputDevice> currentDevice() = 0;

    // Starts capture in `format` with blocks of at most `blockFrames` frames. Throws
    // vocalet::Error with the reason when capture cannot start.
    virtual void start(const AudioInputFormat& format, size_t blockFrames, BlockHandler handler) = 0;
    // Stops capture; no handler call follows its return. Harmless when stopped.
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;

    // Called on the main queue when the sound system's configuration changes under
    // this input (default device switched, device removed, server gone). The owner
    // then replaces the input by a new one.
    virtual void setConfigurationChangeHandler(std::function<void()> handler) = 0;
    // Called on the main queue when a microphone is connected or goes away, so that
    // a list of devices can be read again.
    virtual void setDeviceListChangeHandler(std::function<void()> handler) = 0;
};

// Capture through the PulseAudio server (also PipeWire's PulseAudio service). Throws
// vocalet::Error when no server can be reached.
std::unique_ptr<AudioInput> makePulseAudioInput();

}  // namespace vocalet
