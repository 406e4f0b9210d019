// Joining the token lists of overlapping windows.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "runtime/token_merge.h"

namespace vocalet::runtime {

// Failure messages show tokens as id@start.
void PrintTo(const AlignedToken& t, std::ostream* os) { *os << t.id << "@" << t.start; }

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
        {"agreement needs starts within three frames: cut in the middle",
         seq({{1, 0.0}, {2, 1.0}, {3, 2.0}, {4, 3.0}}),
         seq({{3, 2.3}, {4, 3.3}, {7, 4.5}}), 1.8, 3.5, {1, 2, 3, 4, 7}},
        {"subsequence when a token differs",
         seq({{1, 0.0}, {2, 1.0}, {3, 2.0}, {9, 2.5}, {4, 3.0}, {5, 3.5}}),
         seq({{2, 1.0}, {3, 2.0}, {8, 2.5}, {8, 2.6}, {4, 3.0}, {6, 4.5}}), 1.0, 3.6, {1, 2, 3, 8, 8, 4, 6}},
        {"nothing paired in the shared span: cut in the middle",
         seq({{1, 0.0}, {2, 1.9}}), seq({{3, 1.5}, {4, 3.0}}), 1.5, 2.0, {1, 4}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ids(mergeOverlappingTokens(c.a, c.b, c.sharedStart, c.sharedEnd)), c.expected) << c.name;
}

TEST(TokenMerge, TokensHeardByBothWindowsAreKeptOnceInEachSidesOrder) {
    // Windows [0, 120] and [105, 130] s: the shared span is [105, 120], its middle 112.5.
    struct Case {
        const char* name;
        std::vector<AlignedToken> a, b;
        std::vector<AlignedToken> expected;
    };
    const Case cases[] = {
        // Times half a frame apart: the later side's 6 must stay before its own 3.
        {"same side never reordered", seq({{4, 116.00}, {6, 118.80}, {2, 118.80}}),
         seq({{4, 115.96}, {6, 118.76}, {3, 118.76}}), seq({{4, 115.96}, {6, 118.76}, {3, 118.76}})},
        {"a lone shared token at the middle", seq({{1, 100.0}, {9, 112.44}}),
         seq({{9, 112.52}, {5, 125.0}}), seq({{1, 100.0}, {9, 112.44}, {5, 125.0}})},
        {"a lone shared token at the middle, times swapped", seq({{1, 100.0}, {9, 112.52}}),
         seq({{9, 112.44}, {5, 125.0}}), seq({{1, 100.0}, {9, 112.52}, {5, 125.0}})},
        {"a lone shared token near the later edge", seq({{9, 119.84}}), seq({{9, 119.68}, {5, 121.0}}),
         seq({{9, 119.68}, {5, 121.0}})},
        {"a lone shared token near the earlier edge", seq({{1, 104.0}, {9, 105.04}}), seq({{9, 105.20}}),
         seq({{1, 104.0}, {9, 105.04}})},
        {"a token heard on both sides of the span's start", seq({{1, 104.0}, {9, 104.92}, {5, 106.0}}),
         seq({{9, 105.04}, {5, 106.0}, {6, 125.0}}), seq({{1, 104.0}, {9, 104.92}, {5, 106.0}, {6, 125.0}})},
        {"a repeated id with times 2-3 frames apart", seq({{2, 114.40}, {11, 114.40}, {11, 114.72}}),
         seq({{2, 114.36}, {11, 114.60}, {11, 114.76}}), seq({{2, 114.36}, {11, 114.60}, {11, 114.76}})},
        {"a repeated id with times 3 frames apart", seq({{2, 110.40}, {11, 110.64}, {11, 110.96}}),
         seq({{2, 110.40}, {11, 110.40}, {11, 110.72}}), seq({{2, 110.40}, {11, 110.64}, {11, 110.96}})},
        {"one side hears the repeat once", seq({{2, 110.40}, {11, 110.48}, {11, 110.56}, {3, 111.0}}),
         seq({{2, 110.40}, {11, 110.56}, {3, 111.0}}), seq({{2, 110.40}, {11, 110.48}, {11, 110.56}, {3, 111.0}})},
    };
    for (const auto& c : cases) {
        const auto merged = mergeOverlappingTokens(c.a, c.b, 105.0, 120.0);
        EXPECT_EQ(merged, c.expected) << c.name << ": got ids " << ::testing::PrintToString(ids(merged));
    }
}

TEST(TokenMerge, DisagreementsGoToTheWindowTheyLieDeeperIn) {
    // Windows [0, 120] and [105, 130] s, middle 112.5. Between agreeing tokens the two
    // sides hear a few stretches differently.
    struct Case {
        const char* name;
        std::vector<AlignedToken> a, b;
        std::vector<int64_t> expected;
    };
    const Case cases[] = {
        {"equally long versions: each stretch from the window it lies deeper in",
         seq({{1, 100.0}, {2, 106.0}, {20, 107.0}, {3, 108.0}, {22, 109.0}, {4, 113.0}, {7, 118.8}, {6, 119.5}}),
         seq({{2, 106.0}, {21, 107.0}, {3, 108.0}, {23, 109.0}, {4, 113.0}, {8, 118.8}, {6, 119.5}, {9, 125.0}}),
         {1, 2, 20, 3, 22, 4, 8, 6, 9}},
        {"a longer version near the later window's start loses",
         seq({{1, 100.0}, {2, 106.0}, {20, 107.0}, {3, 108.0}, {22, 109.0}, {4, 113.0}, {5, 116.0}}),
         seq({{2, 106.0}, {21, 106.9}, {24, 107.2}, {3, 108.0}, {23, 109.0}, {4, 113.0}, {5, 116.0}, {9, 125.0}}),
         {1, 2, 20, 3, 22, 4, 5, 9}},
        {"a longer version near the earlier window's end loses",
         seq({{1, 100.0}, {2, 106.0}, {3, 111.5}, {4, 113.2}, {7, 118.2}, {7, 118.5}, {7, 118.8}, {6, 119.5}}),
         seq({{2, 106.0}, {3, 111.5}, {4, 113.2}, {8, 118.8}, {6, 119.5}}), {1, 2, 3, 4, 8, 6}},
        {"a stretch heard only by the earlier window, near its end",
         seq({{1, 100.0}, {2, 106.0}, {3, 112.0}, {7, 118.4}, {6, 119.5}}),
         seq({{2, 106.0}, {3, 112.0}, {6, 119.5}}), {1, 2, 3, 6}},
        {"a stretch heard only by the later window, near its start",
         seq({{1, 100.0}, {2, 106.0}, {3, 112.0}}), seq({{8, 105.1}, {2, 106.0}, {3, 112.0}, {6, 119.5}}),
         {1, 2, 3, 6}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ids(mergeOverlappingTokens(c.a, c.b, 105.0, 120.0)), c.expected) << c.name;
}

TEST(TokenMerge, RandomStreamsLoseDuplicateAndReorderNothing) {
    // Windows [0, 120] s and [1312 frames, 130 s], as the runtime places them. The true
    // tokens run from 100 s to 125 s, one every 3 to 8 frames; an id recurs at most once
    // a second. Each window hears the true tokens in its range a frame early or late at
    // random, misses some and mishears some (as an id no other token has).
    constexpr double kFrame = 0.08;
    constexpr int kSpanStart = 1312, kSpanEnd = 1500;
    const double sharedStart = kSpanStart * kFrame, sharedEnd = kSpanEnd * kFrame;
    const double middle = (sharedStart + sharedEnd) / 2.0;
    enum Heard { kMissed, kRight, kWrong };
    size_t wrongOrMissedInSpan = 0;
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        std::mt19937 rng(seed);
        auto uniform = [&](int from, int to) { return std::uniform_int_distribution<int>(from, to)(rng); };
        std::vector<int> frames;
        std::vector<int64_t> truth;
        auto recent = [&](int64_t id, int frame) {
            for (size_t k = 0; k < truth.size(); ++k)
                if (truth[k] == id && frame - frames[k] < 13) return true;
            return false;
        };
        for (int f = 1250 + uniform(0, 7); f < 1562; f += uniform(3, 8)) {
            int64_t id;
            do id = uniform(1, 40);
            while (recent(id, f));
            frames.push_back(f);
            truth.push_back(id);
        }
        struct Side {
            std::vector<AlignedToken> tokens;
            std::vector<Heard> heard;
            std::vector<size_t> position;  // of each true token in `tokens`
        };
        std::map<std::pair<int64_t, long long>, size_t> trueIndex;  // (id, frame) heard → true token
        auto hear = [&](int from, int to, int side) {
            Side s{{}, std::vector<Heard>(truth.size(), kMissed), std::vector<size_t>(truth.size(), 0)};
            for (size_t k = 0; k < truth.size(); ++k) {
                if (frames[k] < from || frames[k] >= to) continue;
                const int roll = uniform(0, 9);
                if (roll == 0) continue;
                const int64_t id = roll == 1 ? 10000 + static_cast<int64_t>(2 * k) + side : truth[k];
                const int frame = std::clamp(frames[k] + uniform(-1, 1), from, to - 1);
                s.heard[k] = roll == 1 ? kWrong : kRight;
                s.position[k] = s.tokens.size();
                s.tokens.push_back({id, frame * kFrame, kFrame});
                trueIndex[{id, frame}] = k;
            }
            return s;
        };
        const Side a = hear(0, kSpanEnd, 0), b = hear(kSpanStart, 1625, 1);
        const auto merged = mergeOverlappingTokens(a.tokens, b.tokens, sharedStart, sharedEnd, 3 * kFrame);

        // Every kept token is one of the windows', in the true order, none twice.
        expectTimeOrder(merged);
        std::vector<long> keptAs(truth.size(), -1);  // 0: the earlier window's version, 1: the later's
        size_t previous = 0;
        for (size_t m = 0; m < merged.size(); ++m) {
            const auto found = trueIndex.find({merged[m].id, std::llround(merged[m].start / kFrame)});
            ASSERT_NE(found, trueIndex.end()) << "token " << m << " is neither window's";
            const size_t k = found->second;
            ASSERT_TRUE(m == 0 || k > previous) << "token " << m << " out of order or twice";
            previous = k;
            keptAs[k] = a.heard[k] != kMissed && a.tokens[a.position[k]] == merged[m] ? 0 : 1;
        }
        for (size_t k = 0; k < truth.size(); ++k) {
            const bool byA = a.heard[k] != kMissed, byB = b.heard[k] != kMissed;
            // Outside the shared span the one window that heard a token keeps it.
            if (byA && a.tokens[a.position[k]].start < sharedStart) {
                EXPECT_EQ(keptAs[k], 0) << "lost token " << k;
            }
            if (byB && b.tokens[b.position[k]].start >= sharedEnd) {
                EXPECT_EQ(keptAs[k], 1) << "lost token " << k;
            }
            // A token both windows heard, rightly or not, is kept once.
            if (byA && byB) {
                EXPECT_GE(keptAs[k], 0) << "lost token " << k << " heard by both";
            }
            // Where they disagree, the window the token lies deeper in decides, at least
            // wherever a token both heard alike lies between it and the span's middle.
            if (a.heard[k] == b.heard[k] && a.heard[k] != kWrong) continue;
            const double t = frames[k] * kFrame;
            if (t < sharedStart || t >= sharedEnd) continue;
            bool anchored = false;
            for (size_t p = 0; p < truth.size(); ++p) {
                const double tp = frames[p] * kFrame;
                const bool between = t < middle ? t < tp && tp < middle : middle < tp && tp < t;
                if (between && a.heard[p] == kRight && b.heard[p] == kRight) anchored = true;
            }
            if (!anchored) continue;
            ++wrongOrMissedInSpan;
            const bool deeperIsA = t < middle;
            const Heard deeper = deeperIsA ? a.heard[k] : b.heard[k];
            EXPECT_EQ(keptAs[k], deeper == kMissed ? -1 : (deeperIsA ? 0 : 1)) << "token " << k << " at " << t;
        }
    }
    EXPECT_GT(wrongOrMissedInSpan, 1500u);  // the streams do disagree
}

TEST(TokenMerge, WindowsStartOnWholeEncoderFrames) {
    constexpr int64_t kFrame = 1280;  // samples: subsampling 8 × hop 160
    struct Case {
        const char* name;
        int64_t samples, window, overlap, minimum;
        std::vector<std::pair<int64_t, int64_t>> expected;
    };
    const Case cases[] = {
        {"fits in one window", 80000, 96000, 12000, 16000, {{0, 80000}}},
        // 105 s would be 1312.5 frames: the second window starts at 1312.
        {"two minutes and ten seconds", 2080000, 1920000, 240000, 16000, {{0, 1920000}, {1679360, 2080000}}},
        {"two-second windows", 80000, 32000, 4000, 16000, {{0, 32000}, {26880, 58880}, {53760, 80000}}},
        {"a short last window starts earlier, on a frame", 61880, 32000, 4000, 16000,
         {{0, 32000}, {26880, 58880}, {44800, 61880}}},
        {"a one-frame window still moves on", 3000, 1280, 160, 160, {{0, 1280}, {1280, 2560}, {2560, 3000}}},
    };
    for (const auto& c : cases) {
        const auto windows = planWindows(c.samples, c.window, c.overlap, c.minimum, kFrame);
        EXPECT_EQ(windows, c.expected) << c.name;
        for (const auto& w : windows) EXPECT_EQ(w.first % kFrame, 0) << c.name;
    }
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
    for (const auto& t : b) {
        if (t.start >= 120.0) {
            EXPECT_TRUE(contains(merged, t)) << t.start;
        }
    }
    // No moment is said twice: no two kept tokens start within a frame of each other.
    for (size_t i = 1; i < merged.size(); ++i) EXPECT_GT(merged[i].start - merged[i - 1].start, 0.2) << i;
}

}  // namespace
}  // namespace vocalet::runtime
