#include "runtime/parakeet_model.h"
#include "base/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "base/error.h"
#include "base/file_util.h"
#include "base/log.h"
#include "runtime/compute_pool.h"
#include "runtime/cpu_features.h"
#include "runtime/ops.h"
#include "runtime/packed_cache.h"
#include "runtime/packed_linear.h"
#include "runtime/relative_attention.h"
#include "runtime/safetensors.h"
#include "runtime/timing.h"

namespace vocalet::runtime {

// ---- weights ----

struct ParakeetModel::Weights {
    struct SubsamplingStage {
        Tensor depthwise, depthwiseBias;  // [C, 3, 3, 1], [C]
        PackedLinear pointwise;           // [C, C]: a linear layer over every position's channels
        Tensor pointwiseBias;             // [C]
    };
    struct FeedForward {
        Tensor normWeight, normBias;
        LinearWeight in, out;
        Tensor inBias, outBias;
    };
    struct Layer {
        FeedForward ff1, ff2;
        Tensor attNormWeight, attNormBias;
        LinearWeight q, k, v, o, pos;
        Tensor qBias, kBias, vBias, oBias;
        Tensor posBiasU, posBiasV;  // [heads, d_k]
        Tensor convNormWeight, convNormBias;
        LinearWeight pointwise1, pointwise2;
        Tensor pointwise1Bias, pointwise2Bias;
        Tensor depthwise, depthwiseBias;  // batch norm folded in: [D, K, 1], [D]
        Tensor outNormWeight, outNormBias;
    };
    struct LstmWeights {
        Tensor wx, wh, bias;
        // [Wx | Wh] as bfloat16 when both hold bfloat16 values (wx and wh are then empty).
        AlignedBuffer<uint16_t> wxh;
    };

    Tensor conv0, conv0Bias;  // [C, 3, 3, 1]
    std::vector<SubsamplingStage> stages;
    LinearWeight subsamplingOut;
    Tensor subsamplingOutBias;
    int64_t subsampledFreq = 0;
    std::vector<Layer> layers;

    LinearWeight embed;  // [vocab + 1, pred_hidden]
    std::vector<LstmWeights> lstm;
    LinearWeight jointEnc, jointPred, jointOut;
    Tensor jointEncBias, jointPredBias, jointOutBias;
    // The step-wise joint matrices in float32, made once at loading (the decoder
    // multiplies them by one vector per step).
    Tensor jointPredDense, jointOutDense;

    size_t bytes() const {
        size_t total = 0;
        auto t = [&](const Tensor& x) { total += x.size() * sizeof(float); };
        auto l = [&](const LinearWeight& w) { total += w.memoryBytes(); };
        auto p = [&](const PackedLinear& w) { total += static_cast<size_t>(w.outputs() * w.inputs()) * sizeof(float); };
        t(conv0), t(conv0Bias), l(subsamplingOut), t(subsamplingOutBias);
        for (const auto& s : stages) t(s.depthwise), t(s.depthwiseBias), p(s.pointwise), t(s.pointwiseBias);
        for (const auto& L : layers) {
            for (const FeedForward* f : {&L.ff1, &L.ff2})
                t(f->normWeight), t(f->normBias), l(f->in), l(f->out), t(f->inBias), t(f->outBias);
            t(L.attNormWeight), t(L.attNormBias), l(L.q), l(L.k), l(L.v), l(L.o), l(L.pos);
            t(L.qBias), t(L.kBias), t(L.vBias), t(L.oBias), t(L.posBiasU), t(L.posBiasV);
            t(L.convNormWeight), t(L.convNormBias), l(L.pointwise1), l(L.pointwise2);
            t(L.pointwise1Bias), t(L.pointwise2Bias), t(L.depthwise), t(L.depthwiseBias);
            t(L.outNormWeight), t(L.outNormBias);
        }
        l(embed);
        for (const auto& s : lstm) t(s.wx), t(s.wh), t(s.bias), total += s.wxh.size() * sizeof(uint16_t);
        l(jointEnc), l(jointPred), l(jointOut), t(jointEncBias), t(jointPredBias), t(jointOutBias);
        t(jointPredDense), t(jointOutDense);
        return total;
    }
};

namespace {

const float* ptr(const Tensor& t) { return t.empty() ? nullptr : t.data(); }

// Reads tensors from the weight file, checking each against the shape the
// configuration implies, and frees the file's pages as it goes.
// Integer panels read from the cache, by module.
using CachedPanels = std::map<std::string, LinearWeight::PanelParts>;

class WeightLoader {
public:
    WeightLoader(const SafetensorsFile& file, const ParakeetConfig& config, const std::filesystem::path& folder,
                 CachedPanels* cached, ModelLoadReport& report)
        : file_(file), config_(config), folder_(folder), cached_(cached), report_(report) {}

    [[noreturn]] void fail(const std::string& what) const {
        throw Error("The speech model in " + folder_.string() + " cannot be loaded: " + what);
    }

    const TensorInfo& require(const std::string& name) const {
        const TensorInfo* info = file_.find(name);
        if (!info) fail("the tensor \"" + name + "\" is missing from model.safetensors");
        return *info;
    }

    Tensor floats(const std::string& name, const Shape& shape) const {
        const TensorInfo& info = require(name);
        if (!isFloatType(info.dtype))
            fail("the tensor \"" + name + "\" has dtype " + std::string(dtypeName(info.dtype)) + ", not a float type");
        if (info.shape != shape)
            fail("the tensor \"" + name + "\" has shape " + shapeText(info.shape) + ", expected " + shapeText(shape));
        auto t = file_.toFiniteTensor(info);
        file_.release(info);
        if (!t) fail("the tensor \"" + name + "\" holds a value that is not finite (NaN or infinity)");
        return std::move(*t);
    }

    // A bias that the configuration says must be present (or must not be).
    Tensor bias(const std::string& module, int64_t n, bool expected) const {
        std::string name = module + ".bias";
        if (!expected) {
            if (file_.contains(name))
                fail("the tensor \"" + name + "\" is present although config.json says the layer has no bias");
            return {};
        }
        return floats(name, {n});
    }

    // A module that is not quantizable (convolutions, norms) must carry no quantization parts.
    void requireUnquantized(const std::string& module) const {
        if (file_.contains(module + ".scales") || file_.contains(module + ".biases"))
            fail("the layer \"" + module + "\" is quantized, which a layer of this kind cannot be");
    }

    Tensor conv(const std::string& module, const Shape& shape) const {
        requireUnquantized(module);
        return floats(module + ".weight", shape);
    }

    // The values of `module`'s weight when denseLinear keeps them as the file's bfloat16.
    const TensorInfo* bf16Values(const std::string& module, const Shape& shape, int64_t out, int64_t in) const {
        const TensorInfo* info = file_.find(module + ".weight");
        return info && info->dtype == DType::BF16 && info->shape == shape && out * in != 0 ? info : nullptr;
    }

    // Where denseLinear puts the bfloat16 values it keeps (their own blocks without one).
    void setDenseArena(BufferArena* arena) { denseArena_ = arena; }

    // Whether a quantized weight keeps the file's codes (they are not laid out in panels).
    static bool keepsCodes(int bits, int64_t group, int64_t in) { return !LinearWeight::takesInt8Panels(bits, group, in); }
    // The bytes of the codes that quantized weights of the file keep, and where linear
    // puts them (their own blocks without one, or once it is full).
    size_t keptCodeBytes() const {
        size_t bytes = 0;
        for (const TensorInfo& info : file_.tensors()) {
            const std::string suffix = ".weight";
            if (info.dtype != DType::U32 || info.shape.size() != 2 || !info.name.ends_with(suffix)) continue;
            const std::string module = info.name.substr(0, info.name.size() - suffix.size());
            const auto spec = file_.contains(module + ".scales") ? config_.quantizationFor(module) : std::nullopt;
            if (!spec || spec->bits <= 0) continue;
            const int64_t in = info.shape[1] * 32 / spec->bits;
            if (quantizationSupported(spec->bits, spec->groupSize, in) && keepsCodes(spec->bits, spec->groupSize, in))
                bytes += BufferArena::bytesFor(info.elements(), sizeof(uint32_t));
        }
        return bytes;
    }
    void setCodesArena(BufferArena* arena) { codesArena_ = arena; }

    // An unquantized convolution of `shape` used as a linear layer [out, in]; bfloat16
    // values go straight from the file into the weight (as LinearWeight::dense would
    // keep them).
    LinearWeight denseLinear(const std::string& module, const Shape& shape, int64_t out, int64_t in) const {
        requireUnquantized(module);
        const std::string name = module + ".weight";
        const TensorInfo& info = require(name);
        if (!bf16Values(module, shape, out, in)) return LinearWeight::dense(floats(name, shape).reshaped({out, in}));
        const size_t n = static_cast<size_t>(out * in);
        AlignedBuffer<uint16_t> values = denseArena_ ? denseArena_->take<uint16_t>(n) : AlignedBuffer<uint16_t>(n);
        std::atomic<bool> finite{true};
        parallelFor(values.size(), size_t{1} << 18, [&](size_t b, size_t e) {
            file_.read(info, 2 * b, std::as_writable_bytes(std::span(values.data() + b, e - b)));
            uint16_t all = 0;
            for (size_t i = b; i < e; ++i) all |= static_cast<uint16_t>((~values.data()[i] & 0x7F80u) == 0);
            if (all) finite = false;
        });
        if (!finite) fail("the tensor \"" + name + "\" holds a value that is not finite (NaN or infinity)");
        return LinearWeight::denseBf16(std::move(values), out, in);
    }

    LinearWeight linear(const std::string& module, int64_t out, int64_t in) const {
        const std::string weightName = module + ".weight", scalesName = module + ".scales",
                          biasesName = module + ".biases";
        const bool hasScales = file_.contains(scalesName), hasBiases = file_.contains(biasesName);
        const TensorInfo& weight = require(weightName);
        if (!hasScales && !hasBiases) {
            if (weight.dtype == DType::U32)
                fail("the tensor \"" + weightName + "\" is packed (U32) but \"" + scalesName +
                     "\" is missing (mixed quantized and unquantized parts)");
            return LinearWeight::dense(floats(weightName, {out, in}));
        }
        if (hasScales != hasBiases)
            fail("the layer \"" + module + "\" has \"" + (hasScales ? scalesName : biasesName) + "\" but no \"" +
                 (hasScales ? biasesName : scalesName) + "\" (mixed quantized and unquantized parts)");
        if (weight.dtype != DType::U32)
            fail("the layer \"" + module + "\" has quantization scales but its weight is " +
                 std::string(dtypeName(weight.dtype)) + ", not packed U32 (mixed quantized and unquantized parts)");
        auto spec = config_.quantizationFor(module);
        if (!spec) {
            if (!config_.quantization)
                fail("the layer \"" + module + "\" is quantized but config.json has no \"quantization\" section");
            fail("the layer \"" + module + "\" is quantized but config.json lists it as unquantized");
        }
        if (!quantizationSupported(spec->bits, spec->groupSize, in))
            fail("the layer \"" + module + "\" cannot use " + std::to_string(spec->bits) + "-bit groups of " +
                 std::to_string(spec->groupSize) + " for rows of " + std::to_string(in));
        const Shape packedShape{out, packedWordsPerRow(in, spec->bits)};
        if (weight.shape != packedShape)
            fail("the tensor \"" + weightName + "\" has shape " + shapeText(weight.shape) + ", expected " +
                 shapeText(packedShape) + " for " + std::to_string(spec->bits) + "-bit quantization");
        const Shape groupShape{out, in / spec->groupSize};
        if (LinearWeight::takesInt8Panels(spec->bits, spec->groupSize, in)) {
            // The panels an earlier load laid out from this file, when the cache has them.
            if (auto it = cached_ ? cached_->find(module) : CachedPanels::iterator(); cached_ && it != cached_->end()) {
                LinearWeight::PanelParts parts = std::move(it->second);
                cached_->erase(it);
                try {
                    LinearWeight w = LinearWeight::quantizedFromPanels(std::move(parts), out, in, spec->bits,
                                                                       spec->groupSize);
                    ++report_.panelsFromCache;
                    return w;
                } catch (const Error&) {
                    // Of other sizes than the file's: laid out again below.
                }
            }
            ++report_.panelsMade;
        }
        Tensor scales = floats(scalesName, groupShape);
        Tensor biases = floats(biasesName, groupShape);
        const size_t words = weight.elements();
        AlignedBuffer<uint32_t> packed = codesArena_ && keepsCodes(spec->bits, spec->groupSize, in) &&
                                                 codesArena_->holds(words, sizeof(uint32_t))
                                             ? codesArena_->take<uint32_t>(words)
                                             : AlignedBuffer<uint32_t>(words);
        auto* to = reinterpret_cast<std::byte*>(packed.data());
        parallelFor(words * sizeof(uint32_t), size_t{1} << 20,
                    [&](size_t b, size_t e) { file_.read(weight, b, std::span(to + b, e - b)); });
        return LinearWeight::quantized(std::move(packed), std::move(scales), std::move(biases), out, in, spec->bits,
                                       spec->groupSize);
    }

private:
    const SafetensorsFile& file_;
    const ParakeetConfig& config_;
    std::filesystem::path folder_;
    CachedPanels* cached_;
    ModelLoadReport& report_;
    BufferArena* denseArena_ = nullptr;
    BufferArena* codesArena_ = nullptr;
};

// Weights read from a bfloat16 file hold bfloat16 values: kept as such, side by side,
// the prediction network's step streams half the bytes and computes the same sums.
bool holdsBf16(const Tensor& t) {
    for (float v : t.values())
        if ((std::bit_cast<uint32_t>(v) & 0xFFFFu) != 0) return false;
    return true;
}

void joinBf16(ParakeetModel::Weights::LstmWeights& s) {
    if (!holdsBf16(s.wx) || !holdsBf16(s.wh)) return;
    const int64_t rows = s.wx.dim(0), in = s.wx.dim(1), H = s.wh.dim(1), width = in + H;
    s.wxh = AlignedBuffer<uint16_t>(static_cast<size_t>(rows * width));
    for (int64_t r = 0; r < rows; ++r) {
        uint16_t* out = s.wxh.data() + r * width;
        for (int64_t k = 0; k < in; ++k) out[k] = static_cast<uint16_t>(std::bit_cast<uint32_t>(s.wx.at(r, k)) >> 16);
        for (int64_t k = 0; k < H; ++k) out[in + k] = static_cast<uint16_t>(std::bit_cast<uint32_t>(s.wh.at(r, k)) >> 16);
    }
    s.wx = Tensor();
    s.wh = Tensor();
}

std::unique_ptr<ParakeetModel::Weights> loadWeights(const SafetensorsFile& file, const ParakeetConfig& c,
                                                    const std::filesystem::path& folder, CachedPanels* cached,
                                                    PackedLayout pointwiseLayout, ModelLoadReport& report) {
    using W = ParakeetModel::Weights;
    WeightLoader in(file, c, folder, cached, report);
    // The codes that stay as the file has them (no integer panels on this CPU, or a
    // layout the panels do not take) in one block of huge pages, as the panels read back are.
    BufferArena codesArena(in.keptCodeBytes());
    in.setCodesArena(&codesArena);
    auto w = std::make_unique<W>();
    const int64_t C = c.subsamplingChannels, D = c.dModel, K = c.convKernel;

    // Subsampling: every convolution here has a bias, whatever use_bias says.
    const std::string pre = "encoder.pre_encode.";
    w->conv0 = in.conv(pre + "conv.0", {C, 3, 3, 1});
    w->conv0Bias = in.floats(pre + "conv.0.bias", {C});
    int64_t freq = convOutputSize(c.featIn, 3, 2, 1);
    for (int s = 1; s < c.subsamplingStages(); ++s) {
        W::SubsamplingStage st;
        const std::string dw = pre + "conv." + std::to_string(3 * s - 1), pw = pre + "conv." + std::to_string(3 * s);
        st.depthwise = in.conv(dw, {C, 3, 3, 1});
        st.depthwiseBias = in.floats(dw + ".bias", {C});
        st.pointwise = PackedLinear(in.conv(pw, {C, 1, 1, C}).reshaped({C, C}), pointwiseLayout);
        st.pointwiseBias = in.floats(pw + ".bias", {C});
        w->stages.push_back(std::move(st));
        freq = convOutputSize(freq, 3, 2, 1);
    }
    w->subsampledFreq = freq;
    w->subsamplingOut = in.linear(pre + "out", D, C * freq);
    w->subsamplingOutBias = in.floats(pre + "out.bias", {D});

    const int64_t H = c.heads, dk = D / c.heads, F = c.ffHidden;
    // The pointwise convolutions' bfloat16 values (150 MB in a full-size model) in one
    // block of huge pages, as the panels read back are.
    auto pointwiseShapes = [&](int l) {
        const std::string cv = "encoder.layers." + std::to_string(l) + ".conv.";
        return std::array{std::tuple{cv + "pointwise_conv1", Shape{2 * D, 1, D}, 2 * D, D},
                          std::tuple{cv + "pointwise_conv2", Shape{D, 1, D}, D, D}};
    };
    size_t denseBytes = 0;
    for (int l = 0; l < c.layers; ++l)
        for (const auto& [module, shape, out, inFeatures] : pointwiseShapes(l))
            if (in.bf16Values(module, shape, out, inFeatures))
                denseBytes += BufferArena::bytesFor(static_cast<size_t>(out * inFeatures), sizeof(uint16_t));
    BufferArena denseArena(denseBytes);
    in.setDenseArena(&denseArena);
    for (int l = 0; l < c.layers; ++l) {
        const std::string p = "encoder.layers." + std::to_string(l) + ".";
        W::Layer L;
        auto ff = [&](const std::string& name, W::FeedForward& f) {
            in.requireUnquantized(p + "norm_" + name);
            f.normWeight = in.floats(p + "norm_" + name + ".weight", {D});
            f.normBias = in.floats(p + "norm_" + name + ".bias", {D});
            f.in = in.linear(p + name + ".linear1", F, D);
            f.inBias = in.bias(p + name + ".linear1", F, c.useBias);
            f.out = in.linear(p + name + ".linear2", D, F);
            f.outBias = in.bias(p + name + ".linear2", D, c.useBias);
        };
        ff("feed_forward1", L.ff1);
        L.attNormWeight = in.floats(p + "norm_self_att.weight", {D});
        L.attNormBias = in.floats(p + "norm_self_att.bias", {D});
        const std::string a = p + "self_attn.";
        L.q = in.linear(a + "linear_q", D, D);
        L.k = in.linear(a + "linear_k", D, D);
        L.v = in.linear(a + "linear_v", D, D);
        L.o = in.linear(a + "linear_out", D, D);
        L.qBias = in.bias(a + "linear_q", D, c.useBias);
        L.kBias = in.bias(a + "linear_k", D, c.useBias);
        L.vBias = in.bias(a + "linear_v", D, c.useBias);
        L.oBias = in.bias(a + "linear_out", D, c.useBias);
        L.pos = in.linear(a + "linear_pos", D, D);
        in.bias(a + "linear_pos", D, false);
        L.posBiasU = in.floats(a + "pos_bias_u", {H, dk});
        L.posBiasV = in.floats(a + "pos_bias_v", {H, dk});

        L.convNormWeight = in.floats(p + "norm_conv.weight", {D});
        L.convNormBias = in.floats(p + "norm_conv.bias", {D});
        const std::string cv = p + "conv.";
        const auto pointwise = pointwiseShapes(l);
        auto denseLinear = [&](size_t i) {
            const auto& [module, shape, out, inFeatures] = pointwise[i];
            return in.denseLinear(module, shape, out, inFeatures);
        };
        L.pointwise1 = denseLinear(0);
        L.pointwise1Bias = in.bias(cv + "pointwise_conv1", 2 * D, c.useBias);
        Tensor dw = in.conv(cv + "depthwise_conv", {D, K, 1});
        Tensor dwBias = in.bias(cv + "depthwise_conv", D, c.useBias);
        in.requireUnquantized(cv + "batch_norm");
        Tensor bnWeight = in.floats(cv + "batch_norm.weight", {D});
        Tensor bnBias = in.floats(cv + "batch_norm.bias", {D});
        Tensor bnMean = in.floats(cv + "batch_norm.running_mean", {D});
        Tensor bnVar = in.floats(cv + "batch_norm.running_var", {D});
        // Fold the batch norm into the depthwise convolution.
        L.depthwiseBias = Tensor({D});
        for (int64_t ch = 0; ch < D; ++ch) {
            float scale = bnWeight[ch] / std::sqrt(bnVar[ch] + 1e-5f);
            for (int64_t k = 0; k < K; ++k) dw[ch * K + k] *= scale;
            float b = dwBias.empty() ? 0.0f : dwBias[ch];
            L.depthwiseBias[ch] = (b - bnMean[ch]) * scale + bnBias[ch];
        }
        L.depthwise = std::move(dw);
        L.pointwise2 = denseLinear(1);
        L.pointwise2Bias = in.bias(cv + "pointwise_conv2", D, c.useBias);
        ff("feed_forward2", L.ff2);
        L.outNormWeight = in.floats(p + "norm_out.weight", {D});
        L.outNormBias = in.floats(p + "norm_out.bias", {D});
        w->layers.push_back(std::move(L));
    }

    const int64_t P = c.predHidden, V = c.vocabSize, J = c.jointHidden;
    w->embed = in.linear("decoder.prediction.embed", V + 1, P);
    for (int l = 0; l < c.predLayers; ++l) {
        const std::string p = "decoder.prediction.dec_rnn.lstm." + std::to_string(l) + ".";
        W::LstmWeights s;
        s.wx = in.floats(p + "Wx", {4 * P, P});
        s.wh = in.floats(p + "Wh", {4 * P, P});
        s.bias = in.floats(p + "bias", {4 * P});
        joinBf16(s);
        w->lstm.push_back(std::move(s));
    }
    w->jointEnc = in.linear("joint.enc", J, D);
    w->jointEncBias = in.floats("joint.enc.bias", {J});
    w->jointPred = in.linear("joint.pred", J, P);
    w->jointPredBias = in.floats("joint.pred.bias", {J});
    const int64_t outputs = V + 1 + static_cast<int64_t>(c.durations.size());
    w->jointOut = in.linear("joint.joint_net.2", outputs, J);
    w->jointOutBias = in.floats("joint.joint_net.2.bias", {outputs});
    w->jointPredDense = w->jointPred.toDense();
    w->jointOutDense = w->jointOut.toDense();
    return w;
}

// The index of the fastest of run(i), i < names.size(), timed by bestTimes; logs
// "<what> <fastest> (<name> <time>, …)" and keeps that text in `line`.
size_t fastestByTiming(const std::vector<std::string>& names, const std::function<void(size_t)>& run,
                       std::chrono::milliseconds budget, const char* what, std::string& line) {
    const std::vector<double> best = bestTimes(names.size(), run, budget);
    size_t chosen = 0;
    for (size_t i = 1; i < names.size(); ++i)
        if (best[i] < best[chosen]) chosen = i;
    std::string times;
    for (size_t i = 0; i < names.size(); ++i) times += fmt::format("{}{} {:.2f} ms", i ? ", " : "", names[i], best[i] * 1e3);
    line = fmt::format("{} {} ({})", what, names[chosen], times);
    logLine("ParakeetModel", line);
    return chosen;
}

// The kernels that run the model's products: every kernel the CPU runs, but the integer
// ones only for weights with integer panels, so for a float model not (they would run
// its layers in float32 again and their times would be fp32's). Fp32 first.
std::vector<MatmulKernel> kernelCandidates(const ParakeetModel::Weights& w) {
    std::vector<MatmulKernel> kernels;
    for (MatmulKernel k : supportedMatmulKernels())
        if (!isInt8Kernel(k) || (!w.layers.empty() && w.layers.front().ff1.in.hasInt8Panels())) kernels.push_back(k);
    if (w.layers.empty()) kernels.resize(1);
    return kernels;
}

// The lengths the kernel choice weighs, in encoder frames: the windows of a 3 s and
// of a 10 s dictation (a longer one's products cost about what 10 s's do per frame).
constexpr int64_t kKernelTimingFrames[] = {38, 126};

// Times the candidates on the encoder's products as a dictation runs them and keeps the
// one whose encoder would take least (fp32 among them, so no kernel slower than fp32 is
// kept): each kernel multiplies the first layer's two kinds of weight, its first
// feed-forward product (the kind of every linear layer's weight) and its first pointwise
// convolution (a dense weight, which the integer kernels take requantized to 8 bits), at
// each of kKernelTimingFrames; a layer's products are those times scaled by the
// multiply-adds of each kind in a layer (the position projections aside: they come from
// a table kept across windows), and the encoder's time at a length by the layers. The
// choice is the least mean over the lengths of that time per frame, so a short and a
// long dictation count alike. Returns each candidate's predicted seconds per frame of the
// encoder's products in `times`, in the candidates' order.
MatmulKernel measureKernels(const ParakeetModel::Weights& w, const ParakeetConfig& c,
                            const std::vector<MatmulKernel>& kernels, std::vector<double>& times, std::string& line) {
    const auto& L = w.layers.front();
    const int64_t D = c.dModel, F = c.ffHidden;
    // The pointwise weight as each kernel multiplies it: requantized for the integer ones.
    const LinearWeight& dense = L.pointwise1;
    LinearWeight requantized;
    if (std::any_of(kernels.begin(), kernels.end(), isInt8Kernel)) {
        requantized = LinearWeight::dense(dense.toDense());
        requantized.addInt8Panels();
    }
    const int64_t pointwiseOut = dense.outFeatures(), pointwiseIn = dense.inFeatures();
    // Multiply-adds per frame of a layer of each kind, over those of the one timed.
    auto macs = [](const LinearWeight& m) { return static_cast<double>(m.outFeatures() * m.inFeatures()); };
    const double linearShare = (macs(L.ff1.in) + macs(L.ff1.out) + macs(L.ff2.in) + macs(L.ff2.out) + macs(L.q) +
                                macs(L.k) + macs(L.v) + macs(L.o)) / macs(L.ff1.in);
    const double pointwiseShare = (macs(L.pointwise1) + macs(L.pointwise2)) / macs(L.pointwise1);
    const int64_t longest = *std::max_element(std::begin(kKernelTimingFrames), std::end(kKernelTimingFrames));
    Tensor x = Tensor::uninitialized({longest, std::max(D, pointwiseIn)}), y = Tensor::uninitialized({longest, std::max(F, pointwiseOut)});
    fillForTiming(x, 1);
    const size_t lengths = std::size(kKernelTimingFrames);
    // Kernel k's products at each length, of each kind: their seconds.
    auto run = [&](size_t k, size_t length, bool pointwise) {
        const MatmulKernel kernel = kernels[k];
        const int64_t T = kKernelTimingFrames[length];
        ScopedMatmulKernel use(kernel);
        const auto start = std::chrono::steady_clock::now();
        if (!pointwise) {
            linearForward(x.data(), T, LinearJob{&L.ff1.in, ptr(L.ff1.inBias), y.data(), F, 1.0f, 0.0f, Activation::Silu});
        } else {
            const LinearWeight& weight = isInt8Kernel(kernel) && requantized.hasInt8Panels() ? requantized : dense;
            linearForward(x.data(), T, LinearJob{&weight, nullptr, y.data(), pointwiseOut, 1.0f, 0.0f});
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const double layers = static_cast<double>(w.layers.size());
    // The encoder's products at each length as kernel k's best times predict them, and
    // their mean time per frame over the lengths.
    std::vector<std::vector<double>> linear(kernels.size(), std::vector<double>(lengths, 1e30)), pointwise = linear;
    auto predicted = [&](size_t k, size_t length) {
        return layers * (linearShare * linear[k][length] + pointwiseShare * pointwise[k][length]);
    };
    auto perFrame = [&](size_t k) {
        double sum = 0;
        for (size_t l = 0; l < lengths; ++l) sum += predicted(k, l) / static_cast<double>(kKernelTimingFrames[l]);
        return sum / static_cast<double>(lengths);
    };
    // A first round at the shortest length alone, which also warms caches, pages and the
    // pool's workers; a kernel it puts at twice the best one's time or more is out: per
    // frame the best one's products cost no more at a longer length than at the
    // shortest, so even half of that kernel's mean (its shortest length's share alone)
    // is no less than the best one's whole mean. Then two rounds at every length for the
    // others, interleaved, each keeping its best times.
    for (size_t k = 0; k < kernels.size(); ++k) {
        linear[k][0] = run(k, 0, false);
        pointwise[k][0] = run(k, 0, true);
    }
    double bestShortest = 1e30;
    for (size_t k = 0; k < kernels.size(); ++k) bestShortest = std::min(bestShortest, predicted(k, 0));
    std::vector<bool> out(kernels.size());
    for (size_t k = 0; k < kernels.size(); ++k) out[k] = predicted(k, 0) >= 2 * bestShortest;
    for (int round = 0; round < 2; ++round)
        for (size_t k = 0; k < kernels.size(); ++k) {
            if (out[k]) continue;
            for (size_t l = 0; l < lengths; ++l) {
                linear[k][l] = std::min(linear[k][l], run(k, l, false));
                pointwise[k][l] = std::min(pointwise[k][l], run(k, l, true));
            }
        }
    // A kernel that is out has for its time the share of its mean it was timed for (no
    // more than its mean, no less than the chosen one's).
    times.assign(kernels.size(), 0.0);
    std::string each;
    for (size_t k = 0; k < kernels.size(); ++k) {
        times[k] = out[k] ? predicted(k, 0) / static_cast<double>(kKernelTimingFrames[0]) / static_cast<double>(lengths)
                          : perFrame(k);
        std::string at;
        for (size_t l = 0; l < lengths; ++l)
            at += out[k] && l > 0 ? "/-" : fmt::format("{}{:.1f}", l ? "/" : "", predicted(k, l) * 1e3);
        each += fmt::format("{}{} {} ms", k ? ", " : "", matmulKernelName(kernels[k]), at);
    }
    const size_t chosen = static_cast<size_t>(std::min_element(times.begin(), times.end()) - times.begin());
    line = fmt::format("kernel {} (the encoder's products at 3 s/10 s: {})", matmulKernelName(kernels[chosen]), each);
    logLine("ParakeetModel", line);
    return kernels[chosen];
}

// The attention path a model on `kernel` takes instead of `path`: with the float32
// kernel the scores are float32 too, so that such a run is float32 throughout.
AttentionPath attentionFor(MatmulKernel kernel, AttentionPath path) {
    return kernel == MatmulKernel::Fp32 && path == AttentionPath::Bf16Panels ? AttentionPath::Panels : path;
}

// Times each attention path the CPU runs on the model's own heads at the length of a
// 10 s window (at a 2.7 s chunk the paths take about the same time; they part as the
// window grows) for about 10 ms and keeps the fastest; with the float32 kernel only
// the float32 paths.
AttentionPath measureAttention(const ParakeetModel::Weights& w, const ParakeetConfig& c, MatmulKernel kernel,
                               std::string& line) {
    std::vector<AttentionPath> paths = supportedAttentionPaths();
    std::erase_if(paths, [&](AttentionPath p) { return attentionFor(kernel, p) != p; });
    if (w.layers.empty() || paths.size() == 1) return paths.front();
    const auto& L = w.layers.front();
    const int64_t T = 126, D = c.dModel;
    Tensor qkv = Tensor::uninitialized({T, 3 * D}), positions = Tensor::uninitialized({2 * T - 1, D}),
           context = Tensor::uninitialized({T, D});
    fillForTiming(qkv, 7);
    fillForTiming(positions, 11);
    std::vector<std::string> names;
    for (AttentionPath p : paths) names.emplace_back(attentionPathName(p));
    const size_t chosen = fastestByTiming(
        names,
        [&](size_t i) {
            relativeAttention(qkv.data(), T, D, c.heads, positions.data(), L.posBiasU, L.posBiasV, context.data(),
                              paths[i]);
        },
        std::chrono::milliseconds(10), "attention", line);
    return paths[chosen];
}

// The kernel VOCALET_MATMUL_KERNEL names, when the CPU runs it, and the line that says
// so (or why the name is not taken).
struct ForcedKernel {
    std::optional<MatmulKernel> kernel;
    std::string line;
};
ForcedKernel kernelFromEnvironment() {
    const char* name = std::getenv("VOCALET_MATMUL_KERNEL");
    if (!name || !*name) return {};
    auto kernel = matmulKernelFromName(name);
    if (!kernel || !matmulKernelSupported(*kernel))
        return {std::nullopt, fmt::format("VOCALET_MATMUL_KERNEL names {} \"{}\"; measuring instead",
                                          kernel ? "a kernel this CPU cannot run:" : "no kernel:", name)};
    return {kernel, fmt::format("kernel {} (set by VOCALET_MATMUL_KERNEL)", name)};
}

// ---- the packed-weight cache ----

// Raised whenever the panels' layout or the way they or the timed choices are made
// changes (the program's own identity is part of the key as well).
constexpr int kPackedLayoutVersion = 2;

std::string statText(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "none";
    // The change time too: a file written again in place with its old modification
    // time set back still gets a new one.
    return fmt::format("size {} mtime {}.{:09d} ctime {}.{:09d} dev {} ino {}", static_cast<long long>(st.st_size),
                       static_cast<long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec),
                       static_cast<long long>(st.st_ctim.tv_sec), static_cast<long>(st.st_ctim.tv_nsec),
                       static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
}

// The CPU as the kernels see it: its make and model, the kernels and attention paths
// the dispatch offers on it, and the compute pool's threads (the timed choices depend
// on them).
std::string cpuText() {
    std::string text;
#if defined(__x86_64__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0, &a, &b, &c, &d)) {
        char vendor[13] = {};
        std::memcpy(vendor, &b, 4);
        std::memcpy(vendor + 4, &d, 4);
        std::memcpy(vendor + 8, &c, 4);
        text += vendor;
    }
    if (__get_cpuid(1, &a, &b, &c, &d)) text += fmt::format(" signature {:08x}", a);
    char brand[49] = {};
    for (unsigned leaf = 0; leaf < 3; ++leaf)
        if (__get_cpuid(0x80000002u + leaf, &a, &b, &c, &d)) {
            const unsigned regs[4] = {a, b, c, d};
            std::memcpy(brand + 16 * leaf, regs, 16);
        }
    text += fmt::format(" \"{}\"", brand);
#endif
    const CpuFeatures& f = cpuFeatures();
    text += fmt::format(" avx2-fma {} avx512f {} avx512bf16 {} avx512vnni {} avxvnni {} kernels", f.avx2Fma, f.avx512f,
                        f.avx512bf16, f.avx512vnni, f.avxVnni);
    for (MatmulKernel k : supportedMatmulKernels()) text += std::string(" ") + matmulKernelName(k);
    text += " attention";
    for (AttentionPath p : supportedAttentionPaths()) text += std::string(" ") + attentionPathName(p);
    text += fmt::format(" threads {}", ComputePool::shared().threads());
    return text;
}

std::string packedCacheKey(const std::filesystem::path& weights, const std::string& configText) {
    return fmt::format("layout {}; program {}; model {}; config {} bytes crc {:08x}; cpu {}", kPackedLayoutVersion,
                       statText("/proc/self/exe"), statText(weights), configText.size(),
                       crc32c(configText.data(), configText.size()), cpuText());
}

std::filesystem::path packedCacheFile(const std::filesystem::path& directory, const std::filesystem::path& weights) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(weights, ec);
    if (ec) canonical = std::filesystem::absolute(weights);
    const std::string text = canonical.string();
    const uint32_t a = crc32c(text.data(), text.size()), b = crc32c(text.data(), text.size(), 0x9E3779B9u);
    return directory / "packed" / fmt::format("{:08x}{:08x}.pack", a, b);
}

// Every weight that holds integer panels, with the name of its module.
void forEachPanelWeight(const ParakeetModel::Weights& w,
                        const std::function<void(const std::string&, const LinearWeight&)>& visit) {
    auto take = [&](const std::string& name, const LinearWeight& weight) {
        if (weight.hasInt8Panels()) visit(name, weight);
    };
    take("encoder.pre_encode.out", w.subsamplingOut);
    for (size_t l = 0; l < w.layers.size(); ++l) {
        const auto& L = w.layers[l];
        const std::string p = "encoder.layers." + std::to_string(l) + ".";
        take(p + "feed_forward1.linear1", L.ff1.in);
        take(p + "feed_forward1.linear2", L.ff1.out);
        take(p + "self_attn.linear_q", L.q);
        take(p + "self_attn.linear_k", L.k);
        take(p + "self_attn.linear_v", L.v);
        take(p + "self_attn.linear_out", L.o);
        take(p + "self_attn.linear_pos", L.pos);
        take(p + "conv.pointwise_conv1", L.pointwise1);
        take(p + "conv.pointwise_conv2", L.pointwise2);
        take(p + "feed_forward2.linear1", L.ff2.in);
        take(p + "feed_forward2.linear2", L.ff2.out);
    }
    take("decoder.prediction.embed", w.embed);
    take("joint.enc", w.jointEnc);
    take("joint.pred", w.jointPred);
    take("joint.joint_net.2", w.jointOut);
}

const char* const kPanelArrays[] = {"codes", "scales", "biases", "sums"};

// How measureKernels chooses, as the cache file's choices name it; changed whenever the
// rule changes (the choices of an earlier rule are then not taken).
constexpr const char* kKernelRule = "timed on a layer's products at 3 s and 10 s";

// The choices a load times, as a cache file keeps them for one condition (what
// choiceCondition names): each with the line that logged it.
struct TimedChoices {
    std::optional<std::pair<MatmulKernel, std::string>> kernel;  // kept only when timed
    std::optional<std::pair<AttentionPath, std::string>> attention;
    std::optional<PackedLinear::Measurement> pointwise;
};

// What the choices a load times depend on beside the CPU and the model (the cache
// file's key): a kernel the environment forces (the attention path is then timed among
// those that kernel takes), else the rule the kernel was timed by, and the cap on the
// CPU's features. Choices made under another condition are never taken: a kernel an
// earlier rule chose is timed again.
std::string choiceCondition(const std::optional<MatmulKernel>& forced) {
    return fmt::format("kernel {}; cpu level {}", forced ? matmulKernelName(*forced) : kKernelRule,
                       cpuLevelName(cpuLevelCap()));
}

// What a cache file holds for a load: the panels (read, each section's checksum
// checked) and the choices kept for its condition, with those of other conditions to
// keep beside the next ones. Every field is checked for the kind and the range it is
// written with; anything else throws vocalet::Error (with the reason), and the load
// takes nothing of the file.
struct CacheContents {
    CachedPanels panels;
    std::optional<TimedChoices> choices;
    nlohmann::json otherChoices = nlohmann::json::array();
};

[[noreturn]] void damaged(const std::string& what) { throw Error(what); }

const nlohmann::json& member(const nlohmann::json& object, const char* name, const char* where) {
    const auto it = object.is_object() ? object.find(name) : object.end();
    if (it == object.end()) damaged(std::string(where) + " lacks \"" + name + "\"");
    return *it;
}

const std::string& stringMember(const nlohmann::json& object, const char* name, const char* where) {
    const nlohmann::json& v = member(object, name, where);
    if (!v.is_string()) damaged(std::string(where) + "'s \"" + name + "\" is not a string");
    return v.get_ref<const std::string&>();
}

int64_t integerMember(const nlohmann::json& object, const char* name, int64_t lo, int64_t hi, const char* where) {
    const nlohmann::json& v = member(object, name, where);
    if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(hi)) ||
        v.get<int64_t>() < lo || v.get<int64_t>() > hi)
        damaged(std::string(where) + "'s \"" + name + "\" is not a whole number from " + std::to_string(lo) + " to " +
                std::to_string(hi));
    return v.get<int64_t>();
}

double millisecondsMember(const nlohmann::json& object, const char* name, const char* where) {
    const nlohmann::json& v = member(object, name, where);
    if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() < 0)
        damaged(std::string(where) + "'s \"" + name + "\" is not a time");
    return v.get<double>();
}

TimedChoices parseChoices(const nlohmann::json& set) {
    TimedChoices c;
    if (set.contains("kernel")) {
        const auto& k = set["kernel"];
        const std::string& name = stringMember(k, "name", "the kept kernel");
        const auto kernel = matmulKernelFromName(name);
        if (!kernel || !matmulKernelSupported(*kernel)) damaged("the kept kernel \"" + name + "\" does not run here");
        c.kernel = {*kernel, stringMember(k, "line", "the kept kernel")};
    }
    if (set.contains("attention")) {
        const auto& a = set["attention"];
        const std::string& name = stringMember(a, "name", "the kept attention path");
        for (AttentionPath p : supportedAttentionPaths())
            if (name == attentionPathName(p)) c.attention = {p, stringMember(a, "line", "the kept attention path")};
        if (!c.attention) damaged("the kept attention path \"" + name + "\" does not run here");
    }
    if (set.contains("pointwise")) {
        const auto& p = set["pointwise"];
        const std::string& name = stringMember(p, "name", "the kept pointwise layout");
        if (name != "panels" && name != "library") damaged("the kept pointwise layout \"" + name + "\" is unknown");
        c.pointwise = PackedLinear::Measurement{name == "panels", millisecondsMember(p, "libraryMs", "the kept pointwise layout"),
                                                millisecondsMember(p, "panelsMs", "the kept pointwise layout")};
    }
    return c;
}

CacheContents readCacheContents(const PackedCacheFile& cache, const std::string& condition) {
    CacheContents contents;
    const nlohmann::json& sets = member(cache.contents(), "choices", "the contents");
    if (!sets.is_array()) damaged("the kept choices are not a list");
    for (const auto& set : sets) {
        const std::string& made = stringMember(set, "for", "a set of kept choices");
        TimedChoices parsed = parseChoices(set);
        if (made != condition) {
            contents.otherChoices.push_back(set);
        } else if (contents.choices) {
            damaged("two sets of kept choices are for " + condition);
        } else {
            contents.choices = std::move(parsed);
        }
    }

    const nlohmann::json& list = member(cache.contents(), "panels", "the contents");
    if (!list.is_array()) damaged("the list of panels is not a list");
    struct Entry {
        std::string name;
        int64_t out, in, group;
        int bits, centre;
    };
    std::vector<Entry> entries;
    // The panels come from the file's sections: more bytes than the file has are
    // not there (and are not asked of the memory).
    uint64_t bytes = 0;
    size_t arenaBytes = 0;
    constexpr int64_t kMaxFeatures = int64_t{1} << 24;
    for (const auto& entry : list) {
        Entry e{stringMember(entry, "name", "a panel's entry"),
                integerMember(entry, "out", 1, kMaxFeatures, "a panel's entry"),
                integerMember(entry, "in", 1, kMaxFeatures, "a panel's entry"),
                0,
                static_cast<int>(integerMember(entry, "bits", 1, 8, "a panel's entry")),
                static_cast<int>(integerMember(entry, "centre", 0, 255, "a panel's entry"))};
        e.group = integerMember(entry, "group", 1, e.in, "a panel's entry");
        const auto [codes, floats] = LinearWeight::panelSizes(e.out, e.in, e.bits, e.group);
        bytes += codes + 3 * floats * sizeof(float);
        if (bytes > cache.fileBytes()) damaged("its panels hold more bytes than the file");
        arenaBytes += LinearWeight::panelArenaBytes(e.out, e.in, e.bits, e.group);
        entries.push_back(std::move(e));
    }
    // All of them in one block of huge pages: read into fresh memory of small pages,
    // the ~450 MB of a full-size model cost a page fault every 4 KB, which took ten
    // times as long as the reading itself.
    BufferArena arena(arenaBytes);
    std::vector<PackedCacheFile::Destination> destinations;
    for (const Entry& e : entries) {
        LinearWeight::PanelParts parts = LinearWeight::allocatePanels(e.out, e.in, e.bits, e.group, e.centre, &arena);
        auto span = [](auto& buffer) {
            return std::span<std::byte>(reinterpret_cast<std::byte*>(buffer.data()), buffer.size() * sizeof(*buffer.data()));
        };
        const std::span<std::byte> arrays[] = {span(parts.codes), span(parts.scales), span(parts.biases),
                                               span(parts.codeSums)};
        for (size_t i = 0; i < 4; ++i) destinations.push_back({e.name + "/" + kPanelArrays[i], arrays[i]});
        if (!contents.panels.emplace(e.name, std::move(parts)).second) damaged("it lists the panels of " + e.name + " twice");
    }
    std::string why;
    if (!cache.read(destinations, why)) damaged(why);
    return contents;
}

// Writes the model's panels and its choices to `file`; `why` says why not when it does
// not (or gave up, `stop` set).
PackedCacheWriter::Outcome writePackedCache(const std::filesystem::path& file, const std::filesystem::path& cacheDirectory,
                                            const std::string& key, const std::filesystem::path& weights,
                                            const ParakeetModel::Weights& w, nlohmann::json contents,
                                            std::string& why, const std::atomic<bool>* stop) {
    PackedCacheWriter writer;
    nlohmann::json list = nlohmann::json::array();
    forEachPanelWeight(w, [&](const std::string& name, const LinearWeight& weight) {
        list.push_back({{"name", name},
                        {"out", weight.outFeatures()},
                        {"in", weight.inFeatures()},
                        {"bits", weight.panelBits()},
                        {"group", weight.panelGroup()},
                        {"centre", weight.panelCentre()}});
        const auto arrays = weight.panelBytes();
        for (size_t i = 0; i < arrays.size(); ++i) writer.add(name + "/" + kPanelArrays[i], arrays[i]);
    });
    contents["panels"] = std::move(list);
    writer.setContents(std::move(contents));
    writer.setPrivateFrom(cacheDirectory);
    std::error_code ec;
    return writer.write(file, key, std::filesystem::absolute(weights, ec).string(), why, stop);
}

// The cache files models of this process are still writing, each with its write: a
// load of one of them waits for it rather than laying everything out once more.
std::mutex gKeepingMutex;
std::map<std::filesystem::path, std::shared_future<void>> gKeeping;

void logKept(const std::filesystem::path& file, const std::optional<std::string>& failure, double seconds) {
    logLine("ParakeetModel", failure ? "the packed weights cannot be kept in " + file.string() + " (" + *failure +
                                           "); they are laid out again at the next start"
                                     : fmt::format("packed weights kept in {} ({:.0f} ms)", file.string(), seconds * 1e3));
}

// A folder where a kept file would be refused is the same at every load of the
// process: it is said once.
void logNotKept(const std::string& why) {
    static std::mutex mutex;
    static std::set<std::string> said;
    std::lock_guard lock(mutex);
    if (said.insert(why).second)
        logLine("ParakeetModel", "the weights laid out for this CPU are not kept: " + why);
}

std::shared_future<void> keepInBackground(const std::filesystem::path& file, std::function<void()> write) {
    std::lock_guard lock(gKeepingMutex);
    std::erase_if(gKeeping, [](const auto& entry) {
        return entry.second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    std::shared_future<void> writing;
    try {
        writing = std::async(std::launch::async, std::move(write)).share();
    } catch (const std::system_error& e) {  // no thread to spare
        logKept(file, e.what(), 0);
        return {};
    }
    return gKeeping[file] = writing;
}

void waitForKeeping(const std::filesystem::path& file) {
    std::shared_future<void> pending;
    {
        std::lock_guard lock(gKeepingMutex);
        if (const auto it = gKeeping.find(file); it != gKeeping.end()) pending = it->second;
    }
    if (pending.valid()) pending.wait();
}

}  // namespace

// ---- model ----

ParakeetModel::ParakeetModel(ParakeetConfig config, std::unique_ptr<Weights> weights)
    : config_(std::move(config)), frontEnd_(config_), weights_(std::move(weights)) {}

ParakeetModel::~ParakeetModel() {
    // The write reads the weights: it is given up (at its next section) and waited for.
    givingUpKeeping_ = true;
    if (keeping_.valid()) keeping_.wait();
}

ModelLoadOptions ModelLoadOptions::standard() {
    ModelLoadOptions options;
    if (!WithoutPackedCache::active()) options.cacheDirectory = defaultCacheDirectory();
    return options;
}

std::shared_ptr<ParakeetModel> ParakeetModel::load(const std::filesystem::path& folder) {
    return load(folder, ModelLoadOptions::standard());
}

std::shared_ptr<ParakeetModel> ParakeetModel::load(const std::filesystem::path& folder, const ModelLoadOptions& options) {
    using Clock = std::chrono::steady_clock;
    auto seconds = [](Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); };
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        throw Error("The speech model folder " + folder.string() + " does not exist");
    const auto configPath = folder / "config.json";
    if (!std::filesystem::exists(configPath, ec))
        throw Error("The speech model in " + folder.string() + " cannot be loaded: config.json is missing");
    auto text = readFile(configPath);
    if (!text) throw Error("The speech model in " + folder.string() + " cannot be loaded: config.json cannot be read");
    nlohmann::json json = parseJsonOrDiscarded(*text);
    if (json.is_discarded())
        throw Error("The speech model in " + folder.string() + " cannot be loaded: config.json is not valid JSON");
    ParakeetConfig config;
    try {
        config = ParakeetConfig::fromJson(json);
    } catch (const Error& e) {
        throw Error("The speech model in " + folder.string() + " cannot be loaded: config.json: " + e.what());
    }
    const auto weightsPath = folder / "model.safetensors";
    if (!std::filesystem::exists(weightsPath, ec))
        throw Error("The speech model in " + folder.string() + " cannot be loaded: model.safetensors is missing");
    SafetensorsFile file = SafetensorsFile::open(weightsPath);

    // The panels and choices of an earlier load of this file on this CPU. Whatever
    // the file holds, it only spares work: a fault anywhere in it lays everything out.
    const ForcedKernel forced = kernelFromEnvironment();
    const std::string condition = choiceCondition(forced.kernel);
    ModelLoadReport report;
    std::string key;
    CacheContents cached;
    bool haveCache = false;
    if (options.cacheDirectory) {
        const auto started = Clock::now();
        key = packedCacheKey(weightsPath, *text);
        report.cacheFile = packedCacheFile(*options.cacheDirectory, weightsPath);
        waitForKeeping(report.cacheFile);
        if (auto cache = PackedCacheFile::open(report.cacheFile, key, report.cacheUnused)) {
            try {
                cached = readCacheContents(*cache, condition);
                haveCache = true;
            } catch (const std::exception& e) {
                report.cacheUnused = std::string("it is damaged: ") + e.what();
                cached = CacheContents{};
            }
        }  // its panels are read: the file is closed
        if (!haveCache && report.cacheUnused != "there is none")
            logLine("ParakeetModel", "the packed weights in " + report.cacheFile.string() + " are not used (" +
                                         report.cacheUnused + "); laying them out again");
        report.cacheSeconds = seconds(started);
    }
    const TimedChoices earlierChoices = cached.choices.value_or(TimedChoices{});
    const std::optional<PackedLinear::Measurement> cachedLayout = earlierChoices.pointwise;

    auto started = Clock::now();
    const PackedLayout pointwiseLayout = !cachedLayout         ? PackedLayout::Measured
                                         : cachedLayout->panels ? PackedLayout::Panels
                                                                : PackedLayout::Plain;
    auto weights = loadWeights(file, config, folder, haveCache ? &cached.panels : nullptr, pointwiseLayout, report);
    report.packSeconds = seconds(started);

    // The kernel: the one the environment names, the only one that runs this model,
    // the one an earlier start timed under the same condition, or the fastest now.
    // Every load logs the one it runs.
    started = Clock::now();
    const std::string earlier = ", timed at an earlier start";
    const std::vector<MatmulKernel> candidates = kernelCandidates(*weights);
    if (!forced.line.empty()) logLine("ParakeetModel", forced.line);
    MatmulKernel kernel = MatmulKernel::Fp32;
    std::string kernelLine;  // kept with the choices when the kernel was timed
    bool timedNow = false;
    if (forced.kernel) {
        kernel = *forced.kernel;
    } else if (candidates.size() == 1) {
        kernel = candidates.front();
        logLine("ParakeetModel",
                fmt::format("kernel {}, the only one for this model on this CPU", matmulKernelName(kernel)));
    } else if (earlierChoices.kernel &&
               std::find(candidates.begin(), candidates.end(), earlierChoices.kernel->first) != candidates.end()) {
        kernel = earlierChoices.kernel->first;
        kernelLine = earlierChoices.kernel->second;
        logLine("ParakeetModel", kernelLine + earlier);
    } else {
        std::vector<double> times;
        kernel = measureKernels(*weights, config, candidates, times, kernelLine);
        for (size_t i = 0; i < candidates.size(); ++i) report.kernelTimes.emplace_back(candidates[i], times[i]);
        timedNow = true;
    }
    report.timingSeconds = seconds(started);
    // The integer kernels also take the pointwise convolutions, requantized to 8 bits.
    started = Clock::now();
    if (isInt8Kernel(kernel))
        for (size_t l = 0; l < weights->layers.size(); ++l) {
            auto& L = weights->layers[l];
            const std::string p = "encoder.layers." + std::to_string(l) + ".conv.";
            for (auto [name, w] : {std::pair{p + "pointwise_conv1", &L.pointwise1}, std::pair{p + "pointwise_conv2", &L.pointwise2}}) {
                if (auto it = cached.panels.find(name); it != cached.panels.end()) {
                    try {
                        w->adoptInt8Panels(std::move(it->second));
                        ++report.panelsFromCache;
                        continue;
                    } catch (const Error&) {
                    }
                }
                w->addInt8Panels();
                if (w->hasInt8Panels()) ++report.panelsMade;
            }
        }
    report.packSeconds += seconds(started);
    cached.panels.clear();
    auto model = std::shared_ptr<ParakeetModel>(new ParakeetModel(std::move(config), std::move(weights)));
    model->kernel_ = kernel;
    started = Clock::now();
    std::string attentionLine;
    if (earlierChoices.attention) {
        attentionLine = earlierChoices.attention->second;
        if (!attentionLine.empty()) logLine("ParakeetModel", attentionLine + earlier);  // one path: nothing was timed
        model->attention_ = attentionFor(kernel, earlierChoices.attention->first);
    } else {
        model->attention_ = measureAttention(*model->weights_, model->config_, kernel, attentionLine);
        timedNow = true;
    }
    // The subsampling's pointwise products took the layout measured for them.
    const PackedLinear::Measurement layout = cachedLayout ? *cachedLayout : PackedLinear::measuredLayout();
    if (!cachedLayout) timedNow = true;
    if (layout.libraryMs > 0)
        logLine("ParakeetModel", fmt::format("pointwise {} (library {:.2f} ms, panels {:.2f} ms){}",
                                             layout.panels ? "panels" : "library", layout.libraryMs, layout.panelsMs,
                                             cachedLayout ? earlier : ""));
    report.timingSeconds += seconds(started);
    report.choicesFromCache = !timedNow;

    if (haveCache && report.panelsMade == 0)
        logLine("ParakeetModel", fmt::format("{} packed weights read from {} in {:.0f} ms", report.panelsFromCache,
                                             report.cacheFile.string(), report.cacheSeconds * 1e3));
    model->report_ = std::move(report);
    // A load that laid out or timed anything keeps it for the next start, beside the
    // choices other conditions made, on a thread of its own: the model is ready
    // meanwhile, and its weights do not change.
    if (options.cacheDirectory && (model->report_.panelsMade > 0 || timedNow)) {
        nlohmann::json set = {
            {"for", condition},
            {"attention", {{"name", attentionPathName(model->attention_)}, {"line", attentionLine}}},
            {"pointwise",
             {{"name", layout.panels ? "panels" : "library"}, {"libraryMs", layout.libraryMs}, {"panelsMs", layout.panelsMs}}}};
        if (!kernelLine.empty()) set["kernel"] = {{"name", matmulKernelName(kernel)}, {"line", kernelLine}};
        nlohmann::json choices = std::move(cached.otherChoices);
        choices.push_back(std::move(set));
        ParakeetModel* m = model.get();
        const std::filesystem::path cacheDirectory = *options.cacheDirectory;
        model->keeping_ = keepInBackground(model->report_.cacheFile, [m, key, weightsPath, cacheDirectory, seconds,
                                                                      choices = std::move(choices)] {
            // Below the transcriptions and the warm-up that run meanwhile.
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
            ModelLoadReport& r = m->report_;
            const auto started = Clock::now();
            std::string why;
            auto outcome = PackedCacheWriter::Outcome::Failed;
            try {
                outcome = writePackedCache(r.cacheFile, cacheDirectory, key, weightsPath, *m->weights_,
                                           {{"choices", choices}}, why, &m->givingUpKeeping_);
            } catch (const std::exception& e) {
                why = e.what();
            }
            r.writeSeconds = seconds(started);
            r.cacheWritten = outcome == PackedCacheWriter::Outcome::Written;
            if (outcome == PackedCacheWriter::Outcome::WouldBeRefused)
                logNotKept(why);
            else
                logKept(r.cacheFile, r.cacheWritten ? std::nullopt : std::optional<std::string>(why), r.writeSeconds);
        });
    }
    return model;
}

std::filesystem::path packedCacheFileFor(const std::filesystem::path& cacheDirectory,
                                         const std::filesystem::path& folder) {
    return packedCacheFile(cacheDirectory, folder / "model.safetensors");
}

void waitForKeptWeights() {
    std::vector<std::shared_future<void>> pending;
    {
        std::lock_guard lock(gKeepingMutex);
        for (const auto& [file, write] : gKeeping) pending.push_back(write);
    }
    for (const auto& write : pending) write.wait();
}

const ModelLoadReport& ParakeetModel::loadReport() const {
    if (keeping_.valid()) keeping_.wait();
    return report_;
}

double ParakeetModel::secondsPerFrame() const {
    return static_cast<double>(config_.subsamplingFactor) * config_.hopLength / config_.sampleRate;
}

int64_t ParakeetModel::encoderFrames(int64_t melFrames) const {
    int64_t t = melFrames;
    for (int s = 0; s < config_.subsamplingStages(); ++s) t = convOutputSize(t, 3, 2, 1);
    return t;
}

double ParakeetModel::encoderFlops(int64_t melFrames) const {
    const double C = config_.subsamplingChannels, D = config_.dModel, F = config_.ffHidden;
    double flops = 0;
    int64_t t = melFrames, f = config_.featIn;
    for (int s = 0; s < config_.subsamplingStages(); ++s) {
        t = convOutputSize(t, 3, 2, 1);
        f = convOutputSize(f, 3, 2, 1);
        double positions = static_cast<double>(t) * static_cast<double>(f);
        flops += s == 0 ? positions * C * 9 * 2 : positions * (C * 9 * 2 + C * C * 2);
    }
    const double T = static_cast<double>(t);
    flops += T * C * static_cast<double>(f) * D * 2;
    double layer = 2 * (2 * T * D * F * 2)                      // two feed-forward modules
                   + 4 * T * D * D * 2 + (2 * T - 1) * D * D * 2  // q, k, v, out; positions
                   + 3 * T * T * D * 2                            // content, position and value products
                   + T * D * 2 * D * 2 + T * D * config_.convKernel * 2 + T * D * D * 2;  // convolution module
    return flops + layer * config_.layers;
}

size_t ParakeetModel::weightBytes() const { return weights_->bytes(); }

Tensor ParakeetModel::features(std::span<const float> samples) const { return frontEnd_.compute(samples); }

Tensor ParakeetModel::subsample(const Tensor& mel) const {
    const Weights& w = *weights_;
    const int S = config_.subsamplingStages();
    const int64_t C = config_.subsamplingChannels;
    std::vector<int64_t> len{mel.dim(0)}, freq{config_.featIn};
    for (int s = 0; s < S; ++s) {
        len.push_back(convOutputSize(len.back(), 3, 2, 1));
        freq.push_back(convOutputSize(freq.back(), 3, 2, 1));
    }
    const int64_t Tout = len[S], Fs = freq[S];
    Tensor flat = Tensor::uninitialized({Tout, C * Fs});
    const Conv2dOptions strided{2, 2, 1, 1, 1, true}, depthwise{2, 2, 1, 1, static_cast<int>(C)};
    // Blocks of a few output frames, each computed from the rows it needs at every stage
    // (one row more than its share per stage), so that a block's stages, 256 channels at
    // 64 and 32 frequencies, stay in the cache of the thread that computes them. The
    // threads take whole blocks, and a block's steps run on the thread that took it.
    constexpr int64_t block = 4;
    // Scratch for the stages of one block, sized for a whole block whatever the input's
    // length, so that every call asks for the same sizes and gets memory already in use
    // (see allocateBlock); a block needs 2·rows + 1 input rows for `rows` output rows.
    size_t capacity = 0;
    for (int64_t k = S, rows = block; k >= 1; --k, rows = 2 * rows + 1)
        capacity = std::max(capacity, static_cast<size_t>(rows * freq[k] * C));
    ComputePool& pool = ComputePool::shared();
    // One pair of buffers per thread that can hold a piece at once; a piece takes a free
    // pair and gives it back.
    struct Scratch {
        FloatBuffer current, depth;
    };
    const int64_t blocks = (Tout + block - 1) / block;
    std::vector<Scratch> scratch;
    std::vector<size_t> freePairs;
    for (size_t i = 0; i < std::min<size_t>(pool.threads(), static_cast<size_t>(blocks)); ++i) {
        scratch.push_back({FloatBuffer(capacity), FloatBuffer(capacity)});
        freePairs.push_back(i);
    }
    std::mutex scratchMutex;
    pool.parallelFor(static_cast<size_t>(blocks), 1, [&](size_t first, size_t last) {
        ComputePool one(1);
        ScopedComputePool serial(one);
        std::optional<Scratch> own;
        size_t pair = scratch.size();
        {
            std::lock_guard lock(scratchMutex);
            if (!freePairs.empty()) pair = freePairs.back(), freePairs.pop_back();
        }
        if (pair == scratch.size()) own.emplace(Scratch{FloatBuffer(capacity), FloatBuffer(capacity)});
        Scratch& mine = own ? *own : scratch[pair];
        float* const current = mine.current.data();
        float* const depth = mine.depth.data();
        std::vector<int64_t> lo(S + 1), hi(S + 1);
        for (int64_t a = static_cast<int64_t>(first) * block; a < static_cast<int64_t>(last) * block && a < Tout;
             a += block) {
            lo[S] = a;
            hi[S] = std::min(Tout, a + block);
            for (int k = S; k >= 1; --k) {
                lo[k - 1] = std::max<int64_t>(0, 2 * lo[k] - 1);
                hi[k - 1] = std::min(len[k - 1], 2 * (hi[k] - 1) + 2);
            }
            conv2dRows(mel.row(lo[0]), lo[0], hi[0] - lo[0], len[0], freq[0], 1, w.conv0.data(), C, 3, 3,
                       w.conv0Bias.data(), strided, lo[1], hi[1] - lo[1], current);
            for (int k = 2; k <= S; ++k) {
                const auto& st = w.stages[k - 2];
                const int64_t n = hi[k] - lo[k];
                conv2dRows(current, lo[k - 1], hi[k - 1] - lo[k - 1], len[k - 1], freq[k - 1], C, st.depthwise.data(),
                           C, 3, 3, st.depthwiseBias.data(), depthwise, lo[k], n, depth);
                // The pointwise convolution is one product over all n · freq positions.
                const int64_t positions = n * freq[k];
                for (int64_t p = 0; p < positions; ++p)
                    std::memcpy(current + p * C, st.pointwiseBias.data(), static_cast<size_t>(C) * sizeof(float));
                st.pointwise.multiplyAdd(depth, positions, current);
                reluInPlace(std::span<float>(current, static_cast<size_t>(positions * C)));
            }
            // [t, f, c] → [t, c, f], the order the output projection expects.
            for (int64_t t = lo[S]; t < hi[S]; ++t) {
                const float* src = current + (t - lo[S]) * Fs * C;
                float* dst = flat.row(t);
                for (int64_t f = 0; f < Fs; ++f)
                    for (int64_t c = 0; c < C; ++c) dst[c * Fs + f] = src[f * C + c];
            }
        }
        if (!own) {
            std::lock_guard lock(scratchMutex);
            freePairs.push_back(pair);
        }
    });
    Tensor x = Tensor::uninitialized({Tout, config_.dModel});
    linearForward(flat.data(), Tout,
                  LinearJob{&w.subsamplingOut, ptr(w.subsamplingOutBias), x.data(), config_.dModel, 1.0f, 0.0f});
    return x;
}

namespace {
// Windows up to this many encoder frames (30 s, the longest chunk dictation sends)
// take their position projections from the table kept across windows: about
// 2 · 376 · d_model floats per layer at most, 74 MB for the 0.6B model, 24 MB while
// no window is longer than 10 s.
constexpr int64_t kProjectedPositionFrames = 376;
}  // namespace

std::shared_ptr<const ParakeetModel::ProjectedPositions> ParakeetModel::projectedPositions(int64_t T) const {
    if (T > kProjectedPositionFrames) return nullptr;
    std::lock_guard lock(positionsMutex_);
    if (positions_ && positions_->frames >= T) return positions_;
    // Grow by half at least, so that slowly lengthening windows make few tables.
    const int64_t frames = std::min(kProjectedPositionFrames, std::max(T, positions_ ? positions_->frames * 3 / 2 : T));
    const int64_t D = config_.dModel;
    auto table = std::make_shared<ProjectedPositions>();
    table->frames = frames;
    const Tensor pe = relativePositions(frames, D);
    for (const auto& L : weights_->layers) {
        Tensor projected = Tensor::uninitialized({2 * frames - 1, D});
        linearForward(pe.data(), 2 * frames - 1, LinearJob{&L.pos, nullptr, projected.data(), D, 1.0f, 0.0f});
        table->layers.push_back(std::move(projected));
    }
    positions_ = table;
    return positions_;
}

Tensor ParakeetModel::encode(const Tensor& mel) const { return encode(mel, nullptr); }

Tensor ParakeetModel::encode(const Tensor& mel, EncoderTimes* times) const {
    DefaultMatmulKernel kernel(kernel_);
    const Weights& w = *weights_;
    const int64_t D = config_.dModel, F = config_.ffHidden;
    if (mel.rank() != 2 || mel.dim(1) != config_.featIn)
        throw Error("encoder input must be [frames, " + std::to_string(config_.featIn) + "], got " + shapeText(mel.shape()));
    // With `times`, each step's time goes to its kind.
    using Clock = std::chrono::steady_clock;
    std::optional<ScopedQuantizingTimer> quantizing;
    if (times) quantizing.emplace(times->quantizing);
    Clock::time_point last = times ? Clock::now() : Clock::time_point{};
    auto done = [&](double EncoderTimes::*kind) {
        if (!times) return;
        const Clock::time_point now = Clock::now();
        times->*kind += std::chrono::duration<double>(now - last).count();
        last = now;
    };
    Tensor x = subsample(mel);
    const int64_t T = x.dim(0);
    if (T == 0) return x;
    if (config_.xscaling) {
        const float s = std::sqrt(static_cast<float>(D));
        for (float& v : x.values()) v *= s;
    }
    // The position projections come from the kept table when the products run on the
    // model's own kernel (a kernel a test forces computes them afresh).
    const std::shared_ptr<const ProjectedPositions> table =
        matmulKernel() == kernel_ ? projectedPositions(T) : nullptr;
    const Tensor pe = table ? Tensor() : relativePositions(T, D);
    const AttentionPath attention = attentionFor(matmulKernel(), attention_);
    Tensor normed = Tensor::uninitialized({T, D});
    Tensor hidden = Tensor::uninitialized({T, std::max<int64_t>(F, 2 * D)});
    Tensor qkv = Tensor::uninitialized({T, 3 * D});
    Tensor positions = table ? Tensor() : Tensor::uninitialized({2 * T - 1, D});
    Tensor context = Tensor::uninitialized({T, D});
    done(&EncoderTimes::subsampling);
    auto feedForward = [&](const Weights::FeedForward& f) {
        layerNormRows(x.data(), normed.data(), T, D, f.normWeight.data(), f.normBias.data(), 1e-5f);
        done(&EncoderTimes::norms);
        linearForward(normed.data(), T, LinearJob{&f.in, ptr(f.inBias), hidden.data(), F, 1.0f, 0.0f, Activation::Silu});
        linearForward(hidden.data(), T, LinearJob{&f.out, ptr(f.outBias), x.data(), D, 0.5f, 1.0f});
        done(&EncoderTimes::feedForward);
    };
    for (size_t layer = 0; layer < w.layers.size(); ++layer) {
        const auto& L = w.layers[layer];
        feedForward(L.ff1);

        layerNormRows(x.data(), normed.data(), T, D, L.attNormWeight.data(), L.attNormBias.data(), 1e-5f);
        done(&EncoderTimes::norms);
        const LinearJob projections[] = {{&L.q, ptr(L.qBias), qkv.data(), 3 * D, 1.0f, 0.0f},
                                         {&L.k, ptr(L.kBias), qkv.data() + D, 3 * D, 1.0f, 0.0f},
                                         {&L.v, ptr(L.vBias), qkv.data() + 2 * D, 3 * D, 1.0f, 0.0f}};
        linearForward(normed.data(), T, projections);
        done(&EncoderTimes::projections);
        // Position T − 1 − i in row i: a window of T frames starts frames − T rows into the table.
        const float* projected = table ? table->layers[layer].row(table->frames - T) : positions.data();
        if (!table) linearForward(pe.data(), 2 * T - 1, LinearJob{&L.pos, nullptr, positions.data(), D, 1.0f, 0.0f});
        done(&EncoderTimes::positions);
        relativeAttention(qkv.data(), T, D, config_.heads, projected, L.posBiasU, L.posBiasV, context.data(),
                          attention);
        done(&EncoderTimes::attention);
        linearForward(context.data(), T, LinearJob{&L.o, ptr(L.oBias), x.data(), D, 1.0f, 1.0f});
        done(&EncoderTimes::projections);

        layerNormRows(x.data(), normed.data(), T, D, L.convNormWeight.data(), L.convNormBias.data(), 1e-5f);
        done(&EncoderTimes::norms);
        linearForward(normed.data(), T, LinearJob{&L.pointwise1, ptr(L.pointwise1Bias), hidden.data(), 2 * D, 1.0f, 0.0f});
        done(&EncoderTimes::pointwise);
        Tensor gated = Tensor::uninitialized({T, D});
        gluRows(hidden.data(), gated.data(), T, D);
        Tensor conv = conv1d(gated, L.depthwise, &L.depthwiseBias, 1, (config_.convKernel - 1) / 2, static_cast<int>(D));
        siluInPlace(conv.values());
        done(&EncoderTimes::depthwise);
        linearForward(conv.data(), T, LinearJob{&L.pointwise2, ptr(L.pointwise2Bias), x.data(), D, 1.0f, 1.0f});
        done(&EncoderTimes::pointwise);

        feedForward(L.ff2);
        layerNormRows(x.data(), x.data(), T, D, L.outNormWeight.data(), L.outNormBias.data(), 1e-5f);
        done(&EncoderTimes::norms);
    }
    return x;
}

std::vector<TdtToken> ParakeetModel::decode(const Tensor& encoded, int maxTokens) const {
    DefaultMatmulKernel kernel(kernel_);
    const Weights& w = *weights_;
    const int64_t T = encoded.rank() == 2 ? encoded.dim(0) : 0;
    if (T == 0 || maxTokens <= 0) return {};
    if (encoded.dim(1) != config_.dModel)
        throw Error("decoder input must be [frames, " + std::to_string(config_.dModel) + "], got " +
                    shapeText(encoded.shape()));
    const int64_t J = config_.jointHidden, P = config_.predHidden, V = config_.vocabSize;
    const int64_t tokens = V + 1, outputs = tokens + static_cast<int64_t>(config_.durations.size());
    const int64_t blank = config_.blankId();

    // Encoder side of the joint for all frames at once, in float32 whatever kernel the
    // encoder takes (the other products here are float32 matrix-vector ones): the decoder
    // is a small part of a transcription, and the token chosen at each step is where the
    // rounding of an integer kernel would show.
    Tensor f = Tensor::uninitialized({T, J});
    {
        ScopedMatmulKernel fp32(MatmulKernel::Fp32);
        linearForward(encoded.data(), T, LinearJob{&w.jointEnc, ptr(w.jointEncBias), f.data(), J, 1.0f, 0.0f});
    }
    const float* predW = w.jointPredDense.data();
    const float* outW = w.jointOutDense.data();

    const size_t layers = w.lstm.size();
    std::vector<float> h(layers * P, 0.0f), c(layers * P, 0.0f), input(P), gates(4 * P), p(J), z(J), logits(outputs);
    // Feeds a token (or the start symbol, a zero embedding) through the LSTMs and
    // projects the top output for the joint.
    auto predict = [&](int64_t token) {
        if (token < 0) {
            std::fill(input.begin(), input.end(), 0.0f);
        } else {
            w.embed.dequantizeRows(token, token + 1, input.data());
        }
        const float* x = input.data();
        for (size_t l = 0; l < layers; ++l) {
            const auto& s = w.lstm[l];
            LstmLayer layer{ptr(s.wx), ptr(s.wh), s.bias.data(), P, P, s.wxh.size() ? s.wxh.data() : nullptr};
            lstmStep(layer, x, h.data() + l * P, c.data() + l * P, h.data() + l * P, c.data() + l * P, gates.data());
            x = h.data() + l * P;
        }
        std::copy_n(w.jointPredBias.data(), J, p.data());
        gemv(J, P, 1.0f, predW, P, x, 1.0f, p.data());
    };
    predict(-1);

    std::vector<TdtToken> out;
    int64_t t = 0;
    int symbols = 0;
    const std::string& act = config_.jointActivation;
    while (t < T && static_cast<int>(out.size()) < maxTokens) {
        const float* ft = f.row(t);
        for (int64_t j = 0; j < J; ++j) {
            float v = ft[j] + p[j];
            z[j] = act == "relu" ? std::max(v, 0.0f) : act == "tanh" ? std::tanh(v) : 1.0f / (1.0f + std::exp(-v));
        }
        std::copy_n(w.jointOutBias.data(), outputs, logits.data());
        gemv(outputs, J, 1.0f, outW, J, z.data(), 1.0f, logits.data());
        int64_t token = argmax(std::span<const float>(logits.data(), static_cast<size_t>(tokens)));
        int64_t durationIndex = argmax(std::span<const float>(logits.data() + tokens, config_.durations.size()));
        int duration = config_.durations[static_cast<size_t>(std::max<int64_t>(durationIndex, 0))];
        if (token != blank) {
            out.push_back({token, t, duration});
            predict(token);
            ++symbols;
        } else if (duration == 0) {
            duration = 1;  // nothing changes after a blank: move on
        }
        if (duration == 0 && symbols >= config_.maxSymbols) duration = 1;
        if (duration > 0) {
            t += duration;
            symbols = 0;
        }
    }
    return out;
}

std::string ParakeetModel::detokenize(std::span<const int64_t> ids) const {
    std::string text;
    for (int64_t id : ids) {
        if (id < 0 || id >= static_cast<int64_t>(config_.vocabulary.size())) continue;
        const std::string& piece = config_.vocabulary[static_cast<size_t>(id)];
        if (piece == "<unk>" || piece == "<pad>" || (piece.starts_with("<|") && piece.ends_with("|>"))) continue;
        text += piece;
    }
    // The word-boundary mark U+2581 becomes a space.
    static const std::string mark = "\xE2\x96\x81";
    std::string spaced;
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, mark.size(), mark) == 0) {
            spaced.push_back(' ');
            i += mark.size();
        } else {
            spaced.push_back(text[i++]);
        }
    }
    auto isSpace = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
    size_t b = 0, e = spaced.size();
    while (b < e && isSpace(spaced[b])) ++b;
    while (e > b && isSpace(spaced[e - 1])) --e;
    return spaced.substr(b, e - b);
}

std::vector<AlignedToken> ParakeetModel::transcribeWindow(std::span<const float> samples, double offsetSeconds,
                                                          int maxTokens) const {
    Tensor mel = features(samples);
    Tensor encoded = encode(mel);
    std::vector<AlignedToken> out;
    const double frame = secondsPerFrame();
    for (const TdtToken& t : decode(encoded, maxTokens))
        out.push_back({t.id, offsetSeconds + t.frame * frame, t.duration * frame});
    return out;
}

GenerationOutput ParakeetModel::generate(std::span<const float> samples, const GenerationParameters& params) const {
    try {
        return generateText(samples, params);
    } catch (const std::exception& e) {
        // Generation reports no failure to its caller; the reason goes to the log.
        logLine("SpeechRuntime", std::string("transcription failed: ") + e.what());
        return {};
    }
}

std::vector<AlignedToken> ParakeetModel::transcribeTokens(std::span<const float> samples,
                                                         const GenerationParameters& params) const {
    const int64_t N = static_cast<int64_t>(samples.size());
    if (N < config_.hopLength || params.maxTokens <= 0) return {};
    // Blocks this call frees serve its own later steps and the next call.
    BlockReuse reuse;
    const double rate = config_.sampleRate;
    // Attention memory grows with the square of the window, so windows are at most two
    // minutes long, overlapping by an eighth of their length.
    constexpr double kLongestWindow = 120.0;
    const double chunk = params.chunkDuration > 0 ? std::min(params.chunkDuration, kLongestWindow) : kLongestWindow;
    const int64_t window = std::max<int64_t>(static_cast<int64_t>(chunk * rate), config_.hopLength);
    const int64_t overlap = window / 8;
    const int64_t minimum = std::max<int64_t>(static_cast<int64_t>(params.minChunkDuration * rate), config_.hopLength);
    const auto started = std::chrono::steady_clock::now();

    // Windows start on whole encoder frames, so all windows' token times share one grid.
    const int64_t frame = static_cast<int64_t>(config_.subsamplingFactor) * config_.hopLength;
    const std::vector<std::pair<int64_t, int64_t>> windows = planWindows(N, window, overlap, minimum, frame);
    std::vector<AlignedToken> tokens;
    for (size_t i = 0; i < windows.size(); ++i) {
        auto [start, end] = windows[i];
        auto part = transcribeWindow(samples.subspan(static_cast<size_t>(start), static_cast<size_t>(end - start)),
                                     static_cast<double>(start) / rate, params.maxTokens);
        if (params.verbose)
            logLine("SpeechRuntime", fmt::format("window {}/{} ({:.1f}-{:.1f} s): {} tokens", i + 1, windows.size(),
                                                 start / rate, end / rate, part.size()));
        // The two windows both heard [this window's start, the previous window's end].
        tokens = i == 0 ? std::move(part)
                        : mergeOverlappingTokens(tokens, part, static_cast<double>(start) / rate,
                                                 static_cast<double>(windows[i - 1].second) / rate,
                                                 3.0 * secondsPerFrame());
    }
    if (static_cast<int>(tokens.size()) > params.maxTokens) tokens.resize(static_cast<size_t>(params.maxTokens));
    if (params.verbose) {
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        logLine("SpeechRuntime", fmt::format("{:.1f} s of audio in {:.2f} s, {} tokens", N / rate, seconds, tokens.size()));
    }
    return tokens;
}

GenerationOutput ParakeetModel::generateText(std::span<const float> samples, const GenerationParameters& params) const {
    GenerationOutput output;
    const std::vector<AlignedToken> tokens = transcribeTokens(samples, params);
    std::vector<int64_t> ids;
    for (const auto& t : tokens) ids.push_back(t.id);
    output.text = detokenize(ids);
    return output;
}

}  // namespace vocalet::runtime
