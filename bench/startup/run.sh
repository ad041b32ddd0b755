#!/usr/bin/env bash
# Interactive start under a virtual X server (Xvfb, no window manager): the time from the
# start of the installer to the map of its first window, against a bare GTK 2 window
# program (bench/startup/bare_window.cc). Each program is ended once its window is mapped.
# Alternating runs, medians. NETWORK is what the installer's server does: served (the
# default), refused (nothing listens on its port) or silent (it takes the request for the
# installer's version and never answers).
# Usage: bench/startup/run.sh [BUILD_DIR] [RUNS] [NETWORK]
set -euo pipefail
build=${1:-}
runs=${2:-5}
network=${3:-served}
source "$(dirname "$0")/../common.sh" Zembrant_installer bare_window first_window
manifest "$work/manifest" 0 m
cp "$work/manifest" "$work/serve/version_zmb.ini"
case $network in
  served) target=$server ;;
  refused) target=http://127.0.0.1:1 ;;
  silent)
    server_command "silent version_zmb.html"
    # The server takes its commands in order: once this file is there, the one above holds.
    server_command "sent $work/steered"
    until [ -s "$work/steered" ]; do sleep 0.01; done
    target=$server
    ;;
  *) echo "unknown network: $network (served, refused or silent)" >&2; exit 2 ;;
esac

# Xvfb writes its display number to the pipe once it accepts clients.
mkfifo "$work/display"
Xvfb -displayfd 4 -nolisten tcp -screen 0 1280x1024x24 4>"$work/display" 2>"$work/xvfb.log" &
background+=($!)
read -r number <"$work/display"
export DISPLAY=:$number

# window PROGRAM...: sets took and peak for the start of PROGRAM up to its first window.
window() {
  "$build/bench/first_window" "$@" >"$work/window"
  read -r took peak <"$work/window"
}

for ((r = 1; r <= runs; r++)); do
  fresh "$work/app"
  cp "$installer_binary" "$work/app/Zembrant_installer"
  ZEMBRANT_SERVER=$target window "$work/app/Zembrant_installer"
  installer="$took $peak"
  window "${programs:-$build/bench}/bare_window"
  record "$r" "$installer" "$took $peak"
done
summary "installer ($network server), start to its main window" "bare GTK 2 window" "ratio <= 1.3"
