"""certbot without the network. Scenario: {"certificates": [{"name", "domains": [..], "expiry",
"path", "key"}], "listing": text that "certificates" prints instead of rendering the list}. Root only,
as certbot's lock files are. "--nginx" issues (the certificate joins the list), "renew" renews one by
--cert-name or all, "certificates" lists."""
import os

VALUE_OPTS = {"-d", "--domains", "-m", "--email", "--cert-name", "--config-dir", "--work-dir", "--logs-dir"}


def parse(args):
    verb, opts, i = None, {}, 0
    while i < len(args):
        a = args[i]
        if a in VALUE_OPTS and i + 1 < len(args):
            opts.setdefault(a, []).append(args[i + 1])
            i += 2
            continue
        if a.startswith("-"):
            opts.setdefault(a, []).append(True)
        elif verb is None:
            verb = a
        i += 1
    return verb, opts


def render(certs):
    if not certs:
        return "No certificates found.\n"
    out = ["Found the following certs:\n"]
    for c in certs:
        out.append(f"  Certificate Name: {c['name']}\n"
                   f"    Serial Number: 4b1d\n"
                   f"    Key Type: ECDSA\n"
                   f"    Domains: {' '.join(c.get('domains', []))}\n"
                   f"    Expiry Date: {c.get('expiry', '2099-01-01 00:00:00+00:00 (VALID: 89 days)')}\n"
                   f"    Certificate Path: {c.get('path', '/etc/letsencrypt/live/' + c['name'] + '/fullchain.pem')}\n"
                   f"    Private Key Path: {c.get('key', '/etc/letsencrypt/live/' + c['name'] + '/privkey.pem')}\n")
    return "".join(out)


def model(state, args, kit):
    if os.getuid() != 0:
        kit.answer(err="The following error was encountered:\n[Errno 13] Permission denied: "
                       "'/var/log/letsencrypt/.certbot.lock'\nEither run as root, or set --config-dir, "
                       "--work-dir, and --logs-dir to writeable paths.\n", code=1)
    d = state.data
    certs = d.setdefault("certificates", [])
    verb, opts = parse(args)
    if verb == "certificates":
        kit.answer(d["listing"] if "listing" in d else render(certs))
    if verb == "renew":
        names = opts.get("--cert-name", [])
        chosen = [c for c in certs if not names or c["name"] in names]
        if names and not chosen:
            kit.answer(err=f"No certificate found with name {names[0]} (expected /etc/letsencrypt/renewal/"
                           f"{names[0]}.conf).\n", code=1)
        lines = "".join(f"  /etc/letsencrypt/live/{c['name']}/fullchain.pem (success)\n" for c in chosen)
        kit.answer("Congratulations, all renewals succeeded:\n" + lines)
    if verb is None and "--nginx" in opts:
        domains = opts.get("-d", [])
        if not domains:
            kit.answer(err="No domain names were given.\n", code=1)
        name = (opts.get("--cert-name") or [domains[0]])[0]
        certs[:] = [c for c in certs if c["name"] != name]
        certs.append({"name": name, "domains": domains})
        state.dirty = True
        kit.answer(f"Successfully received certificate.\nCertificate is saved at: /etc/letsencrypt/live/{name}/"
                   f"fullchain.pem\nSuccessfully deployed certificate for {domains[0]}\n")
    kit.answer(err=f"certbot: error: unrecognized arguments: {' '.join(args)}\n", code=2)
