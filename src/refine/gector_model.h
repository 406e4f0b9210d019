#pragma once
// The grammar tagger: a BERT encoder (post-normalisation transformer layers) with two
// linear heads, detection (correct, incorrect) and one logit per edit label. CPU
// float32 on the array layer; parameters are installed by key from a weight file:
//   bert.embeddings.{word,position,token_type}_embeddings.weight, bert.embeddings.LayerNorm.{weight,bias}
//   bert.encoder.layers.<i>.attention.{query,key,value,out}_proj.{weight,bias}
//   bert.encoder.layers.<i>.{ln1,intermediate,output,ln2}.{weight,bias}
//   d_proj.{weight,bias}, label_proj.{weight,bias}
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "runtime/packed_linear.h"
#include "runtime/tensor.h"

namespace vocalet {

// Sizes of the encoder. The defaults are the cased BERT-base model the grammar pass
// uses; tests and the folder generator also use the small set.
struct GECToRDimensions {
    int64_t vocabSize = 28997;
    int64_t hiddenSize = 768;
    int64_t layers = 12;
    int64_t heads = 12;
    int64_t intermediateSize = 3072;
    int64_t positions = 512;
    int64_t tokenTypes = 2;

    static GECToRDimensions base() { return {}; }
    // 384 tokens, width 32, 2 layers of 4 heads, feed-forward 64, 512 positions.
    static GECToRDimensions tiny() { return {384, 32, 2, 4, 64, 512, 2}; }
    bool operator==(const GECToRDimensions&) const = default;
};

// What the corrector needs of a tagger: two logit blocks for a list of token ids.
class GrammarTagger {
public:
    struct Output {
        runtime::Tensor detectionLogits;  // [1, L, 2]
        runtime::Tensor labelLogits;      // [1, L, numLabels]
    };
    virtual ~GrammarTagger() = default;
    virtual int64_t numLabels() const = 0;
    // inputIds and attentionMask hold L values each (1 attends, 0 ignores).
    virtual Output run(std::span<const int32_t> inputIds, std::span<const int32_t> attentionMask) const = 0;
};

class GECToRModel : public GrammarTagger {
public:
    // Allocates nothing: parameters come with install().
    GECToRModel(GECToRDimensions dims, int64_t numLabels);

    const GECToRDimensions& dimensions() const { return dims_; }
    int64_t numLabels() const override { return numLabels_; }

    // Every parameter key with its shape, in module order (embeddings, layers, heads).
    const std::vector<std::pair<std::string, runtime::Shape>>& parameterShapes() const { return shapes_; }
    // Installs arrays by key; keys the model lacks are ignored. Parameters absent from
    // the map keep their current values, or at the first install start as layer
    // normalisations of scale 1 and bias 0 and every other array zero. Each installed
    // array must have the key's shape (throws vocalet::Error otherwise, installing nothing).
    void install(std::map<std::string, runtime::Tensor> arrays);

    // Hidden states of the encoder, [1, L, hidden]. Throws vocalet::Error for an input
    // longer than the positions or a token id outside the embeddings.
    runtime::Tensor encode(std::span<const int32_t> inputIds, std::span<const int32_t> attentionMask) const;
    Output run(std::span<const int32_t> inputIds, std::span<const int32_t> attentionMask) const override;

private:
    struct Layer {
        runtime::Tensor qkvWeight, qkvBias;  // query, key and value projections stacked: [3H, H], [3H]
        runtime::Tensor outWeight, outBias;
        runtime::Tensor ln1Weight, ln1Bias;
        runtime::Tensor interWeight, interBias;
        runtime::Tensor outputWeight, outputBias;
        runtime::Tensor ln2Weight, ln2Bias;
        // The four weights above as the products use them; between installs the plain
        // weights are empty.
        runtime::PackedLinear qkv, out, inter, output;
    };
    struct Target {
        runtime::Tensor* tensor;
        size_t offset;  // first element written (the stacked projections share one tensor)
        runtime::Shape shape;
        bool stacked;  // one part of the stacked query, key and value projections
    };
    void attend(const runtime::Tensor& qkv, const std::vector<float>& mask, runtime::Tensor& context) const;
    // each(weight, packed) for every linear layer's plain and packed weight.
    template <typename Each>
    void forEachLinear(Each each);
    // Moves every linear weight into its packed form, or back.
    void packWeights();
    void unpackWeights();

    GECToRDimensions dims_;
    int64_t numLabels_;
    bool installed_ = false;
    std::vector<std::pair<std::string, runtime::Shape>> shapes_;
    std::map<std::string, Target> targets_;
    runtime::Tensor wordEmbeddings_, positionEmbeddings_, tokenTypeEmbeddings_, embLnWeight_, embLnBias_;
    std::vector<Layer> layers_;
    runtime::Tensor dWeight_, dBias_, labelWeight_, labelBias_;
    runtime::PackedLinear d_, label_;
};

}  // namespace vocalet
