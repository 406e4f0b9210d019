/*
 * Stores a rank-2 weight either as given or as AVX-512 panels, and adds x times its transpose onto
 * y. The constructor fixes the layout, and weight() and multiplyAdd() both branch on that same
 * choice. A panel product first regroups x into row blocks, then runs the panels on the calling
 * thread or over the compute pool, depending on the amount of work. The Measured layout depends on
 * a timing made on first use and shared by the whole process.
 */
#include "runtime/packed_linear.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "base/error.h"
#include "runtime/compute_pool.h"
#include "runtime/cpu_features.h"
#include "runtime/ops.h"
#include "runtime/packed_linear_kernels.h"
#include "runtime/timing.h"

namespace vocalet::runtime {
namespace {

// Below this many multiply-adds a product stays on the calling thread.
constexpr int64_t kParallelWork = int64_t{1} << 21;

// Rounds up so that a partial last panel counts: 33 outputs give 64 / 32 = 2 panels, and 0 outputs
// give none.
int64_t panelCount(int64_t out) { return (out + kPanelWidth - 1) / kPanelWidth; }

}  // namespace

const PackedLinear::Measurement& PackedLinear::measuredLayout() {
    static const Measurement measured = [] {
        Measurement m;
#if defined(__x86_64__)
        // Without AVX-512 the default Measurement is returned: plain layout, both times 0.
        if (!cpuHasAvx512f()) return m;
        constexpr int64_t rows = 1024, n = 256;
        Tensor w = Tensor::uninitialized({n, n}), x = Tensor::uninitialized({rows, n}), y({rows, n});
        fillForTiming(w, 5);
        fillForTiming(x, 6);
        // Panels is asked for by name: Measured would call measuredLayout() again while its static
        // is still being initialized.
        const PackedLinear panels(w, PackedLayout::Panels);
        ComputePool one(1);
        ScopedComputePool scope(one);
        BlockReuse reuse;  // the panels' copy of the rows comes from kept blocks, as in a model call
        const std::vector<double> best = bestTimes(
            2,
            [&](size_t path) {
                if (path == 0) {
                    gemmSerial(false, true, rows, n, n, 1.0f, x.data(), n, w.data(), n, 1.0f, y.data(), n);
                } else {
                    panels.multiplyAdd(x.data(), rows, y.data());
                }
            },
            std::chrono::milliseconds(10));
        // Index 0 is gemm and index 1 the panels; a tie keeps gemm. The factor 1e3 turns seconds
        // into milliseconds.
        m = {best[1] < best[0], best[0] * 1e3, best[1] * 1e3};
#endif
        return m;
    }();
    return measured;
}

PackedLinear::PackedLinear(Tensor weight, PackedLayout layout) {
    if (weight.rank() != 2) throw Error("a linear weight must have rank 2, got shape " + shapeText(weight.shape()));
    outputs_ = weight.dim(0);
    inputs_ = weight.dim(1);
#if defined(__x86_64__)
    panels_ = layout == PackedLayout::Panels ? cpuHasAvx512f()
              : layout == PackedLayout::Measured ? measuredLayout().panels
                                                 : false;
#else
    (void)layout;
#endif
    if (!panels_) {
        data_ = std::move(weight);
        return;
    }
    const int64_t in = inputs_, out = outputs_, panels = panelCount(out);
    data_ = Tensor::uninitialized({panels * in * kPanelWidth});
    float* dst = data_.data();
    const float* src = weight.data();
    // Each panel fills its own in * 32 floats of data_, so the tasks never write to the same
    // place.
    parallelFor(static_cast<size_t>(panels), 1, [&](size_t b, size_t e) {
        for (int64_t p = static_cast<int64_t>(b); p < static_cast<int64_t>(e); ++p)
            packWeightPanel(src, in, out, in, p, dst + p * in * kPanelWidth);
    });
}

Tensor PackedLinear::weight() const {
    if (!panels_) return data_;
    Tensor w = Tensor::uninitialized({outputs_, inputs_});
    for (int64_t n = 0; n < outputs_; ++n) {
        // Output n lies in panel n / 32 at lane n % 32, so output 40 is lane 8 of panel 1, and its
        // inputs follow 32 floats apart.
        const float* panel = data_.data() + (n / kPanelWidth) * inputs_ * kPanelWidth + n % kPanelWidth;
        float* row = w.data() + n * inputs_;
        for (int64_t k = 0; k < inputs_; ++k) row[k] = panel[k * kPanelWidth];
    }
    return w;
}

void PackedLinear::multiplyAdd(const float* x, int64_t rows, float* y) const {
    const int64_t in = inputs_, out = outputs_;
    if (rows <= 0 || out <= 0 || in <= 0) return;
    if (!panels_) {
        gemm(false, true, rows, out, in, 1.0f, x, in, data_.data(), in, 1.0f, y, out);
        return;
    }
#if defined(__x86_64__)
    // x in blocks of rows, input by input, so that the kernel reads each block as one stream.
    FloatBuffer blocks(static_cast<size_t>(rows * in));
    avx512::packRowBlocks(x, in, rows, in, nullptr, 1.0f, blocks.data());
    const int64_t panels = panelCount(out);
    const int64_t panelWork = rows * in * kPanelWidth;
    // Small products skip the pool: 12 rows, 256 inputs and 512 outputs make 1572864
    // multiply-adds, below the limit of 2097152.
    if (rows * in * out < kParallelWork) {
        avx512::multiplyAddPanels(data_.data(), out, in, blocks.data(), rows, y, 0, panels);
        return;
    }
    // A task gets about a quarter of the limit: with 12 rows and 256 inputs a panel costs 98304,
    // so the grain is 524288 / 98304 = 5 panels. The max keeps it at 1 when one panel already
    // exceeds that.
    const size_t grain = static_cast<size_t>(std::max<int64_t>(1, (kParallelWork / 4) / panelWork));
    // Tasks share the row blocks read-only and write separate columns of y, so they need no lock.
    parallelFor(static_cast<size_t>(panels), grain, [&](size_t b, size_t e) {
        avx512::multiplyAddPanels(data_.data(), out, in, blocks.data(), rows, y, static_cast<int64_t>(b),
                                  static_cast<int64_t>(e));
    });
#endif
}

}  // namespace vocalet::runtime
