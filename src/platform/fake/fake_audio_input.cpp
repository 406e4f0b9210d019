/*
 * Feeds samples from a test to the running capture through state that the inputs share with the
 * system that made them. start() stores the handler, format and block size in the system, play()
 * copies what it needs and delivers blocks, and stop() takes the handler away. The system also
 * points at its newest live input, whose handlers receive the change notices. Handlers are called
 * with the mutex released, so they may call back into the input or the system.
 */
#include "platform/fake/fake_audio_input.h"

#include <algorithm>

#include "base/error.h"

namespace vocalet {

class FakeAudioInput final : public AudioInput {
public:
    explicit FakeAudioInput(std::shared_ptr<FakeAudioSystem> system) : system_(std::move(system)) {
        std::lock_guard lock(system_->mutex_);
        system_->current_ = this;
        // A new input has chosen no device yet, so the choice of the one before must not linger.
        system_->selectedDevice.clear();
        ++system_->inputsMade;
    }
    ~FakeAudioInput() override {
        // Comes before the lock because stop() takes the same mutex, which is not recursive.
        stop();
        std::lock_guard lock(system_->mutex_);
        // When a replacement is made before the old input dies, the pointer already names the
        // newer one and has to stay.
        if (system_->current_ == this) system_->current_ = nullptr;
    }

    std::vector<AudioInputDevice> devices() override { return system_->devices; }

    DeviceSelection selectDevice(const std::string& uid) override {
        for (const auto& d : system_->devices) {
            if (d.uid == uid) {
                selected_ = uid;
                // An older input keeps its own choice, but only the newest one's is shown to the
                // test.
                if (isNewest()) system_->selectedDevice = uid;
                return {};
            }
        }
        return {DeviceSelection::Result::notFound, 0};
    }

    AudioInputFormat inputFormat() override { return system_->format; }

    bool isBluetoothInput() override {
        auto device = currentDevice();
        return device && device->bluetooth;
    }

    std::optional<AudioInputDevice> currentDevice() override {
        // Without a selection the default counts. A selected device that has left the list gives
        // nullopt, not the default.
        const std::string& uid = selected_.empty() ? system_->defaultDevice : selected_;
        for (const auto& d : system_->devices)
            if (d.uid == uid) return d;
        return std::nullopt;
    }

    void start(const AudioInputFormat& format, size_t blockFrames, BlockHandler handler) override {
        stop();
        // Counted before the failure is thrown, so failed attempts are included; this input is
        // then stopped.
        ++system_->starts;
        if (system_->startFailure) throw Error(*system_->startFailure);
        std::lock_guard lock(system_->mutex_);
        system_->handler_ = std::move(handler);
        system_->captureFormat_ = format;
        system_->captureBlock_ = blockFrames;
        running_ = true;
    }

    void stop() override {
        if (!running_) return;
        // Runs unlocked and with the handler still in place, so samples the hook plays still
        // arrive.
        if (system_->beforeStop) system_->beforeStop();
        std::lock_guard lock(system_->mutex_);
        system_->handler_ = nullptr;
        running_ = false;
    }

    bool isRunning() const override { return running_; }

    void setConfigurationChangeHandler(std::function<void()> handler) override { changeHandler_ = std::move(handler); }
    void setDeviceListChangeHandler(std::function<void()> handler) override { devicesHandler_ = std::move(handler); }

    std::function<void()> changeHandler_;
    std::function<void()> devicesHandler_;

private:
    bool isNewest() {
        std::lock_guard lock(system_->mutex_);
        return system_->current_ == this;
    }

    std::shared_ptr<FakeAudioSystem> system_;
    std::string selected_;
    bool running_ = false;
};

std::unique_ptr<AudioInput> FakeAudioSystem::makeInput() {
    return std::make_unique<FakeAudioInput>(shared_from_this());
}

size_t FakeAudioSystem::play(const std::vector<float>& interleaved, size_t blockFrames) {
    AudioInput::BlockHandler handler;
    size_t channels = 0, block = 0;
    {
        std::lock_guard lock(mutex_);
        if (!handler_) return 0;
        // The copy lets the handler stop the capture without a deadlock; the remaining blocks
        // still go to the copy.
        handler = handler_;
        channels = captureFormat_.channels;
        block = blockFrames ? blockFrames : captureBlock_;
    }
    // An incomplete last frame is dropped: 7 samples in 2 channels make 3 frames.
    size_t frames = interleaved.size() / channels;
    for (size_t done = 0; done < frames;) {
        // 1000 frames in blocks of 480 arrive as 480, 480 and 40.
        size_t n = std::min(block, frames - done);
        handler(interleaved.data() + done * channels, n);
        done += n;
    }
    return frames;
}

void FakeAudioSystem::changeConfiguration() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        // Copied so that the call outlives the input: a handler may destroy and rebuild it, and
        // both steps take the mutex.
        if (current_) handler = current_->changeHandler_;
    }
    if (handler) handler();
}

void FakeAudioSystem::changeDevices() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        if (current_) handler = current_->devicesHandler_;
    }
    if (handler) handler();
}

bool FakeAudioSystem::capturing() const {
    std::lock_guard lock(mutex_);
    return handler_ != nullptr;
}

size_t FakeAudioSystem::requestedBlockFrames() const {
    std::lock_guard lock(mutex_);
    // Keeps the size from the last successful start() after the capture ends; 0 before the first.
    return captureBlock_;
}

}  // namespace vocalet
