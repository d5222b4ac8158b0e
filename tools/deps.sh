#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, only when missing.
# Usage: tools/deps.sh [--test | --desktop]
# --desktop: what building the desktop window (-DMIRVEL_DESKTOP=ON) needs;
# --test also covers it and adds what its tests run under (an X server, a
# session bus, a keyring, poppler to measure PDFs, xdotool and xprop).
set -euo pipefail
# curl and unzip are run by the server's updater; python3-cryptography by the
# update signing tool (tools/update_tool.py).
pkgs=(cmake g++ make pkg-config python3 libsqlite3-dev libcpp-httplib-dev nlohmann-json3-dev
      libargon2-dev libsodium-dev libssl-dev zlib1g-dev libgtest-dev
      curl unzip python3-cryptography)
desktop=(libwebkit2gtk-4.1-dev libgtk-3-dev libsecret-1-dev)
if [[ "${1:-}" == "--desktop" ]]; then
  pkgs+=("${desktop[@]}")
fi
if [[ "${1:-}" == "--test" ]]; then
  pkgs+=("${desktop[@]}" xvfb xauth xfonts-base dbus gnome-keyring poppler-utils)
  # The window tests click and type through the X server (xdotool) and read
  # window properties (xprop).
  pkgs+=(xdotool x11-utils)
  pkgs+=(sqlite3 libreoffice-calc-nogui chromium clang libclang-rt-14-dev)
  # Chinese glyphs in Chromium's screenshots and PDFs on a machine without a desktop.
  pkgs+=(fonts-wqy-microhei)
  # Node may come from another package source that already bundles npm.
  command -v node >/dev/null || pkgs+=(nodejs)
  command -v npm >/dev/null || pkgs+=(npm)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
