#pragma once
// Matrix kernels behind PackedLinear, one file per instruction set; PackedLinear
// chooses among them (runtime/packed_linear.cpp).
#include <cstdint>

namespace vocalet::runtime {

// Layout shared by the panel kernels. A weight [out, in] is stored as ⌈out / 32⌉
// panels; panel p holds for every input k the 32 values weight[32p + j][k] (j < 32,
// zero past the last output). Rows of x are taken 12 at a time, each block laid out
// input by input: block b holds x[12b + r][k] at k · rowsInBlock + r.
constexpr int64_t kPanelWidth = 32;
constexpr int64_t kRowBlock = 12;

// Writes panel p of the weight whose rows are `rows` [n, cols] (row stride ld): for
// every column k the values of rows 32p … 32p + 31, zero past row n.
inline void packWeightPanel(const float* rows, int64_t ld, int64_t n, int64_t cols, int64_t p, float* panel) {
    for (int64_t j = 0; j < kPanelWidth; ++j) {
        const int64_t i = p * kPanelWidth + j;
        if (i < n) {
            const float* row = rows + i * ld;
            for (int64_t k = 0; k < cols; ++k) panel[k * kPanelWidth + j] = row[k];
        } else {
            for (int64_t k = 0; k < cols; ++k) panel[k * kPanelWidth + j] = 0.0f;
        }
    }
}

namespace avx512 {
// y [rows, out] += x · weightᵀ over the output panels [panelBegin, panelEnd), with x
// given as row blocks and y rows of `out` values.
void multiplyAddPanels(const float* panels, int64_t out, int64_t in, const float* xBlocks, int64_t rows, float* y,
                       int64_t panelBegin, int64_t panelEnd);
// x [rows, in] (row stride ld), times `scale` after adding `bias` (when given), as the
// row blocks the panel kernels read: block r0 holds x[r0 + r][k] at r0 · in + k · n + r.
void packRowBlocks(const float* x, int64_t ld, int64_t rows, int64_t in, const float* bias, float scale,
                   float* blocks);
// packWeightPanel through 16 × 16 transposes in registers (cols a multiple of 16).
void packWeightPanel(const float* rows, int64_t ld, int64_t n, int64_t cols, int64_t p, float* panel);
}  // namespace avx512

}  // namespace vocalet::runtime
