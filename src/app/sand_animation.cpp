/*
 * Simulates grains falling in a fixed grid of wall, empty and sand cells. Each displayed frame
 * enters through advanceForDisplay, which smooths the level and calls stepSand; that spawns grains
 * as the mode asks and then lets fall move them down. The grid, the shade array and the grain
 * count change together, so a cell holds a non-zero shade only while it is sand. The shape must be
 * built before the first reset, because a reset copies it.
 */
#include "app/sand_animation.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace vocalet {
namespace {

class SystemSandRandom final : public SandRandomSource {
public:
    SystemSandRandom() : engine_(std::random_device{}()) {}
    int uniformBelow(int n) override { return std::uniform_int_distribution<int>(0, n - 1)(engine_); }
    double uniform(double lo, double hi) override {
        // 53 random bits over 2^53 - 1 steps reach both ends.
        constexpr double kSteps = static_cast<double>((uint64_t{1} << 53) - 1);
        // The shift keeps the top 53 of 64 bits, as many as a double holds exactly.
        return lo + (hi - lo) * (static_cast<double>(engine_() >> 11) / kSteps);
    }
    bool randomBit() override { return (engine_() >> 63) != 0; }

private:
    std::mt19937_64 engine_;
};

using Cell = SandHourglassView::CellState;
constexpr int kCols = SandHourglassView::kColumns;
constexpr int kRows = SandHourglassView::kRows;

}  // namespace

std::unique_ptr<SandRandomSource> makeSystemSandRandom() { return std::make_unique<SystemSandRandom>(); }

SandHourglassView::SandHourglassView(std::unique_ptr<SandRandomSource> random) : random_(std::move(random)) {
    if (!random_) random_ = makeSystemSandRandom();
    buildHourglassShape();
    resetSand();
}

void SandHourglassView::buildHourglassShape() {
    for (int r = 0; r < kRows; ++r) {
        int hw = 10;
        int k = r < 8 ? r : (r >= 84 ? 91 - r : -1);
        // The ends are rounded by a square root over eight rows: k = 0 gives 0, raised to 1, k = 2
        // gives 5 and k = 7 gives 9, next to the straight part's 10.
        if (k >= 0) hw = std::max(1, static_cast<int>(10.0f * std::sqrt(static_cast<float>(k) * 0.125f)));
        halfWidthAtRow[static_cast<size_t>(r)] = hw;
    }
    maxGrains = 0;
    for (int r = 0; r < kRows; ++r) {
        for (int c = 0; c < kCols; ++c) {
            // The centre is column 11, so a half width of 10 opens columns 1 to 21 and column 0 is
            // wall in every row.
            int distance = c < 11 ? 11 - c : c - 11;
            bool wall = distance > halfWidthAtRow[static_cast<size_t>(r)];
            shape_[static_cast<size_t>(index(r, c))] = wall ? Cell::wall : Cell::empty;
            if (!wall) ++maxGrains;
        }
    }
}

void SandHourglassView::resetSand() {
    grid = shape_;
    grainAlpha.fill(0.0f);
    grainCount = 0;
}

void SandHourglassView::advanceForDisplay(double now) {
    switch (mode.kind) {
        case Mode::Kind::recording:
        case Mode::Kind::transcribing:
            // Moves 30% of the remaining gap per frame: from 0 towards a steady 1 the level goes
            // 0.3, then 0.51.
            smoothLevel += (audioLevel - smoothLevel) * 0.3;
            stepSand(now);
            break;
        case Mode::Kind::done:
            smoothLevel *= 0.95;
            stepSand(now);
            break;
        default:
            break;
    }
}

void SandHourglassView::spawnAt(size_t i) {
    grid[i] = Cell::sand;
    grainAlpha[i] = static_cast<float>(random_->uniform(0.4, 0.65));
    ++grainCount;
}

void SandHourglassView::stepSand(double now) {
    // Tested before the mode, so a reset that has begun finishes even if the mode changes
    // meanwhile. The grid stays frozen until the time is up, and spawning resumes on the following
    // step.
    if (resetting) {
        if (now - resetStartTime > kResetSeconds) {
            resetSand();
            resetting = false;
        }
        return;
    }
    // With 1796 inside cells the integer division gives 1616.
    const int threshold = maxGrains * 9 / 10;
    if (grainCount >= threshold) {
        if (mode.kind == Mode::Kind::recording) {
            resetting = true;
            resetStartTime = now;
        } else if (mode.kind == Mode::Kind::transcribing || mode.kind == Mode::Kind::done) {
            fillComplete = true;
        }
        return;
    }
    if (mode.kind == Mode::Kind::transcribing || mode.kind == Mode::Kind::done) {
        // Attempts that hit wall or sand are simply lost, so the fill slows as the upper half
        // crowds. At most 150 grains are added past the threshold test, which still fits: 1615 +
        // 150 is below 1796.
        for (int attempt = 0; attempt < 150; ++attempt) {
            int column = random_->uniformBelow(kCols);
            int row = random_->uniformBelow(46);
            auto i = static_cast<size_t>(index(row, column));
            if (grid[i] == Cell::empty) spawnAt(i);
        }
        fall(6);
    } else if (mode.kind == Mode::Kind::recording) {
        if (smoothLevel >= 0.04) spawnBudget += static_cast<float>(smoothLevel * 45.0);
        // The fraction carries over: at level 0.1 a frame adds 4.5, spawning 4 and keeping 0.5, so
        // the next spawns 5. Capping the remainder at 6 stops loud speech from building a backlog
        // that would pour on long after silence.
        int n = std::min(static_cast<int>(spawnBudget), 6);
        spawnBudget = std::min(spawnBudget - static_cast<float>(n), 6.0f);
        for (int attempt = 0; attempt < n; ++attempt) {
            int column = 9 + random_->uniformBelow(5);
            // Row 0 is open only in columns 10 to 12, so a grain in column 9 or 13 starts in row
            // 1. If all three rows are taken the grain is dropped, though its budget is spent.
            for (int row = 0; row < 3; ++row) {
                auto i = static_cast<size_t>(index(row, column));
                if (grid[i] == Cell::empty) {
                    spawnAt(i);
                    break;
                }
            }
        }
        fall(1);
    }
    // Not reached while resetting or full, so the scan parity advances only on steps that moved
    // sand.
    ++frameCount;
}

void SandHourglassView::fall(int passes) {
    const bool leftToRight = frameCount % 2 == 0;
    for (int pass = 0; pass < passes; ++pass) {
        // Going from the bottom up, a moved grain lands in a row already scanned and so drops at
        // most one row per pass. The last row is left out because nothing lies below it.
        for (int r = kRows - 2; r >= 0; --r) {
            for (int k = 0; k < kCols; ++k) {
                const int c = leftToRight ? k : kCols - 1 - k;
                const auto from = static_cast<size_t>(index(r, c));
                if (grid[from] != Cell::sand) continue;
                auto moveTo = [&](int column) {
                    auto to = static_cast<size_t>(index(r + 1, column));
                    grid[to] = Cell::sand;
                    grainAlpha[to] = grainAlpha[from];
                    grid[from] = Cell::empty;
                    grainAlpha[from] = 0.0f;
                };
                if (grid[static_cast<size_t>(index(r + 1, c))] == Cell::empty) {
                    moveTo(c);
                    continue;
                }
                // A blocked grain tries to slide in only about 60% of passes, so piles settle
                // unevenly over several frames.
                if (!(random_->uniform(0.0, 1.0) < 0.6)) continue;
                const bool leftFirst = (frameCount + c) % 2 != 0;
                const int first = leftFirst ? c - 1 : c + 1;
                const int second = leftFirst ? c + 1 : c - 1;
                auto isFree = [&](int column) {
                    // The column bounds come first: index would otherwise map column -1 or 22 onto
                    // a cell of a neighbouring row.
                    return column >= 0 && column < kCols &&
                           grid[static_cast<size_t>(index(r + 1, column))] == Cell::empty;
                };
                const bool firstFree = isFree(first), secondFree = isFree(second);
                if (firstFree && secondFree) {
                    moveTo(random_->randomBit() ? first : second);
                } else if (firstFree) {
                    moveTo(first);
                } else if (secondFree) {
                    moveTo(second);
                }
            }
        }
    }
}

SandHourglassView::GrainLayout SandHourglassView::grainLayout(double width, double height) {
    GrainLayout g{};
    // The 4 leaves a margin of at least 2 on each side, and the smaller ratio keeps cells square:
    // 26 × 96 gives cells of 1 with the origin at (2, 2).
    g.cellSize = std::min((height - 4) / kRows, (width - 4) / kCols);
    g.inset = 0.08 * g.cellSize;
    g.side = g.cellSize - 2 * g.inset;
    g.originX = (width - kCols * g.cellSize) / 2;
    g.originY = (height - kRows * g.cellSize) / 2;
    return g;
}

int SandHourglassView::shadeBand(float alpha) {
    for (int i = 0; i < 5; ++i) {
        // Bands are 0.06 wide from 0.38, so 0.47 falls in band 1. Spawned shades, 0.4 to 0.65, lie
        // within the five bands; an empty cell's 0 gives -1.
        float lo = 0.38f + 0.06f * static_cast<float>(i);
        float hi = lo + 0.06f;
        if (alpha >= lo && alpha < hi) return i;
    }
    return -1;
}

}  // namespace vocalet
