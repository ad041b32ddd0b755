#!/bin/sh
# Usage: signing_code_test.sh INSTALLER PUBLISH. Fails when the installer's symbols (static
# and dynamic) name signing code, or when the publishing command's do not (a search that
# finds nothing would prove nothing).
set -u
signing='scrypt|pwhash|ReadSecretKey|SecretKey|SignToMinisig|crypto_sign_detached|crypto_sign_seed_keypair'
symbols() { { nm -C "$1" 2>/dev/null; nm -D -C "$1" 2>/dev/null; } | grep -E "$signing"; }
found=$(symbols "$1")
if [ -n "$found" ]; then
  echo "the installer holds signing code:"
  echo "$found"
  exit 1
fi
if [ -z "$(symbols "$2")" ]; then
  echo "no signing code found in $2 either: the search is broken"
  exit 1
fi
echo "no signing code in $1"
