// The floating indicator's 60 Hz frame: one simulation step of the 22 × 92 sand
// grid and the drawing of the capsule at its active size (28 × 120 points), in
// the two busiest modes. A frame must stay well under 1 ms; at 60 frames a second
// that is under 6 % of one core.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <chrono>
#include <cstdlib>

#include "bench_support.h"
#include "app/sand_animation.h"
#include "ui/indicator_window.h"

namespace {

using vocalet::IndicatorState;
using vocalet::SandHourglassView;

void runFrames(benchmark::State& state, IndicatorState mode, double level) {
    SandHourglassView view;
    view.mode = mode;
    view.audioLevel = level;
    QImage image(28, 120, QImage::Format_ARGB32_Premultiplied);
    double now = 0;
    // Start from a capsule half full, as in a long dictation.
    view.mode = IndicatorState::transcribing();
    while (view.grainCount < view.maxGrains / 2) view.stepSand(now);
    view.mode = mode;
    double totalMs = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        now += 1.0 / 60;
        view.advanceForDisplay(now);
        if (view.fillComplete) {  // keep the capsule busy: start over when full
            view.resetSand();
            view.fillComplete = false;
        }
        QPainter painter(&image);
        vocalet::paintSandHourglass(painter, view, QSizeF(28, 120), now);
        painter.end();
        benchmark::DoNotOptimize(image.constBits());
        totalMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["grains"] = view.grainCount;
    state.counters["frame_ms"] = benchmark::Counter(totalMs, benchmark::Counter::kAvgIterations);
    // Share of one core at 60 frames a second.
    state.counters["core_at_60Hz"] = benchmark::Counter(totalMs * 60 / 1000, benchmark::Counter::kAvgIterations);
}

void BM_RecordingFrame(benchmark::State& state) { runFrames(state, IndicatorState::recording(), 0.6); }
void BM_TranscribingFrame(benchmark::State& state) { runFrames(state, IndicatorState::transcribing(), 0.0); }

BENCHMARK(BM_RecordingFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TranscribingFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::AddCustomContext("threads", vocalet::bench::threadsLine());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
