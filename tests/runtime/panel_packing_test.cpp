// The AVX-512 packers of the panel kernels (float32 and bfloat16) against the layout
// they document, for widths on both sides of 16 and 32, with every row and the bias
// ending right before an unreadable page: a read past a row faults.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <random>
#include <vector>

#include "runtime/cpu_features.h"
#include "runtime/gemm_bf16.h"
#include "runtime/packed_linear_kernels.h"

namespace vocalet::runtime {
namespace {

// `count` floats that end where a page no one may read begins.
class GuardedFloats {
public:
    explicit GuardedFloats(size_t count) {
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        // Rounds the bytes up to whole pages: with 4096-byte pages, 33 floats (132 bytes) take one
        // data page and 1200 floats (4800 bytes) take two. One more page is added behind them as
        // the guard.
        const size_t dataPages = (count * sizeof(float) + page - 1) / page;
        size_ = (dataPages + 1) * page;
        void* m = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::runtime_error("mmap failed");
        base_ = static_cast<char*>(m);
        char* guard = base_ + dataPages * page;
        if (::mprotect(guard, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
        // Counting back from the guard puts the last float right before it. The unused part of a
        // page lies in front of the data, so a read before the first float need not fault.
        data_ = reinterpret_cast<float*>(guard) - count;
    }
    ~GuardedFloats() { ::munmap(base_, size_); }
    // The destructor unmaps the region, so a copy would unmap it a second time.
    GuardedFloats(const GuardedFloats&) = delete;
    GuardedFloats& operator=(const GuardedFloats&) = delete;
    float* data() const { return data_; }

private:
    char* base_ = nullptr;
    size_t size_ = 0;
    float* data_ = nullptr;
};

// `keep` owns the buffer and must outlive the returned pointer. When it grows it moves the
// unique_ptrs, not the mapped floats, so pointers from earlier calls stay valid.
GuardedFloats* randomGuarded(size_t count, uint32_t seed, std::vector<std::unique_ptr<GuardedFloats>>& keep) {
    keep.push_back(std::make_unique<GuardedFloats>(count));
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    for (size_t i = 0; i < count; ++i) keep.back()->data()[i] = dist(rng);
    return keep.back().get();
}

// Round to the nearest bfloat16, ties to even (finite values).
uint16_t toBf16(float v) {
    uint32_t u = 0;
    std::memcpy(&u, &v, sizeof u);
    // The lowest kept bit decides a tie. 0x3F808000 has it clear, so 0x7FFF is added and the
    // result stays 0x3F80; 0x3F818000 has it set, so 0x8000 is added, which carries to 0x3F82.
    return static_cast<uint16_t>((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

constexpr int64_t kWidths[] = {1, 2, 8, 15, 16, 17, 24, 31, 32, 33, 40, 47, 48, 49, 63, 64, 65, 72};
constexpr int64_t kRowCounts[] = {1, 5, 12, 13, 33};

TEST(PanelPacking, Bf16WeightPanelsStopAtTheRowsEnd) {
    if (!matmulKernelSupported(MatmulKernel::Bf16Avx512)) GTEST_SKIP() << "the CPU has no AVX-512 BF16";
    for (int64_t n : {1, 17, 32, 33})
        for (int64_t cols : kWidths) {
            std::vector<std::unique_ptr<GuardedFloats>> keep;
            const float* rows = randomGuarded(static_cast<size_t>(n * cols), 1, keep)->data();
            // Prefilled with a bfloat16 NaN, which no expected value equals, so a slot the packer
            // leaves unwritten fails the comparison, padding included.
            std::vector<uint16_t> panels(static_cast<size_t>(bf16::panelValuesBf16(n, cols)), 0xFFFF);
            bf16::packPanelsBf16(rows, cols, n, cols, panels.data());
            const int64_t pairs = (cols + 1) / 2;
            ASSERT_EQ(panels.size(), static_cast<size_t>((n + 31) / 32 * pairs * 64));
            for (size_t i = 0; i < panels.size(); ++i) {
                const int64_t p = static_cast<int64_t>(i) / (pairs * 64), within = static_cast<int64_t>(i) % (pairs * 64);
                // Undoes the layout: panels of 32 rows, in each the input pairs, in each pair two
                // values per row. With n = 33 and cols = 17 there are 9 pairs, so index 577 is
                // panel 1, pair 0, row 32, input 1.
                const int64_t t = within / 64, j = within % 64 / 2, k = 2 * t + within % 2, row = 32 * p + j;
                const uint16_t want = row < n && k < cols ? toBf16(rows[row * cols + k]) : 0;
                ASSERT_EQ(panels[i], want) << n << " rows of " << cols << ", row " << row << " input " << k;
            }
        }
}

TEST(PanelPacking, RowBlocksStopAtTheRowsAndTheBiasEnd) {
    if (!cpuHasAvx512f()) GTEST_SKIP() << "the CPU has no AVX-512";
    const bool bf16 = matmulKernelSupported(MatmulKernel::Bf16Avx512);
    const float scale = 0.375f;
    for (int64_t rows : kRowCounts)
        for (int64_t in : kWidths)
            for (bool withBias : {false, true}) {
                std::vector<std::unique_ptr<GuardedFloats>> keep;
                const float* x = randomGuarded(static_cast<size_t>(rows * in), 2, keep)->data();
                const float* bias = withBias ? randomGuarded(static_cast<size_t>(in), 3, keep)->data() : nullptr;
                // The bias is added before scaling, and the comparisons are exact, so the order of
                // the two operations matters. An input past the row's end is plain 0, without
                // bias; an odd width needs it for its last pair.
                auto value = [&](int64_t r, int64_t k) {
                    return k < in ? (x[r * in + k] + (bias ? bias[k] : 0.0f)) * scale : 0.0f;
                };
                std::vector<float> blocks(static_cast<size_t>(rows * in), -1.0f);
                avx512::packRowBlocks(x, in, rows, in, bias, scale, blocks.data());
                for (int64_t r0 = 0; r0 < rows; r0 += kRowBlock) {
                    const int64_t n = std::min(kRowBlock, rows - r0);
                    // Within a block the rows of one input lie side by side. A shorter last block
                    // uses its own row count n as the stride, so the blocks follow each other
                    // without padding and fill exactly rows * in values.
                    for (int64_t k = 0; k < in; ++k)
                        for (int64_t r = 0; r < n; ++r)
                            ASSERT_EQ(blocks[r0 * in + k * n + r], value(r0 + r, k))
                                << rows << " rows of " << in << ", row " << r0 + r << " input " << k;
                }
                if (!bf16) continue;
                const int64_t pairs = (in + 1) / 2;
                std::vector<uint32_t> words(static_cast<size_t>(rows * pairs), 0xFFFFFFFFu);
                bf16::packRowBlocksBf16(x, in, rows, in, bias, scale, words.data());
                for (int64_t r0 = 0; r0 < rows; r0 += kRowBlock) {
                    const int64_t n = std::min(kRowBlock, rows - r0);
                    for (int64_t t = 0; t < pairs; ++t)
                        for (int64_t r = 0; r < n; ++r) {
                            // The even input sits in the low half of the word and the odd one in
                            // the high half. For a width of 1 the high half is 0.
                            const uint32_t want = uint32_t{toBf16(value(r0 + r, 2 * t + 1))} << 16 |
                                                  toBf16(value(r0 + r, 2 * t));
                            ASSERT_EQ(words[r0 * pairs + t * n + r], want)
                                << "bfloat16: " << rows << " rows of " << in << ", row " << r0 + r << " pair " << t;
                        }
                }
            }
}

}  // namespace
}  // namespace vocalet::runtime
