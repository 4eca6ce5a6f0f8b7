#!/usr/bin/env bash
# Window responsiveness while `yes` floods a remote terminal (loopback sshd), with the idle figure of
# the same run, for each terminal renderer (KAVRIN_BENCH_RENDERERS, "webgl,dom" by default; also
# KAVRIN_BENCH_ROUNDS); the build folder is the first argument (its kavrin must embed the current interface).
# The web view runs twice: composited, as a desktop session runs the window, and drawn without
# compositing, as the window tests run it (KAVRIN_BENCH_COMPOSITING: "1,0" by default; "1" or "0" for one).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
IFS=, read -ra modes <<<"${KAVRIN_BENCH_COMPOSITING:-1,0}"
for mode in "${modes[@]}"; do
  if [ "$mode" = 1 ]; then echo "== composited, as a desktop session draws the window"; else echo "== without compositing, as the window tests draw it"; fi
  # Every renderer's run in one file: longer than a window test may take.
  KAVRIN_E2E_COMPOSITING=$mode KAVRIN_E2E_TIMEOUT_MS=${KAVRIN_E2E_TIMEOUT_MS:-1800000} \
    "$here/e2e/run" "$build/kavrin" "$here/e2e/out/tests/terminal_window.bench.js"
done
