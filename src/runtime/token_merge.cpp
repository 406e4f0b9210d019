#include "runtime/token_merge.h"

#include <algorithm>
#include <cmath>

namespace vocalet::runtime {
namespace {

std::vector<AlignedToken> cutAtMidpoint(const std::vector<AlignedToken>& a, const std::vector<AlignedToken>& b) {
    const double cut = (a.back().end() + b.front().start) / 2.0;
    std::vector<AlignedToken> out;
    for (const auto& t : a)
        if (t.end() <= cut) out.push_back(t);
    for (const auto& t : b)
        if (t.start >= cut) out.push_back(t);
    return out;
}

}  // namespace

std::vector<AlignedToken> mergeOverlappingTokens(const std::vector<AlignedToken>& a,
                                                 const std::vector<AlignedToken>& b, double overlap) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    if (a.back().end() <= b.front().start) {
        std::vector<AlignedToken> out = a;
        out.insert(out.end(), b.begin(), b.end());
        return out;
    }
    // The tail of a and the head of b that fall in the shared stretch.
    size_t aFrom = a.size();
    while (aFrom > 0 && a[aFrom - 1].end() > b.front().start - overlap) --aFrom;
    size_t bTo = 0;
    while (bTo < b.size() && b[bTo].start < a.back().end() + overlap) ++bTo;
    const size_t na = a.size() - aFrom, nb = bTo;
    if (na < 2 || nb < 2) return cutAtMidpoint(a, b);

    const double tolerance = overlap / 2.0;
    auto same = [&](size_t i, size_t j) {
        return a[aFrom + i].id == b[j].id && std::fabs(a[aFrom + i].start - b[j].start) < tolerance;
    };

    // Longest contiguous agreeing run.
    size_t bestLength = 0, bestI = 0, bestJ = 0;
    for (size_t i = 0; i < na; ++i)
        for (size_t j = 0; j < nb; ++j) {
            size_t k = 0;
            while (i + k < na && j + k < nb && same(i + k, j + k)) ++k;
            if (k > bestLength) {
                bestLength = k;
                bestI = i;
                bestJ = j;
            }
        }
    if (bestLength > 0 && bestLength * 2 >= na) {
        std::vector<AlignedToken> out(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(aFrom + bestI + bestLength));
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
    if (pairs.empty()) return cutAtMidpoint(a, b);

    std::vector<AlignedToken> out(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(aFrom + pairs.front().first));
    for (size_t p = 0; p < pairs.size(); ++p) {
        auto [i, j] = pairs[p];
        out.push_back(a[aFrom + i]);
        if (p + 1 < pairs.size()) {
            auto [ni, nj] = pairs[p + 1];
            // Between two matches keep the side that heard more.
            if (ni - i - 1 >= nj - j - 1) {
                for (size_t k = i + 1; k < ni; ++k) out.push_back(a[aFrom + k]);
            } else {
                for (size_t k = j + 1; k < nj; ++k) out.push_back(b[k]);
            }
        }
    }
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(pairs.back().second + 1), b.end());
    return out;
}

}  // namespace vocalet::runtime
