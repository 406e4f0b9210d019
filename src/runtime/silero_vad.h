#pragma once
// The Silero voice-activity network (16 kHz branch), run on the CPU from the weights
// of its ONNX file. One call takes a 512-sample frame (32 ms) and gives the
// probability that it holds speech. The network needs the last 64 samples of the
// previous frame and its LSTM state from frame to frame; both live in this object,
// so the caller hands over bare frames. Not thread-safe.
#include <array>
#include <cstddef>
#include <filesystem>
#include <vector>

namespace vocalet::runtime {

class SileroVad {
public:
    static constexpr size_t frameSamples = 512;
    static constexpr size_t contextSamples = 64;

    // Loads the weights; throws vocalet::Error when the file is missing, malformed or
    // lacks a tensor of the expected shape.
    explicit SileroVad(const std::filesystem::path& onnxFile);

    // The speech probability of the next frame of the stream (0...1). Non-finite
    // samples count as silence and samples are limited to [-1, 1]. Returns NaN only if
    // the network itself fails, after which its state starts afresh.
    float process(const float* frame);

    // Forgets the context samples and the LSTM state (the start of a new stream).
    void reset();

private:
    // A 1-D convolution (kernel 3, padding 1) with its weights rearranged for the
    // fixed input length it sees: only the taps that ever meet real input are kept.
    struct Conv {
        size_t inChannels = 0, outChannels = 0, inLength = 0, outLength = 0, stride = 1;
        std::vector<int> taps;        // kernel positions kept (0, 1, 2)
        size_t depth = 0;             // inChannels × taps, rounded up to 8
        std::vector<float> weights;   // outChannels × depth
        std::vector<float> bias;      // outChannels
    };
    void runConv(const Conv& conv, const float* input, float* output);

    std::vector<float> basis_;        // 258 × 256: real then imaginary parts of 129 bins
    std::array<Conv, 4> encoder_;
    std::vector<float> lstmWeights_;  // 512 × 256: [W_ih | W_hh], gates i, f, g, o
    std::vector<float> lstmBias_;     // 512: b_ih + b_hh
    std::vector<float> headWeights_;  // 128
    float headBias_ = 0;

    // Stream state.
    std::array<float, contextSamples> context_{};
    std::vector<float> hidden_;       // 128
    std::vector<float> cell_;         // 128

    // Scratch.
    std::vector<float> padded_;       // 640: context, frame, reflected tail
    std::vector<float> spectrum_;     // 258 × 4
    std::vector<float> columns_;
    std::vector<float> layerA_, layerB_;
    std::vector<float> lstmInput_;    // 256: [x; h]
    std::vector<float> gates_;        // 512
};

}  // namespace vocalet::runtime
