#!/usr/bin/env bash
# An agent turn of 20 tool calls in the real window against the scripted cloud double and a loopback
# sshd, beside the same requests and reads made straight through the bridge; the build folder is the
# first argument (its kavrin must embed the current interface).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
exec "$here/e2e/run" "$build/kavrin" "$here/e2e/out/tests/assistant_turn_window.bench.js"
