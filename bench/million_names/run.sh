#!/usr/bin/env bash
# zembrant-publish check on a folder whose manifest lists one million modules, none of them
# uploaded and none with a version: two million problem lines. Against awk writing two
# lines per listed name of the same manifest (the reading and writing alone, without a
# single file looked at). Alternating runs, medians. Goal: at most 5 s and 256 MiB.
# Usage: bench/million_names/run.sh [BUILD_DIR] [RUNS]
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-3}
cmake --build "$build" --target zembrant-publish Zembrant_installer >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
folder=$work/linux
mkdir "$folder"
{
  echo "[VERSION]"
  echo "moduls=$(seq -f 'module%g' 1 1000000 | paste -sd';')"
} >"$folder/version_zmb.ini"
cp "$build/Zembrant_installer" "$folder/"
printf '201031.0\n' >"$folder/version_zmb.html"
printf 'library\n' >"$folder/libmysqlclient.so"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# timed COMMAND...: standard error counted into $work/lines; sets took (wall seconds), cpu
# (user + system seconds: the machine may be shared) and peak (KiB).
timed() {
  local start=$EPOCHREALTIME
  /usr/bin/time -f '%M %U %S' -o "$work/peak" "$@" 2>&1 >/dev/null | wc -l >"$work/lines"
  took=$(bc <<<"$EPOCHREALTIME - $start")
  read -r peak user system < <(tail -n 1 "$work/peak")
  cpu=$(bc <<<"$user + $system")
}
peer() {
  awk -F'=' '$1 == "moduls" { n = split($2, names, ";");
    for (i = 1; i <= n; i++) { print "missing " names[i]; print "no version " names[i] } }' \
    "$folder/version_zmb.ini" >&2
}

: >"$work/check" && : >"$work/peer"
for ((r = 1; r <= runs; r++)); do
  timed "$build/zembrant-publish" check "$folder" || true
  echo "$took $peak $(<"$work/lines") $cpu" >>"$work/check"
  timed bash -c "$(declare -f peer); folder=$folder; peer"
  echo "$took $peak $(<"$work/lines") $cpu" >>"$work/peer"
done
for who in check peer; do
  printf '%-6s median %6.2f s (%.2f s of processor), peak %7.1f MiB, %s lines of report\n' \
    "$who" "$(cut -d' ' -f1 "$work/$who" | median)" "$(cut -d' ' -f4 "$work/$who" | median)" \
    "$(cut -d' ' -f2 "$work/$who" | median | awk '{ print $1 / 1024 }')" \
    "$(cut -d' ' -f3 "$work/$who" | head -n 1)"
done
echo "check: zembrant-publish check, 1000000 modules all missing; peer: awk writing the same number of lines"
echo "goal: check at most 5 s and 256 MiB"
