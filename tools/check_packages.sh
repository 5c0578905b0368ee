#!/usr/bin/env bash
# Shows that tools/setup.sh installs every Debian package the build and the
# tests use beyond what a new machine has: the headers the compiler read, the
# libraries the programs load and the commands the tests run are traced to
# their packages, and each must be on the new machine, in tools/packages.txt,
# or pulled in by one of those.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?build folder}

# Commands the build, the fixture scripts and the tests run.
commands=(cmake ninja pkg-config g++ nasm npm ffmpeg espeak-ng sox xvfb-run Xvfb xauth
          dbus-run-session dbus-daemon gdbus plocate updatedb openssl convert woff2_compress
          update-desktop-database xdg-open /usr/bin/python3 /usr/sbin/nginx minisign readelf tar gzip ldd dpkg apt-cache
          /usr/sbin/mkfs.ext4 /usr/sbin/mkfs.xfs /usr/sbin/mkfs.btrfs mount mkfs.vfat fusefat fusermount
          mkfs.exfat mount.exfat-fuse losetup setfacl getfacl)

files=$(mktemp)
trap 'rm -f "$files"' EXIT
ninja -C "$build" -t deps 2>/dev/null | awk '/^    \/usr\// {print $1}' | sort -u >>"$files"
find "$build" -type f \( -perm -u+x -o -name '*.so*' \) -print0 |
  xargs -0 -r file -N 2>/dev/null | awk -F: '/ELF/ {print $1}' |
  xargs -r ldd 2>/dev/null | awk '$3 ~ /^\// {print $3}' |
  grep -v '/quillfen-deps/' | xargs -r readlink -f | sort -u >>"$files"
for c in "${commands[@]}"; do
  p=$(command -v "$c" 2>/dev/null) || { echo "missing command: $c" >&2; exit 1; }
  readlink -f "$p" >>"$files"
done

# Paths to packages; dpkg knows files by their unresolved /usr or /lib names too.
used=$(sort -u "$files" | sed 's|^/lib/|/usr/lib/|' |
  { xargs -r dpkg -S 2>/dev/null || true; } | cut -d: -f1 | tr ', ' '\n\n' | grep -v '^$' | sort -u)

wanted=$(grep -vE '^\s*(#|$)' "$here/packages.txt")
allowed=$( {
  grep -vE '^\s*(#|$)' "$here/base-packages.txt"
  echo "$wanted"
  # shellcheck disable=SC2086
  apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts \
    --no-breaks --no-replaces --no-enhances $wanted 2>/dev/null |
    awk '/^[a-z0-9]/ {print $1} /Depends:/ {print $2}' | tr -d '<>' | cut -d: -f1
} | sort -u)

unlisted=$(comm -23 <(echo "$used") <(echo "$allowed"))
echo "packages used: $(echo "$used" | wc -l); not covered by setup: $(echo "$unlisted" | grep -c . || true)"
if [ -n "$unlisted" ]; then
  echo "$unlisted" | sed 's/^/  /'
  exit 1
fi
