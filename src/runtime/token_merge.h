#pragma once
// Tokens with their times, and the joining of transcripts of overlapping windows of
// long audio: the longest run of tokens both windows agree on (same id, start within
// half the overlap) is kept once; failing that, a longest common subsequence under
// the same rule; failing that, a cut at the midpoint of the overlap.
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

// `a` is the earlier window's tokens, `b` the later one's, both on the same time axis;
// `overlap` is the windows' overlap in seconds.
std::vector<AlignedToken> mergeOverlappingTokens(const std::vector<AlignedToken>& a,
                                                 const std::vector<AlignedToken>& b, double overlap);

}  // namespace vocalet::runtime
