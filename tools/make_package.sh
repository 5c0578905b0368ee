#!/usr/bin/env bash
# Packs an installed tree (the folder PREFIX/current names) as an update
# package: a gzip-compressed ustar archive of regular files, folders and
# relative links, owned by no one, in name order.
# Usage: make_package.sh TREE OUT.tar.gz
set -euo pipefail
tree=${1:?usage: make_package.sh TREE OUT.tar.gz}
out=${2:?usage: make_package.sh TREE OUT.tar.gz}
[ -x "$tree/bin/quillfen-desktop" ] || { echo "make_package: $tree has no bin/quillfen-desktop" >&2; exit 1; }
tar --format=ustar --hard-dereference --owner=0 --group=0 --numeric-owner --sort=name \
    -C "$tree/" -cf - . | gzip -9n >"$out.tmp"
mv "$out.tmp" "$out"
