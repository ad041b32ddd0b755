#!/usr/bin/env bash
# A whole silent run of the installer under ZEMBRANT_MAX_RATE=8M (time beyond its one-second
# delay) into a fresh folder: one module of 64 MiB, or with "parallel" 8 modules of 8 MiB
# with ZEMBRANT_PARALLEL=8, the cap shared by the transfers; against curl with the same cap
# (`curl --limit-rate 8M`, or 8 curl processes at once with `--limit-rate 1M` each, since curl
# caps each transfer alone, and its --parallel mode does not cap at all). The goal is the cap
# itself: 64 MiB in 8 s, within 10 %. Alternating runs, medians.
# Usage: bench/rate_cap/run.sh [BUILD_DIR] [RUNS] [parallel]
set -euo pipefail
build=${1:-}
runs=${2:-3}
mode=${3:-one}
source "$(dirname "$0")/../common.sh" Zembrant_installer
if [ "$mode" = parallel ]; then
  manifest "$work/manifest" 8 m 8M
  installer_env=(ZEMBRANT_MAX_RATE=8M ZEMBRANT_PARALLEL=8)
  peer=(xargs -n 3 -P 8 curl -sSf --limit-rate 1M)
  kind="8 modules of 8 MiB, 8 at once"
else
  manifest "$work/manifest" 1 m 64M
  installer_env=(ZEMBRANT_MAX_RATE=8M)
  peer=(curl -sSf --limit-rate 8M)
  kind="one 64 MiB module"
fi
modules=$(sed -n 's/^moduls=//p' "$work/manifest" | tr ';' ' ')
# "-o NAME URL" per module: curl's arguments, or xargs's input of 3 words per curl.
for module in $modules; do echo "-o $module $base/$module"; done >"$work/urls"

for ((r = 1; r <= runs; r++)); do
  run_installer "$work/manifest"
  for module in $modules; do
    cmp -s "$work/app/$module" "$work/serve/$module" || { echo "$module not installed" >&2; exit 1; }
  done
  installer_figures="$took $peak"
  fresh "$work/peer"
  if [ "$mode" = parallel ]; then
    timed sh -c 'cd "$1" && shift && "$@" <"$0"' "$work/urls" "$work/peer" "${peer[@]}"
  else
    # shellcheck disable=SC2046  # the words of the file are curl's arguments
    timed sh -c 'cd "$1" && shift && "$@"' sh "$work/peer" "${peer[@]}" $(cat "$work/urls")
  fi
  for module in $modules; do
    cmp -s "$work/peer/$module" "$work/serve/$module" || { echo "curl's $module differs" >&2; exit 1; }
  done
  record "$r" "$installer_figures" "$took $peak"
done
summary "installer, $kind, ZEMBRANT_MAX_RATE=8M" "${peer[*]}" "8 s within 10 %"
cut -d' ' -f1 "$work/results" | median |
  awk '{ printf "installer against the cap (8 s): %.3f (goal: 0.9 to 1.1)\n", $1 / 8 }'
