#pragma once
// The weight of a linear layer laid out once, at load time, for the matrix kernel of
// the running CPU. With AVX-512 the weight can be kept in panels of 32 output columns
// that our kernel streams as they lie, so no product repacks the weight (OpenBLAS
// repacks its operands on every call); else it stays [out, in] and the products go
// through gemm. Which of the two is used is measured once per process: OpenBLAS's own
// AVX-512 kernels beat the panels on some CPUs, and on others it runs AVX2 ones.
#include <cstdint>

#include "runtime/tensor.h"

namespace vocalet::runtime {

// Measured: the faster of the two here (measuredLayout()); Panels where the CPU
// has AVX-512 (else Plain); Plain: [out, in] through gemm.
enum class PackedLayout { Measured, Panels, Plain };

class PackedLinear {
public:
    PackedLinear() = default;
    // weight [out, in].
    explicit PackedLinear(Tensor weight, PackedLayout layout = PackedLayout::Measured);

    // Whether the panels beat the library on this CPU, with the two times: both timed
    // once per process on a product of 1024 rows by a 256 × 256 weight (the speech
    // model's subsampling), on one thread. Panels false (times 0) without AVX-512.
    struct Measurement {
        bool panels = false;
        double libraryMs = 0, panelsMs = 0;
    };
    static const Measurement& measuredLayout();

    bool empty() const { return outputs_ == 0 && inputs_ == 0; }
    int64_t outputs() const { return outputs_; }
    int64_t inputs() const { return inputs_; }

    // y [rows, out] += x [rows, in] · weightᵀ, both rows packed densely; split over the
    // compute pool when large enough.
    void multiplyAdd(const float* x, int64_t rows, float* y) const;
    // The weight as it was given, [out, in].
    Tensor weight() const;

private:
    int64_t outputs_ = 0, inputs_ = 0;
    bool panels_ = false;  // laid out for the AVX-512 kernel, else the plain weight
    Tensor data_;
};

}  // namespace vocalet::runtime
