#pragma once
// Feeds sample arrays of any length through the WebRTC processing (high-pass filter
// and adaptive gain) in whole 160-sample frames, carrying an incomplete frame over
// to the next call. One instance per recording; not thread-safe.
#include <cstddef>
#include <vector>

#include "apm/webrtc_apm.h"

namespace vocalet {

class WebRTCAudioProcessor {
public:
    // Creates the processing module from the default configuration; when that fails
    // it logs once and passes samples through unchanged.
    WebRTCAudioProcessor();
    // From a given configuration; a null configuration gives a pass-through processor.
    explicit WebRTCAudioProcessor(const webrtc_apm_config* config);
    ~WebRTCAudioProcessor();
    WebRTCAudioProcessor(const WebRTCAudioProcessor&) = delete;
    WebRTCAudioProcessor& operator=(const WebRTCAudioProcessor&) = delete;

    // Replaces `samples` by the processed whole frames available so far (a multiple
    // of 160 samples, possibly none); the rest waits for the next call.
    void processAudio(std::vector<float>& samples);

    bool hasModule() const { return apm_ != nullptr; }
    size_t remainderCount() const { return remainder_.size(); }

    static constexpr size_t frameSamples = WEBRTC_APM_FRAME_SAMPLES;

private:
    webrtc_apm* apm_ = nullptr;
    std::vector<float> remainder_;
    std::vector<float> work_;
};

}  // namespace vocalet
