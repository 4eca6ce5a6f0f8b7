#!/usr/bin/env bash
# The inventory sync at size (2,000 servers, 200 folders, 500 host keys; plain and paranoid) in the
# real window against the loopback cloud double; the build folder is the first argument (its kavrin
# must embed the current interface).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
exec "$here/e2e/run" "$build/kavrin" "$here/e2e/out/tests/sync_window.bench.js"
