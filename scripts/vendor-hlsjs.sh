#!/usr/bin/env bash
# Copies hls.js, the HLS player that plays a converting video's live form on the page, into
# web/vendor/ with its licence: the npm package at the version pinned in e2e/package-lock.json
# (npm ci checks it against the lock's integrity hash). The page loads it from there, so it
# needs no build step and fetches nothing from elsewhere.
#
#   scripts/vendor-hlsjs.sh            (re)writes web/vendor/hls.min.mjs and web/vendor/LICENSE.hls.js
#   scripts/vendor-hlsjs.sh --check    exits 1 when web/vendor/ differs from what it would write
set -euo pipefail
cd "$(dirname "$0")/.."

version=$(node -e 'console.log(require("./e2e/package-lock.json").packages["node_modules/hls.js"].version)')
package=e2e/node_modules/hls.js
if [[ "$(node -e "console.log(require('./$package/package.json').version)" 2>/dev/null)" != "$version" ]]; then
  (cd e2e && npm ci --no-audit --no-fund --loglevel=error)
fi

# The file in web/vendor/ and the package's file it is a copy of.
files=("hls.min.mjs:dist/hls.min.mjs" "LICENSE.hls.js:LICENSE")
if [[ ${1:-} == --check ]]; then
  for pair in "${files[@]}"; do
    if ! cmp -s "web/vendor/${pair%%:*}" "$package/${pair#*:}"; then
      echo "web/vendor/${pair%%:*} is not hls.js $version's ${pair#*:}: run scripts/vendor-hlsjs.sh" >&2
      exit 1
    fi
  done
  echo "web/vendor/ holds hls.js $version"
  exit 0
fi
mkdir -p web/vendor
for pair in "${files[@]}"; do
  cp "$package/${pair#*:}" "web/vendor/${pair%%:*}"
done
echo "web/vendor/ now holds hls.js $version"
