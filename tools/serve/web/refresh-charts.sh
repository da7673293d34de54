#!/bin/sh
# Refreshes the page's chart library in vendor/ (the built files the server
# embeds, and their licence) from npm, as package-lock.json pins it: run
# after changing the version in package.json (then `npm install
# --package-lock-only` here). The build itself reads vendor/ alone and
# needs no network.
#
#   tools/serve/web/refresh-charts.sh
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here/package.json" "$here/package-lock.json" "$work/"
(cd "$work" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error --cache "$work/.npm-cache")
dist=$work/node_modules/uplot/dist
cp "$dist/uPlot.iife.min.js" "$dist/uPlot.min.css" "$here/vendor/"
cp "$work/node_modules/uplot/LICENSE" "$here/vendor/LICENSE"
version=$(sed -n 's/^  "version": "\(.*\)",$/\1/p' "$work/node_modules/uplot/package.json")
echo "vendor/: uPlot $version; say so in debian/copyright and docs/serve.md if it changed"
