#!/usr/bin/env bash
# Importing 500 hosts with keys in the real window; the build folder is the first argument (its
# kavrin must embed the current interface).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
exec "$here/e2e/run" "$build/kavrin" "$here/e2e/out/tests/import_window.bench.js"
