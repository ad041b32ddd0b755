#!/usr/bin/env bash
# One module of 256 MiB installed into a fresh folder by a whole silent run of the installer
# (time beyond its one-second delay), against the same bytes fetched and made durable by
# hand: `curl -o m URL && sync m`. With "signed", the manifest is signed (minisign) and lists
# the module's size and SHA-256, and the installer is given the public key. Alternating runs,
# medians; the peak resident memory of each.
# Usage: bench/large_module/run.sh [BUILD_DIR] [RUNS] [SIZE_MIB] [signed]
set -euo pipefail
build=${1:-}
runs=${2:-5}
size_mib=${3:-256}
signed=${4:-}
source "$(dirname "$0")/../common.sh" Zembrant_installer
manifest "$work/manifest" 1 m "${size_mib}M"
kind=unsigned
if [ "$signed" = signed ]; then
  kind=signed
  {
    echo "[SHA256]"
    for file in m1 libmysqlclient.so; do
      echo "$file=$(sha256sum <"$work/serve/$file" | cut -d' ' -f1)"
    done
    echo "[SIZE]"
    for file in m1 libmysqlclient.so; do echo "$file=$(stat -c %s "$work/serve/$file")"; done
  } >>"$work/manifest"
  minisign -G -W -p "$work/key.pub" -s "$work/key.sec" >/dev/null
  # Signed under its served name: the trusted comment names the file.
  mkdir "$work/signing"
  cp "$work/manifest" "$work/signing/version_zmb.ini"
  minisign -S -s "$work/key.sec" -m "$work/signing/version_zmb.ini" \
    -x "$work/serve/version_zmb.ini.minisig" >/dev/null
  installer_env=(ZEMBRANT_PUBLIC_KEY="$(tail -1 "$work/key.pub")")
fi

for ((r = 1; r <= runs; r++)); do
  run_installer "$work/manifest"
  cmp -s "$work/app/m1" "$work/serve/m1" || { echo "module not installed" >&2; exit 1; }
  installer_figures="$took $peak"
  fresh "$work/peer"
  # shellcheck disable=SC2016  # the inner shell expands $1 and $2
  timed sh -c 'cd "$1" && curl -sSf -o m "$2" && sync m' sh "$work/peer" "$base/m1"
  cmp -s "$work/peer/m" "$work/serve/m1" || { echo "curl's copy differs" >&2; exit 1; }
  record "$r" "$installer_figures" "$took $peak"
done
summary "installer, one ${size_mib} MiB module, $kind" "curl -o, sync" "ratio <= 1.0, peak <= 64 MiB"
