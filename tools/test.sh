#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh --test
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)"
[[ -d tests/browser/node_modules ]] || (cd tests/browser && npm ci --no-audit --no-fund)
(cd build && ctest --output-on-failure -j"$(nproc)")
