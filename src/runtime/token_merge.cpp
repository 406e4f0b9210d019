#include "runtime/token_merge.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace vocalet::runtime {
namespace {

using Tokens = std::vector<AlignedToken>;
using Pairs = std::vector<std::pair<size_t, size_t>>;

// Starts are window offsets plus frame times: compare them with a little slack.
constexpr double kSlack = 1e-6;

// How good an alignment is: more pairs first, then the smaller sum of their start gaps.
struct Score {
    uint32_t pairs = 0;
    double drift = 0.0;
};

bool better(const Score& x, const Score& y) {
    return x.pairs != y.pairs ? x.pairs > y.pairs : x.drift < y.drift - 1e-9;
}

// The pairs (index into a, index into b) of the best order-keeping alignment of
// a[aFrom..] with b[..bTo).
Pairs alignPairs(const Tokens& a, size_t aFrom, const Tokens& b, size_t bTo, double tolerance) {
    const size_t na = a.size() - aFrom, nb = bTo;
    if (na == 0 || nb == 0) return {};
    auto gap = [&](size_t i, size_t j) { return std::fabs(a[aFrom + i].start - b[j].start); };
    auto same = [&](size_t i, size_t j) { return a[aFrom + i].id == b[j].id && gap(i, j) <= tolerance + kSlack; };

    // Score of a[i..] against b[j..], filled from the ends; two rows of scores suffice,
    // the choice made in every cell is kept for the walk that reads the pairs off.
    enum Choice : uint8_t { kSkipA, kSkipB, kPair };
    std::vector<uint8_t> choice(na * nb);
    std::vector<Score> below(nb + 1), row(nb + 1);
    for (size_t i = na; i-- > 0;) {
        row[nb] = {};
        for (size_t j = nb; j-- > 0;) {
            Score best = below[j];
            uint8_t how = kSkipA;
            if (better(row[j + 1], best)) {
                best = row[j + 1];
                how = kSkipB;
            }
            if (same(i, j)) {
                const Score paired{below[j + 1].pairs + 1, below[j + 1].drift + gap(i, j)};
                if (better(paired, best)) {
                    best = paired;
                    how = kPair;
                }
            }
            row[j] = best;
            choice[i * nb + j] = how;
        }
        std::swap(row, below);
    }
    Pairs pairs;
    for (size_t i = 0, j = 0; i < na && j < nb;) {
        switch (choice[i * nb + j]) {
            case kPair: pairs.emplace_back(aFrom + i++, j++); break;
            case kSkipA: ++i; break;
            default: ++j; break;
        }
    }
    return pairs;
}

}  // namespace

std::vector<AlignedToken> mergeOverlappingTokens(const std::vector<AlignedToken>& a,
                                                 const std::vector<AlignedToken>& b, double sharedStart,
                                                 double sharedEnd, double pairTolerance) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    auto joined = [&](size_t aEnd, size_t bBegin) {
        Tokens out(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(aEnd));
        out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(bBegin), b.end());
        return out;
    };
    if (sharedEnd <= sharedStart) return joined(a.size(), 0);
    const double middle = (sharedStart + sharedEnd) / 2.0;

    // The earlier side's tokens of the span are its tail from the span's start on, the
    // later side's its head up to the span's end; both reach a tolerance further, so
    // that a token heard just outside the span by one window still finds its pair.
    size_t aFrom = a.size();
    while (aFrom > 0 && a[aFrom - 1].start >= sharedStart - pairTolerance - kSlack) --aFrom;
    size_t bTo = 0;
    while (bTo < b.size() && b[bTo].start < sharedEnd + pairTolerance + kSlack) ++bTo;
    const Pairs pairs = alignPairs(a, aFrom, b, bTo, pairTolerance);

    // Join at the pair nearest the middle: the earlier side up to it, the later side
    // after it. The pair itself is kept as the window it lies deeper in heard it, unless
    // only the other version keeps the joined list in time order.
    auto pairTime = [&](const std::pair<size_t, size_t>& p) { return (a[p.first].start + b[p.second].start) / 2.0; };
    std::vector<size_t> order(pairs.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        return std::fabs(pairTime(pairs[x]) - middle) < std::fabs(pairTime(pairs[y]) - middle);
    });
    for (size_t k : order) {
        const auto [i, j] = pairs[k];
        const bool earlierFits = j + 1 >= b.size() || a[i].start <= b[j + 1].start + kSlack;
        const bool laterFits = i == 0 || a[i - 1].start <= b[j].start + kSlack;
        const bool earlierNearer = pairTime(pairs[k]) < middle;
        for (bool earlier : {earlierNearer, !earlierNearer}) {
            if (earlier && earlierFits) return joined(i + 1, j + 1);
            if (!earlier && laterFits) return joined(i, j);
        }
    }

    // Nothing both windows heard: each keeps its half of the span.
    Tokens out;
    for (const auto& t : a)
        if (t.start < middle) out.push_back(t);
    for (const auto& t : b)
        if (t.start >= middle) out.push_back(t);
    return out;
}

std::vector<std::pair<int64_t, int64_t>> planWindows(int64_t samples, int64_t window, int64_t overlap,
                                                     int64_t minimum, int64_t frame) {
    frame = std::max<int64_t>(frame, 1);
    window = std::max(window, frame);
    if (samples <= window) return {{0, samples}};
    const int64_t hop = std::max(frame, (window - overlap) / frame * frame);
    std::vector<std::pair<int64_t, int64_t>> windows;
    for (int64_t start = 0;; start += hop) {
        const int64_t end = std::min(samples, start + window);
        if (end - start < minimum) start = std::max<int64_t>(0, end - minimum) / frame * frame;
        windows.emplace_back(start, end);
        if (end == samples) return windows;
    }
}

}  // namespace vocalet::runtime
