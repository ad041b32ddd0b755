#!/usr/bin/env bash
# The service and timer in contrib/systemd, as systemd itself reads them: for an application
# folder holding the installer, `systemd-analyze verify` of the instance units reports
# nothing, also with the drop-in for user managers; for a folder without one it refuses the
# service; and `systemd-analyze security` rates the service's exposure at most 5.0 (a unit
# running the folder's own program as root, unprotected, rates 9.2). Usage:
# systemd_units_test.sh CONTRIB_DIR INSTALLER
set -euo pipefail
contrib=$1 installer=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/units" "$work/app folder"
cp "$installer" "$work/app folder/Zembrant_installer"

units() {  # FOLDER [DROP-IN]: makes the instance units of FOLDER in a fresh units folder
  local instance
  instance=$(systemd-escape --path "$1")
  rm -rf "$work/units" && mkdir "$work/units"
  for kind in service timer; do
    cp "$contrib/zembrant-update@.$kind" "$work/units/zembrant-update@$instance.$kind"
  done
  if [ -n "${2:-}" ]; then
    mkdir "$work/units/zembrant-update@$instance.service.d"
    cp "$contrib/$2" "$work/units/zembrant-update@$instance.service.d/"
  fi
  unit="$work/units/zembrant-update@$instance"
}

verify() {  # FOLDER [DROP-IN]: prints systemd-analyze's complaints, returns its status
  units "$@"
  systemd-analyze verify --man=no "$unit.service" "$unit.timer" 2>&1
}

for drop_in in "" user-unit.conf; do
  if ! output=$(verify "$work/app folder" $drop_in) || [ -n "$output" ]; then
    echo "the units for a folder with the installer are not clean${drop_in:+ with $drop_in}:"
    echo "$output"
    exit 1
  fi
done
if output=$(verify "$work/no such folder"); then
  echo "a folder without the installer was accepted"
  exit 1
fi
case "$output" in
  *"no such folder/Zembrant_installer is not executable"*) ;;
  *) echo "unexpected complaint: $output"; exit 1 ;;
esac
units "$work/app folder"
# The last line reads "→ Overall exposure level for <unit>: 2.6 OK 🙂".
report=$(cd "$work/units" && systemd-analyze security --offline=true "$(basename "$unit").service" 2>&1)
score=$(printf '%s\n' "$report" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p')
if [ -z "$score" ] || ! awk -v score="$score" 'BEGIN { exit !(score <= 5.0) }'; then
  echo "the service's exposure is ${score:-not rated}, more than 5.0:"
  echo "$report"
  exit 1
fi
echo "units verified; exposure $score"
