#!/usr/bin/env bash
# One module of 256 MiB whose transfer breaks at half way: the bytes the server sends until
# the module is installed (by as many whole silent runs as that takes, at most three),
# against the module's own size. Runs repeated, medians.
# Usage: bench/resume/run.sh [BUILD_DIR] [RUNS] [SIZE_MIB]
set -euo pipefail
build=${1:-}
runs=${2:-3}
size_mib=${3:-256}
source "$(dirname "$0")/../common.sh" Zembrant_installer
manifest "$work/manifest" 1 m "${size_mib}M"
size=$(stat -c %s "$work/serve/m1")

sent() {
  server_command "sent $work/sent"
  while [ ! -s "$work/sent" ]; do sleep 0.05; done
  cat "$work/sent"
  rm -f "$work/sent"
}

: >"$work/results"
for ((r = 1; r <= runs; r++)); do
  before=$(sent)
  server_command "break m1 $((size / 2))"
  installs=0
  run_installer "$work/manifest"
  installs=1
  # A later run starts in the folder the earlier one left.
  while ! cmp -s "$work/app/m1" "$work/serve/m1" && [ "$installs" -lt 3 ]; do
    cp "$work/app" "$work/app_before" -a && run_installer "$work/manifest" "$work/app_before"
    rm -rf "$work/app_before"
    installs=$((installs + 1))
  done
  cmp -s "$work/app/m1" "$work/serve/m1" || { echo "module not installed" >&2; exit 1; }
  bytes=$(($(sent) - before))
  echo "$bytes $installs" >>"$work/results"
  awk -v r="$r" -v b="$bytes" -v s="$size" -v n="$installs" \
    'BEGIN { printf "run %d: %.1f MiB sent in %d run(s), %.3f x the module\n", r, b / 1048576, n, b / s }'
done
bytes=$(cut -d' ' -f1 "$work/results" | median)
awk -v b="$bytes" -v s="$size" -v n="$runs" 'BEGIN {
  printf "medians of %d repetitions\n", n
  printf "installer, one %.0f MiB module broken at half way: %.1f MiB sent\n", s / 1048576, b / 1048576
  printf "the module: %.1f MiB\n", s / 1048576
  printf "ratio: %.3f (goal: ratio <= 1.05)\n", b / s }'
