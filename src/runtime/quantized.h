#pragma once
// Linear weights [out, in] held either as float32 or in MLX's affine group
// quantization: every row is a little-endian bit stream of `bits`-bit codes q, packed
// into 32-bit words, and each run of `groupSize` codes has its own scale s and bias b,
// so that w = s · q + b. Quantized weights stay packed in memory; products dequantize
// one tile of rows at a time into per-thread scratch and hand it to sgemm, or, on CPUs
// with AVX-512 BF16, to a bfloat16 kernel with float32 accumulation, or multiply the
// codes as integers (runtime/int8_gemm.h). On CPUs with AVX2, 4- and 8-bit codes are
// laid out once, when the weight is made, in the integer kernels' panels, which then
// replace the bit stream (the other kernels read their codes from the panels).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <span>
#include <vector>

#include "runtime/int8_gemm.h"
#include "runtime/tensor.h"

namespace vocalet::runtime {

// Whether a quantized layout is supported: 2, 3, 4, 5, 6 or 8 bits, and rows that
// split into whole groups and whole 32-bit words.
bool quantizationSupported(int bits, int groupSize, int64_t inFeatures);
// Packed 32-bit words per row.
int64_t packedWordsPerRow(int64_t inFeatures, int bits);

class LinearWeight {
public:
    LinearWeight() = default;
    // weight [out, in]. When every value is a bfloat16 (as read from a bfloat16 file),
    // the weight is held as bfloat16: half the memory, and the bfloat16 kernel reads it
    // as it is; float32 products widen it exactly, so the results do not change.
    static LinearWeight dense(Tensor weight);
    // The same for bfloat16 values [out, in] as read from a file (what dense() makes of
    // their float32 values).
    static LinearWeight denseBf16(AlignedBuffer<uint16_t> values, int64_t out, int64_t in);
    // packed [out · packedWordsPerRow], scales and biases [out, in / groupSize].
    // Throws vocalet::Error when the sizes do not fit together.
    static LinearWeight quantized(AlignedBuffer<uint32_t> packed, Tensor scales, Tensor biases, int64_t out,
                                  int64_t in, int bits, int groupSize);
    static LinearWeight quantized(const std::vector<uint32_t>& packed, Tensor scales, Tensor biases, int64_t out,
                                  int64_t in, int bits, int groupSize);

    int64_t outFeatures() const { return out_; }
    int64_t inFeatures() const { return in_; }
    bool isQuantized() const { return bits_ != 0; }
    int bits() const { return bits_; }
    int groupSize() const { return groupSize_; }
    bool empty() const { return out_ == 0; }
    // Bytes held for the weight values.
    size_t memoryBytes() const;

    // Whether the integer kernels can multiply this weight (its codes are in panels).
    bool hasInt8Panels() const { return panelCodes_.size() != 0; }
    int8::Panels int8Panels() const;

    // The integer panels as they lie in memory, to be kept between starts and given
    // back to a weight of the same sizes (the packed-weight cache, runtime/packed_cache.h).
    struct PanelParts {
        int bits = 0, centre = 0;
        int64_t group = 0;
        AlignedBuffer<uint8_t> codes;
        FloatBuffer scales, biases, codeSums;
    };
    // Arrays of the sizes the panels of an [out, in] weight with codes of `bits` bits in
    // groups of `group` take (uninitialised), cut from `arena` when one is given. Throws
    // vocalet::Error for a layout the integer kernels do not take.
    static PanelParts allocatePanels(int64_t out, int64_t in, int bits, int64_t group, int centre,
                                     BufferArena* arena = nullptr);
    // The bytes allocatePanels takes from an arena for such panels.
    static size_t panelArenaBytes(int64_t out, int64_t in, int bits, int64_t group);
    // The codes' bytes and the float arrays' values of such panels.
    static std::pair<size_t, size_t> panelSizes(int64_t out, int64_t in, int bits, int64_t group);
    // The four arrays' bytes, in the order allocatePanels fills them; empty without panels.
    std::vector<std::span<const std::byte>> panelBytes() const;
    int panelBits() const { return panelBits_; }
    int panelCentre() const { return panelCentre_; }
    int64_t panelGroup() const { return panelGroup_; }
    // Whether quantized(…) lays this layout out in panels on this CPU (its codes then
    // live only there).
    static bool takesInt8Panels(int bits, int64_t groupSize, int64_t in);
    // A quantized weight whose codes, scales and biases are the given panels (as
    // quantized(…) would have laid them out). Throws vocalet::Error when the parts do
    // not fit the sizes.
    static LinearWeight quantizedFromPanels(PanelParts parts, int64_t out, int64_t in, int bits, int groupSize);
    // For a dense weight: takes the panels addInt8Panels() would make. Throws
    // vocalet::Error when they do not fit.
    void adoptInt8Panels(PanelParts parts);
    // For a dense weight: adds panels of its values requantized to 8-bit affine codes
    // in groups of 64 (or the largest group of 32, 16 or 8 that divides the row),
    // which only the integer
    // kernels read; the other kernels keep the exact values. Nothing happens on CPUs
    // without AVX2 or when the row fits no group.
    void addInt8Panels();

    // Rows [row0, row1) as float32, (row1 − row0) × in values.
    void dequantizeRows(int64_t row0, int64_t row1, float* out) const;
    // The same rounded to bfloat16 (uint16_t each); only with the bfloat16 kernel.
    void dequantizeRowsBf16(int64_t row0, int64_t row1, uint16_t* out) const;
    // For the bfloat16 kernel: whether the weight is 4- or 8-bit in groups of a
    // multiple of 32, whose codes q are then written as centred codes c = q − 2^(bits−1),
    // exact in bfloat16, with w = s · c + (b + 2^(bits−1) · s) per group.
    bool hasCentredCodes() const;
    void centredCodesBf16(int64_t row0, int64_t row1, uint16_t* out) const;
    // The scales and biases of the groups of rows [row0, row1), (row1 − row0) × in / groupSize each.
    void groupParameters(int64_t row0, int64_t row1, float* scales, float* biases) const;
    Tensor toDense() const;
    // The float32 values of a dense weight held as float32, else null.
    const float* denseData() const { return isQuantized() || !(dense16_.size() == 0) ? nullptr : dense_.data(); }
    // The values of a dense weight held as bfloat16 [out, in], else null.
    const uint16_t* denseBf16Data() const { return (dense16_.size() == 0) ? nullptr : dense16_.data(); }

private:
    int64_t out_ = 0, in_ = 0;
    int bits_ = 0, groupSize_ = 0;
    Tensor dense_;
    AlignedBuffer<uint16_t> dense16_;
    AlignedBuffer<uint32_t> packed_;  // empty once the codes are in panels
    Tensor scales_, biases_;          // empty once they are in panels
    int panelBits_ = 0, panelCentre_ = 0;
    int64_t panelGroup_ = 0;
    AlignedBuffer<uint8_t> panelCodes_;
    FloatBuffer panelScales_, panelBiases_, panelCodeSums_;

    void takePanels(PanelParts parts);
    // Lays out the codes rowCodes(n, q) gives for every row n, centred on `centre`,
    // with the groups' scales and biases [out, in / group].
    void buildPanels(const std::function<void(int64_t, uint8_t*)>& rowCodes, const float* scales,
                     const float* biases, int bits, int64_t group, int centre);
    // The codes of row r, in values, read from the panels.
    void panelCodesRow(int64_t r, uint8_t* q) const;
};

enum class Activation { None, Silu, Relu };

// y = act(alpha · (x · Wᵀ + bias) + beta · y) for x [M, in] (leading dimension in) and
// y [M, out] with leading dimension ldy; bias [out] or null.
struct LinearJob {
    const LinearWeight* weight = nullptr;
    const float* bias = nullptr;
    float* y = nullptr;
    int64_t ldy = 0;
    float alpha = 1.0f;
    float beta = 0.0f;
    Activation activation = Activation::None;
};
// Runs several products on the same input in one pass over the compute pool, with
// the kernel matmulKernel() names (all jobs share the input, so the same in).
void linearForward(const float* x, int64_t M, std::span<const LinearJob> jobs);
void linearForward(const float* x, int64_t M, const LinearJob& job);

// While it lives, linearForward on the thread that made it adds to `seconds` the time
// it spends quantizing its input for an integer kernel (measurements of the encoder).
class ScopedQuantizingTimer {
public:
    explicit ScopedQuantizingTimer(double& seconds);
    ~ScopedQuantizingTimer();
    ScopedQuantizingTimer(const ScopedQuantizingTimer&) = delete;
    ScopedQuantizingTimer& operator=(const ScopedQuantizingTimer&) = delete;

private:
    double* previous_;
};

// MLX affine quantization of a float matrix [rows, cols], per group: β = min, α = max,
// s = (α − β) / (2^bits − 1), q = round((w − β) / s).
struct QuantizedMatrix {
    std::vector<uint32_t> packed;
    Tensor scales, biases;  // [rows, cols / groupSize]
};
QuantizedMatrix quantizeAffine(const float* w, int64_t rows, int64_t cols, int bits, int groupSize);

}  // namespace vocalet::runtime
