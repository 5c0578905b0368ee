#!/usr/bin/env bash
# Shows that the benches' ffmpeg peer starts from the very configure flags the
# setup builds the program's FFmpeg with, each a whole option as bash reads it.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
setup=$(bash "$repo/tools/setup.sh" --ffmpeg-flags)
peer=$(bash "$repo/bench/build_peer_ffmpeg.sh" --library-flags)
if [ "$setup" != "$peer" ]; then
  echo "the peer's flags differ from the setup's:" >&2
  diff <(echo "$setup") <(echo "$peer") >&2 || true
  exit 1
fi
bad=$(grep -v -- '^--[a-z][a-z0-9-]*\(=[^ ]*\)\?$' <<<"$peer" || true)
if [ -n "$bad" ]; then
  echo "not a configure option: $bad" >&2
  exit 1
fi
echo "$(wc -l <<<"$peer") flags, the same in both"
