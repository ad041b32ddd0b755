#!/usr/bin/env bash
# The patch of a rebuilt program: the installer built from this tree, then built again after
# one line of it changed (a message text grown by a few letters, so that what follows it
# moves, as with most changes), the two builds being the module of
# an old and a new release. Prints the size of the patch that `zembrant-publish sign
# --previous` makes against the size that `zstd -19 --long --patch-from` makes of the same
# two files, and the ratio (goal: <= 1.0).
# Usage: bench/delta_update/rebuilt_program.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cmake --build "$build" --target zembrant-publish >/dev/null
publish=$build/zembrant-publish
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The tree as it is (tracked files), built twice in one folder, as a vendor rebuilds.
mkdir "$work/src" "$work/old" "$work/new"
git -C "$root" ls-files -z | (cd "$root" && tar --null -T - -cf -) | tar -xf - -C "$work/src"
cmake -S "$work/src" -B "$work/build" -G Ninja >/dev/null
cmake --build "$work/build" --target Zembrant_installer >/dev/null
cp "$work/build/Zembrant_installer" "$work/old/program"
changed=$work/src/src/update/module_steps.cc
text='the signed manifest gives no digest for it'
grep -qF "\"$text\"" "$changed" || { echo "$changed no longer has \"$text\"" >&2; exit 1; }
sed -i "s/\"$text\"/\"the signed manifest lists no digest for this file\"/" "$changed"
cmake --build "$work/build" --target Zembrant_installer >/dev/null
cp "$work/build/Zembrant_installer" "$work/new/program"

minisign -G -W -p "$work/key.pub" -s "$work/key.key" >/dev/null
for release in old:1 new:2; do
  folder=$work/${release%:*}
  cp "$build/Zembrant_installer" "$folder/"
  "$publish" stamp "$folder/Zembrant_installer" 20.10.31.0 >/dev/null
  printf 'library\n' >"$folder/libmysqlclient.so"
  printf '[VERSION]\nmoduls=program\nprogram=%s\n' "${release#*:}" >"$folder/version_zmb.ini"
done
"$publish" sign --key "$work/key.key" "$work/old" >/dev/null
start=$EPOCHREALTIME
"$publish" sign --key "$work/key.key" --previous "$work/old" "$work/new" >/dev/null
signed=$(bc <<<"$EPOCHREALTIME - $start")
ours=$(stat -c %s "$work/new/"program.*.zpatch)
start=$EPOCHREALTIME
zstd -qq -19 --long --patch-from="$work/old/program" "$work/new/program" -o "$work/zstd.patch"
zstd_took=$(bc <<<"$EPOCHREALTIME - $start")
theirs=$(stat -c %s "$work/zstd.patch")
awk -v m="$(stat -c %s "$work/new/program")" -v o="$ours" -v t="$theirs" -v s="$signed" \
  -v z="$zstd_took" 'BEGIN {
  printf "rebuilt program: %d bytes\n", m
  printf "zembrant-publish sign --previous: patch of %d bytes (sign %.1f s)\n", o, s
  printf "zstd -19 --long --patch-from: patch of %d bytes (%.1f s)\n", t, z
  printf "ratio: %.2f (goal: <= 1.0)\n", o / t }'
