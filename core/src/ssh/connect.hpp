// Connection requests and the connect chain: TCP or a jump host's direct-tcpip channel, handshake
// with the host-key check, authentication, then the session with its environment.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh/session.hpp"

namespace kavrin {

struct Credentials {
  enum class Type { Password, PrivateKey, IdentityFile, Agent };
  Type type = Type::Agent;
  std::string password;     // Password
  std::string private_key;  // PrivateKey
  std::string path;         // IdentityFile
  std::optional<std::string> passphrase;
  static Credentials from_json(const Json& v);
};

struct JumpHop {
  std::string host;
  uint16_t port = 22;
  std::string username;
  Credentials credentials;
  static JumpHop from_json(const Json& v);
};

struct ConnectRequest {
  std::string host;
  uint16_t port = 22;
  std::string username;
  Credentials credentials;
  std::vector<JumpHop> jumps;
  std::vector<std::string> accept_fingerprints;
  std::optional<std::string> accept_fingerprint;
  std::optional<uint64_t> connect_timeout_seconds;
  std::optional<uint64_t> keepalive_seconds;
  std::optional<std::string> profile_id;
  std::optional<std::string> resume_session_id;
  static ConnectRequest from_json(const Json& v);

  // acceptFingerprints, then acceptFingerprint when it is not among them.
  std::vector<std::string> accepted_list() const;
};

struct InteractivePrompt {
  std::string prompt;
  bool echo = false;
};

struct InteractiveRequest {
  std::string host;
  uint16_t port = 0;
  std::string username;
  std::string name, instruction;
  std::vector<InteractivePrompt> prompts;
};

// Asks the user for the answers of one keyboard-interactive round (throws CoreError auth).
using InteractivePrompter = std::function<Task<std::vector<std::string>>(InteractiveRequest)>;

// Whether a prompt asks for the password: "password" or "passphrase" after lowering A-Z.
bool is_password_prompt(std::string_view prompt);

// The session id a request asks for: its resumeSessionId trimmed, or a new UUID.
std::string session_id_for(const ConnectRequest& req);

Task<std::shared_ptr<SshSession>> connect_chain(ConnectRequest req, std::shared_ptr<KnownHostStore> known_hosts,
                                                InteractivePrompter prompter);

}  // namespace kavrin
