#!/usr/bin/env bash
# Interactive start under a virtual X server (Xvfb, no window manager): the time from the
# start of the installer to the map of its first window, against a bare GTK 2 window
# program (bench/startup/bare_window.cc). Each program is ended once its window is mapped.
# Alternating runs, medians.
# Usage: bench/startup/run.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build=${1:-}
runs=${2:-5}
source "$(dirname "$0")/../common.sh" Zembrant_installer bare_window first_window
manifest "$work/manifest" 0 m
cp "$work/manifest" "$work/serve/version_zmb.ini"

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
  cp "$installer_program" "$work/app/"
  ZEMBRANT_SERVER=$server window "$work/app/Zembrant_installer"
  installer="$took $peak"
  window "${programs:-$build/bench}/bare_window"
  record "$r" "$installer" "$took $peak"
done
summary "installer, start to its main window" "bare GTK 2 window" "ratio <= 1.3"
