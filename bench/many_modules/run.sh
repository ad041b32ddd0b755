#!/usr/bin/env bash
# 200 modules of 64 KiB installed into a fresh folder by a whole silent run of the installer
# (time beyond its one-second delay), against one `curl --parallel --parallel-max 8` process
# fetching the 200 files into a fresh folder. With ROUND_TRIP_MS, both reach the server
# through a relay that adds that round trip (bench/proxy/delay_proxy.cc): a link across a
# country is about 50 ms. Alternating runs, medians.
# Usage: bench/many_modules/run.sh [BUILD_DIR] [RUNS] [ROUND_TRIP_MS]
set -euo pipefail
build=${1:-}
runs=${2:-5}
round_trip=${3:-0}
source "$(dirname "$0")/../common.sh" Zembrant_installer
manifest "$work/manifest" 200 m 64K
if [ "$round_trip" -gt 0 ]; then through_proxy "$round_trip"; fi
urls=()
for ((i = 1; i <= 200; i++)); do urls+=("$base/m$i"); done

for ((r = 1; r <= runs; r++)); do
  run_installer "$work/manifest"
  cmp -s "$work/app/m200" "$work/serve/m200" || { echo "modules not installed" >&2; exit 1; }
  installer_figures="$took $peak"
  fresh "$work/peer"
  timed curl -sSf --no-progress-meter --parallel --parallel-max 8 --output-dir "$work/peer" --remote-name-all "${urls[@]}"
  cmp -s "$work/peer/m200" "$work/serve/m200" || { echo "curl's files differ" >&2; exit 1; }
  record "$r" "$installer_figures" "$took $peak"
done
link="loopback"
if [ "$round_trip" -gt 0 ]; then link="loopback + ${round_trip} ms round trip"; fi
summary "installer, 200 modules of 64 KiB ($link)" "curl --parallel --parallel-max 8" \
  "ratio <= $([ "$round_trip" -gt 0 ] && echo 1.5 || echo 1.2)"
