#!/usr/bin/env python3
"""A test double of the vendor's release server and cloud error endpoint, on 127.0.0.1.

    release_double.py STATE_DIR

At start it makes an Ed25519 key pair and writes, in STATE_DIR:
  pubkey        the Base64 of the minisign public-key file (what the build setting holds)
  port          the port it listens on (written last: its presence means ready)
It then serves:
  GET  /releases/desktop/<target>/<arch>/<latest|version>   the update manifest, or 204
  GET  /packages/<name>                                     the package bytes
  POST /api/v1/audit/errors                                 appends the report to errors.jsonl, 201
What it offers is read from STATE_DIR/release.json at each request (absent: no update):
  {"version": "2.4.0", "package": "/path/to/file", "tamper": false, "other_key": false,
   "status": 200, "latest_status": null}
"tamper" serves the package with one byte changed after signing; "other_key" signs with a second key;
"status" answers every manifest request with that status; "latest_status" only the latest-release one.
Every request is appended to STATE_DIR/requests.log as "METHOD PATH".
Every other path under /api/v1/ is the cloud service's (cloud_double.py, which says what it keeps).
"""
import base64
import hashlib
import json
import os
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

STATE = sys.argv[1]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cloud_double import Cloud  # noqa: E402

CLOUD = Cloud(STATE)


class Key:
    def __init__(self):
        self.sk = Ed25519PrivateKey.generate()
        self.key_id = os.urandom(8)
        pk = self.sk.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        text = "untrusted comment: minisign public key %s\n%s\n" % (
            self.key_id[::-1].hex().upper(),
            base64.b64encode(b"Ed" + self.key_id + pk).decode(),
        )
        self.public_file_b64 = base64.b64encode(text.encode()).decode()

    def sign(self, data):
        digest = hashlib.blake2b(data, digest_size=64).digest()
        sig = self.sk.sign(digest)
        comment = "timestamp:%d\tfile:kavrin\thashed" % int(time.time())
        glob = self.sk.sign(sig + comment.encode())
        text = "untrusted comment: signature from minisign secret key\n%s\ntrusted comment: %s\n%s\n" % (
            base64.b64encode(b"ED" + self.key_id + sig).decode(),
            comment,
            base64.b64encode(glob).decode(),
        )
        return base64.b64encode(text.encode()).decode()


KEY = Key()
OTHER = Key()


def release():
    try:
        with open(os.path.join(STATE, "release.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return None


def log(line):
    with open(os.path.join(STATE, "requests.log"), "a") as f:
        f.write(line + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", kind="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def cloud(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        log(method + " " + self.path)
        status, data, kind = CLOUD.handle(method, self.path, self.headers, body)
        self.answer(status, data, kind)

    def do_PUT(self):
        self.cloud("PUT")

    def do_PATCH(self):
        self.cloud("PATCH")

    def do_DELETE(self):
        self.cloud("DELETE")

    def do_GET(self):
        if self.path.startswith("/api/v1/"):
            return self.cloud("GET")
        log("GET " + self.path)
        parts = self.path.split("?")[0].strip("/").split("/")
        rel = release()
        if parts[:2] == ["releases", "desktop"] and len(parts) == 5:
            if rel is None:
                return self.answer(204)
            status = rel.get("status", 200)
            if parts[4] == "latest" and rel.get("latest_status"):
                status = rel["latest_status"]
            if status != 200:
                return self.answer(status, b'{"error":"test double"}')
            with open(rel["package"], "rb") as f:
                data = f.read()
            signer = OTHER if rel.get("other_key") else KEY
            manifest = {
                "version": rel["version"],
                "notes": rel.get("notes", ""),
                "pub_date": "2026-12-01T00:00:00Z",
                "url": "http://127.0.0.1:%d/packages/kavrin-%s" % (self.server.server_port, rel["version"]),
                "signature": signer.sign(data),
            }
            return self.answer(200, json.dumps(manifest).encode())
        if parts[0] == "packages" and rel is not None:
            with open(rel["package"], "rb") as f:
                data = bytearray(f.read())
            if rel.get("tamper") and data:
                data[len(data) // 2] ^= 0x01
            return self.answer(200, bytes(data), "application/octet-stream")
        self.answer(404, b'{"error":"not found"}')

    def do_POST(self):
        if self.path.startswith("/api/v1/") and self.path != "/api/v1/audit/errors":
            return self.cloud("POST")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace")
        log("POST " + self.path)
        if self.path == "/api/v1/audit/errors":
            entry = {"authorization": self.headers.get("Authorization"), "body": json.loads(body or "null")}
            with open(os.path.join(STATE, "errors.jsonl"), "a") as f:
                f.write(json.dumps(entry) + "\n")
            return self.answer(201, b"{}")
        self.answer(404, b'{"error":"not found"}')


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(os.path.join(STATE, "pubkey"), "w") as f:
        f.write(KEY.public_file_b64)
    tmp = os.path.join(STATE, "port.tmp")
    with open(tmp, "w") as f:
        f.write(str(server.server_port))
    os.rename(tmp, os.path.join(STATE, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
