#!/usr/bin/env bash
# parseMarkdown, classifyCommand and lineDiff in the real window's engine against the same code in
# Node, same run; the build folder is the first argument.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
exec "$here/e2e/run" "$build/kavrin" "$here/e2e/out/tests/assistant_window.bench.js"
