#!/usr/bin/env bash
# SFTP over real SSH sessions against OpenSSH's sftp -b on loopback sshd; the build folder is the
# first argument. SFTP_BENCH_MIB, SFTP_BENCH_ROUNDS and SFTP_BENCH_ONLY narrow it down.
exec "${1:-build}/sftp_session_bench"
