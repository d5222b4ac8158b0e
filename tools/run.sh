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
port="${PORT:-8080}"
password="首次启动时设定的口令（若已修改，用修改后的口令）"
if [[ ! -f "$data/app.db" ]]; then
  first="${MIRVEL_PASSWORD:-mirvel-admin}"
  MIRVEL_PASSWORD="$first" build/mirvel-inventory --data "$data" --set-password admin >/dev/null
  password="$first（首次登录后需设置新口令）"
fi
cat <<BANNER

  青柚进销存（开发运行）
  地址:     http://127.0.0.1:$port/
  用户名:   admin
  口令:     $password
  停止:     在本终端按 Ctrl+C
  忘记口令: MIRVEL_PASSWORD=<新口令> build/mirvel-inventory --data "$data" --set-password admin

BANNER
exec build/mirvel-inventory --server --listen 127.0.0.1 --port "$port" --data "$data"
