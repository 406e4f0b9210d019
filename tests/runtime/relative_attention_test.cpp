// Relative-position attention with direct (i − j) indexing against the "rel_shift"
// formulation, and the positional table's known values.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "runtime/relative_attention.h"

namespace vocalet::runtime {
namespace {

TEST(RelativeAttention, PositionTableHoldsSinesAndCosinesFromPastToFuture) {
    Tensor pe = relativePositions(2, 1024);
    ASSERT_EQ(pe.shape(), (Shape{3, 1024}));
    // Row 0 is relative position +1.
    EXPECT_NEAR(pe.at(0, 0), 0.8414710f, 1e-6f);
    EXPECT_NEAR(pe.at(0, 1), 0.5403023f, 1e-6f);
    EXPECT_NEAR(pe.at(0, 2), 0.8317052f, 1e-6f);
    EXPECT_NEAR(pe.at(0, 3), 0.5552175f, 1e-6f);
    EXPECT_NEAR(pe.at(0, 1022), 1.01815e-4f, 1e-8f);
    EXPECT_NEAR(pe.at(0, 1023), 1.0f, 1e-7f);
    // Row 1 is position 0, row 2 is −1.
    EXPECT_EQ(pe.at(1, 0), 0.0f);
    EXPECT_EQ(pe.at(1, 1), 1.0f);
    EXPECT_NEAR(pe.at(2, 0), -0.8414710f, 1e-6f);
}

TEST(RelativeAttention, DirectIndexingEqualsTheRelShiftFormulation) {
    // Lengths below, at and past the query block; head sizes below, between and at
    // multiples of the kernel's 32-column panels.
    struct Case {
        int64_t T, D, H;
    };
    for (auto [T, D, H] : {Case{1, 16, 2}, Case{5, 16, 2}, Case{64, 16, 2}, Case{70, 16, 2}, Case{130, 16, 2},
                           Case{77, 80, 2}, Case{203, 256, 2}, Case{33, 96, 3}}) {
        const int64_t dk = D / H;
        std::mt19937 rng(static_cast<uint32_t>(T));
        std::normal_distribution<float> dist;
        auto fill = [&](Tensor t) {
            for (float& v : t.values()) v = dist(rng);
            return t;
        };
        Tensor qkv = fill(Tensor({T, 3 * D})), pos = fill(Tensor({2 * T - 1, D}));
        Tensor u = fill(Tensor({H, dk})), v = fill(Tensor({H, dk}));
        // Every path the CPU runs: the panel kernel in float32 and bfloat16, and the
        // library's products.
        std::vector<std::pair<AttentionPath, Tensor>> outputs;
        for (AttentionPath path : supportedAttentionPaths()) {
            Tensor got({T, D});
            relativeAttention(qkv.data(), T, D, H, pos.data(), u, v, got.data(), path);
            outputs.emplace_back(path, std::move(got));
        }

        for (int64_t h = 0; h < H; ++h) {
            // Full position scores [T, 2T−1], then pad a zero column on the left, view
            // as [2T, T], drop the first row, view as [T, 2T−1], keep T columns.
            std::vector<double> bd(T * (2 * T - 1));
            for (int64_t i = 0; i < T; ++i)
                for (int64_t r = 0; r < 2 * T - 1; ++r) {
                    double s = 0;
                    for (int64_t d = 0; d < dk; ++d) s += (qkv.at(i, h * dk + d) + v.at(h, d)) * pos.at(r, h * dk + d);
                    bd[i * (2 * T - 1) + r] = s;
                }
            std::vector<double> padded(T * 2 * T, 0.0);
            for (int64_t i = 0; i < T; ++i)
                for (int64_t r = 0; r < 2 * T - 1; ++r) padded[i * 2 * T + r + 1] = bd[i * (2 * T - 1) + r];
            std::vector<double> shifted(padded.begin() + T, padded.end());  // drop the first row of [2T, T]
            for (int64_t i = 0; i < T; ++i) {
                std::vector<double> score(T);
                double m = -1e300;
                for (int64_t j = 0; j < T; ++j) {
                    double ac = 0;
                    for (int64_t d = 0; d < dk; ++d)
                        ac += (qkv.at(i, h * dk + d) + u.at(h, d)) * qkv.at(j, D + h * dk + d);
                    score[j] = (ac + shifted[i * (2 * T - 1) + j]) / std::sqrt(double(dk));
                    m = std::max(m, score[j]);
                }
                double sum = 0;
                for (double& s : score) sum += (s = std::exp(s - m));
                for (int64_t d = 0; d < dk; ++d) {
                    double o = 0;
                    for (int64_t j = 0; j < T; ++j) o += score[j] / sum * qkv.at(j, 2 * D + h * dk + d);
                    // bfloat16 keeps 8 bits of each product's inputs.
                    for (const auto& [path, got] : outputs)
                        ASSERT_NEAR(got.at(i, h * dk + d), o, path == AttentionPath::Bf16Panels ? 3e-2 : 1e-4)
                            << attentionPathName(path) << ": T " << T << " D " << D << " head " << h << " query " << i;
                }
            }
        }
    }
}

}  // namespace
}  // namespace vocalet::runtime
