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
ctest --output-on-failure -j "${CTEST_JOBS:-$(nproc)}" --timeout 600
