#pragma once
// Long audio: the overlapping windows it is transcribed in, and the joining of the
// windows' token lists.
//
// Two windows both heard the span [later window's start, earlier window's end]. There
// the two token lists are aligned: a token of each side with the same id, starting at
// most a few encoder frames apart, is one token heard twice (a pair); the alignment
// keeps the most pairs, and of equally many the closest ones. Each point of the span is
// best heard by the window it lies deeper in: the earlier one before the span's middle,
// the later one from there on. So the lists are joined at the pair nearest the middle:
// the earlier side up to it, the later side after it, that pair kept once. Every
// disagreement between pairs thereby goes to the window nearer to it, and neither
// side's tokens are ever reordered. With no pair at all the lists are cut at the middle.
#include <cstdint>
#include <utility>
#include <vector>

namespace vocalet::runtime {

struct AlignedToken {
    int64_t id = 0;
    double start = 0.0;     // seconds
    double duration = 0.0;  // seconds
    double end() const { return start + duration; }
    bool operator==(const AlignedToken&) const = default;
};

// Two tokens of the two windows are the same token when their ids are equal and
// their starts lie at most this far apart: three encoder frames of 80 ms.
constexpr double kTokenPairTolerance = 0.24;

// `a` holds the tokens so far (ending with the earlier window's), `b` the later
// window's, both on the same time axis. The windows both heard [sharedStart,
// sharedEnd]: the later window's start and the earlier window's end, in seconds.
std::vector<AlignedToken> mergeOverlappingTokens(const std::vector<AlignedToken>& a,
                                                 const std::vector<AlignedToken>& b, double sharedStart,
                                                 double sharedEnd, double pairTolerance = kTokenPairTolerance);

// The windows [start, end) in samples that cover `samples` samples: one window when it
// fits, otherwise windows of `window` samples whose starts step by `window - overlap`
// rounded down to whole encoder frames of `frame` samples (at least one frame), so that
// every window's tokens lie on the same frame grid. A last window shorter than
// `minimum` starts earlier (again on a whole frame) so that it holds the minimum.
std::vector<std::pair<int64_t, int64_t>> planWindows(int64_t samples, int64_t window, int64_t overlap,
                                                     int64_t minimum, int64_t frame);

}  // namespace vocalet::runtime
