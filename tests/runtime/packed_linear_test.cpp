// The packed linear-layer weight against a plain product, over the sizes where its
// blocks of rows and panels of outputs end part-way, on one thread and on several.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/error.h"
#include "runtime/compute_pool.h"
#include "runtime/packed_linear.h"

namespace vocalet::runtime {
namespace {

Tensor randomTensor(Shape shape, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    Tensor t = Tensor::uninitialized(std::move(shape));
    for (float& v : t.values()) v = dist(rng);
    return t;
}

TEST(PackedLinear, AddsTheProductOntoTheOutputForEverySize) {
    struct Case {
        int64_t rows, out, in;
    } cases[] = {{1, 1, 1}, {3, 2, 768}, {11, 31, 7}, {12, 32, 16}, {13, 33, 40}, {25, 65, 129}, {40, 200, 300}};
    ComputePool single(1), several(4);
    // Both layouts, whichever this CPU measured faster, and the measured one.
    for (PackedLayout layout : {PackedLayout::Panels, PackedLayout::Plain, PackedLayout::Measured})
    for (const auto& c : cases) {
        Tensor w = randomTensor({c.out, c.in}, 1), x = randomTensor({c.rows, c.in}, 2), y0 = randomTensor({c.rows, c.out}, 3);
        PackedLinear packed(w, layout);
        EXPECT_EQ(packed.outputs(), c.out);
        EXPECT_EQ(packed.inputs(), c.in);
        EXPECT_EQ(packed.weight().shape(), w.shape());
        EXPECT_TRUE(std::equal(w.values().begin(), w.values().end(), packed.weight().values().begin()));
        for (ComputePool* pool : {&single, &several}) {
            ScopedComputePool scope(*pool);
            Tensor y = y0;
            packed.multiplyAdd(x.data(), c.rows, y.data());
            for (int64_t r = 0; r < c.rows; ++r)
                for (int64_t o = 0; o < c.out; ++o) {
                    double want = y0.at(r, o);
                    for (int64_t k = 0; k < c.in; ++k) want += double(x.at(r, k)) * w.at(o, k);
                    ASSERT_NEAR(y.at(r, o), want, 1e-5 * (1 + std::abs(want)) * std::sqrt(double(c.in)))
                        << c.rows << "x" << c.out << "x" << c.in << " at " << r << "," << o << ", layout "
                        << static_cast<int>(layout);
                }
        }
    }
    EXPECT_THROW(PackedLinear(Tensor({4})), Error);
    EXPECT_TRUE(PackedLinear().empty());
}

}  // namespace
}  // namespace vocalet::runtime
