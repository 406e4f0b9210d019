#pragma once
// Integer products for linear layers whose weights are 4- or 8-bit affine codes
// (w = s · q + b per group of inputs, runtime/quantized.h). The weight codes are
// held centred, c = q − 2^(bits−1) as signed bytes (exact), so w = s · c + b' with
// b' = b + 2^(bits−1) · s. The input rows are quantized group by group, asymmetrically,
// to unsigned bytes above the group's least value, x ≈ a · u + l (a step a and a
// low l for every row and group, u ≤ the kernel's limit, 255 unless said otherwise).
// Every group's dot product I = Σ c · u is then an exact integer sum (AVX-512 VNNI,
// AVX-VNNI, or the AVX-512 or AVX2 multiply-adds), and
//   y = Σ_g (s_g · a_g · I_g + l_g · s_g · C_g + b'_g · X_g)
// is formed in float32, C_g being the sum of the column's codes over the group and
// X_g the input's own float32 sum over it: the weights' affine bias meets the
// unrounded input.
//
// The weight is laid out once, at load, in panels of 16 output columns. Panel p
// holds, for every step of 8 inputs (4-bit) or 4 inputs (8-bit), 64 bytes: byte
// 4j + i is, for column 16p + j,
//   4-bit: the code q (not centred) of input 8t + i in the low nibble and of input
//          8t + 4 + i in the high one (the kernels centre them as they unpack);
//   8-bit: the centred code of input 4t + i.
// Past the last column the codes, scales and biases are zero. The group scales,
// centred biases b' and s_g · C_g of panel p lie as [group][16 columns].
#include <cstdint>

namespace vocalet::runtime::int8 {

constexpr int64_t kPanelColumns = 16;
constexpr int64_t kStepBytes = 64;

// Bytes of one panel for `in` inputs (in a multiple of 8).
constexpr int64_t panelBytes(int64_t in, int bits) { return in * kPanelColumns * bits / 8; }

struct Panels {
    const uint8_t* codes = nullptr;  // ⌈out / 16⌉ panels of panelBytes(in, bits)
    const float* scales = nullptr;   // [panel][group][16]
    const float* biases = nullptr;   // b', [panel][group][16]
    const float* codeSums = nullptr; // s_g · C_g, [panel][group][16]
    int centre = 0;                  // 2^(bits−1): the centred codes lie in [−centre, centre)
    int64_t out = 0, in = 0, groupSize = 0;
    int bits = 0;
};

// Input rows quantized for the products: codes in blocks of kRowBlock rows, block b
// holding for every 4 inputs 4t … 4t + 3 the 4 codes of each of its rows in turn (code
// k of row 12b + r at codes + 12 · in · b + 48 · (k / 4) + 4r + k % 4), so one pointer
// reaches every row of a block; and per row and group of `groupSize` inputs the step
// a, the low l and the sum X of the float32 values (each [rows][in / groupSize]).
constexpr int64_t kRowBlock = 12;
// Centred rows (for the AVX2 kernel, see below) hold signed codes s = u − 127 instead,
// u ≤ 254 (so x ≈ a · (s + 127) + l).
struct Rows {
    const uint8_t* codes = nullptr;
    const float* steps = nullptr;
    const float* lows = nullptr;
    const float* groupSums = nullptr;
    int64_t groupSize = 0;
    bool centred = false;
};

// y[r][c] = alpha · (x · Wᵀ)[r][c] + beta · y[r][c] for rows [0, rows) (x starting
// on a whole block) and the
// columns of panels [panelBegin, panelEnd); with beta 0, y is only written. The
// rows' groupSize must be the weight's.
using ProductFn = void (*)(const Panels& w, const Rows& x, int64_t rows, int64_t panelBegin, int64_t panelEnd,
                           float alpha, float beta, float* y, int64_t ldy);

namespace avx512vnni {
void product(const Panels& w, const Rows& x, int64_t rows, int64_t panelBegin, int64_t panelEnd, float alpha,
             float beta, float* y, int64_t ldy);
}
namespace avxvnni {
void product(const Panels& w, const Rows& x, int64_t rows, int64_t panelBegin, int64_t panelEnd, float alpha,
             float beta, float* y, int64_t ldy);
}
// AVX2 alone has no 4-way byte dot product: vpmaddubsw multiplies unsigned by signed
// bytes and adds pairs in 16 bits, with saturation. Against codes of magnitude up to 64
// (4-bit ones) the unsigned inputs take all 255 levels. Against larger ones (8-bit) such
// inputs could saturate a pair (2 · 255 · 128 > 32767), so their rows are centred: the
// kernel multiplies |c| by sign(c) · s, and with |s| ≤ 127 every pair stays within
// 2 · 128 · 127 = 32512, while the inputs keep 255 levels. It takes centred rows for
// 4-bit codes too (a call whose weights mix both).
constexpr bool avx2NeedsCentredRows(int centre) { return centre > 64; }
namespace avx2 {
void product(const Panels& w, const Rows& x, int64_t rows, int64_t panelBegin, int64_t panelEnd, float alpha,
             float beta, float* y, int64_t ldy);
}
// The same pairing form 512 bits wide, for AVX-512 without VNNI (its rows are made as
// the AVX2 kernel's: centred for 8-bit codes).
namespace avx512bw {
void product(const Panels& w, const Rows& x, int64_t rows, int64_t panelBegin, int64_t panelEnd, float alpha,
             float beta, float* y, int64_t ldy);
}

}  // namespace vocalet::runtime::int8
