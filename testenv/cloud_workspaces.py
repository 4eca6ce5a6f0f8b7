"""The cloud double's identity keys and shared workspaces (routed to from cloud_double.py, under its lock).

What the service keeps is only what clients seal: public identity keys, identity private keys sealed under
each user's vault key, workspace keys sealed to members, and shared servers sealed under workspace keys.

Roles, in the simplest form: every member reads the workspace and its inventory; the owner and admins invite,
share and unshare folders, drop shared servers and change or remove members; only the owner deletes the
workspace. The owner's own membership cannot be removed or demoted.

Test hook: STATE_DIR/identity_swap.json, {email: Base64 public key}, read at each lookup, makes
GET /api/v1/identity-key/lookup answer that key for that e-mail instead of the one the user published (what
a hostile service could do to read what is wrapped to that user).
"""
import re
import secrets
import uuid

import cloud_double as cd

IDENTITY = {}  # user id -> {"public_key", "private_key_ciphertext"}
WORKSPACES = {}  # id -> {"id", "name", "description", "owner", "members": {uid: member}, "folders": {id: folder},
#                         "servers": {id: entry}}
INVITES = {}  # token -> {"id", "workspace", "email", "role", "wrapped_workspace_key", "invited_by", "accepted"}

MANAGERS = ("owner", "admin")
INVITE_ROLES = ("admin", "editor", "viewer")


def _workspace_of(w, uid):
    return {"id": w["id"], "name": w["name"], "description": w["description"], "my_role": w["members"][uid]["role"]}


def _member_view(w, uid):
    m = w["members"][uid]
    return {"user_id": uid, "email": cd.USERS[uid]["email"], "role": m["role"], "server_roles": dict(m["server_roles"]),
            "wrapped_workspace_key": m["wrapped_workspace_key"]}


def _placeholder_profile(sid):
    return {"id": sid, "label": "Shared server", "host": "", "port": 22, "username": "", "auth_method": "password",
            "secret_ciphertext": "", "metadata_ciphertext": "", "folder": None, "jump_host": None, "tags": [],
            "color": "", "notes": "", "start_path": "", "is_favorite": False, "sort_order": 0, "options": {},
            "deleted_at": None}


def _inventory(w, uid):
    m = w["members"][uid]
    servers = []
    for sid, e in w["servers"].items():
        rec = cd.RECORDS.get(e["sharer"], {}).get("servers", {}).get(sid)
        profile = dict(rec["record"]) if rec else _placeholder_profile(sid)
        # Members see the service's copy without the sharer's personal seal.
        profile["secret_ciphertext"] = ""
        servers.append({"profile": profile, "server": sid, "secret_ciphertext": e["secret_ciphertext"],
                        "metadata_ciphertext": e["metadata_ciphertext"], "my_role": m["server_roles"].get(sid)})
    return {"workspace": _workspace_of(w, uid), "my_role": m["role"], "wrapped_workspace_key": m["wrapped_workspace_key"],
            "folders": list(w["folders"].values()), "servers": servers}


def _member_workspace(wid, uid):
    w = WORKSPACES.get(wid)
    if not w or uid not in w["members"]:
        cd.fail(404, "not_found", "No such workspace.")
    return w


def _require(w, uid, roles, what):
    if w["members"][uid]["role"] not in roles:
        cd.fail(403, "permission_denied", "Your role in this workspace does not allow %s." % what)


def _swapped_key(state, email):
    return cd.read_json(state, "identity_swap.json", {}).get(email)


def route(cloud, method, p, query, u, body):
    """Answers the identity-key and workspace paths (p without its trailing slash); returns when p is not one."""
    uid = u["id"]
    if p == "/api/v1/identity-key":
        if method == "GET":
            if uid not in IDENTITY:
                cd.fail(404, "not_found", "No identity key for this account.")
            raise cd.Answer(200, IDENTITY[uid])
        if method == "PUT":
            pk, sealed = str(body.get("public_key", "")), str(body.get("private_key_ciphertext", ""))
            if not pk or not sealed:
                cd.fail(400, "invalid", "Both keys are required.", {"public_key": ["This field is required."]})
            IDENTITY[uid] = {"public_key": pk, "private_key_ciphertext": sealed}
            raise cd.Answer(200, IDENTITY[uid])
    if p == "/api/v1/identity-key/lookup" and method == "GET":
        email = str(query.get("email", "")).strip().lower()
        other = cd.BY_EMAIL.get(email)
        swapped = _swapped_key(cloud.state, email)
        if swapped:
            raise cd.Answer(200, {"public_key": swapped})
        if not other or other not in IDENTITY:
            cd.fail(404, "not_found", "This user has no identity key yet.")
        raise cd.Answer(200, {"public_key": IDENTITY[other]["public_key"]})

    base = "/api/v1/workspaces"
    if p == base:
        if method == "GET":
            raise cd.Answer(200, [_workspace_of(w, uid) for w in WORKSPACES.values() if uid in w["members"]])
        if method == "POST":
            name = str(body.get("name", "")).strip()
            if not name:
                cd.fail(400, "invalid", "A workspace needs a name.", {"name": ["This field may not be blank."]})
            wid = str(uuid.uuid4())
            WORKSPACES[wid] = {"id": wid, "name": name, "description": str(body.get("description", "")), "owner": uid,
                               "members": {uid: {"role": "owner", "server_roles": {},
                                                 "wrapped_workspace_key": str(body.get("wrapped_workspace_key", ""))}},
                               "folders": {}, "servers": {}}
            raise cd.Answer(201, _workspace_of(WORKSPACES[wid], uid))
    if p == base + "/inventory" and method == "GET":
        raise cd.Answer(200, {"workspaces": [_inventory(w, uid) for w in WORKSPACES.values() if uid in w["members"]]})
    if p == base + "/invites/pending" and method == "GET":
        raise cd.Answer(200, [{"id": i["id"], "workspace_name": WORKSPACES[i["workspace"]]["name"],
                               "invited_by_email": i["invited_by"], "role": i["role"], "token": t}
                              for t, i in INVITES.items()
                              if i["email"] == u["email"] and not i["accepted"] and i["workspace"] in WORKSPACES])
    m = re.fullmatch(base + r"/invites/([^/]+)/accept", p)
    if m and method == "POST":
        inv = INVITES.get(m.group(1))
        # Only the invited address may take the seat an invite holds.
        if not inv or inv["accepted"] or inv["email"] != u["email"] or inv["workspace"] not in WORKSPACES:
            cd.fail(404, "not_found", "No such invite.")
        w = WORKSPACES[inv["workspace"]]
        inv["accepted"] = True
        if uid not in w["members"]:
            w["members"][uid] = {"role": inv["role"], "server_roles": {}, "wrapped_workspace_key": inv["wrapped_workspace_key"]}
        raise cd.Answer(200, _member_view(w, uid))

    m = re.fullmatch(base + r"/([^/]+)(/.*)?", p)
    if not m:
        return
    w = _member_workspace(m.group(1), uid)
    rest = m.group(2) or ""
    if rest == "" and method == "DELETE":
        _require(w, uid, ("owner",), "deleting it")
        WORKSPACES.pop(w["id"])
        raise cd.Answer(204)
    if rest == "/inventory" and method == "GET":
        raise cd.Answer(200, _inventory(w, uid))
    if rest == "/invites" and method == "POST":
        _require(w, uid, MANAGERS, "inviting")
        email = str(body.get("email", "")).strip().lower()
        role = str(body.get("role", "editor"))
        if not re.fullmatch(r"[^@\s]+@[^@\s]+", email):
            cd.fail(400, "invalid", "Enter a valid email address.", {"email": ["Enter a valid email address."]})
        if role not in INVITE_ROLES:
            cd.fail(400, "invalid", "Unknown role.", {"role": ["Not a valid choice."]})
        token = secrets.token_urlsafe(12)
        INVITES[token] = {"id": str(uuid.uuid4()), "workspace": w["id"], "email": email, "role": role,
                          "wrapped_workspace_key": str(body.get("wrapped_workspace_key", "")),
                          "invited_by": u["email"], "accepted": False}
        cloud.mail(email, "workspace_invite", token)
        i = INVITES[token]
        raise cd.Answer(201, {"id": i["id"], "workspace_name": w["name"], "invited_by_email": u["email"], "role": role, "token": token})
    if rest == "/members" and method == "GET":
        raise cd.Answer(200, [_member_view(w, mid) for mid in w["members"]])
    mm = re.fullmatch(r"/members/([^/]+)", rest)
    if mm:
        _require(w, uid, MANAGERS, "changing members")
        target = w["members"].get(mm.group(1))
        if target is None:
            cd.fail(404, "not_found", "No such member.")
        if method == "PATCH":
            if "role" in body:
                role = str(body["role"])
                if target["role"] == "owner" or role not in INVITE_ROLES:
                    cd.fail(400, "invalid", "This role cannot be given here.", {"role": ["Not a valid choice."]})
                target["role"] = role
            if "server_roles" in body:
                target["server_roles"] = {str(k): str(v) for k, v in dict(body["server_roles"] or {}).items()}
            if "wrapped_workspace_key" in body:
                target["wrapped_workspace_key"] = str(body["wrapped_workspace_key"] or "")
            raise cd.Answer(200, _member_view(w, mm.group(1)))
        if method == "DELETE":
            if target["role"] == "owner":
                cd.fail(400, "invalid", "The owner cannot be removed.")
            w["members"].pop(mm.group(1))
            raise cd.Answer(204)
    if rest == "/share-folder" and method == "POST":
        _require(w, uid, MANAGERS, "sharing")
        fid = str(body.get("folder_id", ""))
        if not fid:
            cd.fail(400, "invalid", "A folder is required.", {"folder_id": ["This field is required."]})
        rec = cd.RECORDS.get(uid, {}).get("folders", {}).get(fid)
        w["folders"][fid] = dict(rec["record"]) if rec else {"id": fid, "name": "Shared folder", "parent": None,
                                                              "color": "", "sort_order": 0, "deleted_at": None}
        for s in body.get("servers") or []:
            sid = str(s.get("server_id", ""))
            if sid:
                w["servers"][sid] = {"folder": fid, "sharer": uid, "secret_ciphertext": str(s.get("secret_ciphertext", "")),
                                     "metadata_ciphertext": str(s.get("metadata_ciphertext", ""))}
        raise cd.Answer(200, {"folder_id": fid, "servers": len(body.get("servers") or [])})
    mf = re.fullmatch(r"/folders/([^/]+)", rest)
    if mf and method == "DELETE":
        _require(w, uid, MANAGERS, "unsharing")
        if w["folders"].pop(mf.group(1), None) is None:
            cd.fail(404, "not_found", "This folder is not shared here.")
        for sid in [k for k, e in w["servers"].items() if e["folder"] == mf.group(1)]:
            w["servers"].pop(sid)
        raise cd.Answer(204)
    ms = re.fullmatch(r"/servers/([^/]+)/secret", rest)
    if ms and method == "DELETE":
        _require(w, uid, MANAGERS, "removing shared servers")
        if w["servers"].pop(ms.group(1), None) is None:
            cd.fail(404, "not_found", "This server is not shared here.")
        raise cd.Answer(204)
