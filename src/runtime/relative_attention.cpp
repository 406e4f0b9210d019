#include "runtime/relative_attention.h"

#include <cmath>
#include <vector>

#include "runtime/compute_pool.h"
#include "runtime/ops.h"

namespace vocalet::runtime {
namespace {

constexpr int64_t kQueryBlock = 64;

float* threadScratch(size_t floats) {
    thread_local FloatBuffer buffer;
    if (buffer.size() < floats) buffer = FloatBuffer(floats);
    return buffer.data();
}

}  // namespace

Tensor relativePositions(int64_t T, int64_t D) {
    Tensor pe = Tensor::uninitialized({2 * T - 1, D});
    std::vector<double> omega(static_cast<size_t>(D / 2));
    for (int64_t k = 0; k < D / 2; ++k) omega[k] = std::pow(10000.0, -2.0 * static_cast<double>(k) / D);
    parallelFor(static_cast<size_t>(2 * T - 1), 16, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            double r = static_cast<double>(T - 1 - static_cast<int64_t>(i));
            float* row = pe.row(static_cast<int64_t>(i));
            for (int64_t k = 0; k < D / 2; ++k) {
                row[2 * k] = static_cast<float>(std::sin(r * omega[k]));
                row[2 * k + 1] = static_cast<float>(std::cos(r * omega[k]));
            }
        }
    });
    return pe;
}



void relativeAttention(const float* qkv, int64_t T, int64_t D, int64_t heads, const float* positions,
                       const Tensor& biasU, const Tensor& biasV, float* context) {
    const int64_t dk = D / heads, ld = 3 * D;
    const int64_t blocks = (T + kQueryBlock - 1) / kQueryBlock;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
    parallelFor(static_cast<size_t>(heads * blocks), 1, [&](size_t begin, size_t end) {
        for (size_t task = begin; task < end; ++task) {
            const int64_t h = static_cast<int64_t>(task) / blocks, blk = static_cast<int64_t>(task) % blocks;
            const int64_t i0 = blk * kQueryBlock, i1 = std::min(T, i0 + kQueryBlock), nb = i1 - i0;
            const int64_t width = T + nb - 1, p0 = T - i1;
            float* scratch = threadScratch(static_cast<size_t>(2 * nb * dk + nb * T + nb * width));
            float* qu = scratch;
            float* qv = qu + nb * dk;
            float* scores = qv + nb * dk;
            float* pos = scores + nb * T;
            const float* u = biasU.row(h);
            const float* v = biasV.row(h);
            for (int64_t r = 0; r < nb; ++r) {
                const float* q = qkv + (i0 + r) * ld + h * dk;
                for (int64_t d = 0; d < dk; ++d) {
                    qu[r * dk + d] = q[d] + u[d];
                    qv[r * dk + d] = q[d] + v[d];
                }
            }
            // Content term (q + u)·k and position term (q + v)·p(i − j).
            gemmSerial(false, true, nb, T, dk, scale, qu, dk, qkv + D + h * dk, ld, 0.0f, scores, T);
            gemmSerial(false, true, nb, width, dk, scale, qv, dk, positions + p0 * D + h * dk, D, 0.0f, pos, width);
            for (int64_t r = 0; r < nb; ++r) {
                float* row = scores + r * T;
                const float* prow = pos + r * width + (nb - 1 - r);
                for (int64_t j = 0; j < T; ++j) row[j] += prow[j];
                softmaxRow(row, T);
            }
            gemmSerial(false, false, nb, dk, T, 1.0f, scores, T, qkv + 2 * D + h * dk, ld, 0.0f,
                       context + i0 * D + h * dk, D);
        }
    });
}

}  // namespace vocalet::runtime
