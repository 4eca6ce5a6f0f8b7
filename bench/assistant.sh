#!/bin/sh
# The assistant's classifier, line diff and markdown parser against their bars in Node, beside bash -n,
# GNU diff and @lezer/markdown in the same run (the WebKit figure of the parser: window_assistant.sh).
set -e
cd "$(dirname "$0")/../ui"
uptime
exec npx vitest run -c vitest.bench.config.ts src/test/assistant.bench.ts
