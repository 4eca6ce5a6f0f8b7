#!/usr/bin/env bash
# First rows of a 10,000-entry remote folder in the real window against `ssh host ls -l`, same
# loopback sshd and key, same run; the build folder is the first argument (its kavrin must embed the
# current interface).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
exec "$here/e2e/run" "$build/kavrin" "$here/e2e/out/tests/files_window.bench.js"
