#!/bin/sh
# Sharing a folder of 200 servers with 5 members, and a refresh of 10 workspaces holding 500 shared
# servers, against the loopback cloud double. There is no reference tool for this; the figures are
# printed beside the bars and the load average.
set -e
cd "$(dirname "$0")/../ui"
uptime
exec npx vitest run -c vitest.bench.config.ts
