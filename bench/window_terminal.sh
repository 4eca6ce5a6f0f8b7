#!/usr/bin/env bash
# Window responsiveness while `yes` floods a remote terminal (loopback sshd), with the idle figure of
# the same run; the build folder is the first argument (its kavrin must embed the current interface).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
exec "$here/e2e/run" "$build/kavrin" "$here/e2e/out/tests/terminal_window.bench.js"
