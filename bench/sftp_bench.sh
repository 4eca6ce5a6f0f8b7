#!/usr/bin/env bash
# SFTP benchmarks against OpenSSH's sftp on loopback; the build folder is the first argument.
exec python3 "$(dirname "$0")/sftp_bench.py" "${1:-build}"
