#!/usr/bin/env bash
# The service and timer in contrib/systemd, as systemd itself reads them: for an application
# folder holding the installer, `systemd-analyze verify` of the instance units reports
# nothing; for a folder without one it refuses the service. Usage: systemd_units_test.sh
# CONTRIB_DIR INSTALLER
set -euo pipefail
contrib=$1 installer=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/units" "$work/app folder"
cp "$installer" "$work/app folder/Zembrant_installer"

verify() {  # FOLDER: prints systemd-analyze's complaints, returns its status
  local instance
  instance=$(systemd-escape --path "$1")
  for kind in service timer; do
    cp "$contrib/zembrant-update@.$kind" "$work/units/zembrant-update@$instance.$kind"
  done
  systemd-analyze verify --man=no "$work/units/zembrant-update@$instance.service" \
    "$work/units/zembrant-update@$instance.timer" 2>&1
}

if ! output=$(verify "$work/app folder") || [ -n "$output" ]; then
  echo "the units for a folder with the installer are not clean:"
  echo "$output"
  exit 1
fi
if output=$(verify "$work/no such folder"); then
  echo "a folder without the installer was accepted"
  exit 1
fi
case "$output" in
  *"no such folder/Zembrant_installer is not executable"*) ;;
  *) echo "unexpected complaint: $output"; exit 1 ;;
esac
echo "units verified"
