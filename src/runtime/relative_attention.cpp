/*
 * Computes multi-head self-attention with relative positions and builds the sinusoidal table those
 * positions start from. relativeAttention picks between a path on gemmSerial and a panel path, the
 * latter instantiated for float32 or bfloat16 scores. Both cut the queries of every head into
 * blocks, and each block is one parallelFor task: it forms the content scores, adds the position
 * scores shifted per query, applies softmax and multiplies by the values. Tasks write disjoint
 * rows and columns of the context, and their scratch belongs to the thread, so they share only
 * inputs and finished panels.
 */
#include "runtime/relative_attention.h"

#include <cmath>
#include <vector>

#include "runtime/compute_pool.h"
#include "runtime/cpu_features.h"
#include "runtime/gemm_bf16.h"
#include "runtime/ops.h"
#include "runtime/packed_linear_kernels.h"

namespace vocalet::runtime {
namespace {

// Bounds a task's scratch: with T = 1000 a block holds at most 64 × 1000 content scores, whatever
// the length of the input.
constexpr int64_t kQueryBlock = 64;

// The buffer only grows, and growing drops its contents, so a task asks once for all it needs and
// cuts the result up itself. The floats hold whatever an earlier task on this thread left there.
float* threadScratch(size_t floats) {
    thread_local FloatBuffer buffer;
    if (buffer.size() < floats) buffer = FloatBuffer(floats);
    return buffer.data();
}

// The portable path: three OpenBLAS products per block of queries of one head.
void attentionBlas(const float* qkv, int64_t T, int64_t D, int64_t heads, const float* positions,
                   const Tensor& biasU, const Tensor& biasV, float* context) {
    // D has to be a multiple of heads: head h owns columns h·dk … h·dk + dk − 1 of each part, and
    // a remainder would leave the last columns of the context unwritten. A row of qkv is 3D wide,
    // hence ld.
    const int64_t dk = D / heads, ld = 3 * D;
    const int64_t blocks = (T + kQueryBlock - 1) / kQueryBlock;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
    parallelFor(static_cast<size_t>(heads * blocks), 1, [&](size_t begin, size_t end) {
        for (size_t task = begin; task < end; ++task) {
            // Tasks run through the blocks of head 0, then those of head 1: with 3 blocks per
            // head, task 7 is block 1 of head 2.
            const int64_t h = static_cast<int64_t>(task) / blocks, blk = static_cast<int64_t>(task) % blocks;
            const int64_t i0 = blk * kQueryBlock, i1 = std::min(T, i0 + kQueryBlock), nb = i1 - i0;
            // Row n of the positions stands for distance T − 1 − n, so query i meets key j at row
            // T − 1 − i + j. Over the whole block these rows run from T − i1 to 2T − 2 − i0. With
            // T = 100 and queries 64 … 99, p0 is 0 and width is 135.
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
            // One product covers the block's whole window of positions, though each query then
            // uses only T of its width columns.
            gemmSerial(false, true, nb, width, dk, scale, qv, dk, positions + p0 * D + h * dk, D, 0.0f, pos, width);
            for (int64_t r = 0; r < nb; ++r) {
                float* row = scores + r * T;
                // Query i0 + r starts at row T − 1 − i0 − r, which is column nb − 1 − r of the
                // window, so the start slides one column left per query. In a block of 36 queries
                // the first reads from column 35 and the last from column 0.
                const float* prow = pos + r * width + (nb - 1 - r);
                for (int64_t j = 0; j < T; ++j) row[j] += prow[j];
                softmaxRow(row, T);
            }
            // The result goes straight into this head's columns of the block's rows, which no
            // other task writes.
            gemmSerial(false, false, nb, dk, T, 1.0f, scores, T, qkv + 2 * D + h * dk, ld, 0.0f,
                       context + i0 * D + h * dk, D);
        }
    });
}

#if defined(__x86_64__)
// Rounds up to whole panels: 32 rows take one panel, 33 take two.
int64_t panelsFor(int64_t n) { return (n + kPanelWidth - 1) / kPanelWidth; }

// rows [n, cols] (row stride ld) as the panels of a weight [n, cols]: panel p holds
// for every column k the values of rows 32p … 32p + 31 (zero past n).
void packAsWeight(const float* rows, int64_t ld, int64_t n, int64_t cols, float* panels) {
    for (int64_t p = 0; p < panelsFor(n); ++p) {
        // The AVX-512 packer is used only for column counts that are multiples of 16, such as dk =
        // 64; others, such as dk = 40, take the general packer. Both fill a panel at the same
        // offset and of the same size.
        if (cols % 16 == 0) {
            avx512::packWeightPanel(rows, ld, n, cols, p, panels + p * cols * kPanelWidth);
        } else {
            packWeightPanel(rows, ld, n, cols, p, panels + p * cols * kPanelWidth);
        }
    }
}

// rows [n, cols] (row stride ld) as the panels of a weight [cols, n], that is the
// matrix itself cut into strips of 32 columns.
void packAsWeightTransposed(const float* rows, int64_t ld, int64_t n, int64_t cols, float* panels) {
    for (int64_t p = 0; p < panelsFor(cols); ++p) {
        float* panel = panels + p * n * kPanelWidth;
        // The last strip may be narrower than a panel: 40 columns give strips of 32 and 8, and the
        // other 24 lanes of the second are zeroed so that the kernel never multiplies leftover
        // memory.
        const int64_t c0 = p * kPanelWidth, width = std::min(kPanelWidth, cols - c0);
        for (int64_t k = 0; k < n; ++k) {
            const float* row = rows + k * ld + c0;
            float* dst = panel + k * kPanelWidth;
            for (int64_t j = 0; j < width; ++j) dst[j] = row[j];
            for (int64_t j = width; j < kPanelWidth; ++j) dst[j] = 0.0f;
        }
    }
}

// How the scores' two products run on the AVX-512 path: float32 panels, or bfloat16
// panels with float32 sums (twice the multiply-adds per instruction). The softmax
// weights times the values stay float32 either way (in bfloat16 they moved a tiny
// model's tokens).
struct Fp32Scores {
    using Value = float;  // a packed key or position
    using Word = float;   // a packed query value
    // Counts the padding too: 100 keys of 64 values take 4 panels, 8192 floats instead of 6400.
    static int64_t panelValues(int64_t n, int64_t cols) { return panelsFor(n) * cols * kPanelWidth; }
    static void pack(const float* rows, int64_t ld, int64_t n, int64_t cols, Value* panels) {
        packAsWeight(rows, ld, n, cols, panels);
    }
    static int64_t rowWords(int64_t rows, int64_t in) { return rows * in; }
    static void packRows(const float* x, int64_t ld, int64_t rows, int64_t in, const float* bias, float scale,
                         Word* blocks) {
        // The bias and the 1/√dk scale have to go in here, because multiplyAdd takes neither.
        avx512::packRowBlocks(x, ld, rows, in, bias, scale, blocks);
    }
    // Adds to y, so the caller must clear the columns of panels p0 … p1 − 1 first.
    static void multiplyAdd(const Value* panels, int64_t out, int64_t in, const Word* x, int64_t rows, float* y,
                            int64_t p0, int64_t p1) {
        avx512::multiplyAddPanels(panels, out, in, x, rows, y, p0, p1);
    }
};
// Offers the same members as Fp32Scores, so attentionPanels works with either; y stays float32 in
// both.
struct Bf16Scores {
    using Value = uint16_t;
    using Word = uint32_t;  // two inputs
    static int64_t panelValues(int64_t n, int64_t cols) { return bf16::panelValuesBf16(n, cols); }
    static void pack(const float* rows, int64_t ld, int64_t n, int64_t cols, Value* panels) {
        bf16::packPanelsBf16(rows, ld, n, cols, panels);
    }
    // A word carries two inputs, so an odd count rounds up: 5 inputs take 3 words per row.
    static int64_t rowWords(int64_t rows, int64_t in) { return rows * ((in + 1) / 2); }
    static void packRows(const float* x, int64_t ld, int64_t rows, int64_t in, const float* bias, float scale,
                         Word* blocks) {
        bf16::packRowBlocksBf16(x, ld, rows, in, bias, scale, blocks);
    }
    static void multiplyAdd(const Value* panels, int64_t out, int64_t in, const Word* x, int64_t rows, float* y,
                            int64_t p0, int64_t p1) {
        bf16::multiplyAddPanelsBf16(panels, out, in, x, rows, y, p0, p1);
    }
};

// The AVX-512 path: the keys, positions and values of every head are packed once as
// panels, and each block of queries runs the panel kernel against them (no library
// call, so the threads share no lock).
template <class Scores>
void attentionPanels(const float* qkv, int64_t T, int64_t D, int64_t heads, const float* positions,
                     const Tensor& biasU, const Tensor& biasV, float* context) {
    using Value = typename Scores::Value;
    using Word = typename Scores::Word;
    const int64_t dk = D / heads, ld = 3 * D, P = 2 * T - 1;
    const int64_t blocks = (T + kQueryBlock - 1) / kQueryBlock;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
    // Each head's region holds its key panels followed by its position panels; the value panels
    // have a buffer of their own because they are float32 for either kind of scores.
    const int64_t keySize = Scores::panelValues(T, dk), posSize = Scores::panelValues(P, dk),
                  valueSize = panelsFor(dk) * T * kPanelWidth;
    AlignedBuffer<Value> keysAndPositions(static_cast<size_t>(heads * (keySize + posSize)));
    FloatBuffer valuePanels(static_cast<size_t>(heads * valueSize));
    // Three packing tasks per head, each filling its own region. The blocks below read all of
    // them, so packing has to be complete before the second parallelFor starts.
    parallelFor(static_cast<size_t>(heads * 3), 1, [&](size_t begin, size_t end) {
        for (size_t task = begin; task < end; ++task) {
            const int64_t h = static_cast<int64_t>(task) / 3, kind = static_cast<int64_t>(task) % 3;
            Value* head = keysAndPositions.data() + h * (keySize + posSize);
            if (kind == 0) Scores::pack(qkv + D + h * dk, ld, T, dk, head);
            if (kind == 1) Scores::pack(positions + h * dk, D, P, dk, head + keySize);
            if (kind == 2) packAsWeightTransposed(qkv + 2 * D + h * dk, ld, T, dk, valuePanels.data() + h * valueSize);
        }
    });
    parallelFor(static_cast<size_t>(heads * blocks), 1, [&](size_t begin, size_t end) {
        // Kept between tasks and calls, and replaced only when a block needs more words than it
        // holds.
        thread_local AlignedBuffer<Word> queryWords;
        for (size_t task = begin; task < end; ++task) {
            const int64_t h = static_cast<int64_t>(task) / blocks, blk = static_cast<int64_t>(task) % blocks;
            const int64_t i0 = blk * kQueryBlock, i1 = std::min(T, i0 + kQueryBlock), nb = i1 - i0;
            const int64_t p0 = T - i1, width = T + nb - 1;
            const Value* keys = keysAndPositions.data() + h * (keySize + posSize);
            const Value* pos = keys + keySize;
            const float* values = valuePanels.data() + h * valueSize;
            float* scratch = threadScratch(static_cast<size_t>(2 * nb * T + nb * P + nb * dk));
            float* scores = scratch;
            float* posScores = scores + nb * T;  // [nb, P], only the columns this block reads
            float* weights = posScores + nb * P;
            float* out = weights + nb * T;
            const int64_t words = Scores::rowWords(nb, dk);
            if (queryWords.size() < static_cast<size_t>(2 * words))
                queryWords = AlignedBuffer<Word>(static_cast<size_t>(2 * words));
            Word* qu = queryWords.data();
            Word* qv = qu + words;
            const float* q = qkv + i0 * ld + h * dk;
            Scores::packRows(q, ld, nb, dk, biasU.row(h), scale, qu);
            Scores::packRows(q, ld, nb, dk, biasV.row(h), scale, qv);
            // Content term (q + u)·k and position term (q + v)·p(i − j), the latter over
            // the positions p0 … p0 + width − 1 that queries i0 … i1 − 1 meet.
            std::fill(scores, scores + nb * T, 0.0f);
            Scores::multiplyAdd(keys, T, dk, qu, nb, scores, 0, panelsFor(T));
            // The kernel works on whole panels, so the window is widened to panel bounds. With T =
            // 100 and queries 0 … 63, p0 is 36 and width 163: panels 1 … 6 run, and columns 32 …
            // 198 are cleared. Columns outside that range keep old scratch values and must not be
            // read.
            const int64_t pb = p0 / kPanelWidth, pe = panelsFor(p0 + width);
            const int64_t c0 = pb * kPanelWidth, c1 = std::min(P, pe * kPanelWidth);
            for (int64_t r = 0; r < nb; ++r) std::fill(posScores + r * P + c0, posScores + r * P + c1, 0.0f);
            Scores::multiplyAdd(pos, P, dk, qv, nb, posScores, pb, pe);
            for (int64_t r = 0; r < nb; ++r) {
                float* row = scores + r * T;
                // The same slide as in attentionBlas, but posScores is indexed by absolute
                // position row, so p0 is added.
                const float* prow = posScores + r * P + p0 + (nb - 1 - r);
                for (int64_t j = 0; j < T; ++j) row[j] += prow[j];
                softmaxRow(row, T);
            }
            // The softmax weights become the kernel's input here and need its row-block layout, so
            // they go to a separate area, without bias or scaling.
            avx512::packRowBlocks(scores, T, nb, T, nullptr, 1.0f, weights);
            std::fill(out, out + nb * dk, 0.0f);
            avx512::multiplyAddPanels(values, dk, T, weights, nb, out, 0, panelsFor(dk));
            // The kernel leaves its rows dk apart, while the context's rows are D apart, hence the
            // copy.
            for (int64_t r = 0; r < nb; ++r)
                std::copy(out + r * dk, out + (r + 1) * dk, context + (i0 + r) * D + h * dk);
        }
    });
}
#endif

}  // namespace

// D has to be even: only the pairs of columns 2k and 2k + 1 with k < D / 2 are written, and the
// tensor starts uninitialised.
Tensor relativePositions(int64_t T, int64_t D) {
    Tensor pe = Tensor::uninitialized({2 * T - 1, D});
    std::vector<double> omega(static_cast<size_t>(D / 2));
    // Frequencies and angles stay in double and are rounded to float only after sin and cos. For D
    // = 4 the two frequencies are 1 and 0.01.
    for (int64_t k = 0; k < D / 2; ++k) omega[k] = std::pow(10000.0, -2.0 * static_cast<double>(k) / D);
    parallelFor(static_cast<size_t>(2 * T - 1), 16, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            // The row index is made signed before subtracting, since the rows past T − 1 stand for
            // negative distances: T = 3 gives 2, 1, 0, −1, −2.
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


const char* attentionPathName(AttentionPath path) {
    switch (path) {
        case AttentionPath::Panels: return "panels";
        case AttentionPath::Bf16Panels: return "bf16-panels";
        default: return "library";
    }
}

// The conditions must stay the same as those in relativeAttention, or a path listed here would
// silently run as the library's.
std::vector<AttentionPath> supportedAttentionPaths() {
    std::vector<AttentionPath> paths{AttentionPath::Library};
#if defined(__x86_64__)
    if (cpuHasAvx512f()) paths.push_back(AttentionPath::Panels);
    if (matmulKernelSupported(MatmulKernel::Bf16Avx512)) paths.push_back(AttentionPath::Bf16Panels);
#endif
    return paths;
}

void relativeAttention(const float* qkv, int64_t T, int64_t D, int64_t heads, const float* positions,
                       const Tensor& biasU, const Tensor& biasV, float* context, AttentionPath path) {
#if defined(__x86_64__)
    // The CPU is checked again here, so a caller may pass any path; the fallback is not reported,
    // and its results can differ in rounding.
    if (path == AttentionPath::Panels && cpuHasAvx512f()) {
        attentionPanels<Fp32Scores>(qkv, T, D, heads, positions, biasU, biasV, context);
        return;
    }
    if (path == AttentionPath::Bf16Panels && matmulKernelSupported(MatmulKernel::Bf16Avx512)) {
        attentionPanels<Bf16Scores>(qkv, T, D, heads, positions, biasU, biasV, context);
        return;
    }
#endif
    attentionBlas(qkv, T, D, heads, positions, biasU, biasV, context);
}

}  // namespace vocalet::runtime
