#!/usr/bin/env bash
# SFTP over real SSH sessions against OpenSSH's sftp -b on loopback sshd; the build folder is the
# first argument. SFTP_BENCH_MIB, SFTP_BENCH_ROUNDS and SFTP_BENCH_ONLY narrow it down; SFTP_BENCH_RTT_MS
# (e.g. 20,80) and SFTP_BENCH_RATE_MBIT run the copies over a link of that round-trip time and rate.
exec "${1:-build}/sftp_session_bench"
