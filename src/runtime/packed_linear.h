#pragma once
// The weight of a linear layer laid out once, at load time, for the matrix kernel of
// the running CPU. With AVX-512 the weight is kept in panels of 32 output columns
// that the kernel streams as they lie, so no product repacks the weight (OpenBLAS
// repacks its operands on every call, which costs a fifth of a small-batch product);
// elsewhere it stays [out, in] and the products go through gemm.
#include <cstdint>

#include "runtime/tensor.h"

namespace vocalet::runtime {

class PackedLinear {
public:
    PackedLinear() = default;
    // weight [out, in].
    explicit PackedLinear(Tensor weight);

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
