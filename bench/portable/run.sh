#!/usr/bin/env bash
# Start-up of what ships (build/portable, made by scripts/build-portable) beside the
# development build's, in one call: bench/up_to_date (a silent run with 1000 modules all up
# to date, time beyond its one-second delay), bench/startup (the first window against a bare
# GTK 2 window built the same way) and bench/startup/version.sh (--version against /bin/true)
# for each.
# Usage: bench/portable/run.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/../build}
runs=${2:-5}
portable=$here/../build/portable
if [ ! -x "$portable/Zembrant_installer" ]; then
  echo "no $portable/Zembrant_installer: run scripts/build-portable first" >&2
  exit 1
fi
for programs in "" "$portable"; do
  if [ -n "$programs" ]; then echo "== portable build ($programs)"; else echo "== development build ($build)"; fi
  BENCH_PROGRAMS=$programs "$here/up_to_date/run.sh" "$build" "$runs" | tail -n 3
  BENCH_PROGRAMS=$programs "$here/startup/run.sh" "$build" "$runs" | tail -n 3
  BENCH_PROGRAMS=$programs "$here/startup/version.sh" "$build" "$runs" | tail -n 3
done
