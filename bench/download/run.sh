#!/usr/bin/env bash
# One large module over loopback: DownloadFile (through a small driver) against `curl -o`,
# both from the same server, alternating, several runs. Prints wall time and peak resident
# memory of each process and the ratios of the medians.
# Usage: bench/download/run.sh [BUILD_DIR] [RUNS] [SIZE_MIB]
set -euo pipefail
build=${1:-}
runs=${2:-5}
size_mib=${3:-256}
source "$(dirname "$0")/../common.sh" download_bench_client
head -c "${size_mib}M" /dev/urandom >"$work/serve/module"
url="$server/download/linux/module"

# Runs one download under /usr/bin/time; prints "seconds peak_kib".
measure() {
  rm -f "$work/out"
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null
  cmp -s "$work/out" "$work/serve/module" || { echo "download differs: $*" >&2; exit 1; }
  cat "$work/time"
}

printf '%-4s %12s %14s %12s %14s\n' run zb_seconds zb_peak_MiB curl_seconds curl_peak_MiB
: >"$work/results"
for ((i = 1; i <= runs; i++)); do
  read -r zb_s zb_k < <(measure "$build/bench/download_bench_client" "$url" "$work/out")
  read -r curl_s curl_k < <(measure curl -s -o "$work/out" "$url")
  echo "$zb_s $zb_k $curl_s $curl_k" >>"$work/results"
  awk -v i="$i" -v a="$zb_s" -v b="$zb_k" -v c="$curl_s" -v d="$curl_k" \
    'BEGIN { printf "%-4s %12s %14.1f %12s %14.1f\n", i, a, b / 1024, c, d / 1024 }'
done

zb_time=$(cut -d' ' -f1 "$work/results" | median)
zb_peak=$(cut -d' ' -f2 "$work/results" | median)
curl_time=$(cut -d' ' -f3 "$work/results" | median)
curl_peak=$(cut -d' ' -f4 "$work/results" | median)
echo "file: ${size_mib} MiB; medians over $runs runs"
awk -v a="$zb_time" -v b="$curl_time" 'BEGIN { printf "time: DownloadFile %.2f s, curl %.2f s, ratio %.2f\n", a, b, (b > 0 ? a / b : 0) }'
awk -v a="$zb_peak" -v b="$curl_peak" -v f="$size_mib" 'BEGIN {
  printf "peak RSS: DownloadFile %.1f MiB (%.3f x file), curl %.1f MiB\n", a / 1024, a / 1024 / f, b / 1024 }'
