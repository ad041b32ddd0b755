#!/usr/bin/env bash
# A delta update: one 256 MiB module of generated structured data (records of a price list,
# as an application's data files are) changed in 64 scattered places of 16 KiB (1 MiB of
# new random bytes in all), signed with zembrant-publish sign --previous. Reports the time
# that signing with the patch takes (goal: <= 30 s), the bytes the installer fetches for the
# module (goal: <= 0.5 % of it), and alternating whole silent runs with the vendor's key in a
# folder that the installer installed the old release into: the update by patch against the
# same update with the module fetched whole (the same release signed without --previous).
# Goal: ratio <= 1.0. Peak memory of each run as well.
# Usage: bench/delta_update/run.sh [BUILD_DIR] [RUNS] [SIZE_MIB]
set -euo pipefail
build=${1:-}
runs=${2:-3}
size_mib=${3:-256}
source "$(dirname "$0")/../common.sh" Zembrant_installer zembrant-publish
publish=$build/zembrant-publish

# The old module: records whose shape repeats and whose values do not.
mkdir "$work/old" "$work/new" "$work/whole"
awk -v bytes=$((size_mib << 20)) 'BEGIN {
  for (i = 0; n < bytes; i++) {
    line = sprintf("%09d;item-%05d;%s;%d.%02d;%d;2026-%02d-%02d\n", i, (i * 104729) % 65536,
                   (i % 7 ? "warehouse " (i * 31) % 211 : "store " (i * 17) % 97),
                   (i * 7919) % 10007, i % 100, (i * 13) % 400, 1 + i % 12, 1 + i % 28)
    if (n + length(line) > bytes) line = substr(line, 1, bytes - n)
    printf "%s", line
    n += length(line)
  }
}' >"$work/old/m1"
# The new one: 64 pieces of 16 KiB replaced by random bytes, spread over the module.
cp "$work/old/m1" "$work/new/m1"
for ((i = 0; i < 64; i++)); do
  head -c 16384 /dev/urandom |
    dd of="$work/new/m1" bs=1 seek=$((i * (size_mib << 20) / 64 + 4096 * i)) conv=notrunc status=none
done

minisign -G -W -p "$work/key.pub" -s "$work/key.key" >/dev/null
export ZEMBRANT_PUBLIC_KEY
ZEMBRANT_PUBLIC_KEY=$(tail -n 1 "$work/key.pub")
release() {  # FOLDER VERSION: the installer (never replacing itself), library, manifest
  cp "$build/Zembrant_installer" "$1/"
  "$publish" stamp "$1/Zembrant_installer" 20.10.31.0 >/dev/null
  cp "$work/serve/libmysqlclient.so" "$1/"
  printf '[VERSION]\nmoduls=m1\nm1=%s\n' "$2" >"$1/version_zmb.ini"
}
release "$work/old" 1
release "$work/new" 2
"$publish" sign --key "$work/key.key" "$work/old" >/dev/null
cp "$work/new/"* "$work/whole/"
"$publish" sign --key "$work/key.key" "$work/whole" >/dev/null
timed "$publish" sign --key "$work/key.key" --previous "$work/old" "$work/new"
sign_took=$took sign_peak=$peak
patch=$(cd "$work/new" && ls m1.*.zpatch)
patch_bytes=$(stat -c %s "$work/new/$patch")

serve() {  # FOLDER: what the server offers (run_installer copies the manifest in)
  local file
  find "$work/serve" -mindepth 1 -delete
  for file in "$1/"*; do [ "${file##*/}" = version_zmb.ini ] || ln "$file" "$work/serve/"; done
}

# The application folder before the update: the old release as the installer installed it,
# with the record of its module's look and digest. Each run's copy keeps the module's inode
# (a hard link, which the installer replaces and never writes), as the record names it.
mkdir "$work/template"
serve "$work/old"
cp "$work/old/version_zmb.ini" "$work/serve/"
cp "$build/Zembrant_installer" "$work/template/"
DISPLAY='' ZEMBRANT_SERVER=$server "$work/template/Zembrant_installer" -x 1 >/dev/null
fresh() {
  local file
  rm -rf "$1"
  mkdir "$1"
  for file in "$2"/*; do
    if [ "${file##*/}" = m1 ]; then ln "$file" "$1/"; else cp -a "$file" "$1/"; fi
  done
  sync
}

# Once untimed, to see that the patch is what the installer takes.
serve "$work/new"
cp "$work/new/version_zmb.ini" "$work/serve/"
fresh "$work/app" "$work/template"
cp "$build/Zembrant_installer" "$work/app/"
told=$(DISPLAY='' ZEMBRANT_SERVER=$server "$work/app/Zembrant_installer" -x 1)
[ "$told" = "m1: updated to 2 (patch, $patch_bytes bytes)" ] || { echo "not patched: $told" >&2; exit 1; }

for ((r = 1; r <= runs; r++)); do
  serve "$work/new"
  run_installer "$work/new/version_zmb.ini" "$work/template"
  cmp -s "$work/app/m1" "$work/new/m1" || { echo "patched module differs" >&2; exit 1; }
  patched="$took $peak"
  serve "$work/whole"
  run_installer "$work/whole/version_zmb.ini" "$work/template"
  cmp -s "$work/app/m1" "$work/new/m1" || { echo "whole module differs" >&2; exit 1; }
  record "$r" "$patched" "$took $peak"
done
awk -v t="$sign_took" -v k="$sign_peak" -v p="$patch_bytes" -v m=$((size_mib << 20)) 'BEGIN {
  printf "sign --previous (patch made, everything hashed and signed): %.1f s, peak %.1f MiB (goal: <= 30 s)\n", t, k / 1024
  printf "patch: %d bytes for a %d-byte module, %.2f %% of it (goal: <= 0.5 %%)\n", p, m, 100 * p / m }'
summary "installer, patched ${size_mib} MiB module" "the same, module fetched whole" "ratio <= 1.0"
