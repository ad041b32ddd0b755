#!/usr/bin/env bash
# `Zembrant_installer --version` against /bin/true, each started the same way by
# bench/startup/repeated_start.cc (COUNT runs one after the other, the mean of one run): the
# least any program costs to start and end. Alternating rounds, medians.
# Usage: bench/startup/version.sh [BUILD_DIR] [RUNS] [COUNT]
set -euo pipefail
build=${1:-}
runs=${2:-5}
count=${3:-200}
source "$(dirname "$0")/../common.sh" repeated_start
for ((r = 1; r <= runs; r++)); do
  installer=$("$build/bench/repeated_start" "$count" "$installer_binary" --version)
  yardstick=$("$build/bench/repeated_start" "$count" /bin/true)
  echo "$installer $yardstick" >>"$work/results"
  awk -v r="$r" -v a="$installer" -v b="$yardstick" \
    'BEGIN { printf "run %d: %.0f us | %.0f us\n", r, a * 1e6, b * 1e6 }'
done
a=$(cut -d' ' -f1 "$work/results" | median)
b=$(cut -d' ' -f2 "$work/results" | median)
awk -v n="$runs" -v c="$count" -v a="$a" -v b="$b" 'BEGIN {
  printf "medians of %d alternating rounds of %d runs\n", n, c
  printf "installer --version: %.0f us\n/bin/true: %.0f us\n", a * 1e6, b * 1e6
  printf "ratio: %.2f (goal: ratio <= 1.5)\n", a / b }'
