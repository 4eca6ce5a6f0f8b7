#!/usr/bin/env python3
"""SFTP benchmarks: our client against OpenSSH's sftp -b on the same loopback link, A/B in one run.

A throw-away sshd on 127.0.0.1 serves both, with its built-in SFTP server (internal-sftp, the
code of sftp-server without a login shell started for every channel: on this machine root's shell
start-up takes seconds, which would bury the range workers' channels). Each cipher gets one multiplexed ssh connection
(ControlMaster) that both tools go through, so both pay the same cipher on the same core and the
comparison is between the two SFTP clients: our pipelined streams (and range workers on channels of
their own) against OpenSSH's. Connection time is taken out: ours reports it, sftp's is measured with
an empty batch. Figures are medians of the rounds; ratios are ours / OpenSSH's rate (or time for
the listing, OpenSSH / ours... printed as ours' time over theirs).
"""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
TOOL = os.path.join(BUILD, "sftp_copy_bench")
ROUNDS = int(os.environ.get("SFTP_BENCH_ROUNDS", "3"))
SIZE_MIB = int(os.environ.get("SFTP_BENCH_MIB", "512"))
ENTRIES = 10000


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def main():
    if not os.path.exists(TOOL):
        print("sftp_bench: %s is not built" % TOOL)
        return 1
    work = tempfile.mkdtemp(prefix="kavrin-sftp-bench-")
    procs, masters = [], []
    try:
        port = free_port()
        run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", work + "/host"])
        run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", work + "/id"])
        shutil.copy(work + "/id.pub", work + "/authorized_keys")
        user = os.environ.get("USER") or subprocess.run(["id", "-un"], stdout=subprocess.PIPE, text=True).stdout.strip()
        with open(work + "/sshd_config", "w") as f:
            f.write(f"""Port {port}
ListenAddress 127.0.0.1
HostKey {work}/host
AuthorizedKeysFile {work}/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PermitRootLogin yes
StrictModes no
MaxSessions 20
PidFile {work}/sshd.pid
Subsystem sftp internal-sftp
""")
        os.makedirs("/run/sshd", exist_ok=True)
        sshd = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", work + "/sshd_config"],
                                stdout=subprocess.DEVNULL, stderr=open(work + "/sshd.log", "w"))
        procs.append(sshd)
        time.sleep(0.5)
        base = ["-F", "/dev/null", "-i", work + "/id", "-o", "StrictHostKeyChecking=no", "-o",
                "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "BatchMode=yes"]
        target = f"{user}@127.0.0.1"

        def master(name, extra):
            ctl = f"{work}/ctl-{name}"
            # No pipes: the backgrounded master (and a proxy command) would hold them open.
            subprocess.run(["ssh"] + base + ["-p", str(port)] + extra + ["-M", "-S", ctl, "-N", "-f", target],
                           check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            masters.append(ctl)
            return ctl

        def ours(mode, local, remote, ctl):
            cmd = [TOOL, mode, local, remote, "--", "ssh"] + base + ["-S", ctl, "-p", str(port), "-s", target, "sftp"]
            out = run(cmd).stdout.decode().strip().splitlines()[-1]
            return json.loads(out)

        def theirs(batch_text, ctl):
            batch = work + "/batch"
            with open(batch, "w") as f:
                f.write(batch_text)
            cmd = ["sftp", "-q", "-b", batch, "-P", str(port)] + base + ["-o", "ControlPath=" + ctl, target]
            t0 = time.monotonic()
            run(cmd)
            return time.monotonic() - t0

        local = work + "/local"
        remote = work + "/remote"
        os.makedirs(local)
        os.makedirs(remote + "/many")
        big = local + "/big"
        with open(big, "wb") as f:
            chunk = os.urandom(1 << 20)
            for _ in range(SIZE_MIB):
                f.write(chunk)
        size = SIZE_MIB << 20
        shutil.copy(big, remote + "/big")
        for i in range(ENTRIES):
            open(f"{remote}/many/f{i:05d}", "w").close()

        report = []
        ciphers = [("aes256-gcm", "aes256-gcm@openssh.com", 1.3), ("chacha20", "chacha20-poly1305@openssh.com", 1.1)]
        for name, cipher, bar in ciphers:
            ctl = master(name, ["-c", cipher])
            rates = {"up": ([], []), "down": ([], [])}
            mem = []
            for _ in range(ROUNDS):
                empty = theirs("", ctl)
                # A/B, alternating which tool goes first.
                r = ours("up", big, remote + "/up-ours", ctl)
                rates["up"][0].append(size / r["op_s"] / 1e6)
                mem.append(r["rss_growth_kb"])
                t = theirs(f"put {big} {remote}/up-theirs\n", ctl) - empty
                rates["up"][1].append(size / t / 1e6)
                t = theirs(f"get {remote}/big {local}/down-theirs\n", ctl) - empty
                rates["down"][1].append(size / t / 1e6)
                r = ours("down", local + "/down-ours", remote + "/big", ctl)
                rates["down"][0].append(size / r["op_s"] / 1e6)
                mem.append(r["rss_growth_kb"])
            for d in ("up", "down"):
                o, t = statistics.median(rates[d][0]), statistics.median(rates[d][1])
                report.append((f"{SIZE_MIB} MiB {d:4s} {name:10s}", o, t, o / t, bar, "MB/s"))
            report.append((f"peak memory growth {name}", max(mem) / 1024, None, None, None, "MiB"))

        # The listing, over the default cipher's connection.
        ctl = masters[-1]
        ours_t, theirs_t = [], []
        for _ in range(ROUNDS):
            empty = theirs("", ctl)
            r = ours("list", "-", remote + "/many", ctl)
            assert r["bytes"] == ENTRIES, r
            ours_t.append(r["op_s"])
            theirs_t.append(theirs(f"ls -l {remote}/many\n", ctl) - empty)
        o, t = statistics.median(ours_t), statistics.median(theirs_t)
        report.append((f"list {ENTRIES} entries (s)", o, t, o / t, None, "s, at most 1.2 x"))

        # Through one jump host (the same sshd serves as jump and target).
        # What -J does, spelled out so the hop gets our key and options too.
        hop = " ".join(["ssh"] + base + ["-p", str(port), "-W", "%h:%p", target])
        ctl = master("jump", ["-o", "ProxyCommand=" + hop])
        up_o, up_t = [], []
        for _ in range(ROUNDS):
            empty = theirs("", ctl)
            r = ours("down", local + "/down-ours", remote + "/big", ctl)
            up_o.append(size / r["op_s"] / 1e6)
            up_t.append(size / (theirs(f"get {remote}/big {local}/down-theirs\n", ctl) - empty) / 1e6)
        o, t = statistics.median(up_o), statistics.median(up_t)
        report.append((f"{SIZE_MIB} MiB down via -J", o, t, o / t, 1.0, "MB/s"))

        print("SFTP benchmark (ours vs OpenSSH sftp -b, medians of %d rounds, load average %.1f)"
              % (ROUNDS, os.getloadavg()[0]))
        for label, o, t, ratio, bar, unit in report:
            if t is None:
                print(f"  {label:32s} {o:9.1f} {unit}")
            else:
                verdict = "" if bar is None else ("  ok" if ratio >= bar else f"  BELOW {bar}")
                if bar is None and "list" in label:
                    verdict = "  ok" if ratio <= 1.2 else "  ABOVE 1.2"
                print(f"  {label:32s} ours {o:9.3f}  sftp {t:9.3f}  ratio {ratio:5.2f} {unit}{verdict}")
        return 0
    finally:
        for ctl in masters:
            subprocess.run(["ssh", "-S", ctl, "-O", "exit", "x"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for p in procs:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
