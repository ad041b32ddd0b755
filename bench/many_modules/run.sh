#!/usr/bin/env bash
# 200 modules of 64 KiB installed into a fresh folder by a whole silent run of the installer
# (time beyond its one-second delay), against one curl process fetching the 200 files into
# a fresh folder. Alternating runs, medians.
# Usage: bench/many_modules/run.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build=${1:-}
runs=${2:-5}
source "$(dirname "$0")/../common.sh" Zembrant_installer
manifest "$work/manifest" 200 m 64K
urls=()
for ((i = 1; i <= 200; i++)); do urls+=("$base/m$i"); done

for ((r = 1; r <= runs; r++)); do
  run_installer "$work/manifest"
  cmp -s "$work/app/m200" "$work/serve/m200" || { echo "modules not installed" >&2; exit 1; }
  installer="$took $peak"
  fresh "$work/peer"
  timed curl -sSf --output-dir "$work/peer" --remote-name-all "${urls[@]}"
  cmp -s "$work/peer/m200" "$work/serve/m200" || { echo "curl's files differ" >&2; exit 1; }
  record "$r" "$installer" "$took $peak"
done
summary "installer, 200 modules of 64 KiB" "one curl, 200 files" "ratio <= 1.5"
