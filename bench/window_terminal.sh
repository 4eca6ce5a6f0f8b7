#!/usr/bin/env bash
# Window responsiveness while `yes` floods a remote terminal (loopback sshd), with the idle figure of
# the same run, for each terminal renderer (KAVRIN_BENCH_RENDERERS, "webgl,dom" by default; also
# KAVRIN_BENCH_ROUNDS); the build folder is the first argument (its kavrin must embed the current interface).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
# Every renderer's run in one file: longer than a window test may take.
KAVRIN_E2E_TIMEOUT_MS=${KAVRIN_E2E_TIMEOUT_MS:-1800000} exec "$here/e2e/run" "$build/kavrin" "$here/e2e/out/tests/terminal_window.bench.js"
