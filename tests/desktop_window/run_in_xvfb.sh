#!/usr/bin/env bash
# Runs a window test program in its own X server and session bus, with a
# throw-away home and XDG folders and an unlocked keyring.
set -euo pipefail
program=$1
shift
tmp=$(mktemp -d "${TMPDIR:-/tmp}/mirvel-xvfb.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp/home
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
export XDG_STATE_HOME=$HOME/.local/state XDG_RUNTIME_DIR=$tmp/run
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
export NO_AT_BRIDGE=1 GTK_A11Y=none
xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- bash -c '
  printf "%s" "mirvel-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' _ "$program" "$@"
