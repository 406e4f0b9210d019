#pragma once
// Writes grammar model folders (tag_vocab.json, vocab.txt and weights.safetensors or
// weights.npz) with seeded random weights, or with an encoder and heads set by hand
// so that listed words get chosen tags and every other word "$KEEP". For tests,
// benchmarks and trying the grammar pass without real weights.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "refine/gector_model.h"
#include "runtime/dtype.h"

namespace vocalet {

struct GECToRFolderOptions {
    GECToRDimensions dims = GECToRDimensions::tiny();
    runtime::DType floatType = runtime::DType::F32;  // F32, F16 or BF16 (npz: F32 or F16)
    uint64_t seed = 1;
    // Hand-set: each word (a whole vocabulary token, added when missing) gets its tag.
    std::vector<std::pair<std::string, std::string>> tags;
    // Hand-set: the error probability of the listed words (the others get 0.001).
    std::optional<double> errorProbability;
    bool npz = false;

    bool handSet() const { return !tags.empty() || errorProbability.has_value(); }
};

// The tags in label order: "<OOV>", "$KEEP", "$DELETE", the transform, merge, append
// and replace tags, the listed tags, then fillers up to 5,002 entries for the base
// sizes, and "<PAD>" last (the label head has one output fewer than there are tags).
std::vector<std::string> gectorFolderTags(const GECToRFolderOptions& options);
// The vocabulary in id order: "[PAD]", "[unusedN]", "[UNK]", "[CLS]", "[SEP]",
// "[MASK]", punctuation, letters, "##" pieces, common words, then the listed words
// and what their tags make of them.
std::vector<std::string> gectorFolderVocabulary(const GECToRFolderOptions& options);

// Creates the folder when missing and replaces the three files. Throws vocalet::Error
// for options that cannot be written (a vocabulary over the embedding rows, more
// hand-set tags than the hidden size allows, bf16 in npz) or on an I/O failure.
void writeGECToRFolder(const std::filesystem::path& folder, const GECToRFolderOptions& options);

}  // namespace vocalet
