#pragma once
// A float64 Parakeet TDT encoder and greedy TDT decoder for the tests, written from
// the formulas alone: every product a plain loop in double precision, quantized weights
// dequantized by their own bit-stream reader, no kernel, tiling or fast path of the
// runtime. Meant for the tiny generated folders (its loops are slow at real sizes).
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "runtime/parakeet_config.h"
#include "runtime/parakeet_model.h"
#include "runtime/tensor.h"

namespace vocalet::runtime {

class ParakeetReference {
public:
    // Reads config.json and model.safetensors; throws on a folder the runtime would refuse.
    explicit ParakeetReference(const std::filesystem::path& folder);

    // [frames, d_model] for log-mel features [mel frames, mels], row-major.
    std::vector<double> encode(const Tensor& mel, int64_t* frames) const;
    std::vector<TdtToken> decode(const std::vector<double>& encoded, int64_t frames, int maxTokens) const;

private:
    struct Matrix {
        int64_t rows = 0, cols = 0;
        std::vector<double> v;
        double at(int64_t r, int64_t c) const { return v[static_cast<size_t>(r * cols + c)]; }
    };
    // The weight of a linear layer [out, in], dequantized when the folder quantizes it.
    Matrix linear(const std::string& module) const;
    Matrix floats(const std::string& name) const;
    bool has(const std::string& name) const { return tensors_.count(name) != 0 || packed_.count(name) != 0; }
    // y [n, out] = x [n, in] · Wᵀ (+ bias when the layer has one).
    std::vector<double> apply(const std::string& module, const std::vector<double>& x, int64_t n) const;

    ParakeetConfig config_;
    std::map<std::string, Matrix> tensors_;                 // every float tensor, as float64
    std::map<std::string, std::vector<uint32_t>> packed_;  // every packed (U32) tensor, its words
};

}  // namespace vocalet::runtime
