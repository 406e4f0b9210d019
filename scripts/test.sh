#!/usr/bin/env bash
# Builds Vocalet (when needed) and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
[ -f resources/DefaultConfig/silero_vad.onnx ] || scripts/fetch_models.sh
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$BUILD_DIR"
cd "$BUILD_DIR"
# A desktop test that misses a timing on a loaded machine gets one more run; a failure
# that repeats fails the suite.
ctest --output-on-failure -j "${CTEST_JOBS:-$(nproc)}" --timeout 600 --repeat until-pass:2
