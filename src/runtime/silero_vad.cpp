/*
 * Turns 512 audio samples at a time into one speech probability by running a small fixed network
 * in float arithmetic. The windowed transform, the four convolutions and the recurrent gates are
 * all reduced to one kind of matrix product, computed by kernels picked once for the processor.
 * The constructor finds the weights by name and shape and lays them out for that product; process
 * then passes a frame through scratch buffers, the convolutions alternating between two of them.
 * Context, hidden and cell values carry over between calls, so frames must arrive in stream order,
 * with a reset between streams.
 */
#include "runtime/silero_vad.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "base/error.h"
#include "runtime/cpu_features.h"
#include "runtime/onnx_reader.h"

namespace vocalet::runtime {

namespace {

constexpr size_t kBins = 129;           // magnitudes of the 256-point transform
constexpr size_t kWindow = 256;
constexpr size_t kHop = 128;
// (640 - 256) / 128 + 1 = 4: the windows start at samples 0, 128, 256 and 384, and the last one
// ends exactly at 640.
constexpr size_t kFrames = 4;           // transform frames per 640 padded samples
constexpr size_t kPadded = 640;         // 64 context + 512 frame + 64 reflected
constexpr size_t kHidden = 128;
constexpr size_t kLane = 8;

// Gives whole vectors of eight, so the kernels need no scalar tail: 387 becomes 394 / 8 * 8 = 392,
// while 384 stays 384.
size_t roundUp(size_t n) { return (n + kLane - 1) / kLane * kLane; }

// ---- Dense kernels: out[m * cols + c] = bias[m] + W[m, :] · X[c]. W is rows × depth
// (depth a multiple of 8); column c of X starts at X + c * colStride.

typedef float Vec8 __attribute__((vector_size(32)));

// Vectors pass by reference only: no function takes or returns one by value, so no
// calling convention for AVX vectors comes into play.
__attribute__((always_inline)) inline void load8(Vec8& v, const float* p) {
    // memcpy accepts any float address; neither a row of a std::vector nor a column starting
    // mid-buffer has to lie on a 32-byte boundary.
    std::memcpy(&v, p, sizeof v);
}

__attribute__((always_inline)) inline float sum8(const Vec8& v) {
    return ((v[0] + v[4]) + (v[1] + v[5])) + ((v[2] + v[6]) + (v[3] + v[7]));
}

// Handles R rows and C columns together, so each vector loaded from W serves C columns and each
// one from X serves R rows. Inlining is forced so that the body is compiled with the instruction
// set of the kernel that contains it; as a separate function it would get the baseline one.
template <int R, int C>
__attribute__((always_inline)) inline void multiplyBlock(const float* w, size_t rows, size_t depth, const float* x,
                                                         size_t colStride, const float* bias, float* out) {
    size_t m = 0;
    for (; m + R <= rows; m += R) {
        Vec8 acc[R][C] = {};
        for (size_t k = 0; k < depth; k += kLane) {
            Vec8 a[R];
            for (int r = 0; r < R; ++r) load8(a[r], w + (m + size_t(r)) * depth + k);
            for (int c = 0; c < C; ++c) {
                Vec8 v;
                load8(v, x + size_t(c) * colStride + k);
                for (int r = 0; r < R; ++r) acc[r][c] += a[r] * v;
            }
        }
        for (int r = 0; r < R; ++r)
            for (int c = 0; c < C; ++c) out[(m + size_t(r)) * C + size_t(c)] = bias[m + size_t(r)] + sum8(acc[r][c]);
    }
    for (; m < rows; ++m) {
        Vec8 acc[C] = {};
        for (size_t k = 0; k < depth; k += kLane) {
            Vec8 a;
            load8(a, w + m * depth + k);
            for (int c = 0; c < C; ++c) {
                Vec8 v;
                load8(v, x + size_t(c) * colStride + k);
                acc[c] += a * v;
            }
        }
        for (int c = 0; c < C; ++c) out[m * C + size_t(c)] = bias[m] + sum8(acc[c]);
    }
}

// Each kernel is built twice on x86-64, once for AVX2 with FMA and once for the
// baseline, and the first call picks the one the processor can run.
#define VOCALET_KERNELS(SUFFIX)                                                                          \
    void multiply1##SUFFIX(const float* w, size_t rows, size_t depth, const float* x, const float* bias, \
                           float* out) {                                                                 \
        multiplyBlock<4, 1>(w, rows, depth, x, 0, bias, out);                                            \
    }                                                                                                    \
    void multiply2##SUFFIX(const float* w, size_t rows, size_t depth, const float* x, size_t stride,     \
                           const float* bias, float* out) {                                              \
        multiplyBlock<4, 2>(w, rows, depth, x, stride, bias, out);                                       \
    }                                                                                                    \
    void multiply4##SUFFIX(const float* w, size_t rows, size_t depth, const float* x, size_t stride,     \
                           const float* bias, float* out) {                                              \
        multiplyBlock<2, 4>(w, rows, depth, x, stride, bias, out);                                       \
    }

VOCALET_KERNELS(Baseline)

#if defined(__x86_64__) && defined(__GNUC__)
#pragma GCC push_options
#pragma GCC target("avx2,fma")
VOCALET_KERNELS(Avx2)
#pragma GCC pop_options
#define VOCALET_HAVE_AVX2_KERNELS 1
#endif

struct Kernels {
    decltype(&multiply1Baseline) multiply1;
    decltype(&multiply2Baseline) multiply2;
    decltype(&multiply4Baseline) multiply4;
};

// The choice is made on the first call and then kept; C++ guarantees that a function-local static
// is initialised once even when threads race to it.
const Kernels& kernels() {
    static const Kernels chosen = [] {
#ifdef VOCALET_HAVE_AVX2_KERNELS
        // Must be tested before an AVX2 kernel is called: a processor without these instructions
        // would fault on them.
        if (cpuHasAvx2Fma())
            return Kernels{multiply1Avx2, multiply2Avx2, multiply4Avx2};
#endif
        return Kernels{multiply1Baseline, multiply2Baseline, multiply4Baseline};
    }();
    return chosen;
}

void multiply(const float* w, size_t rows, size_t depth, const float* x, size_t colStride, size_t cols,
              const float* bias, float* out) {
    const Kernels& k = kernels();
    switch (cols) {
        case 1: k.multiply1(w, rows, depth, x, bias, out); break;
        case 2: k.multiply2(w, rows, depth, x, colStride, bias, out); break;
        case 4: k.multiply4(w, rows, depth, x, colStride, bias, out); break;
        default:
            // multiply1 writes its results back to back, whereas out interleaves the columns, so
            // each column is computed aside and then spread out in steps of cols.
            for (size_t c = 0; c < cols; ++c) {
                std::vector<float> column(rows);
                k.multiply1(w, rows, depth, x + c * colStride, bias, column.data());
                for (size_t m = 0; m < rows; ++m) out[m * cols + c] = column[m];
            }
    }
}

inline float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// ---- Weights

class WeightSet {
public:
    WeightSet(std::vector<OnnxTensor> tensors, std::string file) : file_(std::move(file)) {
        // The file holds a 16 kHz and an 8 kHz branch; the 16 kHz one is the branch whose
        // transform has 258 filters of 256 taps.
        for (auto& t : tensors) {
            if (endsWith(t.name, "stft.forward_basis_buffer") && t.dims == std::vector<int64_t>{258, 1, 256}) {
                scope_ = t.scope;
                found_ = true;
            }
        }
        if (!found_) throw missing("stft.forward_basis_buffer", {258, 1, 256});
        // take compares only names and shapes, so tensors of other scopes are dropped here to keep
        // them from matching. This needs a second pass because the scope is settled only once the
        // whole list has been scanned.
        for (auto& t : tensors)
            if (t.scope == scope_) tensors_.push_back(std::move(t));
    }

    // Moves the values out but leaves the name and shape in place, so ask for each tensor once: a
    // second request would still match and return an empty vector instead of throwing.
    std::vector<float> take(std::string_view name, const std::vector<int64_t>& dims) {
        for (auto& t : tensors_) {
            if (endsWith(t.name, name) && t.dims == dims) return std::move(t.values);
        }
        throw missing(name, dims);
    }

private:
    static bool endsWith(const std::string& s, std::string_view suffix) {
        // The suffix must be the whole name or follow an underscore, so "a_decoder.rnn.bias_ih"
        // matches "decoder.rnn.bias_ih" but "adecoder.rnn.bias_ih" does not. Equal sizes are
        // tested first, which keeps the index from going below zero.
        return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0 &&
               (s.size() == suffix.size() || s[s.size() - suffix.size() - 1] == '_');
    }
    Error missing(std::string_view name, const std::vector<int64_t>& dims) const {
        return Error(fmt::format("The voice-activity model {} has no tensor '{}' of shape [{}]", file_, name,
                                 fmt::join(dims, ", ")));
    }

    std::string file_;
    std::string scope_;
    bool found_ = false;
    std::vector<OnnxTensor> tensors_;
};

}  // namespace

SileroVad::SileroVad(const std::filesystem::path& onnxFile) {
    WeightSet weights(readOnnxFloatTensors(onnxFile), onnxFile.string());

    basis_ = weights.take("stft.forward_basis_buffer", {258, 1, 256});

    struct LayerShape {
        size_t in, out, inLength, stride;
    };
    // Each inLength must equal the outLength of the layer before: the time steps go 4, 4, 2, 1, 1.
    const LayerShape shapes[4] = {{kBins, 128, kFrames, 1}, {128, 64, 4, 2}, {64, 64, 2, 2}, {64, 128, 1, 1}};
    for (size_t l = 0; l < 4; ++l) {
        const auto& s = shapes[l];
        std::string prefix = fmt::format("encoder.{}.reparam_conv.", l);
        std::vector<float> w = weights.take(prefix + "weight", {int64_t(s.out), int64_t(s.in), 3});
        Conv& conv = encoder_[l];
        conv.inChannels = s.in;
        conv.outChannels = s.out;
        conv.inLength = s.inLength;
        conv.stride = s.stride;
        // Kernel 3 with one step of padding on each side; for inLength 4 and stride 2 this is 3 /
        // 2 + 1 = 2.
        conv.outLength = (s.inLength + 2 - 3) / s.stride + 1;
        conv.bias = weights.take(prefix + "bias", {int64_t(s.out)});
        // Keeps a tap if at least one output step places it on real input. With inLength 2 and
        // stride 2 the only step covers positions -1, 0 and 1, so tap 0 is dropped and taps 1 and
        // 2 stay.
        for (int k = 0; k < 3; ++k) {
            for (size_t t = 0; t < conv.outLength; ++t) {
                long pos = long(s.stride * t) + k - 1;
                if (pos >= 0 && pos < long(s.inLength)) {
                    conv.taps.push_back(k);
                    break;
                }
            }
        }
        size_t nt = conv.taps.size();
        conv.depth = roundUp(s.in * nt);
        conv.weights.assign(s.out * conv.depth, 0.0f);
        // Order within a row is channel first, then kept tap, and runConv must fill its columns
        // the same way. The slots added by rounding keep weight zero: five per row in the first
        // layer, where 129 * 3 = 387 becomes 392.
        for (size_t o = 0; o < s.out; ++o)
            for (size_t i = 0; i < s.in; ++i)
                for (size_t j = 0; j < nt; ++j)
                    conv.weights[o * conv.depth + i * nt + j] = w[(o * s.in + i) * 3 + size_t(conv.taps[j])];
    }
    // The LSTM input takes just 128 values, one per output channel, which holds only for a single
    // time step.
    if (encoder_[3].outLength != 1) throw Error("The voice-activity network has an unexpected layout");

    std::vector<float> wih = weights.take("decoder.rnn.weight_ih", {512, 128});
    std::vector<float> whh = weights.take("decoder.rnn.weight_hh", {512, 128});
    std::vector<float> bih = weights.take("decoder.rnn.bias_ih", {512});
    std::vector<float> bhh = weights.take("decoder.rnn.bias_hh", {512});
    lstmWeights_.resize(512 * 2 * kHidden);
    lstmBias_.resize(512);
    // Joining both matrices row by row lets one product over [x; h] yield all 512 gate inputs, and
    // the two biases can be merged because only their sum matters.
    for (size_t g = 0; g < 512; ++g) {
        std::copy_n(&wih[g * kHidden], kHidden, &lstmWeights_[g * 2 * kHidden]);
        std::copy_n(&whh[g * kHidden], kHidden, &lstmWeights_[g * 2 * kHidden + kHidden]);
        lstmBias_[g] = bih[g] + bhh[g];
    }
    headWeights_ = weights.take("decoder.decoder.2.weight", {1, 128, 1});
    headBias_ = weights.take("decoder.decoder.2.bias", {1})[0];

    padded_.assign(kPadded, 0.0f);
    spectrum_.assign(258 * kFrames, 0.0f);
    size_t columns = 0;
    // One buffer serves all four layers, so it is sized for the largest, the first: 392 * 4 = 1568
    // floats.
    for (const Conv& c : encoder_) columns = std::max(columns, c.depth * c.outLength);
    columns_.assign(columns, 0.0f);
    layerA_.assign(kBins * kFrames, 0.0f);
    layerB_.assign(kBins * kFrames, 0.0f);
    lstmInput_.assign(2 * kHidden, 0.0f);
    gates_.assign(512, 0.0f);
    reset();
}

// Scratch buffers need no clearing here, since process overwrites them before reading them.
void SileroVad::reset() {
    context_.fill(0.0f);
    hidden_.assign(kHidden, 0.0f);
    cell_.assign(kHidden, 0.0f);
}

void SileroVad::runConv(const Conv& conv, const float* input, float* output) {
    size_t nt = conv.taps.size();
    // Positions outside the input are skipped below and must read as zero padding, not as values
    // left by the previous layer.
    std::fill(columns_.begin(), columns_.end(), 0.0f);
    for (size_t t = 0; t < conv.outLength; ++t) {
        float* column = columns_.data() + t * conv.depth;
        for (size_t i = 0; i < conv.inChannels; ++i) {
            for (size_t j = 0; j < nt; ++j) {
                // Signed arithmetic, because tap 0 of the first step gives position -1.
                long pos = long(conv.stride * t) + conv.taps[j] - 1;
                if (pos >= 0 && pos < long(conv.inLength)) column[i * nt + j] = input[i * conv.inLength + size_t(pos)];
            }
        }
    }
    multiply(conv.weights.data(), conv.outChannels, conv.depth, columns_.data(), conv.depth, conv.outLength,
             conv.bias.data(), output);
    // With this argument order std::max passes a NaN through, so a failure still reaches the check
    // at the end of process.
    for (size_t k = 0; k < conv.outChannels * conv.outLength; ++k) output[k] = std::max(output[k], 0.0f);
}

float SileroVad::process(const float* frame) {
    // 64 samples of context, the frame, then the frame's end mirrored (reflect padding).
    std::copy(context_.begin(), context_.end(), padded_.begin());
    for (size_t i = 0; i < frameSamples; ++i) {
        float v = frame[i];
        padded_[contextSamples + i] = std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
    }
    constexpr size_t n = contextSamples + frameSamples;
    // n is 576, so slot 576 copies 574 and slot 639 copies 511; the last sample, at 575, is not
    // repeated.
    for (size_t k = 0; k < contextSamples; ++k) padded_[n + k] = padded_[n - 2 - k];
    // Saves slots 512 to 575, the frame's last 64 samples, after cleaning and limiting.
    std::copy(padded_.begin() + frameSamples, padded_.begin() + n, context_.begin());

    // Short-time transform as a strided convolution with the stored basis; magnitudes.
    static const float zeroBias[258] = {};
    // The columns are overlapping windows read in place: the stride of 128 is shorter than the
    // depth of 256.
    multiply(basis_.data(), 258, kWindow, padded_.data(), kHop, kFrames, zeroBias, spectrum_.data());
    for (size_t f = 0; f < kBins; ++f) {
        for (size_t t = 0; t < kFrames; ++t) {
            float re = spectrum_[f * kFrames + t];
            float im = spectrum_[(kBins + f) * kFrames + t];
            layerA_[f * kFrames + t] = std::sqrt(re * re + im * im);
        }
    }

    runConv(encoder_[0], layerA_.data(), layerB_.data());
    runConv(encoder_[1], layerB_.data(), layerA_.data());
    runConv(encoder_[2], layerA_.data(), layerB_.data());
    runConv(encoder_[3], layerB_.data(), layerA_.data());

    // One LSTM step (gates in the order input, forget, cell, output).
    std::copy_n(layerA_.begin(), kHidden, lstmInput_.begin());
    // The old hidden state is copied and all gates are computed before the loop below, which can
    // therefore update hidden_ and cell_ in place.
    std::copy(hidden_.begin(), hidden_.end(), lstmInput_.begin() + kHidden);
    multiply(lstmWeights_.data(), 512, 2 * kHidden, lstmInput_.data(), 0, 1, lstmBias_.data(), gates_.data());
    float logit = headBias_;
    for (size_t k = 0; k < kHidden; ++k) {
        float i = sigmoid(gates_[k]);
        float f = sigmoid(gates_[kHidden + k]);
        float g = std::tanh(gates_[2 * kHidden + k]);
        float o = sigmoid(gates_[3 * kHidden + k]);
        // The cell comes first because the new hidden value is taken from the updated cell.
        cell_[k] = f * cell_[k] + i * g;
        hidden_[k] = o * std::tanh(cell_[k]);
        logit += headWeights_[k] * std::max(hidden_[k], 0.0f);
    }
    float probability = sigmoid(logit);
    // An infinite logit still gives 0 or 1, so this catches NaN. Without the reset, a NaN in the
    // hidden or cell state would spoil every later frame.
    if (!std::isfinite(probability)) {
        reset();
        return std::numeric_limits<float>::quiet_NaN();
    }
    return probability;
}

}  // namespace vocalet::runtime
