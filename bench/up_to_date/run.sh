#!/usr/bin/env bash
# A whole silent run of the installer in a folder where all 1000 modules of the manifest are
# installed at its versions, against a run whose manifest lists no module; both in time
# beyond the run's one-second delay. Alternating runs, medians.
# Usage: bench/up_to_date/run.sh [BUILD_DIR] [RUNS] [MODULES]
set -euo pipefail
build=${1:-}
runs=${2:-5}
count=${3:-1000}
source "$(dirname "$0")/../common.sh" Zembrant_installer
manifest "$work/all" "$count" u
manifest "$work/none" 0 u
up_to_date "$work/current" "$count" u

for ((r = 1; r <= runs; r++)); do
  run_installer "$work/all" "$work/current"
  cmp -s "$work/app/uupdate.ini" "$work/current/uupdate.ini" || { echo "uupdate.ini changed" >&2; exit 1; }
  installer="$took $peak"
  BENCH_WRAP='' run_installer "$work/none" "$work/current"
  record "$r" "$installer" "$took $peak"
done
summary "installer, $count modules up to date" "installer, nothing to do" \
  "installer <= 80 ms beyond its delay"
