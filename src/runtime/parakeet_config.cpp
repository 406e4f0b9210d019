/*
 * Turns a parsed model configuration into a ParakeetConfig, or throws an Error at the first
 * setting it can't accept. The small readers look a key up, check its type and apply the fallback;
 * fromJson calls them section by section and adds the checks that span keys. Its order matters,
 * because values read early, such as the durations, sample rate, mel count, model width and
 * vocabulary size, serve as defaults and cross-checks for later sections. The two query methods
 * then derive the subsampling depth and the quantization of one module from the stored result.
 */
#include "runtime/parakeet_config.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vocalet::runtime {
namespace {

using nlohmann::json;

// Marked noreturn so that callers can go on to use a pointer after a failed null check without an
// else branch.
[[noreturn]] void fail(const std::string& what) { throw Error(what); }

// Returns null for a missing key, a JSON null and a parent that is not an object, so all three
// count as "not given" and lead to the caller's fallback. The pointer refers into the document and
// lives only as long as it does.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// For sections without which nothing can be loaded: absence, null and a non-object value all end
// in the same error.
const json& section(const json& root, const char* key) {
    const json* s = member(root, key);
    if (!s || !s->is_object()) fail(std::string("the section \"") + key + "\" is missing");
    return *s;
}

std::string where(const char* sectionName, const char* key) { return std::string(sectionName) + "." + key; }

// Without a fallback the key is required. The fallback is returned as it is, without the range
// check, so callers must pass a usable one. The minimum of 1 rules out zero and negative sizes
// unless a caller lowers it.
int readInt(const json& object, const char* sectionName, const char* key, std::optional<int> fallback,
            int minimum = 1) {
    const json* v = member(object, key);
    if (!v) {
        if (fallback) return *fallback;
        fail("the key \"" + where(sectionName, key) + "\" is missing");
    }
    // Whole numbers written as floats are accepted: 8.0 passes and 8.5 does not.
    if (!v->is_number_integer() && !(v->is_number_float() && std::floor(v->get<double>()) == v->get<double>()))
        fail("the key \"" + where(sectionName, key) + "\" is not a whole number");
    // The range is checked on the double, before the cast, so a huge value is refused instead of
    // overflowing int.
    double d = v->get<double>();
    if (d < minimum || d > 1e7) fail("the key \"" + where(sectionName, key) + "\" has the unusable value " + v->dump());
    return static_cast<int>(d);
}

// Checks the type only; range checks are left to the caller, since each setting has its own
// limits.
double readNumber(const json& object, const char* sectionName, const char* key, double fallback) {
    const json* v = member(object, key);
    if (!v) return fallback;
    if (!v->is_number()) fail("the key \"" + where(sectionName, key) + "\" is not a number");
    return v->get<double>();
}

bool readBool(const json& object, const char* sectionName, const char* key, bool fallback) {
    const json* v = member(object, key);
    if (!v) return fallback;
    if (!v->is_boolean()) fail("the key \"" + where(sectionName, key) + "\" is not true or false");
    return v->get<bool>();
}

std::string readString(const json& object, const char* sectionName, const char* key, const std::string& fallback) {
    const json* v = member(object, key);
    if (!v) return fallback;
    if (!v->is_string()) fail("the key \"" + where(sectionName, key) + "\" is not text");
    return v->get<std::string>();
}

// Keeps the order and any duplicates of the list. A duration of 0 is valid, but an empty list is
// not. Unlike readInt, this refuses a whole number written as a float, such as 2.0.
std::vector<int> readDurations(const json& v, const char* name) {
    if (!v.is_array() || v.empty()) fail(std::string("the key \"") + name + "\" is not a list of durations");
    std::vector<int> out;
    for (const auto& d : v) {
        if (!d.is_number_integer() || d.get<int64_t>() < 0 || d.get<int64_t>() > 1000)
            fail(std::string("the key \"") + name + "\" holds an invalid duration " + d.dump());
        out.push_back(static_cast<int>(d.get<int64_t>()));
    }
    return out;
}

// With no defaults this is the folder-wide section, which must give both bits and group_size. With
// defaults it is a module's entry, which inherits what it leaves out: a folder at 4 bits and group
// size 64 with a module entry of only 8 bits gives that module 8 and 64.
QuantizationSpec readQuantization(const json& q, const std::string& label, const QuantizationSpec* defaults) {
    QuantizationSpec spec = defaults ? *defaults : QuantizationSpec{};
    const json* bits = member(q, "bits");
    const json* group = member(q, "group_size");
    if (!defaults && (!bits || !group)) fail("the section \"" + label + "\" needs \"bits\" and \"group_size\"");
    if (bits) {
        // This wide range only makes the cast to int sound; the supported widths are checked at
        // the end, once inherited values are in place.
        if (!bits->is_number_integer() || bits->get<int64_t>() < 0 || bits->get<int64_t>() > 64)
            fail("\"" + label + ".bits\" is not a whole number of bits");
        spec.bits = static_cast<int>(bits->get<int64_t>());
    }
    if (group) {
        if (!group->is_number_integer() || group->get<int64_t>() <= 0 || group->get<int64_t>() > 1000000)
            fail("\"" + label + ".group_size\" is not a positive whole number");
        spec.groupSize = static_cast<int>(group->get<int64_t>());
    }
    // The mode is not stored or inherited: each section that leaves it out counts as affine.
    std::string mode = "affine";
    if (const json* m = member(q, "mode")) {
        if (!m->is_string()) fail("\"" + label + ".mode\" is not text");
        mode = m->get<std::string>();
    }
    if (mode != "affine") fail("the quantization mode \"" + mode + "\" is not supported (only affine)");
    // 7 is within the earlier range but is refused here, as are 0 and 1.
    if (spec.bits != 2 && spec.bits != 3 && spec.bits != 4 && spec.bits != 5 && spec.bits != 6 && spec.bits != 8)
        fail(std::to_string(spec.bits) + "-bit quantization is not supported");
    return spec;
}

}  // namespace

// Counts the halvings down to 1, which is the base-2 logarithm for a power of two: 8 goes to 4, 2
// and 1, giving 3 stages. fromJson accepts only powers of two from 2 up, so a parsed configuration
// has at least one stage.
int ParakeetConfig::subsamplingStages() const {
    int stages = 0;
    for (int f = subsamplingFactor; f > 1; f /= 2) ++stages;
    return stages;
}

// An override wins even when it holds no value: that marks a module left unquantized in a
// quantized folder, which differs from having no entry. The module name must match the key
// exactly.
std::optional<QuantizationSpec> ParakeetConfig::quantizationFor(const std::string& module) const {
    auto it = quantizationOverrides.find(module);
    if (it != quantizationOverrides.end()) return it->second;
    return quantization;
}

// Returns a complete configuration or throws; the caller never sees a half-filled one. Strings and
// lists are copied out, so the result does not depend on root afterwards.
ParakeetConfig ParakeetConfig::fromJson(const json& root) {
    if (!root.is_object()) fail("it is not a JSON object");
    ParakeetConfig c;

    // Model type: TDT (durations present), possibly with an auxiliary CTC head.
    std::string target = readString(root, "top", "target", "");
    // An empty target counts as absent here, so the alternative key gets its turn.
    if (target.empty()) target = readString(root, "top", "_target_", "");
    const json* defaults = member(root, "model_defaults");
    const json* decoding = member(root, "decoding");
    const json* durations = nullptr;
    // The decoding section takes precedence; model_defaults is consulted only when it gives no
    // durations.
    if (decoding) durations = member(*decoding, "durations");
    if (!durations && defaults) durations = member(*defaults, "tdt_durations");
    // Only the end of the class path is compared, so the package prefix in front of it may vary.
    const bool transducer = target.ends_with("rnnt_bpe_models.EncDecRNNTBPEModel") ||
                            target.ends_with("hybrid_rnnt_ctc_bpe_models.EncDecHybridRNNTCTCBPEModel");
    if (!transducer) fail("the model type \"" + target + "\" is not a Parakeet TDT model");
    if (!durations) fail("the model has no TDT durations (model_defaults.tdt_durations); plain RNN-T is not supported");
    if (decoding) {
        std::string type = readString(*decoding, "decoding", "model_type", "tdt");
        if (type != "tdt") fail("decoding.model_type is \"" + type + "\", not \"tdt\"");
    }
    c.durations = readDurations(*durations, "durations");
    if (decoding) {
        if (const json* greedy = member(*decoding, "greedy")) {
            // The key is picked first so that an error names the one actually present. When both
            // exist, max_symbols wins; when neither does, the limit is 10.
            const char* key = member(*greedy, "max_symbols") ? "max_symbols" : "max_symbols_per_step";
            c.maxSymbols = readInt(*greedy, "decoding.greedy", key, 10);
        }
    }

    // Front end.
    const json& pre = section(root, "preprocessor");
    c.sampleRate = readInt(pre, "preprocessor", "sample_rate", 16000);
    if (c.sampleRate != 16000) fail("preprocessor.sample_rate is " + std::to_string(c.sampleRate) + ", not 16000");
    double windowSize = readNumber(pre, "preprocessor", "window_size", 0.02);
    double windowStride = readNumber(pre, "preprocessor", "window_stride", 0.01);
    // Range-checked in seconds first: only a window of at most 16384 samples is cast.
    auto usableSeconds = [&](double seconds) { return seconds > 0 && seconds * c.sampleRate <= 16384; };
    // The comparison with zero also turns away NaN, which would make the casts below undefined.
    if (!usableSeconds(windowSize) || !usableSeconds(windowStride))
        fail("preprocessor.window_size or window_stride is unusable");
    // The small addition keeps a product that rounding left just under a whole number, such as
    // 399.9999999, from being cut to 399. A window of 0.025 s gives 400 samples at 16000 Hz.
    c.windowLength = static_cast<int>(windowSize * c.sampleRate + 1e-6);
    c.hopLength = static_cast<int>(windowStride * c.sampleRate + 1e-6);
    // A positive time can still be shorter than one sample: 0.00001 s is 0.16 samples and becomes
    // 0, which is refused here.
    if (c.windowLength < 1 || c.hopLength < 1 || c.windowLength > 16384)
        fail("preprocessor.window_size or window_stride is unusable");
    // The default transform size is the smallest power of two that holds the window: 400 samples
    // give 512.
    int fft = 1;
    while (fft < c.windowLength) fft *= 2;
    c.nFft = readInt(pre, "preprocessor", "n_fft", fft);
    // An explicit n_fft needs only to cover the window and stay within 16384; it is not required
    // to be a power of two.
    if (c.nFft < c.windowLength || c.nFft > 16384) fail("preprocessor.n_fft is smaller than the window");
    c.nMels = readInt(pre, "preprocessor", "features", 64);
    c.window = readString(pre, "preprocessor", "window", "hann");
    if (c.window != "hann") fail("the window \"" + c.window + "\" is not supported (only hann)");
    c.normalize = readString(pre, "preprocessor", "normalize", "per_feature");
    // Both spellings of none are reduced to an empty name, which the next check lets through as no
    // normalization.
    if (c.normalize == "none" || c.normalize == "None") c.normalize.clear();
    if (!c.normalize.empty() && c.normalize != "per_feature" && c.normalize != "all_features")
        fail("preprocessor.normalize \"" + c.normalize + "\" is not supported");
    c.preemphasis = static_cast<float>(readNumber(pre, "preprocessor", "preemph", 0.97));
    c.magPower = static_cast<float>(readNumber(pre, "preprocessor", "mag_power", 2.0));
    c.logFeatures = readBool(pre, "preprocessor", "log", true);
    std::string guardType = readString(pre, "preprocessor", "log_zero_guard_type", "add");
    if (guardType != "add" && guardType != "clamp") fail("preprocessor.log_zero_guard_type \"" + guardType + "\" is not supported");
    c.logGuardClamp = guardType == "clamp";
    if (const json* g = member(pre, "log_zero_guard_value")) {
        if (g->is_number()) {
            const double guard = g->get<double>();
            // Written as a negated range so that NaN fails too. The upper bound keeps the value
            // well inside the float range.
            if (!(guard >= 0 && guard <= 1e30)) fail("preprocessor.log_zero_guard_value is unusable");
            c.logGuard = static_cast<float>(guard);
        } else if (g->is_string() && g->get<std::string>() == "tiny") {
            c.logGuard = 1.17549435e-38f;
        } else if (g->is_string() && g->get<std::string>() == "eps") {
            c.logGuard = 1.1920929e-07f;
        } else {
            fail("preprocessor.log_zero_guard_value is not a number, \"tiny\" or \"eps\"");
        }
    }
    c.lowFrequency = static_cast<float>(readNumber(pre, "preprocessor", "lowfreq", 0.0));
    // The upper edge defaults to half the sample rate, 8000 Hz here, above which a sampled signal
    // carries no frequencies.
    c.highFrequency = static_cast<float>(readNumber(pre, "preprocessor", "highfreq", c.sampleRate / 2.0));
    // Demanding high above low ensures that the mel band is not empty.
    if (c.lowFrequency < 0 || c.highFrequency <= c.lowFrequency || c.highFrequency > c.sampleRate / 2.0)
        fail("preprocessor.lowfreq/highfreq are unusable");
    // This and the next settings are checked but not stored: only one value of each is supported,
    // so a differing configuration stops here instead of giving wrong features.
    if (readInt(pre, "preprocessor", "frame_splicing", 1) != 1) fail("preprocessor.frame_splicing other than 1 is not supported");
    if (readBool(pre, "preprocessor", "exact_pad", false)) fail("preprocessor.exact_pad is not supported");
    std::string melNorm = readString(pre, "preprocessor", "mel_norm", "slaney");
    if (melNorm != "slaney") fail("preprocessor.mel_norm \"" + melNorm + "\" is not supported");

    // Encoder.
    const json& enc = section(root, "encoder");
    // An absent feat_in takes the mel count and so passes the comparison; only an explicit
    // different value fails.
    c.featIn = readInt(enc, "encoder", "feat_in", c.nMels);
    if (c.featIn != c.nMels) fail("encoder.feat_in differs from preprocessor.features");
    c.layers = readInt(enc, "encoder", "n_layers", std::nullopt);
    c.dModel = readInt(enc, "encoder", "d_model", std::nullopt);
    c.heads = readInt(enc, "encoder", "n_heads", 4);
    // The heads split the model width evenly: 1024 over 8 heads is 128 each. readInt's minimum of
    // 1 rules out a division by zero.
    if (c.dModel % c.heads != 0) fail("encoder.d_model is not a multiple of encoder.n_heads");
    // Each factor may be as large as 1e7, so the product is formed in 64 bits and checked before
    // it is narrowed; 1024 times 4 gives 4096.
    const int64_t ffHidden = int64_t{c.dModel} * readInt(enc, "encoder", "ff_expansion_factor", 4);
    if (ffHidden > 10000000) fail("encoder.d_model times encoder.ff_expansion_factor is unusable");
    c.ffHidden = static_cast<int>(ffHidden);
    // The fallback is itself unsupported, so a configuration must name dw_striding explicitly.
    std::string subsampling = readString(enc, "encoder", "subsampling", "striding");
    if (subsampling != "dw_striding") fail("encoder.subsampling \"" + subsampling + "\" is not supported (only dw_striding)");
    c.subsamplingFactor = readInt(enc, "encoder", "subsampling_factor", 4);
    // A power of two shares no bits with its predecessor: 8 & 7 is 0, while 6 & 5 is 4 and fails.
    // subsamplingStages() relies on this.
    if (c.subsamplingFactor < 2 || (c.subsamplingFactor & (c.subsamplingFactor - 1)) != 0)
        fail("encoder.subsampling_factor must be a power of two");
    c.subsamplingChannels = readInt(enc, "encoder", "subsampling_conv_channels", c.dModel);
    if (readBool(enc, "encoder", "causal_downsampling", false)) fail("encoder.causal_downsampling is not supported");
    std::string attention = readString(enc, "encoder", "self_attention_model", "rel_pos");
    if (attention != "rel_pos") fail("encoder.self_attention_model \"" + attention + "\" is not supported (only rel_pos)");
    // An absent context means full attention, as does [-1, -1]; a limited context on either side
    // is refused.
    if (const json* ctx = member(enc, "att_context_size")) {
        if (!ctx->is_array() || ctx->size() != 2 || !(*ctx)[0].is_number_integer() || !(*ctx)[1].is_number_integer() ||
            (*ctx)[0].get<int64_t>() != -1 || (*ctx)[1].get<int64_t>() != -1)
            fail("encoder.att_context_size other than [-1, -1] (full attention) is not supported");
    }
    // NeMo's defaults apply to keys a configuration leaves out.
    c.xscaling = readBool(enc, "encoder", "xscaling", true);
    c.useBias = readBool(enc, "encoder", "use_bias", true);
    if (!readBool(enc, "encoder", "untie_biases", true)) fail("encoder.untie_biases false is not supported");
    c.convKernel = readInt(enc, "encoder", "conv_kernel_size", 31);
    // An odd kernel has a middle element, so it can be centred with equal context on both sides.
    if (c.convKernel % 2 == 0) fail("encoder.conv_kernel_size must be odd");
    std::string convNorm = readString(enc, "encoder", "conv_norm_type", "batch_norm");
    if (convNorm != "batch_norm") fail("encoder.conv_norm_type \"" + convNorm + "\" is not supported (only batch_norm)");
    if (const json* cc = member(enc, "conv_context_size")) {
        // For a kernel of 31 the half is 15, so the explicit form must be [15, 15]. A text value
        // passes unless it is causal.
        int half = (c.convKernel - 1) / 2;
        bool symmetric = cc->is_array() && cc->size() == 2 && (*cc)[0] == half && (*cc)[1] == half;
        bool named = cc->is_string() && cc->get<std::string>() != "causal";
        if (!symmetric && !named) fail("encoder.conv_context_size other than symmetric is not supported");
    }

    // Prediction network.
    const json& dec = section(root, "decoder");
    c.vocabSize = readInt(dec, "decoder", "vocab_size", std::nullopt);
    if (!readBool(dec, "decoder", "blank_as_pad", true)) fail("decoder.blank_as_pad false is not supported");
    const json* prednet = member(dec, "prednet");
    if (!prednet || !prednet->is_object()) fail("the section \"decoder.prednet\" is missing");
    c.predHidden = readInt(*prednet, "decoder.prednet", "pred_hidden", std::nullopt);
    c.predLayers = readInt(*prednet, "decoder.prednet", "pred_rnn_layers", 1);
    // Only one width is kept for the prediction network, so a separate hidden size must equal it;
    // leaving the key out satisfies the check.
    if (readInt(*prednet, "decoder.prednet", "rnn_hidden_size", c.predHidden) != c.predHidden)
        fail("decoder.prednet.rnn_hidden_size different from pred_hidden is not supported");

    // Joint network.
    const json& joint = section(root, "joint");
    int classes = readInt(joint, "joint", "num_classes", c.vocabSize);
    if (classes != c.vocabSize) fail("joint.num_classes differs from decoder.vocab_size");
    // The minimum of 0 lets an explicit 0 be read, so that it fails the comparison below with a
    // message that gives both counts.
    int extra = readInt(joint, "joint", "num_extra_outputs", static_cast<int>(c.durations.size()), 0);
    if (extra != static_cast<int>(c.durations.size()))
        fail("joint.num_extra_outputs is " + std::to_string(extra) + " but there are " +
             std::to_string(c.durations.size()) + " durations");
    const json* jointnet = member(joint, "jointnet");
    if (!jointnet || !jointnet->is_object()) fail("the section \"joint.jointnet\" is missing");
    c.jointHidden = readInt(*jointnet, "joint.jointnet", "joint_hidden", std::nullopt);
    c.jointActivation = readString(*jointnet, "joint.jointnet", "activation", "relu");
    if (c.jointActivation != "relu" && c.jointActivation != "tanh" && c.jointActivation != "sigmoid")
        fail("joint.jointnet.activation \"" + c.jointActivation + "\" is not supported");
    // The joint network's two input widths must match what the encoder and the prediction network
    // produce; absent keys take those widths and pass.
    if (readInt(*jointnet, "joint.jointnet", "encoder_hidden", c.dModel) != c.dModel)
        fail("joint.jointnet.encoder_hidden differs from encoder.d_model");
    if (readInt(*jointnet, "joint.jointnet", "pred_hidden", c.predHidden) != c.predHidden)
        fail("joint.jointnet.pred_hidden differs from decoder.prednet.pred_hidden");

    // Vocabulary: joint.vocabulary, else the top-level labels.
    const json* vocab = member(joint, "vocabulary");
    if (!vocab) vocab = member(root, "labels");
    if (!vocab || !vocab->is_array()) fail("the vocabulary (joint.vocabulary or labels) is missing");
    // Pieces are stored in file order, so a piece's index in the vector is its position in the
    // list.
    for (const auto& piece : *vocab) {
        if (!piece.is_string()) fail("the vocabulary holds an entry that is not text");
        c.vocabulary.push_back(piece.get<std::string>());
    }
    if (static_cast<int>(c.vocabulary.size()) != c.vocabSize)
        fail("the vocabulary has " + std::to_string(c.vocabulary.size()) + " pieces but decoder.vocab_size is " +
             std::to_string(c.vocabSize));

    // Quantization, folder-wide with per-module entries.
    if (const json* q = member(root, "quantization"); q || (q = member(root, "quantization_config"))) {
        if (!q->is_object()) fail("the section \"quantization\" is not an object");
        // Read before the loop because module entries inherit from it. Both bits and group_size
        // are therefore needed even if every module has its own entry.
        c.quantization = readQuantization(*q, "quantization", nullptr);
        for (auto it = q->begin(); it != q->end(); ++it) {
            const std::string& key = it.key();
            if (key == "bits" || key == "group_size" || key == "mode") continue;
            if (it->is_boolean()) {
                // False records an entry without a value, which switches quantization off for that
                // module. True adds no entry, so the folder-wide setting applies.
                if (!it->get<bool>()) c.quantizationOverrides[key] = std::nullopt;
            } else if (it->is_object()) {
                c.quantizationOverrides[key] = readQuantization(*it, "quantization." + key, &*c.quantization);
            }
        }
    }
    return c;
}

}  // namespace vocalet::runtime
