#pragma once
// Multi-head self-attention with Transformer-XL relative positions, as in
// FastConformer: score(i, j) = [(q_i + u)·k_j + (q_i + v)·p(i − j)] / √d_k.
#include <cstdint>
#include <vector>

#include "runtime/tensor.h"

namespace vocalet::runtime {

// Sinusoidal embeddings of the relative positions T−1, T−2, …, −(T−1): [2T−1, D],
// with pe(r)[2k] = sin(r·ω_k), pe(r)[2k+1] = cos(r·ω_k), ω_k = 10000^(−2k/D).
Tensor relativePositions(int64_t T, int64_t D);

// How the products of attention run: the AVX-512 panel kernel (keys, positions and
// values packed once per call), the same with the two products of the scores in
// bfloat16 with float32 sums (AVX-512 BF16), or three OpenBLAS products per block of
// queries.
enum class AttentionPath { Panels, Library, Bf16Panels };
const char* attentionPathName(AttentionPath path);
// Every path the CPU runs, the library's first.
std::vector<AttentionPath> supportedAttentionPaths();

// qkv [T, 3D] (queries, keys, values side by side), positions [2T−1, D] (the embeddings
// projected by the layer), biasU and biasV [heads, D / heads]; writes context [T, D].
// Works on blocks of queries of every head in parallel; scratch holds one block's
// scores, never T × T. A path the CPU cannot run falls back to the library's.
void relativeAttention(const float* qkv, int64_t T, int64_t D, int64_t heads, const float* positions,
                       const Tensor& biasU, const Tensor& biasV, float* context,
                       AttentionPath path = AttentionPath::Library);

}  // namespace vocalet::runtime
