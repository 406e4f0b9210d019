/*
 * Builds a complete model folder in two phases. The constructor settles the sizes and the
 * vocabulary, then registers each tensor with weights_ as a callback that makes its values on
 * request, and finally fills config_ from the same sizes; write() puts both on disk. The order
 * inside the constructor matters: a text first enlarges dims_, then places hand-made tensors in
 * options_.overrides, and addFloats and addLinear look there while registering. addLinear also
 * notes the layers it leaves in float, which the quantization entry of the config needs
 * afterwards.
 */
#include "runtime/parakeet_model_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include "base/error.h"
#include "base/file_util.h"
#include "runtime/compute_pool.h"
#include "runtime/quantized.h"

namespace vocalet::runtime {
namespace {

// Advances the caller's state by an odd constant and returns a scrambled copy of it. Since the
// step is odd, the state visits all 2^64 values before it repeats.
uint64_t splitmix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Xors each byte in and then multiplies, with the seed folded into the starting value, so another
// seed or another tensor name starts another stream. Reading the characters as unsigned keeps
// bytes above 127 from being sign-extended into the upper bits of h.
uint64_t nameHash(const std::string& name, uint32_t seed) {
    uint64_t h = 1469598103934665603ull ^ seed;
    for (unsigned char ch : name) h = (h ^ ch) * 1099511628211ull;
    return h;
}

// Uniform values with standard deviation `scale` around `offset`, deterministic per
// tensor name and seed whatever the number of threads.
std::vector<float> randomValues(const std::string& name, uint32_t seed, size_t count, float scale, float offset,
                                bool positive) {
    std::vector<float> v(count);
    // The block length is part of the result, not just a grain size: the generator restarts at
    // each block, so another length would change the values of tensors with more than 65536
    // elements.
    const size_t block = 1 << 16;
    // A uniform value in [−a, a) has standard deviation a / √3, so a scale of 1 needs a ≈ 1.732.
    const float a = scale * std::sqrt(3.0f);
    parallelFor((count + block - 1) / block, 1, [&](size_t b, size_t e) {
        for (size_t blk = b; blk < e; ++blk) {
            // The state depends on name, seed and block number alone, so a block comes out the
            // same whichever thread makes it and in whatever order.
            uint64_t state = nameHash(name, seed) + blk * 0x632BE59BD9B4E019ull;
            size_t end = std::min(count, (blk + 1) * block);
            for (size_t i = blk * block; i < end; ++i) {
                // The shift leaves 24 bits, which a float holds exactly. The largest is 16777215,
                // so u stays below 1 without rounding up to it.
                float u = static_cast<float>(splitmix(state) >> 40) * (1.0f / 16777216.0f);  // [0, 1)
                float x = (2.0f * u - 1.0f) * a;
                // With `positive` the values are folded to one side of the offset: scale 0.1 and
                // offset 1 give values from 1 to about 1.173.
                v[i] = offset + (positive ? std::fabs(x) : x);
            }
        }
    });
    return v;
}

// `out` must hold 4 bytes per value for F32 and 2 for the other types, where whatever is not BF16
// is written as F16. The bytes are copied with memcpy because a byte span promises no alignment
// for floats.
void storeFloats(const std::vector<float>& values, DType type, std::span<std::byte> out) {
    for (size_t i = 0; i < values.size(); ++i) {
        if (type == DType::F32) {
            std::memcpy(out.data() + 4 * i, &values[i], 4);
        } else {
            uint16_t h = type == DType::BF16 ? floatToBf16(values[i]) : floatToF16(values[i]);
            std::memcpy(out.data() + 2 * i, &h, 2);
        }
    }
}

// Splits at runs of whitespace, so repeated spaces and line breaks leave no empty words. A text of
// blanks alone gives no words, and the constructor then treats it like no text.
std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// For v ≥ 0 and a positive multiple: roundUp(33, 32) is 64 and roundUp(32, 32) stays 32.
int roundUp(int v, int multiple) { return (v + multiple - 1) / multiple * multiple; }

}  // namespace

// The sizes are the member defaults in the header, so changing a default there changes this model
// too.
ParakeetDims ParakeetDims::parakeetV2() { return ParakeetDims{}; }

// The widths are multiples of the group size 32, so setting quantBits to 4, say, lets the linear
// layers quantize without other changes. That includes the subsampling output: 32 features halve
// three times to 4, and 4 × 8 channels give 32 inputs. F32 stores the generated values unrounded.
ParakeetDims ParakeetDims::tiny() {
    ParakeetDims d;
    d.featIn = 32;
    d.layers = 2;
    d.dModel = 32;
    d.heads = 2;
    d.subsamplingChannels = 8;
    d.vocabSize = 16;
    d.predHidden = 32;
    d.jointHidden = 32;
    d.groupSize = 32;
    d.floatType = DType::F32;
    return d;
}

ParakeetFolderBuilder::ParakeetFolderBuilder(ParakeetDims dims, ParakeetFolderOptions options)
    : dims_(std::move(dims)), options_(std::move(options)) {
    const std::vector<std::string> words = splitWords(options_.text);
    const int n = static_cast<int>(words.size());
    // In a quantized model the prediction width has to stay a multiple of the group size, or
    // addLinear would leave the layers that read it in float.
    const int widthStep = dims_.quantBits ? dims_.groupSize : 8;
    if (n > 0) {
        // One vocabulary piece and one prediction slot per word.
        dims_.vocabSize = std::max(dims_.vocabSize, n + 1);
        // Word k is represented by slot k − 1 of the prediction network, so the width must reach
        // n: 700 words in groups of 64 widen 640 to 704.
        dims_.predHidden = std::max(dims_.predHidden, roundUp(n, widthStep));
        // joint.pred copies slot s to joint unit s below, which needs at least as many joint units
        // as prediction slots.
        dims_.jointHidden = std::max(dims_.jointHidden, dims_.predHidden);
        // The words are emitted with the shortest duration, zero by default, so they all fall on
        // one frame; a lower limit on symbols per frame would cut the text short.
        dims_.maxSymbols = std::max(dims_.maxSymbols, n + 1);
    }
    vocabulary_ = options_.vocabulary;
    if (vocabulary_.empty()) {
        vocabulary_.push_back("<unk>");
        // The three bytes are U+2581, the mark SentencePiece puts at the start of a word. words[i]
        // becomes piece i + 1, and a repeated word gets a piece of its own each time: "the a the"
        // takes pieces 1, 2 and 3. The chain of outputs below relies on that, because a piece can
        // have just one successor.
        for (int i = 0; i < n; ++i) vocabulary_.push_back("\xE2\x96\x81" + words[i]);
        for (int i = static_cast<int>(vocabulary_.size()); i < dims_.vocabSize; ++i)
            vocabulary_.push_back(i % 3 == 0 ? "s" + std::to_string(i) : "\xE2\x96\x81w" + std::to_string(i));
    }
    // A vocabulary from the caller must already count the growth caused by the text: 20 words with
    // the tiny sizes need 21 pieces, not 16.
    if (static_cast<int>(vocabulary_.size()) != dims_.vocabSize)
        throw Error("the vocabulary has " + std::to_string(vocabulary_.size()) + " pieces for a vocabulary size of " +
                    std::to_string(dims_.vocabSize));

    const ParakeetDims& d = dims_;
    const int64_t D = d.dModel, C = d.subsamplingChannels, F = static_cast<int64_t>(d.ffExpansion) * D;
    const int64_t P = d.predHidden, J = d.jointHidden, V = d.vocabSize, K = d.convKernel;
    // The joint scores V pieces, then the blank at index V, then one entry per duration: 1024 + 1
    // + 5 = 1030 with the default sizes.
    const int64_t outputs = V + 1 + static_cast<int64_t>(d.durations.size());
    int stages = 0;
    // Counts the halvings of the subsampling factor: 8 gives three stages.
    for (int f = d.subsamplingFactor; f > 1; f /= 2) ++stages;

    if (n > 0) {
        // These entries must be in place before the addFloats and addLinear calls below, which
        // look overrides up while registering. They replace entries of the same names from the
        // caller.
        auto& o = options_.overrides;
        // With zero encoder weights and biases the audio adds nothing to the joint, so the scores
        // depend on the previous word alone.
        o["joint.enc.weight"] = std::vector<float>(static_cast<size_t>(J * D), 0.0f);
        o["joint.enc.bias"] = std::vector<float>(static_cast<size_t>(J), 0.0f);
        std::vector<float> embed(static_cast<size_t>((V + 1) * P), 0.0f);
        // Row k is one-hot at slot k − 1. Row 0 and the blank's row V stay zero, so a blank as
        // input leaves every slot at zero.
        for (int k = 1; k <= n; ++k) embed[k * P + (k - 1)] = 1.0f;
        o["decoder.prediction.embed.weight"] = embed;
        // Saturated gates: the cell takes tanh(2x) of the input slot and forgets the rest.
        for (int l = 0; l < d.predLayers; ++l) {
            const std::string p = "decoder.prediction.dec_rnn.lstm." + std::to_string(l) + ".";
            std::vector<float> wx(static_cast<size_t>(4 * P * P), 0.0f), bias(static_cast<size_t>(4 * P), 0.0f);
            for (int64_t s = 0; s < P; ++s) {
                // The rows of Wx and bias come in four blocks of P: input gate, forget gate, cell
                // candidate and output gate. The weight 2 goes on the candidate's diagonal, while
                // biases of +10, −10 and +10 hold the gates near 1, 0 and 1. A slot of 1 leaves
                // the first layer as about tanh(tanh(2)) ≈ 0.75 and a second one as about 0.72,
                // with the other slots at zero.
                wx[(2 * P + s) * P + s] = 2.0f;
                bias[s] = 10.0f;
                bias[P + s] = -10.0f;
                bias[3 * P + s] = 10.0f;
            }
            o[p + "Wx"] = wx;
            // Zero recurrent weights keep the previous output from leaking into the next step.
            o[p + "Wh"] = std::vector<float>(static_cast<size_t>(4 * P * P), 0.0f);
            o[p + "bias"] = bias;
        }
        std::vector<float> pred(static_cast<size_t>(J * P), 0.0f);
        for (int64_t s = 0; s < P; ++s) pred[s * P + s] = 2.0f;
        o["joint.pred.weight"] = pred;
        o["joint.pred.bias"] = std::vector<float>(static_cast<size_t>(J), 0.0f);
        // After word k comes word k + 1, after the last a blank that skips ahead.
        size_t zeroIndex = static_cast<size_t>(std::min_element(d.durations.begin(), d.durations.end()) - d.durations.begin());
        // The durations are searched by value, so their order in the list does not matter.
        size_t longIndex = static_cast<size_t>(std::max_element(d.durations.begin(), d.durations.end()) - d.durations.begin());
        std::vector<float> out(static_cast<size_t>(outputs * J), 0.0f), outBias(static_cast<size_t>(outputs), 0.0f);
        for (int k = 1; k <= n; ++k) {
            // Slot k − 1 raises the output of the next word, and the last slot that of the blank.
            // With two words, slot 0 points to piece 2 and slot 1 to index V. A slot of 0.72
            // doubled by joint.pred and multiplied by 10 scores about 14, far above the biases of
            // 1.
            int64_t next = k < n ? k + 1 : V;
            out[next * J + (k - 1)] = 10.0f;
        }
        out[(V + 1 + static_cast<int64_t>(longIndex)) * J + (n - 1)] = 10.0f;
        // Before the first word every slot is zero and the biases decide: piece 1 wins.
        outBias[1] = 1.0f;
        // The shortest duration wins by this bias until the last slot raises the longest one with
        // its weight of 10.
        outBias[V + 1 + zeroIndex] = 1.0f;
        o["joint.joint_net.2.weight"] = out;
        o["joint.joint_net.2.bias"] = outBias;
    }

    weights_.setMetadata("format", "mlx");
    const std::string pre = "encoder.pre_encode.";
    // The scales here are 1 / √(inputs per output), which keeps the spread of the outputs near
    // that of the inputs: a 3 × 3 kernel over one channel has 9 inputs, hence 1/3.
    addFloats(pre + "conv.0.weight", {C, 3, 3, 1}, 1.0f / 3.0f);
    addFloats(pre + "conv.0.bias", {C}, 0.02f);
    // Each stage halves the mel axis, rounding up, in step with the loop below: 128 features
    // become 64, 32 and 16, so the output layer reads 256 × 16 = 4096 values.
    int64_t freq = (d.featIn + 1) / 2;
    for (int s = 1; s < stages; ++s) {
        // Stage s takes the indexes 3s − 1 and 3s, that is conv.2 and conv.3, then conv.5 and
        // conv.6. The indexes skipped between them get no tensors.
        const std::string dw = pre + "conv." + std::to_string(3 * s - 1), pw = pre + "conv." + std::to_string(3 * s);
        addFloats(dw + ".weight", {C, 3, 3, 1}, 1.0f / 3.0f);
        addFloats(dw + ".bias", {C}, 0.02f);
        addFloats(pw + ".weight", {C, 1, 1, C}, 1.0f / std::sqrt(static_cast<float>(C)));
        addFloats(pw + ".bias", {C}, 0.02f);
        freq = (freq + 1) / 2;
    }
    addLinear(pre + "out", D, C * freq, 1.0f / std::sqrt(static_cast<float>(C * freq)), true);

    const float invD = 1.0f / std::sqrt(static_cast<float>(D)), invF = 1.0f / std::sqrt(static_cast<float>(F));
    for (int l = 0; l < d.layers; ++l) {
        const std::string p = "encoder.layers." + std::to_string(l) + ".";
        auto norm = [&](const std::string& name) {
            addFloats(p + name + ".weight", {D}, 0.05f, 1.0f);
            addFloats(p + name + ".bias", {D}, 0.02f);
        };
        auto ff = [&](const std::string& name) {
            norm("norm_" + name);
            addLinear(p + name + ".linear1", F, D, invD, d.useBias);
            addLinear(p + name + ".linear2", D, F, invF, d.useBias);
        };
        ff("feed_forward1");
        norm("norm_self_att");
        for (const char* proj : {"linear_q", "linear_k", "linear_v", "linear_out"})
            addLinear(p + "self_attn." + proj, D, D, invD, d.useBias);
        // The position projection has no bias whatever useBias says.
        addLinear(p + "self_attn.linear_pos", D, D, invD, false);
        addFloats(p + "self_attn.pos_bias_u", {d.heads, D / d.heads}, 0.02f);
        addFloats(p + "self_attn.pos_bias_v", {d.heads, D / d.heads}, 0.02f);
        norm("norm_conv");
        // Convolutions are registered through addFloats and so stay in float in a quantized model.
        // This one has 2D outputs, while pointwise_conv2 reads D again.
        addFloats(p + "conv.pointwise_conv1.weight", {2 * D, 1, D}, invD);
        if (d.useBias) addFloats(p + "conv.pointwise_conv1.bias", {2 * D}, 0.02f);
        addFloats(p + "conv.depthwise_conv.weight", {D, K, 1}, 1.0f / std::sqrt(static_cast<float>(K)));
        if (d.useBias) addFloats(p + "conv.depthwise_conv.bias", {D}, 0.02f);
        addFloats(p + "conv.batch_norm.weight", {D}, 0.05f, 1.0f);
        addFloats(p + "conv.batch_norm.bias", {D}, 0.02f);
        addFloats(p + "conv.batch_norm.running_mean", {D}, 0.02f);
        // A variance must not be negative, hence the one-sided values from 1 upwards.
        addFloats(p + "conv.batch_norm.running_var", {D}, 0.1f, 1.0f, true);
        addFloats(p + "conv.pointwise_conv2.weight", {D, 1, D}, invD);
        if (d.useBias) addFloats(p + "conv.pointwise_conv2.bias", {D}, 0.02f);
        ff("feed_forward2");
        norm("norm_out");
    }

    // There are V + 1 rows because the blank has an embedding too. Going through addLinear
    // quantizes the table like a linear layer with P inputs.
    addLinear("decoder.prediction.embed", V + 1, P, 1.0f, false);
    const float invP = 1.0f / std::sqrt(static_cast<float>(P));
    for (int l = 0; l < d.predLayers; ++l) {
        const std::string p = "decoder.prediction.dec_rnn.lstm." + std::to_string(l) + ".";
        // The recurrent weights also stay in float when quantBits is set.
        addFloats(p + "Wx", {4 * P, P}, invP);
        addFloats(p + "Wh", {4 * P, P}, invP);
        addFloats(p + "bias", {4 * P}, 0.1f);
    }
    addLinear("joint.enc", J, D, invD, true);
    addLinear("joint.pred", J, P, invP, true);
    addLinear("joint.joint_net.2", outputs, J, 1.0f / std::sqrt(static_cast<float>(J)), true);

    // config.json in NeMo's layout.
    using nlohmann::json;
    config_ = json::object();
    config_["target"] = "nemo.collections.asr.models.rnnt_bpe_models.EncDecRNNTBPEModel";
    config_["labels"] = vocabulary_;
    config_["model_defaults"] = {{"enc_hidden", D}, {"pred_hidden", P}, {"joint_hidden", J}, {"tdt_durations", d.durations}};
    config_["preprocessor"] = {{"_target_", "nemo.collections.asr.modules.AudioToMelSpectrogramPreprocessor"},
                               {"sample_rate", 16000},
                               {"normalize", "per_feature"},
                               {"window_size", 0.025},
                               {"window_stride", 0.01},
                               {"window", "hann"},
                               {"features", d.featIn},
                               {"n_fft", 512},
                               {"log", true},
                               {"frame_splicing", 1},
                               {"dither", 1e-05},
                               {"pad_to", 0},
                               {"pad_value", 0.0}};
    config_["encoder"] = {{"feat_in", d.featIn},
                          {"feat_out", -1},
                          {"n_layers", d.layers},
                          {"d_model", D},
                          {"subsampling", "dw_striding"},
                          {"subsampling_factor", d.subsamplingFactor},
                          {"subsampling_conv_channels", C},
                          {"causal_downsampling", false},
                          {"ff_expansion_factor", d.ffExpansion},
                          {"self_attention_model", "rel_pos"},
                          {"n_heads", d.heads},
                          {"att_context_size", {-1, -1}},
                          {"att_context_style", "regular"},
                          {"xscaling", d.xscaling},
                          {"untie_biases", true},
                          {"pos_emb_max_len", 5000},
                          {"conv_kernel_size", K},
                          {"conv_norm_type", "batch_norm"},
                          {"conv_context_size", nullptr},
                          {"use_bias", d.useBias},
                          {"dropout", 0.1}};
    config_["decoder"] = {{"blank_as_pad", true},
                          {"vocab_size", V},
                          {"prednet", {{"pred_hidden", P}, {"pred_rnn_layers", d.predLayers}, {"dropout", 0.2}}}};
    // The class count leaves out the blank and the durations; the durations are declared apart as
    // extra outputs.
    config_["joint"] = {{"num_classes", V},
                        {"vocabulary", vocabulary_},
                        {"num_extra_outputs", d.durations.size()},
                        {"jointnet",
                         {{"joint_hidden", J}, {"activation", "relu"}, {"dropout", 0.2}, {"encoder_hidden", D}, {"pred_hidden", P}}}};
    config_["decoding"] = {{"strategy", "greedy_batch"},
                           {"model_type", "tdt"},
                           {"durations", d.durations},
                           {"greedy", {{"max_symbols", d.maxSymbols}}}};
    // This must follow the addLinear calls, which fill unquantized_. Each layer left in float is
    // listed as false, so that a reader does not expect scales and biases for it.
    if (d.quantBits) {
        json q = {{"group_size", d.groupSize}, {"bits", d.quantBits}, {"mode", "affine"}};
        for (const auto& m : unquantized_) q[m] = false;
        config_["quantization"] = q;
    }
}

// Registers one float tensor. The callback captures local copies of the type, the seed and the
// sizes instead of `this`, so it does not depend on where the builder lives, and random values
// take memory only while they are being written.
void ParakeetFolderBuilder::addFloats(const std::string& name, std::vector<int64_t> shape, float scale, float offset,
                                      bool positive) {
    const size_t count = elementCount(shape);
    const DType type = dims_.floatType;
    const uint32_t seed = options_.seed;
    std::vector<float> fixed;
    if (auto it = options_.overrides.find(name); it != options_.overrides.end()) {
        if (it->second.size() != count) throw Error("override for '" + name + "' has the wrong size");
        fixed = it->second;
    }
    auto shared = std::make_shared<std::vector<float>>(std::move(fixed));
    weights_.add(name, type, std::move(shape), [=](std::span<std::byte> out) {
        // An empty vector stands for no override, in which case the values are generated from name
        // and seed.
        if (!shared->empty()) return storeFloats(*shared, type, out);
        storeFloats(randomValues(name, seed, count, scale, offset, positive), type, out);
    });
}

// Registers a layer's weight and, if asked, its bias. The weight is quantized when quantBits is
// set and `in` suits the format, which splits it into packed codes, scales and biases; otherwise
// it goes through addFloats.
void ParakeetFolderBuilder::addLinear(const std::string& module, int64_t out, int64_t in, float scale, bool bias) {
    const std::string weight = module + ".weight";
    const bool quantize = dims_.quantBits && quantizationSupported(dims_.quantBits, dims_.groupSize, in);
    if (!quantize) {
        if (dims_.quantBits) unquantized_.push_back(module);
        addFloats(weight, {out, in}, scale);
    } else {
        // The three parts come from one quantization, made when the first is written.
        struct Shared {
            std::vector<float> values;
            std::unique_ptr<QuantizedMatrix> q;
        };
        auto shared = std::make_shared<Shared>();
        if (auto it = options_.overrides.find(weight); it != options_.overrides.end()) {
            if (it->second.size() != static_cast<size_t>(out * in)) throw Error("override for '" + weight + "' has the wrong size");
            shared->values = it->second;
        }
        const int bits = dims_.quantBits, group = dims_.groupSize;
        const uint32_t seed = options_.seed;
        const DType type = dims_.floatType;
        auto quantized = [=]() -> QuantizedMatrix& {
            // Whichever part is requested first does the work. After the biases callback has
            // released the result, a further request quantizes again from the same values and gets
            // the same codes.
            if (!shared->q) {
                // The override is copied and not moved out, so that it is still there if the
                // folder is written a second time.
                std::vector<float> v = shared->values.empty()
                                           ? randomValues(weight, seed, static_cast<size_t>(out * in), scale, 0.0f, false)
                                           : shared->values;
                shared->q = std::make_unique<QuantizedMatrix>();
                // Rows are independent: quantize blocks of them in parallel.
                QuantizedMatrix& q = *shared->q;
                const int64_t words = packedWordsPerRow(in, bits), groups = in / group;
                // The full arrays exist before the parallel loop starts, and each block of rows
                // copies its part into its own range.
                q.packed.assign(static_cast<size_t>(out * words), 0u);
                q.scales = Tensor({out, groups});
                q.biases = Tensor({out, groups});
                parallelFor(static_cast<size_t>(out), 16, [&](size_t b, size_t e) {
                    QuantizedMatrix part = quantizeAffine(v.data() + b * in, static_cast<int64_t>(e - b), in, bits, group);
                    std::copy(part.packed.begin(), part.packed.end(), q.packed.begin() + static_cast<int64_t>(b) * words);
                    std::copy_n(part.scales.data(), part.scales.size(), q.scales.data() + b * groups);
                    std::copy_n(part.biases.data(), part.biases.size(), q.biases.data() + b * groups);
                });
            }
            return *shared->q;
        };
        const Shape groupShape{out, in / group};
        // The shape counts 32-bit words and not inputs: 1024 inputs at 4 bits give 128 words per
        // row, with 16 scales and 16 biases in groups of 64.
        weights_.add(weight, DType::U32, {out, packedWordsPerRow(in, bits)}, [=](std::span<std::byte> dst) {
            std::memcpy(dst.data(), quantized().packed.data(), dst.size());
        });
        weights_.add(module + ".scales", type, groupShape, [=](std::span<std::byte> dst) {
            const Tensor& s = quantized().scales;
            storeFloats(std::vector<float>(s.values().begin(), s.values().end()), type, dst);
        });
        weights_.add(module + ".biases", type, groupShape, [=](std::span<std::byte> dst) {
            const Tensor& b = quantized().biases;
            storeFloats(std::vector<float>(b.values().begin(), b.values().end()), type, dst);
            shared->q.reset();  // the last part: free the values
        });
    }
    if (bias) addFloats(module + ".bias", {out}, 0.02f);
}

// The weights go first, so if writing them throws, no new config.json appears beside them.
void ParakeetFolderBuilder::write(const std::filesystem::path& folder) const {
    if (!ensureDirectory(folder)) throw Error("cannot create " + folder.string());
    weights_.write(folder / "model.safetensors");
    writeFileAtomically(folder / "config.json", config_.dump(2) + "\n");
}

}  // namespace vocalet::runtime
