#include "runtime/token_merge.h"

#include <algorithm>
#include <cmath>

namespace vocalet::runtime {
namespace {

using Tokens = std::vector<AlignedToken>;

// The earlier window's tokens before `cut`, then the later window's from `cut` on.
Tokens cutAt(const Tokens& a, const Tokens& b, double cut) {
    Tokens out;
    for (const auto& t : a)
        if (t.start < cut) out.push_back(t);
    for (const auto& t : b)
        if (t.start >= cut) out.push_back(t);
    return out;
}

// Joins the two windows' tokens of the shared span.
Tokens mergeSpan(const Tokens& a, const Tokens& b, double middle, double tolerance) {
    const size_t na = a.size(), nb = b.size();
    if (na < 2 || nb < 2) return cutAt(a, b, middle);
    auto same = [&](size_t i, size_t j) { return a[i].id == b[j].id && std::fabs(a[i].start - b[j].start) <= tolerance; };

    // Longest contiguous agreeing run.
    size_t bestLength = 0, bestI = 0, bestJ = 0;
    for (size_t i = 0; i < na; ++i)
        for (size_t j = 0; j < nb; ++j) {
            if (!same(i, j) || (i > 0 && j > 0 && same(i - 1, j - 1))) continue;  // only from the start of a run
            size_t k = 0;
            while (i + k < na && j + k < nb && same(i + k, j + k)) ++k;
            if (k > bestLength) {
                bestLength = k;
                bestI = i;
                bestJ = j;
            }
        }
    if (bestLength > 0 && bestLength * 2 >= na) {
        Tokens out(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(bestI + bestLength));
        out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(bestJ + bestLength), b.end());
        return out;
    }

    // Longest common subsequence under the same rule.
    std::vector<std::vector<uint32_t>> dp(na + 1, std::vector<uint32_t>(nb + 1, 0));
    for (size_t i = na; i-- > 0;)
        for (size_t j = nb; j-- > 0;)
            dp[i][j] = same(i, j) ? dp[i + 1][j + 1] + 1 : std::max(dp[i + 1][j], dp[i][j + 1]);
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t i = 0, j = 0; i < na && j < nb;) {
        if (same(i, j) && dp[i][j] == dp[i + 1][j + 1] + 1) {
            pairs.emplace_back(i, j);
            ++i;
            ++j;
        } else if (dp[i + 1][j] >= dp[i][j + 1]) {
            ++i;
        } else {
            ++j;
        }
    }
    if (pairs.empty()) return cutAt(a, b, middle);

    Tokens out(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(pairs.front().first));
    for (size_t p = 0; p < pairs.size(); ++p) {
        auto [i, j] = pairs[p];
        out.push_back(a[i]);
        if (p + 1 < pairs.size()) {
            auto [ni, nj] = pairs[p + 1];
            // Between two matches keep the side that heard more.
            if (ni - i - 1 >= nj - j - 1) {
                for (size_t k = i + 1; k < ni; ++k) out.push_back(a[k]);
            } else {
                for (size_t k = j + 1; k < nj; ++k) out.push_back(b[k]);
            }
        }
    }
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(pairs.back().second + 1), b.end());
    return out;
}

}  // namespace

std::vector<AlignedToken> mergeOverlappingTokens(const std::vector<AlignedToken>& a,
                                                 const std::vector<AlignedToken>& b, double sharedStart,
                                                 double sharedEnd, double pairTolerance) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    if (sharedEnd < sharedStart) sharedEnd = sharedStart;
    // a = before the span + in it; b = in the span + after it (by start time).
    Tokens aSpan, bSpan, out;
    for (const auto& t : a) (t.start < sharedStart ? out : aSpan).push_back(t);
    size_t bTail = 0;
    while (bTail < b.size() && b[bTail].start < sharedEnd) bSpan.push_back(b[bTail++]);
    // Tokens of the earlier window cannot lie past its end; any that do count as heard twice.
    Tokens merged = mergeSpan(aSpan, bSpan, (sharedStart + sharedEnd) / 2.0, pairTolerance);
    // Paired tokens may stand a frame or two apart: keep the span in time order.
    std::stable_sort(merged.begin(), merged.end(), [](const AlignedToken& x, const AlignedToken& y) { return x.start < y.start; });
    out.insert(out.end(), merged.begin(), merged.end());
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(bTail), b.end());
    return out;
}

}  // namespace vocalet::runtime
