#!/usr/bin/env bash
# Copies a built executable and gives the copy another FileVersion stamp, without rebuilding.
# Usage: restamp.sh SOURCE TARGET FILEVERSION
set -euo pipefail
export LC_ALL=C
if [ $# -ne 3 ]; then
  echo "usage: $0 SOURCE TARGET FILEVERSION" >&2
  exit 2
fi
source=$1 target=$2 stamp="FileVersion=$3"
# The section has a fixed size of 64 bytes: the stamp padded with NULs.
if [ ${#stamp} -gt 64 ]; then
  echo "$0: FileVersion \"$3\" is too long" >&2
  exit 2
fi
section=$(mktemp)
trap 'rm -f "$section"' EXIT
printf '%s' "$stamp" >"$section"
truncate -s 64 "$section"
objcopy --update-section ".zmb_version=$section" "$source" "$target"
chmod --reference="$source" "$target"
