#!/usr/bin/env bash
# The nginx tab's 300 sites and the Redis key list of 10,000 keys in the real window, against
# `ssh host ls -l` and `redis-cli --scan`, same run; the build folder is the first argument (its
# kavrin must embed the current interface).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
exec "$here/e2e/run" "$build/kavrin" "$here/e2e/out/tests/service_tabs_window.bench.js"
