#!/usr/bin/env bash
# Deploying in the real window: the local preview of 10,000 files against `find`, the review's
# comparison against `ssh host find`, and the page's frames while a run streams 50 log lines a second
# against the same window at rest; the build folder is the first argument (its kavrin must embed the
# current interface).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
exec "$here/e2e/run" "$build/kavrin" "$here/e2e/out/tests/deploy_window.bench.js"
