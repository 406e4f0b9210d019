#include "refine/gector_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/error.h"
#include "runtime/compute_pool.h"
#include "runtime/dtype.h"
#include "runtime/ops.h"

namespace vocalet {

using runtime::Shape;
using runtime::Tensor;

namespace {
constexpr float kLayerNormEps = 1e-12f;
}  // namespace

GECToRModel::GECToRModel(GECToRDimensions dims, int64_t numLabels) : dims_(dims), numLabels_(std::max<int64_t>(numLabels, 1)) {
    if (dims.hiddenSize <= 0 || dims.heads <= 0 || dims.hiddenSize % dims.heads != 0)
        throw Error("hidden size " + std::to_string(dims.hiddenSize) + " does not split into " +
                    std::to_string(dims.heads) + " heads");
    const int64_t H = dims.hiddenSize, I = dims.intermediateSize;
    auto add = [&](const std::string& key, Tensor& t, Shape shape, size_t offset = 0, bool stacked = false) {
        shapes_.emplace_back(key, shape);
        targets_[key] = Target{&t, offset, std::move(shape), stacked};
    };

    add("bert.embeddings.word_embeddings.weight", wordEmbeddings_, {dims.vocabSize, H});
    add("bert.embeddings.position_embeddings.weight", positionEmbeddings_, {dims.positions, H});
    add("bert.embeddings.token_type_embeddings.weight", tokenTypeEmbeddings_, {dims.tokenTypes, H});
    add("bert.embeddings.LayerNorm.weight", embLnWeight_, {H});
    add("bert.embeddings.LayerNorm.bias", embLnBias_, {H});

    layers_.resize(static_cast<size_t>(dims.layers));
    for (int64_t i = 0; i < dims.layers; ++i) {
        Layer& l = layers_[static_cast<size_t>(i)];
        const std::string p = "bert.encoder.layers." + std::to_string(i) + ".";
        const char* proj[] = {"query_proj", "key_proj", "value_proj"};
        for (size_t k = 0; k < 3; ++k) {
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
    for (const auto& [key, shape] : shapes_) {
        auto it = arrays.find(key);
        if (it != arrays.end() && it->second.shape() != shape)
            throw Error(key + " " + runtime::shapeText(it->second.shape()) + ", expected " + runtime::shapeText(shape));
    }
    const int64_t H = dims_.hiddenSize;
    if (!installed_) {
        // The stacked projections are filled piece by piece below.
        for (Layer& l : layers_) {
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
                std::memcpy(t.tensor->data() + t.offset, it->second.data(), it->second.size() * sizeof(float));
            }
            it->second = Tensor();  // hand the memory back as soon as it is placed
            continue;
        }
        if (installed_) continue;  // keeps its value
        const bool norm = key.ends_with("LayerNorm.weight") || key.ends_with("ln1.weight") || key.ends_with("ln2.weight");
        const float value = norm ? 1.0f : 0.0f;
        if (!stacked) {
            *t.tensor = Tensor::full(shape, value);
        } else {
            std::fill_n(t.tensor->data() + t.offset, runtime::elementCount(shape), value);
        }
    }
    installed_ = true;
}

void GECToRModel::attend(const Tensor& qkv, const std::vector<float>& mask, Tensor& context) const {
    const int64_t L = qkv.dim(0), H = dims_.hiddenSize, heads = dims_.heads, d = H / heads;
    const int64_t ld = 3 * H;
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    runtime::parallelFor(static_cast<size_t>(heads), 1, [&](size_t b, size_t e) {
        std::vector<float> scores(static_cast<size_t>(L * L));
        for (size_t h = b; h < e; ++h) {
            const float* q = qkv.data() + h * d;
            const float* k = qkv.data() + H + h * d;
            const float* v = qkv.data() + 2 * H + h * d;
            for (int64_t i = 0; i < L; ++i) std::memcpy(scores.data() + i * L, mask.data(), L * sizeof(float));
            runtime::gemmSerial(false, true, L, L, d, scale, q, ld, k, ld, 1.0f, scores.data(), L);
            for (int64_t i = 0; i < L; ++i) runtime::softmaxRow(scores.data() + i * L, L);
            runtime::gemmSerial(false, false, L, d, L, 1.0f, scores.data(), L, v, ld, 0.0f,
                                context.data() + h * d, H);
        }
    });
}

Tensor GECToRModel::encode(std::span<const int32_t> inputIds, std::span<const int32_t> attentionMask) const {
    const int64_t L = static_cast<int64_t>(inputIds.size()), H = dims_.hiddenSize;
    if (!installed_) throw Error("the grammar model has no parameters installed");
    if (attentionMask.size() != inputIds.size())
        throw Error("attention mask of " + std::to_string(attentionMask.size()) + " values for " +
                    std::to_string(L) + " tokens");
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
        float m = runtime::f16ToFloat(runtime::floatToF16(static_cast<float>(attentionMask[static_cast<size_t>(j)])));
        float oneMinus = runtime::f16ToFloat(runtime::floatToF16(1.0f - m));
        mask[static_cast<size_t>(j)] = runtime::f16ToFloat(runtime::floatToF16(oneMinus * runtime::f16ToFloat(minus10k)));
    }

    Tensor context = Tensor::uninitialized({L, H});
    for (const Layer& l : layers_) {
        Tensor qkv = runtime::linear(x, l.qkvWeight, &l.qkvBias);
        attend(qkv, mask, context);
        Tensor a = runtime::linear(context, l.outWeight, &l.outBias);
        for (size_t i = 0; i < a.size(); ++i) a[i] += x[i];
        runtime::layerNormRows(a.data(), a.data(), L, H, l.ln1Weight.data(), l.ln1Bias.data(), kLayerNormEps);
        Tensor f = runtime::linear(a, l.interWeight, &l.interBias);
        runtime::geluErfInPlace(f.values());
        Tensor o = runtime::linear(f, l.outputWeight, &l.outputBias);
        for (size_t i = 0; i < o.size(); ++i) o[i] += a[i];
        runtime::layerNormRows(o.data(), o.data(), L, H, l.ln2Weight.data(), l.ln2Bias.data(), kLayerNormEps);
        x = std::move(o);
    }
    return std::move(x).reshaped({1, L, H});
}

GrammarTagger::Output GECToRModel::run(std::span<const int32_t> inputIds, std::span<const int32_t> attentionMask) const {
    const int64_t L = static_cast<int64_t>(inputIds.size());
    Tensor h = encode(inputIds, attentionMask).reshaped({L, dims_.hiddenSize});
    Output out;
    out.detectionLogits = runtime::linear(h, dWeight_, &dBias_).reshaped({1, L, 2});
    out.labelLogits = runtime::linear(h, labelWeight_, &labelBias_).reshaped({1, L, numLabels_});
    return out;
}

}  // namespace vocalet
