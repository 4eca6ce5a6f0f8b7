// Signing in without waiting for the answer to the service request.
//
// libssh 0.10 asks for the "ssh-userauth" service and waits for the server to accept it before it
// sends the first authentication request: a round trip the protocol does not ask for. After a key
// exchange that authenticates the server explicitly (every one libssh offers signs the exchange), a
// client may send on, and servers answer in order. Here libssh's own import of ssh_service_request
// (ssh/libssh_imports) is pointed at a function that, for a session handed over with allow(),
// answers "accepted" as soon as the request is on its way, so the authentication request follows it
// in the same flight; the acceptance is taken when it comes. A server that refuses the service
// disconnects, which fails the sign-in as before.
//
// Only for requests that do not depend on what the server announces right after the key exchange
// (its signature algorithms, which choose an RSA key's): see signs_without_server_algorithms.
// KAVRIN_SSH_PIPELINE=0 in the environment, or a libssh of another series, leaves libssh waiting as
// it always did (allowed() then answers false).
#pragma once
#include <libssh/libssh.h>

namespace kavrin::ssh::pipeline {

// Whether the hook is placed; placed (or refused, with one line in the log saying why) on the first
// call, which also reads KAVRIN_SSH_PIPELINE.
bool installed();

// From now on the sign-in requests of `s` go out behind its service request, when installed.
void allow(ssh_session s);
// Drops what allow() kept of `s`; before `s` is freed.
void forget(ssh_session s);
// Whether a sign-in request of `s` goes out without waiting for the service's acceptance.
bool allowed(ssh_session s);

// Whether a sign-in with `key` needs nothing the server announces after the key exchange: ed25519
// and ECDSA keys sign one fixed way; an RSA key's algorithm follows the server's list.
bool signs_without_server_algorithms(ssh_key key);

// The function libssh's import points at (callable directly for tests).
int service_request(ssh_session s, const char* service);

}  // namespace kavrin::ssh::pipeline
