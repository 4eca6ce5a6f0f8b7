#!/usr/bin/env bash
# The Services view in the real window: 40 tiles redrawn from one probe answer (against the bare
# services_probe round trip, same run) and verifying 50 signed catalogue packages; the build folder
# is the first argument (its kavrin must embed the current interface).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
exec "$here/e2e/run" "$build/kavrin" "$here/e2e/out/tests/services_window.bench.js"
