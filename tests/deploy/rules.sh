#!/usr/bin/env bash
# deploy/prometheus's rules: promtool's lint, and its unit tests of every
# recording rule and alert (deploy/prometheus/tests/).
# Exit 77 (skipped) without promtool.
set -euo pipefail
deploy=$(cd "$(dirname "$0")/../../deploy" && pwd)
command -v promtool >/dev/null || { echo "skipped: promtool is not installed (apt install prometheus)"; exit 77; }
promtool check rules "$deploy/prometheus/quorvane.rules.yml"
promtool test rules "$deploy"/prometheus/tests/*.test.yml
