#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh --test
# Tests ON explicitly: tools/run.sh configures the same build directory
# without them, and CMake would otherwise keep that choice.
# The desktop window is built too: its tests run under Xvfb.
cmake -S . -B build -DMIRVEL_BUILD_TESTS=ON -DMIRVEL_DESKTOP=ON >/dev/null
cmake --build build -j"$(nproc)"
[[ -d tests/browser/node_modules ]] || (cd tests/browser && npm ci --no-audit --no-fund)
(cd build && ctest --output-on-failure --no-tests=error -j"$(nproc)")
