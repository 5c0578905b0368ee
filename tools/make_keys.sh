#!/usr/bin/env bash
# Makes the update signing key pair with minisign, outside the repository:
# DIR/quillfen-update.key (secret, password-protected unless -W is given) and
# DIR/quillfen-update.pub. Prints the public key in the form of the build
# setting: cmake -DQF_UPDATER_PUBKEY=<printed text>.
# Usage: make_keys.sh DIR [-W]
set -euo pipefail
dir=${1:?usage: make_keys.sh DIR [-W]}
shift
repo=$(cd "$(dirname "$0")/.." && pwd -P)
dir=$(realpath -m "$dir")
case "$dir/" in
  "$repo"/*) echo "make_keys: the secret key never goes inside the repository ($repo)" >&2; exit 1 ;;
esac
mkdir -p "$dir"
minisign -G -p "$dir/quillfen-update.pub" -s "$dir/quillfen-update.key" "$@" >/dev/null
base64 -w0 "$dir/quillfen-update.pub"
echo
