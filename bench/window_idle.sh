#!/usr/bin/env bash
# What an idle window costs (CPU of each process from /proc over KAVRIN_BENCH_IDLE_S, 20 s by default):
# one session of a loopback sshd with its terminal idle, then ten sessions, then the welcome screen,
# beside OpenSSH's own client idle on the same server. Bars: one session, web process under 2 % and
# core under 1 %; ten sessions, web process under 5 %. The web view runs twice: composited, as a
# desktop session draws the window, and without compositing, as the window tests draw it
# (KAVRIN_BENCH_COMPOSITING: "1,0" by default). The build folder is the first argument (its kavrin
# must embed the current interface).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
IFS=, read -ra modes <<<"${KAVRIN_BENCH_COMPOSITING:-1,0}"
for mode in "${modes[@]}"; do
  if [ "$mode" = 1 ]; then echo "== composited, as a desktop session draws the window"; else echo "== without compositing, as the window tests draw it"; fi
  KAVRIN_E2E_COMPOSITING=$mode KAVRIN_BENCH_COMPOSITED=$mode KAVRIN_E2E_TIMEOUT_MS=${KAVRIN_E2E_TIMEOUT_MS:-900000} \
    "$here/e2e/run" "$build/kavrin" "$here/e2e/out/tests/idle_window.bench.js"
done
