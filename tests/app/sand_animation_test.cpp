#include "app/sand_animation.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace vocalet {
namespace {

using Cell = SandHourglassView::CellState;
using Kind = IndicatorState::Kind;

// Random values from scripts; past the end of a script: integer 0, shade 0.5, no
// slide (0.99) and bit false.
class ScriptedRandom final : public SandRandomSource {
public:
    int uniformBelow(int n) override {
        bounds.push_back(n);
        return pop(ints, 0);
    }
    double uniform(double lo, double hi) override {
        if (lo == 0.4 && hi == 0.65) return pop(shades, 0.5);
        EXPECT_EQ(lo, 0.0);
        EXPECT_EQ(hi, 1.0);
        ++slideDraws;
        return pop(slides, 0.99);
    }
    bool randomBit() override {
        ++bitDraws;
        return pop(bits, false);
    }

    std::deque<int> ints;
    std::deque<double> shades, slides;
    std::deque<bool> bits;
    std::vector<int> bounds;
    int slideDraws = 0, bitDraws = 0;

private:
    template <typename T>
    static T pop(std::deque<T>& q, T fallback) {
        if (q.empty()) return fallback;
        T v = q.front();
        q.pop_front();
        return v;
    }
};

struct Fixture {
    Fixture() {
        auto r = std::make_unique<ScriptedRandom>();
        random = r.get();
        view = std::make_unique<SandHourglassView>(std::move(r));
    }
    void put(int row, int column, float shade = 0.5f) {
        auto i = static_cast<size_t>(SandHourglassView::index(row, column));
        ASSERT_EQ(view->grid[i], Cell::empty) << row << "," << column;
        view->grid[i] = Cell::sand;
        view->grainAlpha[i] = shade;
        ++view->grainCount;
    }
    // Fills inside cells from the bottom until `count` grains are present.
    void fillTo(int count) {
        for (int i = SandHourglassView::kCells - 1; i >= 0 && view->grainCount < count; --i)
            if (view->grid[static_cast<size_t>(i)] == Cell::empty) put(i / 22, i % 22);
    }
    ScriptedRandom* random = nullptr;
    std::unique_ptr<SandHourglassView> view;
};

TEST(SandHourglass, ShapeHasTheCapsuleOutline) {
    Fixture f;
    EXPECT_EQ(f.view->maxGrains, 1796);
    const std::vector<int> top = {3, 7, 11, 13, 15, 15, 17, 19};
    for (int r = 0; r < 92; ++r) {
        int inside = 0;
        for (int c = 0; c < 22; ++c) inside += f.view->cell(r, c) == Cell::empty;
        int expected = r < 8 ? top[static_cast<size_t>(r)] : (r >= 84 ? top[static_cast<size_t>(91 - r)] : 21);
        EXPECT_EQ(inside, expected) << "row " << r;
        EXPECT_EQ(f.view->cell(r, 0), Cell::wall) << "row " << r;
    }
    EXPECT_EQ(f.view->cell(0, 10), Cell::empty);
    EXPECT_EQ(f.view->cell(0, 11), Cell::empty);
    EXPECT_EQ(f.view->cell(0, 12), Cell::empty);
    EXPECT_EQ(f.view->cell(0, 9), Cell::wall);
    EXPECT_EQ(f.view->cell(0, 13), Cell::wall);
    const std::vector<int> halfWidths = {1, 3, 5, 6, 7, 7, 8, 9};
    for (int r = 0; r < 8; ++r) {
        EXPECT_EQ(f.view->halfWidthAtRow[static_cast<size_t>(r)], halfWidths[static_cast<size_t>(r)]);
        EXPECT_EQ(f.view->halfWidthAtRow[static_cast<size_t>(91 - r)], halfWidths[static_cast<size_t>(r)]);
    }
    EXPECT_EQ(f.view->halfWidthAtRow[8], 10);
    EXPECT_EQ(f.view->halfWidthAtRow[83], 10);
    EXPECT_EQ(f.view->grainCount, 0);
}

TEST(SandHourglass, RecordingBudgetFollowsTheSmoothedLevel) {
    struct Row {
        double smoothLevel;
        float budgetBefore;
        int grains;
        float budgetAfter;
    };
    const std::vector<Row> rows = {
        {0.1, 0.0f, 4, 0.5f},   // 4.5 owed: 4 now
        {0.1, 0.5f, 5, 0.0f},   // 5.0 owed: 5 next
        {0.03, 0.0f, 0, 0.0f},  // below 0.04 adds nothing
        {0.03, 2.7f, 2, 0.7f},  // only the leftover spawns
        {0.5, 0.0f, 6, 6.0f},   // 22.5 owed: at most 6 a frame, at most 6 kept
    };
    for (const auto& row : rows) {
        Fixture f;
        f.view->mode = IndicatorState::recording();
        f.view->smoothLevel = row.smoothLevel;
        f.view->spawnBudget = row.budgetBefore;
        f.random->ints = {0, 1, 2, 3, 4, 0};  // columns 9 ... 13, then 9 again
        f.view->stepSand(0);
        EXPECT_EQ(f.view->grainCount, row.grains) << row.smoothLevel << " " << row.budgetBefore;
        EXPECT_NEAR(f.view->spawnBudget, row.budgetAfter, 1e-5);
        for (int bound : f.random->bounds) EXPECT_EQ(bound, 5);
        EXPECT_EQ(f.view->frameCount, 1);
    }
}

TEST(SandHourglass, RecordingSpawnsInTheFirstFreeTopCellOfItsColumn) {
    Fixture f;
    f.view->mode = IndicatorState::recording();
    f.view->spawnBudget = 4;
    // Column 9 is wall in row 0, so its grain starts in row 1; column 11 twice: rows 0 then 1.
    f.random->ints = {0, 2, 2, 2};
    f.random->shades = {0.4, 0.65, 0.5, 0.6};
    // Column 11 already holds rows 0 to 2 after the first three, so the fourth is lost.
    f.put(2, 11);
    f.view->stepSand(0);
    EXPECT_EQ(f.view->grainCount, 1 + 3);
    // After one fall pass: the column-9 grain went from row 1 to 2.
    EXPECT_EQ(f.view->cell(2, 9), Cell::sand);
    EXPECT_FLOAT_EQ(f.view->grainAlpha[SandHourglassView::index(2, 9)], 0.4f);
    EXPECT_EQ(f.view->grainAlpha[SandHourglassView::index(1, 9)], 0.0f);
}

TEST(SandHourglass, FallRules) {
    // A grain above an empty cell falls one row per pass, whatever the random source says.
    {
        Fixture f;
        f.view->mode = IndicatorState::recording();
        f.put(10, 5, 0.45f);
        f.random->slides = {0.0, 0.0};
        f.view->stepSand(0);
        EXPECT_EQ(f.view->cell(11, 5), Cell::sand);
        EXPECT_EQ(f.view->cell(10, 5), Cell::empty);
        EXPECT_FLOAT_EQ(f.view->grainAlpha[SandHourglassView::index(11, 5)], 0.45f);
        EXPECT_EQ(f.random->slideDraws, 0);
    }
    // On a full column: below 0.6 it slides, to the preferred side when both are free
    // and the random bit says so; at 0.6 it stays. The grain sits in row 90 on a
    // grain in the bottom row (which never moves), column 11.
    struct Row {
        int64_t frameCount;
        double slide;
        bool bit;
        bool blockLeft, blockRight;
        int expectedColumn;
    };
    // frameCount + 11 odd -> left (10) first; even -> right (12) first.
    const std::vector<Row> rows = {
        {0, 0.59, true, false, false, 10},   // odd: first = left
        {0, 0.59, false, false, false, 12},  // bit false: the second
        {1, 0.59, true, false, false, 12},   // even: first = right
        {0, 0.59, true, true, false, 12},    // only the right is free
        {0, 0.59, true, false, true, 10},    // only the left is free
        {0, 0.59, true, true, true, 11},     // none free: stays
        {0, 0.6, true, false, false, 11},    // no slide
    };
    for (const auto& row : rows) {
        Fixture f;
        f.view->mode = IndicatorState::recording();
        f.view->frameCount = row.frameCount;
        f.put(90, 11);
        f.put(91, 11);
        if (row.blockLeft) f.put(91, 10);
        if (row.blockRight) f.put(91, 12);
        f.random->slides = {row.slide};
        f.random->bits = {row.bit};
        f.view->stepSand(0);
        int landed = f.view->cell(90, 11) == Cell::sand ? 11 : -1;
        if (!row.blockLeft && f.view->cell(91, 10) == Cell::sand) landed = 10;
        if (!row.blockRight && f.view->cell(91, 12) == Cell::sand) landed = 12;
        EXPECT_EQ(landed, row.expectedColumn)
            << "frame " << row.frameCount << " slide " << row.slide << " bit " << row.bit;
        EXPECT_EQ(f.random->slideDraws, 1);
        EXPECT_EQ(f.random->bitDraws, !row.blockLeft && !row.blockRight && row.slide < 0.6 ? 1 : 0);
        EXPECT_EQ(f.view->grainCount, 2 + row.blockLeft + row.blockRight);
    }
}

TEST(SandHourglass, RecordingEmptiesAFullCapsuleAfterAFade) {
    Fixture f;
    f.view->mode = IndicatorState::recording();
    f.fillTo(1616);
    auto before = f.view->grid;
    f.view->stepSand(1.0);
    EXPECT_TRUE(f.view->resetting);
    EXPECT_EQ(f.view->resetStartTime, 1.0);
    EXPECT_EQ(f.view->grid, before);
    EXPECT_EQ(f.view->frameCount, 0);
    f.view->stepSand(1.29);  // not yet more than 0.3 s
    EXPECT_EQ(f.view->grainCount, 1616);
    f.view->stepSand(1.31);
    EXPECT_FALSE(f.view->resetting);
    EXPECT_EQ(f.view->grainCount, 0);
    for (int i = 0; i < SandHourglassView::kCells; ++i) EXPECT_NE(f.view->grid[static_cast<size_t>(i)], Cell::sand);
}

TEST(SandHourglass, TranscribingFillsTheUpperHalfAndSignalsCompletion) {
    Fixture f;
    f.view->mode = IndicatorState::transcribing();
    f.view->stepSand(0);
    // 150 attempts, each a column below 22 and a row below 46; with the script's
    // zeros they all hit one cell, which is wall, so nothing spawns.
    ASSERT_EQ(f.random->bounds.size(), 300u);
    for (size_t i = 0; i < 300; ++i) EXPECT_EQ(f.random->bounds[i], i % 2 == 0 ? 22 : 46);
    EXPECT_EQ(f.view->grainCount, 0);

    // Row 0, column 11 is inside: one grain, then six passes take it to row 6.
    f.random->ints = {11, 0};
    f.view->stepSand(0);
    EXPECT_EQ(f.view->grainCount, 1);
    EXPECT_EQ(f.view->cell(6, 11), Cell::sand);

    Fixture full;
    full.view->mode = IndicatorState::transcribing();
    full.fillTo(1616);
    auto before = full.view->grid;
    full.view->stepSand(0);
    EXPECT_TRUE(full.view->fillComplete);
    EXPECT_FALSE(full.view->resetting);
    EXPECT_EQ(full.view->grid, before);
}

TEST(SandHourglass, OnlyRecordingTranscribingAndDoneAdvance) {
    struct Row {
        IndicatorState mode;
        bool steps;
        double levelAfter;  // audio level 1, smoothed level 0.5 before
    };
    const std::vector<Row> rows = {
        {IndicatorState::idle(), false, 0.5},      {IndicatorState::loading(), false, 0.5},
        {IndicatorState::error("x"), false, 0.5},  {IndicatorState::recording(), true, 0.65},
        {IndicatorState::transcribing(), true, 0.65}, {IndicatorState::done(), true, 0.475},
    };
    for (const auto& row : rows) {
        Fixture f;
        f.view->mode = row.mode;
        f.view->audioLevel = 1.0;
        f.view->smoothLevel = 0.5;
        f.put(10, 11);
        f.view->advanceForDisplay(0);
        EXPECT_EQ(f.view->frameCount, row.steps ? 1 : 0) << static_cast<int>(row.mode.kind);
        EXPECT_EQ(f.view->cell(10, 11) == Cell::sand, !row.steps);
        EXPECT_NEAR(f.view->smoothLevel, row.levelAfter, 1e-12);
    }
}

TEST(SandHourglass, GeometryAndShades) {
    auto g = SandHourglassView::grainLayout(28, 120);
    EXPECT_NEAR(g.cellSize, 24.0 / 22.0, 1e-12);  // about 1.09 points
    EXPECT_NEAR(g.inset, 0.08 * g.cellSize, 1e-12);
    EXPECT_NEAR(g.originX, 2.0, 1e-12);
    EXPECT_NEAR(g.originY, (120 - 92 * g.cellSize) / 2, 1e-12);
    struct Row {
        float alpha;
        int band;
    };
    const Row rows[] = {{0.4f, 0}, {0.4399f, 0}, {0.44f, 1}, {0.5f, 2}, {0.56f, 3}, {0.6199f, 3},
                        {0.62f, 4}, {0.65f, 4},  {0.0f, -1}, {0.37f, -1}, {0.69f, -1}};
    for (const auto& r : rows) EXPECT_EQ(SandHourglassView::shadeBand(r.alpha), r.band) << r.alpha;

    // Real shades land in 0.4 ... 0.65 and every one has a band.
    SandHourglassView real;
    real.mode = IndicatorState::transcribing();
    for (int i = 0; i < 5; ++i) real.stepSand(0);
    EXPECT_GT(real.grainCount, 100);
    for (int i = 0; i < SandHourglassView::kCells; ++i) {
        if (real.grid[static_cast<size_t>(i)] != Cell::sand) continue;
        float a = real.grainAlpha[static_cast<size_t>(i)];
        EXPECT_GE(a, 0.4f);
        EXPECT_LE(a, 0.65f);
        EXPECT_GE(SandHourglassView::shadeBand(a), 0);
    }
}

}  // namespace
}  // namespace vocalet
