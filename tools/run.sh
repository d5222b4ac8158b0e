#!/usr/bin/env bash
# Installs what is missing, builds, and starts the server in network mode on
# 127.0.0.1:8080 with a data directory of its own (./data-dev).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake -S . -B build -DMIRVEL_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target mirvel-inventory
exec build/mirvel-inventory --server --listen 127.0.0.1 --port "${PORT:-8080}" --data "${DATA_DIR:-$PWD/data-dev}"
