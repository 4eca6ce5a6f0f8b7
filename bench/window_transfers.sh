#!/usr/bin/env bash
# The transfers popover with 1,000 jobs in the real window: opening it and scrolling it to the end,
# with the longest frame of each (the bar: no frame over 50 ms); the build folder is the first
# argument (its kavrin must embed the current interface).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
exec "$here/e2e/run" "$build/kavrin" "$here/e2e/out/tests/transfers_window.bench.js"
