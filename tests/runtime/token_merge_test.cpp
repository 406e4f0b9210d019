// Joining the token lists of overlapping windows.
#include <gtest/gtest.h>

#include "runtime/token_merge.h"

namespace vocalet::runtime {
namespace {

std::vector<AlignedToken> seq(std::initializer_list<std::pair<int64_t, double>> items, double duration = 0.08) {
    std::vector<AlignedToken> out;
    for (auto [id, start] : items) out.push_back({id, start, duration});
    return out;
}

std::vector<int64_t> ids(const std::vector<AlignedToken>& t) {
    std::vector<int64_t> out;
    for (const auto& x : t) out.push_back(x.id);
    return out;
}

TEST(TokenMerge, JoinsOverlappingWindowsOnTheirAgreement) {
    struct Case {
        const char* name;
        std::vector<AlignedToken> a, b;
        double overlap;
        std::vector<int64_t> expected;
    };
    const Case cases[] = {
        {"either side empty", {}, seq({{1, 0.0}}), 2.0, {1}},
        {"no overlap in time", seq({{1, 0.0}, {2, 1.0}}), seq({{3, 2.0}, {4, 3.0}}), 1.0, {1, 2, 3, 4}},
        {"contiguous agreement kept once",
         seq({{1, 0.0}, {2, 1.0}, {3, 2.0}, {4, 3.0}, {5, 4.0}}),
         seq({{3, 2.02}, {4, 3.01}, {5, 4.0}, {6, 5.0}}), 3.0, {1, 2, 3, 4, 5, 6}},
        {"agreement needs close starts",
         seq({{1, 0.0}, {2, 1.0}, {3, 2.0}, {4, 3.0}}),
         seq({{3, 2.7}, {4, 3.7}, {7, 4.5}}), 1.0, {1, 2, 3, 4, 7}},
        {"subsequence when a token differs",
         seq({{1, 0.0}, {2, 1.0}, {3, 2.0}, {9, 2.5}, {4, 3.0}, {5, 3.5}}),
         seq({{2, 1.0}, {3, 2.0}, {8, 2.5}, {8, 2.6}, {4, 3.0}, {6, 4.5}}), 3.0, {1, 2, 3, 8, 8, 4, 6}},
        {"too few tokens in the overlap: cut at the midpoint",
         seq({{1, 0.0}, {2, 1.9}}), seq({{3, 1.5}, {4, 3.0}}), 1.0, {1, 4}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(mergeOverlappingTokens(c.a, c.b, c.overlap)), c.expected) << c.name;
}

}  // namespace
}  // namespace vocalet::runtime
