// Joining the token lists of overlapping windows.
#include <gtest/gtest.h>

#include <cmath>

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

bool contains(const std::vector<AlignedToken>& list, const AlignedToken& token) {
    for (const auto& t : list)
        if (t == token) return true;
    return false;
}

void expectTimeOrder(const std::vector<AlignedToken>& tokens) {
    for (size_t i = 1; i < tokens.size(); ++i)
        EXPECT_LE(tokens[i - 1].start, tokens[i].start) << "token " << i << " goes back in time";
}

TEST(TokenMerge, JoinsOverlappingWindowsOnTheirAgreement) {
    struct Case {
        const char* name;
        std::vector<AlignedToken> a, b;
        double sharedStart, sharedEnd;
        std::vector<int64_t> expected;
    };
    const Case cases[] = {
        {"either side empty", {}, seq({{1, 0.0}}), 0.0, 2.0, {1}},
        {"no shared span", seq({{1, 0.0}, {2, 1.0}}), seq({{3, 2.0}, {4, 3.0}}), 1.5, 1.5, {1, 2, 3, 4}},
        {"contiguous agreement kept once",
         seq({{1, 0.0}, {2, 1.0}, {3, 2.0}, {4, 3.0}, {5, 4.0}}),
         seq({{3, 2.02}, {4, 3.01}, {5, 4.0}, {6, 5.0}}), 2.0, 4.5, {1, 2, 3, 4, 5, 6}},
        {"agreement needs starts within two frames: cut in the middle",
         seq({{1, 0.0}, {2, 1.0}, {3, 2.0}, {4, 3.0}}),
         seq({{3, 2.3}, {4, 3.3}, {7, 4.5}}), 1.8, 3.5, {1, 2, 3, 4, 7}},
        {"subsequence when a token differs",
         seq({{1, 0.0}, {2, 1.0}, {3, 2.0}, {9, 2.5}, {4, 3.0}, {5, 3.5}}),
         seq({{2, 1.0}, {3, 2.0}, {8, 2.5}, {8, 2.6}, {4, 3.0}, {6, 4.5}}), 1.0, 3.6, {1, 2, 3, 8, 8, 4, 6}},
        {"too few tokens in the shared span: cut in the middle",
         seq({{1, 0.0}, {2, 1.9}}), seq({{3, 1.5}, {4, 3.0}}), 1.5, 2.0, {1, 4}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ids(mergeOverlappingTokens(c.a, c.b, c.sharedStart, c.sharedEnd)), c.expected) << c.name;
}

// A passage of `period` seconds said over and over: one token every 0.4 s, ids 1..5.
std::vector<AlignedToken> passage(double from, double to, double jitter) {
    std::vector<AlignedToken> out;
    for (int k = 0; k * 0.4 < to - 1e-9; ++k) {
        const double start = k * 0.4 + jitter * ((k % 3) - 1);
        if (start >= from && start < to) out.push_back({k % 5 + 1, start, 0.08});
    }
    return out;
}

TEST(TokenMerge, TokensOnlyTheLaterWindowHeardAreAllKept) {
    // Windows [0, 120] and [105, 130] s: 15 s both heard, 10 s only the later one.
    const auto a = passage(0.0, 120.0, 0.0);
    auto b = passage(105.0, 130.0, 0.03);
    // The later window hears one extra token in the shared span and misses another.
    b.insert(b.begin() + 10, AlignedToken{9, b[9].start + 0.2, 0.08});
    b.erase(b.begin() + 20);
    const auto merged = mergeOverlappingTokens(a, b, 105.0, 120.0);

    expectTimeOrder(merged);
    size_t laterOnly = 0, earlierOnly = 0, shared = 0;
    for (const auto& t : b)
        if (t.start >= 120.0) {
            EXPECT_TRUE(contains(merged, t)) << "lost the later token at " << t.start;
            ++laterOnly;
        }
    for (const auto& t : a)
        if (t.start < 105.0) {
            EXPECT_TRUE(contains(merged, t)) << "lost the earlier token at " << t.start;
            ++earlierOnly;
        }
    for (const auto& t : merged)
        if (t.start >= 105.0 && t.start < 120.0) ++shared;
    EXPECT_GE(laterOnly, 24u);
    EXPECT_EQ(merged.size(), earlierOnly + shared + laterOnly);
    // The shared span is said once, not twice: about 15 s / 0.4 s tokens.
    EXPECT_NEAR(static_cast<double>(shared), 37.5, 2.0);
}

TEST(TokenMerge, RepeatedWordsSecondsApartAreNeverPaired) {
    // The same five ids recur every 2 s. Paired across seconds, the splice would jump
    // back in time; within two frames only the true counterparts pair.
    const auto a = passage(0.0, 120.0, 0.0);
    auto b = passage(105.0, 130.0, 0.05);
    b.erase(b.begin(), b.begin() + 3);  // the later window starts hearing a little late
    for (size_t k = 5; k < 30; k += 7) b[k].id = 7;  // and mishears a few tokens
    const auto merged = mergeOverlappingTokens(a, b, 105.0, 120.0);
    expectTimeOrder(merged);
    for (const auto& t : b)
        if (t.start >= 120.0) EXPECT_TRUE(contains(merged, t)) << t.start;
    // No moment is said twice: no two kept tokens start within a frame of each other.
    for (size_t i = 1; i < merged.size(); ++i) EXPECT_GT(merged[i].start - merged[i - 1].start, 0.2) << i;
}

}  // namespace
}  // namespace vocalet::runtime
