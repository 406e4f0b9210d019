#!/usr/bin/env bash
# Builds Vocalet (when needed) and runs every test through CTest. First the fuzz targets
# (a clang build with AddressSanitizer and UndefinedBehaviorSanitizer in build-fuzz) run a
# few seconds each from the seed corpora, then the tests of the application and of the
# platform layer run once in that build (the desktop tests among them), then every test
# in the Release build, so that the last line is the tests' summary.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
FUZZ_DIR=${FUZZ_DIR:-build-fuzz}
# The tests wait more than they compute (a test desktop or a sound server starting, a
# child process, a timer): two more at a time than there are cores keep the cores busy.
# The fuzz targets compute all their seconds, one a core. CTEST_JOBS caps both.
CORES=$(nproc)
JOBS=${CTEST_JOBS:-$((CORES + 2))}
FUZZ_JOBS=$((JOBS < CORES ? JOBS : CORES))
[ -f resources/DefaultConfig/silero_vad.onnx ] || scripts/fetch_models.sh
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$BUILD_DIR"

if [ ! -f "$FUZZ_DIR/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$FUZZ_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOCALET_FUZZ=ON
fi
# Only what runs there: the fuzz targets, and the tests of the application and of the
# platform layer on the same libraries (one build, so that both cores stay busy to its end).
cmake --build "$FUZZ_DIR" --target fuzz_targets app_tests platform_tests
fuzz/make_corpus.sh "$BUILD_DIR" "$FUZZ_DIR/fuzz/seeds" >/dev/null
ctest --test-dir "$FUZZ_DIR" -R '_fuzz$' --output-on-failure -j "$FUZZ_JOBS"

# The tests of the application and of the platform layer under the same sanitizers:
# among them the desktop tests of the application executable (started on Xvfb with
# openbox, AT-SPI and PulseAudio, a GTK window in front), of accessibility and of the
# hotkey thread.
ctest --test-dir "$FUZZ_DIR" --output-on-failure -j "$JOBS" --timeout 600 -L '^(app_tests|platform_tests)$'

cd "$BUILD_DIR"
ctest --output-on-failure -j "$JOBS" --timeout 600
