#pragma once
// The falling-sand simulation inside the floating indicator: a capsule of 22 × 92
// cells in which grains trickle in while the user speaks (at a rate that follows
// the voice level), fill quickly while the transcript is produced, and are emptied
// when the capsule is nearly full. Drawing lives in the window layer; this is the
// state it draws and the step it advances by once per displayed frame.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace vocalet {

// What the indicator shows (`FloatingIndicator::State`, the sand view's `Mode`).
struct IndicatorState {
    enum class Kind { idle, recording, transcribing, done, loading, error };
    Kind kind = Kind::idle;
    std::string message;  // error only

    static IndicatorState idle() { return {Kind::idle, {}}; }
    static IndicatorState recording() { return {Kind::recording, {}}; }
    static IndicatorState transcribing() { return {Kind::transcribing, {}}; }
    static IndicatorState done() { return {Kind::done, {}}; }
    static IndicatorState loading() { return {Kind::loading, {}}; }
    static IndicatorState error(std::string message) { return {Kind::error, std::move(message)}; }
    bool operator==(const IndicatorState&) const = default;
};

// Random values for the simulation; tests script them.
class SandRandomSource {
public:
    virtual ~SandRandomSource() = default;
    // A uniform integer in 0 ... n - 1 (unbiased).
    virtual int uniformBelow(int n) = 0;
    // A uniform value in lo ... hi, both included.
    virtual double uniform(double lo, double hi) = 0;
    virtual bool randomBit() = 0;
};

// A fast generator seeded from the system's entropy source.
std::unique_ptr<SandRandomSource> makeSystemSandRandom();

class SandHourglassView {
public:
    enum class CellState : uint8_t { empty = 0, sand = 1, wall = 2 };
    using Mode = IndicatorState;

    static constexpr int kColumns = 22;
    static constexpr int kRows = 92;
    static constexpr int kCells = kColumns * kRows;  // 2024, row-major, row 0 at the top

    explicit SandHourglassView(std::unique_ptr<SandRandomSource> random = makeSystemSandRandom());

    double audioLevel = 0;  // latest input level 0 ... 1, written by the owner
    Mode mode;
    std::array<CellState, kCells> grid{};
    std::array<float, kCells> grainAlpha{};  // shade of each sand cell, 0 elsewhere
    int64_t frameCount = 0;                  // its parity alternates the scan direction
    double smoothLevel = 0;
    float spawnBudget = 0;  // grains owed to the recording spawner, 0 ... 6
    int grainCount = 0;
    int maxGrains = 0;  // inside (non-wall) cells: 1796
    bool resetting = false;
    double resetStartTime = 0;  // seconds on the indicator's clock
    bool fillComplete = false;  // read and cleared by the indicator
    std::array<int, kRows> halfWidthAtRow{};

    static constexpr int index(int row, int column) { return row * kColumns + column; }
    CellState cell(int row, int column) const { return grid[static_cast<size_t>(index(row, column))]; }

    // Every cell back to wall or empty by the shape; no grains.
    void resetSand();
    // What each displayed frame does before drawing: in recording and transcribing
    // the level is smoothed towards `audioLevel`, in done it decays; those three
    // modes then take one simulation step. Idle, loading and error do nothing.
    void advanceForDisplay(double now);
    // One simulation step at time `now` (seconds).
    void stepSand(double now);

    // Drawing geometry for a view of the given size (points).
    struct GrainLayout {
        double cellSize, inset, side, originX, originY;
    };
    static GrainLayout grainLayout(double width, double height);
    // The five grain shades' alpha values, and the shade band a grain's value falls
    // in (0 ... 4), or -1 when it falls in none.
    static constexpr std::array<float, 5> kShadeAlpha{0.42f, 0.47f, 0.52f, 0.57f, 0.65f};
    static int shadeBand(float grainAlpha);

    static constexpr double kResetFadeSeconds = 0.15;
    static constexpr double kResetSeconds = 0.3;

private:
    void buildHourglassShape();
    void spawnAt(size_t i);
    void fall(int passes);

    std::unique_ptr<SandRandomSource> random_;
    std::array<CellState, kCells> shape_{};
};

}  // namespace vocalet
