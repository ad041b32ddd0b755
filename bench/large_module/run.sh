#!/usr/bin/env bash
# One module of 256 MiB installed into a fresh folder by a whole silent run of the installer
# (time beyond its one-second delay), against the same bytes fetched and made durable by
# hand: `curl -o m_upd URL && cp m_upd m && sync m`. Alternating runs, medians.
# Usage: bench/large_module/run.sh [BUILD_DIR] [RUNS] [SIZE_MIB]
set -euo pipefail
build=${1:-}
runs=${2:-5}
size_mib=${3:-256}
source "$(dirname "$0")/../common.sh" Zembrant_installer
manifest "$work/manifest" 1 m "${size_mib}M"

for ((r = 1; r <= runs; r++)); do
  run_installer "$work/manifest"
  cmp -s "$work/app/m1" "$work/serve/m1" || { echo "module not installed" >&2; exit 1; }
  installer="$took $peak"
  fresh "$work/peer"
  # shellcheck disable=SC2016  # the inner shell expands $1 and $2
  timed sh -c 'cd "$1" && curl -sSf -o m_upd "$2" && cp m_upd m && sync m' sh "$work/peer" "$base/m1"
  cmp -s "$work/peer/m" "$work/serve/m1" || { echo "curl's copy differs" >&2; exit 1; }
  record "$r" "$installer" "$took $peak"
done
summary "installer, one ${size_mib} MiB module" "curl -o, cp, sync" "ratio <= 1.0"
