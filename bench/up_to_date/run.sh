#!/usr/bin/env bash
# A whole silent run of the installer in a folder where all 1000 modules of the manifest are
# installed at its versions (in time beyond the run's one-second delay), against the floor
# (floor.c: the same manifest fetched over a plain socket, the same files stat'ed); beside
# them a run whose manifest lists no module. Alternating runs, medians.
# Usage: bench/up_to_date/run.sh [BUILD_DIR] [RUNS] [MODULES]
set -euo pipefail
build=${1:-}
runs=${2:-5}
count=${3:-1000}
source "$(dirname "$0")/../common.sh" Zembrant_installer up_to_date_floor
manifest "$work/all" "$count" u
manifest "$work/none" 0 u
up_to_date "$work/current" "$count" u

for ((r = 1; r <= runs; r++)); do
  run_installer "$work/all" "$work/current"
  cmp -s "$work/app/uupdate.ini" "$work/current/uupdate.ini" || { echo "uupdate.ini changed" >&2; exit 1; }
  installer="$took $peak"
  timed "$build/bench/up_to_date_floor" "$server" "$work/current"
  floor="$took $peak"
  BENCH_WRAP='' run_installer "$work/none" "$work/current"
  echo "$took" >>"$work/nothing"
  record "$r" "$installer" "$floor"
  awk -v t="$took" 'BEGIN { printf "       nothing to do: %.1f ms\n", t * 1000 }'
done
summary "installer, $count modules up to date" "floor program" \
  "installer <= 25 ms beyond its delay and <= 2 x the floor"
median <"$work/nothing" | awk '{ printf "installer, nothing to do: %.1f ms\n", $1 * 1000 }'
