/*
 * Turns token ids into detection and label logits on the CPU, and takes in the parameters this
 * needs. The constructor records a shape and a destination for each key, install fills those
 * destinations and packs the linear weights, and run passes the hidden states from encode through
 * the two heads. Once installed, linear weights rest in packed form; a later install unpacks them,
 * replaces what it was given and packs them again. Encoding changes no member, but it needs a
 * finished install and throws without one.
 */
#include "refine/gector_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/error.h"
#include "runtime/compute_pool.h"
#include "runtime/cpu_features.h"
#include "runtime/dtype.h"
#include "runtime/ops.h"

namespace vocalet {

using runtime::Shape;
using runtime::Tensor;

namespace {
constexpr float kLayerNormEps = 1e-12f;
// Query rows per attention task.
constexpr int64_t kQueryBlock = 32;

// y = x · weightᵀ + bias (+ residual), x [rows, in], y [rows, out]: the product adds onto
// the bias and the residual, so that neither takes a pass of its own.
VOCALET_VECTORIZED(startRows, (float* y, const float* bias, const float* residual, int64_t rows, int64_t out), (y, bias, residual, rows, out)) {
    for (int64_t r = 0; r < rows; ++r) {
        float* yr = y + r * out;
        if (residual) {
            const float* xr = residual + r * out;
            for (int64_t j = 0; j < out; ++j) yr[j] = bias[j] + xr[j];
        } else {
            for (int64_t j = 0; j < out; ++j) yr[j] = bias[j];
        }
    }
}

// y must share no memory with x: startRows overwrites y with the bias and residual before
// multiplyAdd reads x. Its size must already be [rows, outputs], since nothing here allocates.
void linearInto(const Tensor& x, const runtime::PackedLinear& weight, const Tensor& bias, const Tensor* residual,
                Tensor& y) {
    const int64_t rows = x.dim(0);
    startRows(y.data(), bias.data(), residual ? residual->data() : nullptr, rows, weight.outputs());
    weight.multiplyAdd(x.data(), rows, y.data());
}

void pack(Tensor& weight, runtime::PackedLinear& packed) {
    packed = runtime::PackedLinear(std::move(weight));
    // Assigning a fresh tensor puts the moved-from weight into a defined, empty state.
    weight = Tensor();
}

void unpack(runtime::PackedLinear& packed, Tensor& weight) {
    weight = packed.weight();
    packed = runtime::PackedLinear();
}
}  // namespace

// A label count below 1 is raised to 1, so the label head has at least one row.
GECToRModel::GECToRModel(GECToRDimensions dims, int64_t numLabels) : dims_(dims), numLabels_(std::max<int64_t>(numLabels, 1)) {
    // heads is tested for being positive before it divides, so a zero never reaches the remainder.
    // With 768 and 12 the remainder is 0 and each head gets 64 columns.
    if (dims.hiddenSize <= 0 || dims.heads <= 0 || dims.hiddenSize % dims.heads != 0)
        throw Error("hidden size " + std::to_string(dims.hiddenSize) + " does not split into " +
                    std::to_string(dims.heads) + " heads");
    const int64_t H = dims.hiddenSize, I = dims.intermediateSize;
    // Each key is recorded twice: shapes_ keeps the order of registration, targets_ finds the
    // destination by name. A target holds the address of a member tensor, so that tensor must stay
    // where it is for as long as install may run.
    auto add = [&](const std::string& key, Tensor& t, Shape shape, size_t offset = 0, bool stacked = false) {
        shapes_.emplace_back(key, shape);
        targets_[key] = Target{&t, offset, std::move(shape), stacked};
    };

    add("bert.embeddings.word_embeddings.weight", wordEmbeddings_, {dims.vocabSize, H});
    add("bert.embeddings.position_embeddings.weight", positionEmbeddings_, {dims.positions, H});
    add("bert.embeddings.token_type_embeddings.weight", tokenTypeEmbeddings_, {dims.tokenTypes, H});
    add("bert.embeddings.LayerNorm.weight", embLnWeight_, {H});
    add("bert.embeddings.LayerNorm.bias", embLnBias_, {H});

    // Sized once, before the loop, because the targets take the addresses of fields inside these
    // elements and a later resize could move them.
    layers_.resize(static_cast<size_t>(dims.layers));
    for (int64_t i = 0; i < dims.layers; ++i) {
        Layer& l = layers_[static_cast<size_t>(i)];
        const std::string p = "bert.encoder.layers." + std::to_string(i) + ".";
        const char* proj[] = {"query_proj", "key_proj", "value_proj"};
        for (size_t k = 0; k < 3; ++k) {
            // Part k starts k·H·H elements into the shared weight and k·H into the shared bias.
            // With H = 768 the key projection (k = 1) starts at 589824 and 768.
            add(p + "attention." + proj[k] + ".weight", l.qkvWeight, {H, H}, k * static_cast<size_t>(H * H), true);
            add(p + "attention." + proj[k] + ".bias", l.qkvBias, {H}, k * static_cast<size_t>(H), true);
        }
        add(p + "attention.out_proj.weight", l.outWeight, {H, H});
        add(p + "attention.out_proj.bias", l.outBias, {H});
        add(p + "ln1.weight", l.ln1Weight, {H});
        add(p + "ln1.bias", l.ln1Bias, {H});
        add(p + "intermediate.weight", l.interWeight, {I, H});
        add(p + "intermediate.bias", l.interBias, {I});
        add(p + "output.weight", l.outputWeight, {H, I});
        add(p + "output.bias", l.outputBias, {H});
        add(p + "ln2.weight", l.ln2Weight, {H});
        add(p + "ln2.bias", l.ln2Bias, {H});
    }
    add("d_proj.weight", dWeight_, {2, H});
    add("d_proj.bias", dBias_, {2});
    add("label_proj.weight", labelWeight_, {numLabels_, H});
    add("label_proj.bias", labelBias_, {numLabels_});
}

void GECToRModel::install(std::map<std::string, Tensor> arrays) {
    // Every shape is checked before anything is written, so a mismatch throws while the model
    // still holds its former parameters. It also ensures that the copies below fit their slots.
    for (const auto& [key, shape] : shapes_) {
        auto it = arrays.find(key);
        if (it != arrays.end() && it->second.shape() != shape)
            throw Error(key + " " + runtime::shapeText(it->second.shape()) + ", expected " + runtime::shapeText(shape));
    }
    const int64_t H = dims_.hiddenSize;
    // The memcpy into the stacked weights needs the plain tensors, which are empty while the
    // weights are packed.
    if (installed_) unpackWeights();  // parameters absent from the map keep their values
    if (!installed_) {
        // The stacked projections are filled piece by piece below.
        for (Layer& l : layers_) {
            // Leaving the memory uninitialised is fine because all three parts are written below,
            // either copied from the map or filled with zeros.
            l.qkvWeight = Tensor::uninitialized({3 * H, H});
            l.qkvBias = Tensor::uninitialized({3 * H});
        }
    }
    for (const auto& [key, shape] : shapes_) {
        Target& t = targets_.at(key);
        auto it = arrays.find(key);
        const bool stacked = t.stacked;
        if (it != arrays.end()) {
            if (!stacked) {
                *t.tensor = std::move(it->second);
            } else {
                // A stacked part is copied into its slice rather than moved, since the query, key
                // and value arrays share one tensor.
                std::memcpy(t.tensor->data() + t.offset, it->second.data(), it->second.size() * sizeof(float));
            }
            it->second = Tensor();  // hand the memory back as soon as it is placed
            continue;
        }
        if (installed_) continue;  // keeps its value
        // A suffix test covers the embedding normalisation as well as ln1 and ln2 of each layer. A
        // scale of zero would flatten every normalised row to its bias.
        const bool norm = key.ends_with("LayerNorm.weight") || key.ends_with("ln1.weight") || key.ends_with("ln2.weight");
        const float value = norm ? 1.0f : 0.0f;
        if (!stacked) {
            *t.tensor = Tensor::full(shape, value);
        } else {
            std::fill_n(t.tensor->data() + t.offset, runtime::elementCount(shape), value);
        }
    }
    // Packing comes last, after all plain weights have their final values, and installed_ is set
    // only after it, so encode refuses to run until the first install has finished.
    packWeights();
    installed_ = true;
}

// The one list of plain and packed pairs, used in both directions. A linear layer missing here
// would never be packed, and its product would run on an empty PackedLinear. Biases are not listed
// because linearInto reads them as plain tensors.
template <typename Each>
void GECToRModel::forEachLinear(Each each) {
    for (Layer& l : layers_) {
        each(l.qkvWeight, l.qkv);
        each(l.outWeight, l.out);
        each(l.interWeight, l.inter);
        each(l.outputWeight, l.output);
    }
    each(dWeight_, d_);
    each(labelWeight_, label_);
}

void GECToRModel::packWeights() {
    forEachLinear([](Tensor& weight, runtime::PackedLinear& packed) { pack(weight, packed); });
}

void GECToRModel::unpackWeights() {
    forEachLinear([](Tensor& weight, runtime::PackedLinear& packed) { unpack(packed, weight); });
}

// Scaled dot-product attention over all heads, written into context as [L, H]. A row of qkv holds
// H query, H key and H value columns, so one head is reached by an offset and the stride 3H,
// without copying. With H = 768 and d = 64, head 2 has its queries at column 128, keys at 896 and
// values at 1664.
void GECToRModel::attend(const Tensor& qkv, const std::vector<float>& mask, Tensor& context) const {
    const int64_t L = qkv.dim(0), H = dims_.hiddenSize, heads = dims_.heads, d = H / heads;
    const int64_t ld = 3 * H;
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    // One task per head and block of query rows, so that long inputs keep every
    // thread busy even when the heads do not divide evenly among them.
    const int64_t rowsPerBlock = std::clamp<int64_t>(L, 1, kQueryBlock);
    // Rounds up: 100 rows make 4 blocks of 32, 32, 32 and 4, and 12 heads then give 48 tasks. For
    // L = 0 the clamp keeps the divisor at 1 and no task is made.
    const int64_t blocks = (L + rowsPerBlock - 1) / rowsPerBlock;
    runtime::parallelFor(static_cast<size_t>(heads * blocks), 1, [&](size_t b, size_t e) {
        // One score buffer serves all tasks of this range. It is sized for a full block, so a
        // shorter last block uses just its front.
        std::vector<float> scores(static_cast<size_t>(rowsPerBlock * L));
        for (size_t task = b; task < e; ++task) {
            // Tasks run through the blocks of one head before the next: with 4 blocks, task 6 is
            // head 1, starting at row 64.
            const int64_t h = static_cast<int64_t>(task) / blocks;
            const int64_t r0 = static_cast<int64_t>(task) % blocks * rowsPerBlock;
            const int64_t rows = std::min(rowsPerBlock, L - r0);
            const float* q = qkv.data() + r0 * ld + h * d;
            const float* k = qkv.data() + H + h * d;
            const float* v = qkv.data() + 2 * H + h * d;
            // Each score row starts as the mask, and the product below adds onto it through its
            // factor of 1.0, so masking takes no separate pass.
            for (int64_t i = 0; i < rows; ++i) std::memcpy(scores.data() + i * L, mask.data(), L * sizeof(float));
            runtime::gemmSerial(false, true, rows, L, d, scale, q, ld, k, ld, 1.0f, scores.data(), L);
            for (int64_t i = 0; i < rows; ++i) runtime::softmaxRow(scores.data() + i * L, L);
            // The factor 0.0 discards the uninitialised contents of context. Each task writes its
            // own rows and columns, so the threads need no lock.
            runtime::gemmSerial(false, false, rows, d, L, 1.0f, scores.data(), L, v, ld, 0.0f,
                                context.data() + r0 * H + h * d, H);
        }
    });
}

Tensor GECToRModel::encode(std::span<const int32_t> inputIds, std::span<const int32_t> attentionMask) const {
    const int64_t L = static_cast<int64_t>(inputIds.size()), H = dims_.hiddenSize;
    if (!installed_) throw Error("the grammar model has no parameters installed");
    if (attentionMask.size() != inputIds.size())
        throw Error("attention mask of " + std::to_string(attentionMask.size()) + " values for " +
                    std::to_string(L) + " tokens");
    // Must come before the embedding loop, which reads one position row per token.
    if (L > dims_.positions)
        throw Error(std::to_string(L) + " tokens exceed the " + std::to_string(dims_.positions) + " positions");

    // Embeddings: word + position + token type 0, then layer normalisation.
    std::vector<int64_t> ids(inputIds.begin(), inputIds.end());
    Tensor x = runtime::embedding(wordEmbeddings_, ids);
    const float* type0 = tokenTypeEmbeddings_.row(0);
    for (int64_t i = 0; i < L; ++i) {
        float* r = x.row(i);
        const float* p = positionEmbeddings_.row(i);
        for (int64_t j = 0; j < H; ++j) r[j] += p[j] + type0[j];
    }
    runtime::layerNormRows(x.data(), x.data(), L, H, embLnWeight_.data(), embLnBias_.data(), kLayerNormEps);

    // Additive mask, computed in half precision: (1 − mask) · −10000.
    std::vector<float> mask(static_cast<size_t>(L));
    const uint16_t minus10k = runtime::floatToF16(-10000.0f);
    for (int64_t j = 0; j < L; ++j) {
        // An attended token gives 0 and an ignored one −10000, a value half precision holds
        // exactly. Added to a score before the softmax, it leaves the ignored token a weight of
        // practically zero.
        float m = runtime::f16ToFloat(runtime::floatToF16(static_cast<float>(attentionMask[static_cast<size_t>(j)])));
        float oneMinus = runtime::f16ToFloat(runtime::floatToF16(1.0f - m));
        mask[static_cast<size_t>(j)] = runtime::f16ToFloat(runtime::floatToF16(oneMinus * runtime::f16ToFloat(minus10k)));
    }

    // Every layer writes into the same blocks: x → (qkv, context) → h → f → x.
    const int64_t I = dims_.intermediateSize;
    // Allocated once for all layers; each step overwrites its whole target, so nothing carries
    // over except x.
    Tensor qkv = Tensor::uninitialized({L, 3 * H}), context = Tensor::uninitialized({L, H});
    Tensor h = Tensor::uninitialized({L, H}), f = Tensor::uninitialized({L, I});
    for (const Layer& l : layers_) {
        linearInto(x, l.qkv, l.qkvBias, nullptr, qkv);
        attend(qkv, mask, context);
        // x is still the layer's input here and serves as the residual. It may be overwritten only
        // at the output step, when h and f are all that is still needed.
        linearInto(context, l.out, l.outBias, &x, h);
        runtime::layerNormRows(h.data(), h.data(), L, H, l.ln1Weight.data(), l.ln1Bias.data(), kLayerNormEps);
        linearInto(h, l.inter, l.interBias, nullptr, f);
        runtime::geluErfInPlace(f.values());
        linearInto(f, l.output, l.outputBias, &h, x);
        runtime::layerNormRows(x.data(), x.data(), L, H, l.ln2Weight.data(), l.ln2Bias.data(), kLayerNormEps);
    }
    return std::move(x).reshaped({1, L, H});
}

GrammarTagger::Output GECToRModel::run(std::span<const int32_t> inputIds, std::span<const int32_t> attentionMask) const {
    const int64_t L = static_cast<int64_t>(inputIds.size());
    // The batch dimension is dropped because linearInto takes its row count from the first
    // dimension, which would otherwise be 1 instead of L.
    Tensor h = encode(inputIds, attentionMask).reshaped({L, dims_.hiddenSize});
    Output out;
    out.detectionLogits = Tensor::uninitialized({L, 2});
    out.labelLogits = Tensor::uninitialized({L, numLabels_});
    linearInto(h, d_, dBias_, nullptr, out.detectionLogits);
    linearInto(h, label_, labelBias_, nullptr, out.labelLogits);
    out.detectionLogits = std::move(out.detectionLogits).reshaped({1, L, 2});
    out.labelLogits = std::move(out.labelLogits).reshaped({1, L, numLabels_});
    return out;
}

}  // namespace vocalet
