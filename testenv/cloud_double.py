"""The cloud service's REST paths, as a test double (loaded by release_double.py: one process, one port).

Everything lives in memory under one lock and belongs to an account: users, devices, tokens, the vault
parameters, synced records with revisions and tombstones, audit events and export jobs. JSON is snake_case;
errors are {"error": {"code", "message", "details"}}; empty answers are 204.

Files in STATE_DIR the tests use:
  totp.json     {email: base32 secret} of every two-factor setup (so tests can make codes, RFC 6238)
  mail.jsonl    one line per e-mail the service "sends": {"email", "kind", "token"}
  faults.json   scripted faults, read at each request: a list of
                {"method": "GET"|..., "path": prefix, "status": n, "body": raw text, "delay_ms": n,
                 "times": n (absent: forever), "conflict_ids": [ids]}
                The first entry whose method and path prefix fit applies: it waits delay_ms, then answers
                status with body as it is (not JSON unless the text is); an entry with conflict_ids and no
                status makes a push answer those ids as conflicts, forced or not.
  config.json   {"access_ttl": seconds (default 3600), "export_polls": n (default 1)}
  catalogue.json  the recipe catalogue GET /api/v1/catalogue/recipes serves: a list of
                {"recipe_id", "version", "yaml_body", "panel_html" (absent: none), "other_key": true (signed
                 with a second key), "tamper": true (the recipe text changed after signing)}
  catalogue_pubkey  written at start: the Base64 of the 32-byte Ed25519 key that signs the catalogue
                (what the build setting holds); packages are signed at each request
  ai_script.json  the model's replies to POST /api/v1/ai/chat, in order: a list of steps (any task), or
                {task: [steps]} ("agent", "explain_terminal", "draft_nginx"); each request takes (and removes)
                the first step. A step: {"content": text, "tool_calls": [{"name", "arguments": object or
                text, "id" (absent: made up)}], "finish_reason": text, "model": text, "tokens": n (default 100)}.
                With no step left the reply is the text "(the script has ended)".
  ai_requests.jsonl  one line per chat request: its body as sent (history, attachments, session facts)
Every account starts with an AI quota of {"remaining": 100000, "limit": 100000} (the user's `ai_quota`);
each chat reply spends its step's tokens.
"""
import base64
import csv
import hashlib
import hmac
import io
import json
import os
import re
import secrets
import struct
import threading
import time
import uuid
from datetime import datetime, timezone
from urllib.parse import parse_qs

RESOURCES = ["servers", "folders", "snippets", "deploy_targets", "git_checkouts", "known_hosts", "ai_chats"]

LOCK = threading.Lock()
USERS = {}  # id -> user
BY_EMAIL = {}
ACCESS = {}  # token -> {"user", "expires"}
REFRESH = {}  # token -> {"user", "device", "revoked"}
MFA = {}  # mfa token -> user id
DEVICES = {}  # user id -> {device id -> device}
VAULT = {}  # user id -> parameters
RECORDS = {}  # user id -> {resource -> {id -> {"record", "changed"}}}
AUDIT = {}  # user id -> [event]
EXPORTS = {}  # export id -> {"user", "polls"}
MAIL_TOKENS = {}  # token -> (kind, user id)


class Answer(Exception):
    def __init__(self, status, value=None, raw=None):
        self.status, self.value, self.raw = status, value, raw


def fail(status, code, message, details=None):
    err = {"code": code, "message": message}
    if details is not None:
        err["details"] = details
    raise Answer(status, {"error": err})


def now_iso():
    return datetime.now(timezone.utc).isoformat(timespec="microseconds").replace("+00:00", "Z")


def read_json(state, name, default):
    try:
        with open(os.path.join(state, name)) as f:
            return json.load(f)
    except (FileNotFoundError, ValueError):
        return default


def write_json(state, name, value):
    tmp = os.path.join(state, name + ".tmp")
    with open(tmp, "w") as f:
        json.dump(value, f)
    os.rename(tmp, os.path.join(state, name))


def totp(secret, at=None, step=0):
    key = base64.b32decode(secret + "=" * (-len(secret) % 8))
    counter = int((time.time() if at is None else at) // 30) + step
    mac = hmac.new(key, struct.pack(">Q", counter), hashlib.sha1).digest()
    off = mac[-1] & 0x0F
    return "%06d" % ((struct.unpack(">I", mac[off:off + 4])[0] & 0x7FFFFFFF) % 1000000)


def code_ok(secret, code):
    return any(hmac.compare_digest(totp(secret, step=s), str(code or "").strip()) for s in (-1, 0, 1))


def host_key(rec):
    """The address a live server in the clear is known by (sealed ones and tombstones have none)."""
    if rec.get("deleted_at") or rec.get("metadata_ciphertext"):
        return None
    return (rec.get("host"), rec.get("port"), rec.get("username"))


def public_user(u):
    out = {k: u[k] for k in ("id", "email", "display_name", "email_verified", "totp_enabled")}
    out["ai_quota"] = dict(u["ai_quota"])
    return out


def catalogue_message(pkg):
    """What the catalogue key signs: id, version, yaml digest, panel digest (empty for a blank page)."""
    panel = pkg.get("panel_html") or ""
    panel_digest = hashlib.sha256(panel.encode()).hexdigest() if panel.strip() else ""
    yaml_digest = hashlib.sha256(pkg["yaml_body"].encode()).hexdigest()
    return ("%s:%d:%s:%s" % (pkg["recipe_id"], pkg["version"], yaml_digest, panel_digest)).encode()


class Cloud:
    def __init__(self, state):
        self.state = state
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
        from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

        self.catalogue_key = Ed25519PrivateKey.generate()
        self.catalogue_other = Ed25519PrivateKey.generate()
        raw = self.catalogue_key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        self.catalogue_pubkey = base64.b64encode(raw).decode()
        with open(os.path.join(state, "catalogue_pubkey"), "w") as f:
            f.write(self.catalogue_pubkey)

    def catalogue(self):
        out = []
        for pkg in read_json(self.state, "catalogue.json", []):
            key = self.catalogue_other if pkg.get("other_key") else self.catalogue_key
            signature = base64.b64encode(key.sign(catalogue_message(pkg))).decode()
            body = pkg["yaml_body"] + ("\n# changed after signing\n" if pkg.get("tamper") else "")
            out.append({
                "recipe_id": pkg["recipe_id"],
                "version": pkg["version"],
                "yaml_body": body,
                "sha256": hashlib.sha256(body.encode()).hexdigest(),
                "panel_html": pkg.get("panel_html") or "",
                "signature": signature,
            })
        return {"public_key": self.catalogue_pubkey, "recipes": out}

    # ---- plumbing ----------------------------------------------------------------

    def fault(self, method, path):
        faults = read_json(self.state, "faults.json", [])
        for i, f in enumerate(faults):
            if f.get("method") not in (None, method) or not path.startswith(f.get("path", "/")):
                continue
            if "times" in f:
                f["times"] -= 1
                if f["times"] <= 0:
                    faults.pop(i)
                write_json(self.state, "faults.json", faults)
            return f
        return None

    def config(self, key, default):
        return read_json(self.state, "config.json", {}).get(key, default)

    def mail(self, email, kind, token):
        with open(os.path.join(self.state, "mail.jsonl"), "a") as f:
            f.write(json.dumps({"email": email, "kind": kind, "token": token}) + "\n")

    def handle(self, method, path, headers, body_text):
        """Answers (status, body bytes, content type)."""
        bare, _, query = path.partition("?")
        f = self.fault(method, bare)
        if f and f.get("delay_ms"):
            time.sleep(f["delay_ms"] / 1000.0)
        if f and f.get("status"):
            return f["status"], (f.get("body") or "").encode(), "text/plain"
        try:
            try:
                body = json.loads(body_text) if body_text else {}
            except ValueError:
                fail(400, "parse_error", "The body is not JSON.")
            with LOCK:
                self.route(method, bare, {k: v[-1] for k, v in parse_qs(query).items()}, headers, body, f)
            raise Answer(204)
        except Answer as a:
            if a.status == 204:
                return 204, b"", "application/json"
            return a.status, json.dumps(a.value).encode(), "application/json"

    def user_of(self, headers):
        auth = headers.get("Authorization") or ""
        tok = ACCESS.get(auth[7:]) if auth.startswith("Bearer ") else None
        if not tok or tok["expires"] < time.time() or tok["user"] not in USERS:
            fail(401, "unauthenticated", "Authentication credentials were not provided or are invalid.")
        return USERS[tok["user"]]

    def pair(self, user, device=None):
        access = "a." + secrets.token_urlsafe(18)
        refresh = "r." + secrets.token_urlsafe(18)
        ACCESS[access] = {"user": user["id"], "refresh": refresh,
                          "expires": time.time() + float(self.config("access_ttl", 3600))}
        REFRESH[refresh] = {"user": user["id"], "device": device, "revoked": False}
        return {"access": access, "refresh": refresh, "user": public_user(user)}

    # ---- routes --------------------------------------------------------------------

    def route(self, method, path, query, headers, body, fault):
        p = path.rstrip("/")
        a = "/api/v1/auth"
        if p == "/api/v1/meta/health":
            raise Answer(200, {"status": "ok"})
        if method == "GET" and p == "/api/v1/catalogue/recipes":
            raise Answer(200, self.catalogue())
        if method == "POST" and p == a + "/register":
            email = str(body.get("email", "")).strip().lower()
            pw = str(body.get("password", ""))
            details = {}
            if not re.fullmatch(r"[^@\s]+@[^@\s]+", email):
                details["email"] = ["Enter a valid email address."]
            elif email in BY_EMAIL:
                details["email"] = ["An account with this email already exists."]
            if len(pw) < 10:
                details["password"] = ["This password is too short. It must contain at least 10 characters."]
            if details:
                fail(400, "invalid", "The account could not be created.", details)
            u = {"id": str(uuid.uuid4()), "email": email, "password": pw, "display_name": body.get("display_name", ""),
                 "email_verified": False, "totp_enabled": False, "totp_secret": None, "pending_secret": None,
                 "ai_quota": {"remaining": 100000, "limit": 100000}}
            USERS[u["id"]] = u
            BY_EMAIL[email] = u["id"]
            token = secrets.token_urlsafe(12)
            MAIL_TOKENS[token] = ("verify", u["id"])
            self.mail(email, "verify", token)
            raise Answer(201, self.pair(u))
        if method == "POST" and p == a + "/login":
            u = USERS.get(BY_EMAIL.get(str(body.get("email", "")).strip().lower(), ""))
            if not u or not hmac.compare_digest(u["password"], str(body.get("password", ""))):
                fail(401, "invalid_credentials", "Invalid email or password.")
            if u["totp_enabled"]:
                token = secrets.token_urlsafe(18)
                MFA[token] = u["id"]
                raise Answer(200, {"mfa_required": True, "mfa_token": token})
            raise Answer(200, self.pair(u))
        if method == "POST" and p == a + "/login/totp":
            uid = MFA.get(str(body.get("mfa_token", "")))
            if not uid:
                fail(401, "mfa_expired", "The sign-in challenge expired. Sign in again.")
            u = USERS[uid]
            if not code_ok(u["totp_secret"], body.get("code")):
                fail(400, "invalid_code", "The code is not valid.", {"code": ["The code is not valid."]})
            MFA.pop(str(body["mfa_token"]))
            raise Answer(200, self.pair(u))
        if method == "POST" and p == a + "/refresh":
            r = REFRESH.get(str(body.get("refresh", "")))
            if not r or r["revoked"] or r["user"] not in USERS:
                fail(401, "token_not_valid", "Token is invalid or expired", {"refresh": ["Refresh token is blacklisted"]})
            r["revoked"] = True  # rotation: each refresh token buys one access token
            out = self.pair(USERS[r["user"]], r["device"])
            dev = DEVICES.get(r["user"], {}).get(r["device"] or "")
            if dev:
                dev["last_seen_at"] = now_iso()
            raise Answer(200, {"access": out["access"], "refresh": out["refresh"]})
        if method == "POST" and p == a + "/logout":
            r = REFRESH.get(str(body.get("refresh", "")))
            if r:
                r["revoked"] = True
            raise Answer(204)
        if method == "POST" and p == a + "/password-reset":
            uid = BY_EMAIL.get(str(body.get("email", "")))
            if uid:
                token = secrets.token_urlsafe(12)
                MAIL_TOKENS[token] = ("reset", uid)
                self.mail(USERS[uid]["email"], "reset", token)
            raise Answer(200, {})
        if method == "POST" and p == a + "/password-reset/confirm":
            kind, uid = MAIL_TOKENS.pop(str(body.get("token", "")), (None, None))
            if kind != "reset":
                fail(400, "invalid_token", "The reset link is invalid or expired.")
            if len(str(body.get("new_password", ""))) < 10:
                fail(400, "invalid", "The password is too short.", {"new_password": ["At least 10 characters."]})
            USERS[uid]["password"] = str(body["new_password"])
            self.revoke_all(uid)
            raise Answer(200, {})
        if method == "POST" and p == a + "/verify-email":
            kind, uid = MAIL_TOKENS.get(str(body.get("token", "")), (None, None))
            if kind != "verify":
                fail(400, "invalid_token", "The verification token is invalid or expired.")
            MAIL_TOKENS.pop(str(body["token"]))
            USERS[uid]["email_verified"] = True
            raise Answer(200, public_user(USERS[uid]))

        u = self.user_of(headers)
        uid = u["id"]
        if method == "GET" and p == a + "/me":
            raise Answer(200, public_user(u))
        if method == "POST" and p == a + "/verify-email/resend":
            token = secrets.token_urlsafe(12)
            MAIL_TOKENS[token] = ("verify", uid)
            self.mail(u["email"], "verify", token)
            raise Answer(200, {})
        if method == "POST" and p == a + "/change-password":
            if not hmac.compare_digest(u["password"], str(body.get("current_password", ""))):
                fail(400, "invalid", "The current password is wrong.", {"current_password": ["Wrong password."]})
            if len(str(body.get("new_password", ""))) < 10:
                fail(400, "invalid", "The password is too short.", {"new_password": ["At least 10 characters."]})
            u["password"] = str(body["new_password"])
            self.revoke_all(uid)
            raise Answer(200, self.pair(u))
        if method == "POST" and p == a + "/totp/setup":
            u["pending_secret"] = base64.b32encode(os.urandom(20)).decode().rstrip("=")
            self.publish_secret(u["email"], u["pending_secret"])
            raise Answer(200, {"secret": u["pending_secret"],
                               "otpauth_url": "otpauth://totp/Kavrin:%s?secret=%s&issuer=Kavrin" % (u["email"], u["pending_secret"])})
        if method == "POST" and p == a + "/totp/enable":
            if not u["pending_secret"] or not code_ok(u["pending_secret"], body.get("code")):
                fail(400, "invalid_code", "The code is not valid.")
            u["totp_secret"], u["pending_secret"], u["totp_enabled"] = u["pending_secret"], None, True
            raise Answer(200, public_user(u))
        if method == "POST" and p == a + "/totp/disable":
            if not u["totp_enabled"] or not hmac.compare_digest(u["password"], str(body.get("password", ""))) \
                    or not code_ok(u["totp_secret"], body.get("code")):
                fail(400, "invalid", "The password or the code is wrong.")
            u["totp_secret"], u["totp_enabled"] = None, False
            raise Answer(200, public_user(u))
        if p == a + "/devices":
            devs = DEVICES.setdefault(uid, {})
            if method == "GET":
                raise Answer(200, list(devs.values()))
            if method == "POST":
                d = {"id": str(uuid.uuid4()), "name": str(body.get("name", "")), "platform": body.get("platform", "other"),
                     "app_version": body.get("app_version", ""), "last_seen_at": now_iso()}
                self.bind(uid, body.get("refresh"), d["id"])
                devs[d["id"]] = d
                raise Answer(201, d)
        m = re.fullmatch(a + r"/devices/([^/]+)", p)
        if m:
            d = DEVICES.get(uid, {}).get(m.group(1))
            if not d:
                fail(404, "not_found", "No such device.")
            if method == "PATCH":
                if "name" in body:
                    d["name"] = str(body["name"])
                self.bind(uid, body.get("refresh"), d["id"])
                d["last_seen_at"] = now_iso()
                raise Answer(200, d)
            if method == "DELETE":
                del DEVICES[uid][d["id"]]
                for r in REFRESH.values():
                    if r["device"] == d["id"]:
                        r["revoked"] = True
                for tok in [t for t, v in ACCESS.items() if REFRESH[v["refresh"]]["device"] == d["id"]]:
                    ACCESS.pop(tok)
                raise Answer(204)
        if p == "/api/v1/vault":
            if method == "GET":
                if uid not in VAULT:
                    fail(404, "not_found", "No vault for this account.")
                raise Answer(200, VAULT[uid])
            if method == "PUT":
                VAULT[uid] = body
                raise Answer(200, body)
        if method == "POST" and p == "/api/v1/vault/rotate":
            VAULT[uid] = body
            raise Answer(200, body)
        if method == "POST" and p == "/api/v1/exports":
            eid = str(uuid.uuid4())
            EXPORTS[eid] = {"user": uid, "polls": 0}
            raise Answer(201, {"id": eid, "status": "pending", "error": None, "payload": None})
        m = re.fullmatch(r"/api/v1/exports/([^/]+)", p)
        if m and method == "GET":
            job = EXPORTS.get(m.group(1))
            if not job or job["user"] != uid:
                fail(404, "not_found", "No such export.")
            job["polls"] += 1
            if job["polls"] < int(self.config("export_polls", 1)):
                raise Answer(200, {"id": m.group(1), "status": "pending", "error": None, "payload": None})
            recs = RECORDS.get(uid, {})
            payload = {k: [e["record"] for e in recs.get(k, {}).values() if not e["record"].get("deleted_at")]
                       for k in ("folders", "servers", "snippets")}
            raise Answer(200, {"id": m.group(1), "status": "ready", "error": None, "payload": json.dumps(payload)})
        if p == "/api/v1/audit/events" and method == "POST":
            ev = {k: body.get(k) for k in ("action", "server_id", "server_label", "host", "device_name", "detail")}
            ev["created_at"] = now_iso()
            AUDIT.setdefault(uid, []).append(ev)
            with open(os.path.join(self.state, "audit.jsonl"), "a") as f:
                f.write(json.dumps(ev) + "\n")
            raise Answer(201, {"id": str(uuid.uuid4())})
        if p == "/api/v1/audit/events/export" and method == "GET":
            out = io.StringIO()
            w = csv.writer(out)
            w.writerow(["created_at", "action", "server_label", "host", "device_name"])
            events = AUDIT.get(uid, [])
            for ev in events:
                w.writerow([ev["created_at"], ev["action"], ev["server_label"], ev["host"], ev["device_name"]])
            raise Answer(200, {"csv": out.getvalue(), "count": len(events)})
        m = re.fullmatch(r"/api/v1/servers/([^/]+)/touch", p)
        if m and method == "POST":
            e = RECORDS.get(uid, {}).get("servers", {}).get(m.group(1))
            if e:
                e["record"]["last_connected_at"] = now_iso()
            raise Answer(204)
        if p == "/api/v1/sync/pull" and method == "GET":
            since = query.get("since", "")
            cursor = now_iso()
            recs = RECORDS.get(uid, {})
            out = {k: [e["record"] for e in recs.get(k, {}).values() if not since or e["changed"] >= since]
                   for k in RESOURCES}
            out["server_time"] = cursor
            raise Answer(200, out)
        if p == "/api/v1/sync/push" and method == "POST":
            raise Answer(200, self.push(uid, body, fault))
        if method == "GET" and p == "/api/v1/ai/quota":
            raise Answer(200, dict(u["ai_quota"]))
        if method == "POST" and p == "/api/v1/ai/chat":
            raise Answer(200, self.ai_chat(u, body))
        if p.startswith(("/api/v1/identity-key", "/api/v1/workspaces")):
            from cloud_workspaces import route as workspaces_route
            workspaces_route(self, method, p, query, u, body)
        fail(404, "not_found", "No such path: %s %s" % (method, path))

    def ai_chat(self, u, body):
        """The scripted model: records the request and answers the next step of its task's script."""
        with open(os.path.join(self.state, "ai_requests.jsonl"), "a") as f:
            f.write(json.dumps(body) + "\n")
        task = str(body.get("task") or "agent")
        script = read_json(self.state, "ai_script.json", [])
        steps = script.get(task, []) if isinstance(script, dict) else script
        step = steps.pop(0) if steps else {"content": "(the script has ended)"}
        write_json(self.state, "ai_script.json", script)
        calls = []
        for i, c in enumerate(step.get("tool_calls") or []):
            args = c.get("arguments", {})
            calls.append({"id": c.get("id") or "call_%s_%d" % (secrets.token_hex(4), i), "type": "function",
                          "function": {"name": c["name"], "arguments": args if isinstance(args, str) else json.dumps(args)}})
        q = u["ai_quota"]
        q["remaining"] = max(0, q["remaining"] - int(step.get("tokens", 100)))
        message = {"role": "assistant", "content": step.get("content")}
        if calls:
            message["tool_calls"] = calls
        return {"id": "chat_" + secrets.token_hex(6), "model": step.get("model", "double-1"), "message": message,
                "usage": dict(q), "finish_reason": step.get("finish_reason", "tool_calls" if calls else "stop")}

    def revoke_all(self, uid):
        for r in REFRESH.values():
            if r["user"] == uid:
                r["revoked"] = True
        for tok in [t for t, v in ACCESS.items() if v["user"] == uid]:
            ACCESS.pop(tok)

    def bind(self, uid, refresh, device):
        r = REFRESH.get(str(refresh or ""))
        if refresh is not None and (not r or r["user"] != uid or r["revoked"]):
            fail(400, "invalid", "The refresh token does not belong to this account.",
                 {"refresh": ["Refresh token is invalid or expired"]})
        if r:
            r["device"] = device

    def publish_secret(self, email, secret):
        known = read_json(self.state, "totp.json", {})
        known[email] = secret
        write_json(self.state, "totp.json", known)

    def push(self, uid, body, fault):
        recs = RECORDS.setdefault(uid, {})
        force = bool(body.get("force"))
        sticky = set((fault or {}).get("conflict_ids", []))
        applied, conflicts, errors = {}, [], []
        stamp = now_iso()
        # The duplicate-host rule looks servers up by address, so a push of thousands stays linear.
        hosts = {}
        for k, e in recs.get("servers", {}).items():
            if host_key(e["record"]):
                hosts.setdefault(host_key(e["record"]), set()).add(k)
        for res in RESOURCES:
            store = recs.setdefault(res, {})
            for rec in body.get(res) or []:
                rid = rec.get("id") if isinstance(rec, dict) else None
                if not rid:
                    errors.append({"resource": res, "id": None, "details": {"id": ["This field is required."]}})
                    continue
                cur = store.get(rid)
                if rid in sticky:
                    conflicts.append({"resource": res, "id": rid, "reason": "revision_mismatch",
                                      "current": cur["record"] if cur else rec})
                    continue
                if res == "servers" and not rec.get("deleted_at") and not rec.get("metadata_ciphertext") \
                        and not str(rec.get("host", "")).strip():
                    errors.append({"resource": res, "id": rid, "details": {"host": ["This field may not be blank."]}})
                    continue
                if res == "servers" and cur is None and not rec.get("deleted_at") and not rec.get("metadata_ciphertext"):
                    twin = next(iter(hosts.get(host_key(rec), ())), None)
                    if twin:
                        conflicts.append({"resource": res, "id": rid, "reason": "duplicate_host", "current": store[twin]["record"]})
                        continue
                if cur is not None and not force and rec.get("revision") != cur["record"].get("revision"):
                    conflicts.append({"resource": res, "id": rid, "reason": "revision_mismatch", "current": cur["record"]})
                    continue
                stored = dict(rec)
                stored["revision"] = (cur["record"].get("revision", 0) + 1) if cur else max(int(rec.get("revision") or 1), 1)
                if res == "servers":
                    if cur is not None:
                        hosts.get(host_key(cur["record"]), set()).discard(rid)
                    if host_key(stored):
                        hosts.setdefault(host_key(stored), set()).add(rid)
                store[rid] = {"record": stored, "changed": stamp}
                applied.setdefault(res, []).append(rid)
        return {"applied": applied, "conflicts": conflicts, "errors": errors}
