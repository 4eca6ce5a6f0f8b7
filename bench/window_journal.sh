#!/usr/bin/env bash
# A journal dialog following a journal that grows to 5,000 lines in the real window, every 2 s refresh
# timed from the tail's answer to the rows laid out, against `ssh host journalctl -n 150`, same run;
# the build folder is the first argument (its kavrin must embed the current interface).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
exec "$here/e2e/run" "$build/kavrin" "$here/e2e/out/tests/journal_window.bench.js"
