#!/usr/bin/env bash
# Signs an update package with minisign and writes the update manifest for it.
# The trusted comment binds the release: program, version and platform, which
# the program checks against the manifest entry it installs.
# Usage: sign_package.sh SECRET_KEY PACKAGE VERSION URL [NOTES] > latest.json
# (PACKAGE.minisig is written beside the package.)
set -euo pipefail
usage="usage: sign_package.sh SECRET_KEY PACKAGE VERSION URL [NOTES]"
key=${1:?$usage} package=${2:?$usage} version=${3:?$usage} url=${4:?$usage} notes=${5:-}
platform=linux-x86_64
comment=$(printf 'program:quillfen-desktop\tversion:%s\tplatform:%s' "$version" "$platform")
minisign -S -s "$key" -m "$package" -x "$package.minisig" -t "$comment" >/dev/null
/usr/bin/python3 - "$package" "$version" "$url" "$notes" "$platform" <<'PY'
import base64, json, os, sys
package, version, url, notes, platform = sys.argv[1:6]
with open(package + ".minisig", "rb") as f:
    signature = base64.b64encode(f.read()).decode()
entry = {"url": url, "size": os.path.getsize(package), "signature": signature}
print(json.dumps({"version": version, "notes": notes, "platforms": {platform: entry}}, indent=2))
PY
