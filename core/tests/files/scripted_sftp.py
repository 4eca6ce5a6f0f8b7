#!/usr/bin/python3
# A scripted SFTP version 3 server on stdin/stdout: every path is a directory whose listing holds the
# names given as arguments (after "." and ".."), each a 3-byte file "abc", so a test can hand the
# client names no honest server sends, such as "../x".
import struct
import sys

names = [a.encode() for a in sys.argv[1:]]
inp, out = sys.stdin.buffer, sys.stdout.buffer


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = inp.read(n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data


def string(b):
    return struct.pack(">I", len(b)) + b


def send(kind, body):
    out.write(struct.pack(">IB", len(body) + 1, kind) + body)
    out.flush()


DIR_ATTRS = struct.pack(">II", 0x4, 0o40755)
FILE_ATTRS = struct.pack(">IQI", 0x1 | 0x4, 3, 0o100644)
listed = set()

while True:
    length, kind = struct.unpack(">IB", read_exact(5))
    body = read_exact(length - 1)
    if kind == 1:  # INIT
        send(2, struct.pack(">I", 3))
        continue
    (rid,) = struct.unpack(">I", body[:4])
    rest = body[4:]
    ok = struct.pack(">II", rid, 0) + string(b"") + string(b"")
    if kind in (7, 17, 8):  # LSTAT, STAT, FSTAT
        (pl,) = struct.unpack(">I", rest[:4])
        path = rest[4 : 4 + pl]
        is_file = kind == 8 or any(path.endswith(b"/" + n) for n in names)
        send(105, struct.pack(">I", rid) + (FILE_ATTRS if is_file else DIR_ATTRS))
    elif kind == 3:  # OPEN
        send(102, struct.pack(">I", rid) + string(b"f%d" % rid))
    elif kind == 5:  # READ: "abc" at offset 0, then end of file
        (hl,) = struct.unpack(">I", rest[:4])
        (offset,) = struct.unpack(">Q", rest[4 + hl : 12 + hl])
        if offset == 0:
            send(103, struct.pack(">I", rid) + string(b"abc"))
        else:
            send(101, struct.pack(">II", rid, 1) + string(b"EOF") + string(b""))
    elif kind == 11:  # OPENDIR
        send(102, struct.pack(">I", rid) + string(b"h%d" % rid))
    elif kind == 12:  # READDIR: one batch, then EOF
        (hl,) = struct.unpack(">I", rest[:4])
        handle = rest[4 : 4 + hl]
        if handle in listed:
            send(101, struct.pack(">II", rid, 1) + string(b"EOF") + string(b""))
            continue
        listed.add(handle)
        entries = [(b".", DIR_ATTRS), (b"..", DIR_ATTRS)] + [(n, FILE_ATTRS) for n in names]
        payload = struct.pack(">II", rid, len(entries))
        for n, a in entries:
            payload += string(n) + string(b"-rw-r--r--    1 u g 3 Jan 1 00:00 " + n) + a
        send(104, payload)
    elif kind == 16:  # REALPATH
        send(104, struct.pack(">II", rid, 1) + string(b"/") + string(b"/") + struct.pack(">I", 0))
    elif kind == 4:  # CLOSE
        send(101, ok)
    else:
        send(101, struct.pack(">II", rid, 8) + string(b"unsupported") + string(b""))
