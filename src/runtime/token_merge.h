#pragma once
// Tokens with their times, and the joining of transcripts of overlapping windows of
// long audio. Only the span both windows heard is compared: there the longest run of
// tokens both windows agree on (same id, starts at most two encoder frames apart) is
// kept once; failing that, a longest common subsequence under the same rule; failing
// that, a cut at the middle of the span. Every token of the earlier window before the
// span and every token of the later window after it is kept, and the result is in
// time order.
#include <cstdint>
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
// their starts lie at most this far apart: two encoder frames of 80 ms.
constexpr double kTokenPairTolerance = 0.16;

// `a` holds the tokens so far (ending with the earlier window's), `b` the later
// window's, both on the same time axis. The windows both heard [sharedStart,
// sharedEnd]: the later window's start and the earlier window's end, in seconds.
std::vector<AlignedToken> mergeOverlappingTokens(const std::vector<AlignedToken>& a,
                                                 const std::vector<AlignedToken>& b, double sharedStart,
                                                 double sharedEnd, double pairTolerance = kTokenPairTolerance);

}  // namespace vocalet::runtime
