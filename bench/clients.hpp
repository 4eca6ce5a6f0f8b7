// What the session benchmarks set up for both clients: our connect request and OpenSSH's config,
// on the same loopback server and key, so the two runs differ only in the client.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "../testenv/ssh_env.hpp"
#include "base/error.hpp"
#include "ssh/connect.hpp"

namespace kavrin::bench {

// The benchmarks authenticate by key; a prompt means the setup is wrong.
inline Task<std::vector<std::string>> no_prompter(InteractiveRequest) {
  throw CoreError::auth("bench", "no prompts here");
  co_return std::vector<std::string>{};
}

// The test user on a loopback server, by private key.
inline ConnectRequest key_request(uint16_t port, const std::string& private_key) {
  ConnectRequest r;
  r.host = "127.0.0.1";
  r.port = port;
  r.username = testenv::kBashUser;
  r.credentials.type = Credentials::Type::PrivateKey;
  r.credentials.private_key = private_key;
  return r;
}

// OpenSSH's client config for the reference runs: the same key, no prompts, no host-key store;
// `extra` holds further "  Option value\n" lines.
inline void write_ssh_config(const std::filesystem::path& file, const testenv::Key& key, const std::string& extra = "") {
  testenv::spit(file, "Host *\n  BatchMode yes\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n  IdentityFile " +
                          key.path.string() + "\n  IdentitiesOnly yes\n  LogLevel ERROR\n" + extra);
}

}  // namespace kavrin::bench
