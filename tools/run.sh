#!/usr/bin/env bash
# Installs what is missing, builds, and starts the server in network mode on
# 127.0.0.1:8080 with a data directory of its own (./data-dev).
# On the first start the built-in administrator "admin" gets the password
# from MIRVEL_PASSWORD (default "mirvel-admin"), to be changed at the first
# sign-in; without one, nobody could sign in to a network-mode server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake -S . -B build -DMIRVEL_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target mirvel-inventory
data="${DATA_DIR:-$PWD/data-dev}"
if [[ ! -f "$data/app.db" ]]; then
  MIRVEL_PASSWORD="${MIRVEL_PASSWORD:-mirvel-admin}" build/mirvel-inventory --data "$data" --set-password admin
fi
exec build/mirvel-inventory --server --listen 127.0.0.1 --port "${PORT:-8080}" --data "$data"
