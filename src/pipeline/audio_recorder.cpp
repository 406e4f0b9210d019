/*
 * Turns blocks from the capture backend into one growing 16 kHz mono recording. start() builds a
 * fresh converter and processor and hands the backend a callback into tap(), which converts,
 * measures, processes and stores each block on the capture thread while the main thread starts,
 * stops and rebuilds the backend. The two threads share the sample buffer and the recording flag
 * under one mutex, and conversion runs outside it. The backend must be stopped before the
 * converter it feeds is freed, an order stopCapture() keeps for every way a recording ends.
 */
#include "pipeline/audio_recorder.h"

#include <fmt/format.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "base/log.h"
#include "pipeline/webrtc_audio_processor.h"

namespace vocalet {

namespace {

// Streaming conversion of interleaved float blocks at the device's rate to 16 kHz
// mono: the channels are averaged, then resampled by soxr in high quality (20-bit,
// about 14 ms of delay; the very-high recipe would hold back 47 ms, which a recording
// loses at its end). The stream is never flushed, so the filter keeps its state from
// block to block.
class SampleConverter {
public:
    // Returns null when the format is refused or soxr cannot be set up, so an existing converter
    // has a valid soxr handle. The rate check negates an inside-the-range test, which refuses a
    // NaN rate as well.
    static std::unique_ptr<SampleConverter> create(const AudioInputFormat& in) {
        // Beyond real hardware rates the filter design would take ages or fail.
        if (!(in.sampleRate >= 1000 && in.sampleRate <= 768000) || in.channels == 0) return nullptr;
        soxr_error_t error = nullptr;
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        // One channel, because convert() averages the channels before soxr sees them.
        soxr_t soxr = soxr_create(in.sampleRate, AudioRecorder::targetSampleRate, 1, &error, &io, &quality, &runtime);
        if (error || !soxr) {
            if (soxr) soxr_delete(soxr);
            return nullptr;
        }
        return std::unique_ptr<SampleConverter>(new SampleConverter(soxr, in));
    }
    ~SampleConverter() { soxr_delete(soxr_); }

    // Returns false on a conversion error (with its description in `error`).
    bool convert(const float* interleaved, size_t frames, std::vector<float>& out, std::string& error) {
        mono_.resize(frames);
        const size_t ch = channels_;
        for (size_t f = 0; f < frames; ++f) {
            float sum = 0;
            for (size_t c = 0; c < ch; ++c) {
                // Clamping comes before the average, so one wild channel cannot outweigh the
                // others: a stereo frame of 0.5 and NaN gives 0.25.
                float v = interleaved[f * ch + c];
                // A stray non-finite sample would ring through the filter for good.
                sum += std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
            }
            mono_[f] = sum / float(ch);
        }
        // Room for the block's share plus what the filter still holds back.
        size_t capacity = size_t(double(frames) * AudioRecorder::targetSampleRate / rate_) + 64;
        // For 4096 frames at 48 kHz this is 1365 + 64 = 1429 samples. The vector is cut to what
        // soxr really produced below; that can be none for an early block, while the filter fills.
        out.resize(capacity);
        size_t used = 0, produced = 0;
        soxr_error_t e = soxr_process(soxr_, mono_.data(), frames, &used, out.data(), capacity, &produced);
        if (e) {
            error = e;
            out.clear();
            return false;
        }
        out.resize(produced);
        return true;
    }

private:
    SampleConverter(soxr_t soxr, const AudioInputFormat& in) : soxr_(soxr), rate_(in.sampleRate), channels_(in.channels) {}
    soxr_t soxr_;
    double rate_;
    size_t channels_;
    std::vector<float> mono_;
};

const AudioInputFormat kTargetFormat{AudioRecorder::targetSampleRate, 1};

}  // namespace

// Made anew for each recording, so no filter state carries over from the one before. The capture
// callback holds its plain address, so it must outlive the running input.
struct AudioRecorder::Capture {
    std::unique_ptr<SampleConverter> converter;
    std::unique_ptr<WebRTCAudioProcessor> processor;
};

AudioRecorder::AudioRecorder(InputFactory makeInput, MainQueue& queue)
    : makeInput_(std::move(makeInput)), queue_(queue) {
    makeEngine();
}

AudioRecorder::~AudioRecorder() {
    stopCapture();
}

// Drops the old input before asking for a new one. A failed attempt leaves input_ null, which the
// other methods take as "no microphone" and start() tries again.
void AudioRecorder::makeEngine() {
    const bool hadInput = input_ != nullptr;
    input_.reset();
    try {
        input_ = makeInput_();
    } catch (const Error& e) {
        logLine("AudioRecorder", e.what());
    }
    if (input_) {
        // The weak pointer turns a handler that runs after the recorder is gone into a no-op.
        // lifetime_ is the last member declared, so it expires before input_ is destroyed.
        input_->setConfigurationChangeHandler([this, alive = std::weak_ptr<int>(lifetime_)] {
            if (alive.lock()) handleConfigurationChange();
        });
        input_->setDeviceListChangeHandler([this, alive = std::weak_ptr<int>(lifetime_)] {
            if (alive.lock() && onDevicesChanged) onDevicesChanged();
        });
        prime();
    }
    // What the old input saw went with it: the list is read again from the new one
    // (or found empty without one). Without an input before or now the list is as it
    // was, and a press without a sound server tries it only once.
    if (onDevicesChanged && (hadInput || input_)) onDevicesChanged();
}

void AudioRecorder::prime() {
    if (input_) (void)input_->inputFormat();
}

bool AudioRecorder::isRecording() const {
    std::lock_guard lock(mutex_);
    return state_.isRecording;
}

size_t AudioRecorder::recordedSampleCount() const {
    std::lock_guard lock(mutex_);
    return state_.rawSamples.size();
}

DeviceSelection::Result AudioRecorder::setInputDevice(const std::string& uid) {
    // Comes before the input check, so an empty uid counts as selected even without a sound
    // server.
    if (uid.empty()) return DeviceSelection::Result::selected;
    if (!input_) {
        logLine("AudioRecorder", "no audio unit on input node");
        return DeviceSelection::Result::failed;
    }
    DeviceSelection result = input_->selectDevice(uid);
    if (result.result == DeviceSelection::Result::notFound)
        logLine("AudioRecorder", "device '" + uid + "' not found");
    else if (result.result == DeviceSelection::Result::failed)
        logLine("AudioRecorder", fmt::format("failed to set device (status {})", result.status));
    return result.result;
}

bool AudioRecorder::isBluetoothInput() {
    return input_ && input_->isBluetoothInput();
}

std::optional<AudioInputDevice> AudioRecorder::inputInUse() {
    return input_ ? input_->currentDevice() : std::nullopt;
}

std::vector<AudioInputDevice> AudioRecorder::devices() {
    return input_ ? input_->devices() : std::vector<AudioInputDevice>{};
}

std::optional<std::string> AudioRecorder::start() {
    {
        std::lock_guard lock(mutex_);
        state_.rawSamples.clear();
        // Set before the input starts, because tap() drops blocks while the flag is false. Every
        // failure below has to lower it again.
        state_.isRecording = true;
    }
    auto capture = std::make_unique<Capture>();
    capture->processor = std::make_unique<WebRTCAudioProcessor>();

    // The sound server may have come up since the last attempt.
    if (!input_) makeEngine();
    AudioInputFormat format = input_ ? input_->inputFormat() : AudioInputFormat{};
    auto fail = [this](const std::string& message) {
        std::lock_guard lock(mutex_);
        state_.isRecording = false;
        return message;
    };
    if (!format.usable()) {
        logRaw("ERROR: No audio input device available");
        return fail("No audio input device available");
    }
    capture->converter = SampleConverter::create(format);
    if (!capture->converter) {
        logRaw("ERROR: Failed to create audio converter (" + format.description() + " → " +
               kTargetFormat.description() + ")");
        return fail("Failed to create audio converter");
    }

    // capture_ takes ownership before the input starts, since the first block may arrive on the
    // capture thread before start() returns.
    Capture* running = capture.get();
    capture_ = std::move(capture);
    try {
        input_->start(format, bufferSize,
                      [this, running](const float* interleaved, size_t frames) { tap(*running, interleaved, frames); });
    } catch (const Error& e) {
        logRaw(std::string("ERROR: Engine start failed: ") + e.what());
        stopCapture();
        return std::string("Engine start failed: ") + e.what();
    }
    return std::nullopt;
}

// Runs on the capture thread. The lock is held only to read the flag and to append, so the main
// thread does not wait for conversion or processing. A block that fails to convert is logged and
// left out, and the recording goes on.
void AudioRecorder::tap(Capture& capture, const float* interleaved, size_t frames) {
    {
        std::lock_guard lock(mutex_);
        if (!state_.isRecording) return;
    }
    std::vector<float> converted;
    std::string error;
    if (!capture.converter->convert(interleaved, frames, converted, error)) {
        logLine("AudioRecorder", "conversion error: " + error);
        return;
    }

    // The level is the RMS of the converted block, taken before the processor alters it, times 4
    // and capped at 1: an RMS of 0.1 reports 0.4, and 0.25 or more reports 1.
    double sum = 0;
    for (float v : converted) sum += double(v) * v;
    float level = converted.empty() ? 0.0f : float(std::sqrt(sum / double(converted.size())));
    level = std::min(level * 4.0f, 1.0f);

    std::vector<float>& processed = converted;  // processed in place
    if (capture.processor) capture.processor->processAudio(processed);
    {
        std::lock_guard lock(mutex_);
        state_.rawSamples.insert(state_.rawSamples.end(), processed.begin(), processed.end());
    }
    // Called without the lock and after the append, so the owner may call recordedSampleCount()
    // from here and finds this block counted.
    if (onSamplesAvailable) onSamplesAvailable(processed);

    queue_.post([this, alive = std::weak_ptr<int>(lifetime_), level] {
        if (alive.lock() && onAudioLevel) onAudioLevel(level);
    });
}

// Can be called when nothing is running. Recorded samples stay in place: stop() takes them and
// discard() clears them.
void AudioRecorder::stopCapture() {
    {
        std::lock_guard lock(mutex_);
        state_.isRecording = false;
    }
    if (input_ && input_->isRunning()) input_->stop();
    capture_.reset();
}

std::vector<float> AudioRecorder::stop(bool normalizePeak, bool trim) {
    stopCapture();
    std::vector<float> samples;
    {
        std::lock_guard lock(mutex_);
        // Moves the recording out without copying and leaves the shared buffer empty.
        samples.swap(state_.rawSamples);
    }
    // In place: a second buffer of the recording's size would cost its page faults
    // on the way from the key release to the last chunk's transcription.
    if (trim) trimSilenceInPlace(samples, 4800, 0.002f);
    // Follows the trim so that the 0.002 threshold meets the levels as recorded. With a peak of
    // 0.1 the gain is 9, which would lift noise of 0.001 to 0.009 and make it count as sound.
    if (normalizePeak) normalizeInPlace(samples, 0.9f);
    return samples;
}

void AudioRecorder::discard() {
    stopCapture();
    std::lock_guard lock(mutex_);
    state_.rawSamples.clear();
}

// The flag is read first because stopCapture() clears it. Samples recorded so far are kept, so the
// owner can still collect them with stop() from onAudioReset, which runs after the new input is in
// place.
void AudioRecorder::handleConfigurationChange() {
    bool wasRecording;
    {
        std::lock_guard lock(mutex_);
        wasRecording = state_.isRecording;
    }
    stopCapture();
    makeEngine();
    if (wasRecording) {
        logRaw("Audio system reset during recording — notifying owner");
        if (onAudioReset) onAudioReset();
    }
}

std::vector<float> AudioRecorder::trimSilence(const std::vector<float>& samples, size_t padding, float threshold) {
    std::vector<float> out = samples;
    trimSilenceInPlace(out, padding, threshold);
    return out;
}

void AudioRecorder::trimSilenceInPlace(std::vector<float>& samples, size_t padding, float threshold) {
    // Short recordings are returned whole, even silent ones: with a padding of 4800 that is up to
    // 9600 samples, or 0.6 s.
    if (samples.size() <= 2 * padding) return;
    auto loud = [threshold](float v) { return std::fabs(v) > threshold; };
    auto first = std::find_if(samples.begin(), samples.end(), loud);
    if (first == samples.end()) {
        samples.clear();
        return;
    }
    size_t firstIndex = size_t(first - samples.begin());
    // base() points one past the last loud sample, hence the minus 1. The search cannot fail, as a
    // loud sample was found above.
    size_t lastIndex = size_t(std::find_if(samples.rbegin(), samples.rend(), loud).base() - samples.begin()) - 1;
    size_t from = firstIndex > padding ? firstIndex - padding : 0;
    size_t through = std::min(lastIndex + padding, samples.size() - 1);
    // The tail goes first, since erasing the front would shift `through`. With 20000 samples, loud
    // from 6000 to 12000 and a padding of 4800, samples 1200 to 16800 remain.
    samples.erase(samples.begin() + std::ptrdiff_t(through) + 1, samples.end());
    samples.erase(samples.begin(), samples.begin() + std::ptrdiff_t(from));
}

std::vector<float> AudioRecorder::normalize(const std::vector<float>& samples, float target) {
    std::vector<float> out = samples;
    normalizeInPlace(out, target);
    return out;
}

void AudioRecorder::normalizeInPlace(std::vector<float>& samples, float target) {
    float peak = 0;
    for (float v : samples) peak = std::max(peak, std::fabs(v));
    // Only raises the volume. A peak of 0.001 or less is left alone so that near-silence is not
    // blown up, and so is one already within 5% of the target. For a target of 0.9, a peak of 0.3
    // gets a gain of 3, and 0.855 or more stays.
    if (peak > 0.001f && peak < target * 0.95f) {
        float gain = target / peak;
        for (float& v : samples) v *= gain;
    }
}

// Leaves the start untouched and, unlike trimSilence, has no minimum length: a wholly silent input
// of any size comes back empty.
std::vector<float> AudioRecorder::trimTrailingSilence(const std::vector<float>& samples, size_t padding,
                                                      float threshold) {
    if (samples.empty()) return samples;
    auto loud = [threshold](float v) { return std::fabs(v) > threshold; };
    auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
    if (last == samples.rend()) return {};
    size_t lastIndex = size_t(last.base() - samples.begin()) - 1;
    // Nothing to cut when the padding reaches the end. Otherwise, with the last loud sample at 500
    // and a padding of 100, the first 601 samples are kept.
    if (lastIndex + padding + 1 >= samples.size()) return samples;
    return std::vector<float>(samples.begin(), samples.begin() + std::ptrdiff_t(lastIndex + padding + 1));
}

}  // namespace vocalet
