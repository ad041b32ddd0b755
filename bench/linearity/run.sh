#!/usr/bin/env bash
# Whole silent runs of the installer in folders where every module of the manifest is
# installed at its version: 10000 modules against 10 times the run with 1000 (time beyond
# the runs' one-second delay), to show the work grows no faster than the number of
# modules. Alternating runs, medians.
# Usage: bench/linearity/run.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build=${1:-}
runs=${2:-3}
source "$(dirname "$0")/../common.sh" Zembrant_installer
manifest "$work/large" 10000 u
manifest "$work/small" 1000 u
up_to_date "$work/large_folder" 10000 u
up_to_date "$work/small_folder" 1000 u

for ((r = 1; r <= runs; r++)); do
  run_installer "$work/large" "$work/large_folder"
  cmp -s "$work/app/uupdate.ini" "$work/large_folder/uupdate.ini" || { echo "uupdate.ini changed" >&2; exit 1; }
  large="$took $peak"
  BENCH_WRAP='' run_installer "$work/small" "$work/small_folder"
  record "$r" "$large" "$took $peak"
done
summary "installer, 10000 modules up to date" "10 x installer, 1000 modules up to date" \
  "ratio <= 1.0: ten times the modules in at most ten times the time" 10
