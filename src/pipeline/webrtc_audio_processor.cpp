/*
 * Runs the caller's samples through one APM instance, frame by frame and in place. The constructor
 * creates the instance and the destructor releases it. In between, each processAudio call puts the
 * tail left by the call before in front of the new samples, so calls must come in stream order.
 */
#include "pipeline/webrtc_audio_processor.h"

#include <fmt/format.h>

#include "base/log.h"

namespace vocalet {

namespace {
const webrtc_apm_config& defaultConfig() {
    static const webrtc_apm_config config = webrtc_apm_default_config();
    return config;
}
}  // namespace

WebRTCAudioProcessor::WebRTCAudioProcessor() : WebRTCAudioProcessor(&defaultConfig()) {}

WebRTCAudioProcessor::WebRTCAudioProcessor(const webrtc_apm_config* config) {
    apm_ = webrtc_apm_create(config);
    if (apm_ == nullptr) logLine("WebRTCAudioProcessor", "failed to create APM instance");
}

WebRTCAudioProcessor::~WebRTCAudioProcessor() {
    webrtc_apm_destroy(apm_);
}

void WebRTCAudioProcessor::processAudio(std::vector<float>& samples) {
    if (apm_ == nullptr || samples.empty()) return;

    // Prepend the carried-over samples only when there are some; otherwise the
    // caller's buffer is processed in place.
    std::vector<float>* buffer = &samples;
    if (!remainder_.empty()) {
        work_.clear();
        work_.reserve(remainder_.size() + samples.size());
        work_.insert(work_.end(), remainder_.begin(), remainder_.end());
        work_.insert(work_.end(), samples.begin(), samples.end());
        remainder_.clear();
        buffer = &work_;
    }

    // Rounds down to whole frames: 100 carried samples and 400 new ones make 500, of which 480 are
    // processed and 20 wait.
    size_t whole = buffer->size() / frameSamples * frameSamples;
    for (size_t offset = 0; offset < whole; offset += frameSamples) {
        int32_t status = webrtc_apm_process_16k_mono_f32(apm_, buffer->data() + offset);
        // A failed frame stays in the output, and the loop goes on with the next one.
        if (status != 0) logLine("WebRTCAudioProcessor", fmt::format("frame processing failed (status {})", status));
    }
    // The tail must be saved before the resize below cuts it off.
    remainder_.assign(buffer->begin() + static_cast<std::ptrdiff_t>(whole), buffer->end());
    buffer->resize(whole);
    // Swapping hands over the result without a copy and leaves the caller's old storage in work_
    // for reuse.
    if (buffer != &samples) samples.swap(work_);
}

}  // namespace vocalet
