#!/usr/bin/env bash
# Whole silent installation runs of the real installer (no display) over loopback:
#   many:   200 modules of 64 KiB into a fresh folder, against a shell loop of 200 `curl -o`
#   current: 1000 modules all up to date: the run's time beyond its one-second delay
#   large:  one 256 MiB module: peak resident memory of the whole run
# Usage: bench/installation/run.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build=${1:-}
runs=${2:-3}
source "$(dirname "$0")/../serve.sh" Zembrant_installer
serve=$work/serve
base="$server/download/linux"
printf '201031.0\n' >"$serve/version_zmb.html"
printf 'library\n' >"$serve/libmysqlclient.so"

# manifest COUNT PREFIX: a manifest of COUNT modules named PREFIX1..PREFIXCOUNT, version 2.
manifest() {
  local count=$1 prefix=$2 names
  names=$(seq -f "$prefix%g" 1 "$count" | paste -sd';')
  { echo "[VERSION]"; echo "moduls=$names"; seq -f "$prefix%g=2" 1 "$count"; } >"$serve/version_zmb.ini"
}

# Runs the installer silently in a fresh copy of folder $1; prints "seconds peak_kib".
run_installer() {
  local app=$work/app
  rm -rf "$app" && cp -a "$1" "$app"
  cp "$build/Zembrant_installer" "$app/"
  env -u DISPLAY ZEMBRANT_SERVER="$server" /usr/bin/time -f "%e %M" -o "$work/time" \
    "$app/Zembrant_installer" -x 1
  cat "$work/time"
}


echo "== 200 modules of 64 KiB into a fresh folder"
manifest 200 m
for i in $(seq 1 200); do head -c 65536 /dev/urandom >"$serve/m$i"; done
mkdir "$work/empty"
: >"$work/many"
for ((r = 1; r <= runs; r++)); do
  read -r zb_s _ < <(run_installer "$work/empty")
  cmp -s "$work/app/m200" "$serve/m200" || { echo "installation incomplete" >&2; exit 1; }
  rm -rf "$work/loop" && mkdir "$work/loop"
  start=$(date +%s.%N)
  for i in $(seq 1 200); do curl -s -o "$work/loop/m$i" "$base/m$i"; done
  loop_s=$(echo "$(date +%s.%N) - $start" | bc)
  echo "$zb_s $loop_s" >>"$work/many"
  printf 'run %d: installer %.2f s (%.2f s after its 1 s delay), curl loop %.2f s\n' \
    "$r" "$zb_s" "$(echo "$zb_s - 1" | bc)" "$loop_s"
done
zb=$(cut -d' ' -f1 "$work/many" | median)
loop=$(cut -d' ' -f2 "$work/many" | median)
awk -v a="$zb" -v b="$loop" 'BEGIN { printf "median: installer %.2f s, curl loop %.2f s, ratio %.2f (%.2f without the 1 s delay)\n", a, b, a / b, (a - 1) / b }'

echo "== 1000 modules, all up to date"
manifest 1000 u
mkdir "$work/current"
for i in $(seq 1 1000); do : >"$work/current/u$i"; done
{ echo "[VERSION]"; seq -f "u%g=2" 1 1000; } >"$work/current/uupdate.ini"
cp "$serve/libmysqlclient.so" "$work/current/"
: >"$work/uptodate"
for ((r = 1; r <= runs; r++)); do
  read -r zb_s _ < <(run_installer "$work/current")
  cmp -s "$work/app/uupdate.ini" "$work/current/uupdate.ini" || { echo "uupdate.ini changed" >&2; exit 1; }
  echo "$zb_s" >>"$work/uptodate"
  printf 'run %d: %.0f ms beyond the 1 s delay\n' "$r" "$(echo "($zb_s - 1) * 1000" | bc)"
done
printf 'median: %.0f ms beyond the 1 s delay\n' "$(echo "($(median <"$work/uptodate") - 1) * 1000" | bc)"

echo "== one 256 MiB module"
manifest 1 big
rm -f "$serve"/m* && head -c 256M /dev/urandom >"$serve/big1"
read -r zb_s zb_k < <(run_installer "$work/empty")
cmp -s "$work/app/big1" "$serve/big1" || { echo "module differs" >&2; exit 1; }
awk -v s="$zb_s" -v k="$zb_k" 'BEGIN { printf "installer %.2f s, peak RSS %.1f MiB (%.3f x the module)\n", s, k / 1024, k / 1024 / 256 }'
