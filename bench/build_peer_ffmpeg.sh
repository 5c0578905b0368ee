#!/usr/bin/env bash
# Bench-only peer: the ffmpeg command-line tool built from the same Debian
# FFmpeg source with the same component flags as the program's libraries (plus
# the tool itself and the few filters its command lines need), linked
# statically, into a folder outside the repository. Debian's own ffmpeg lacks
# libopenh264, the encoder of H.264 proxies and quick previews here.
# Usage: build_peer_ffmpeg.sh [folder]   (prints the tool's path)
#        build_peer_ffmpeg.sh --library-flags   (prints the library flags it starts from, one a line)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# The library flags, from the file the setup builds with, read by bash itself.
. "$here/tools/ffmpeg_flags.sh"
flags=("${ffmpeg_flags[@]}")
if [ "${1:-}" = --library-flags ]; then printf '%s\n' "${flags[@]}"; exit 0; fi
folder=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/quillfen-bench}
tool="$folder/peer/bin/ffmpeg"
if [ -x "$tool" ]; then echo "$tool"; exit 0; fi
mkdir -p "$folder"
work=$(mktemp -d "$folder/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source -qq --download-only ffmpeg >/dev/null 2>&1 && dpkg-source -x ffmpeg_*.dsc src >/dev/null 2>&1)
mkdir -p "$work/out"
peer=("${flags[@]/--enable-shared/--enable-static}")
peer=("${peer[@]/--disable-static/--disable-shared}")
peer=("${peer[@]/--disable-programs/--enable-ffmpeg}")
(cd "$work/out" && ../src/configure --prefix="$folder/peer" "${peer[@]}" \
   --enable-filter=amerge,pan,aformat,aresample,scale,format,null,anull,buffer,buffersink,abuffer,abuffersink,trim,atrim \
   --enable-muxer=mov,mp4 && make -j"${JOBS:-3}" ffmpeg && mkdir -p "$folder/peer/bin" && cp ffmpeg "$tool") \
  > "$work/build.log" 2>&1 || { tail -30 "$work/build.log" >&2; exit 1; }
echo "$tool"
