// CoreError: the one failure every command reports. Thrown inside the core; the command frame turns it
// into the error object the interface reads.
#pragma once
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>

#include "base/json.hpp"

namespace kavrin {

enum class ErrorKind : uint8_t {
  Connect,
  Auth,
  HostKeyUnknown,
  HostKeyMismatch,
  SessionNotFound,
  TerminalNotFound,
  Ssh,
  Sftp,
  Io,
  Key,
  Invalid,
  Cancelled,
  Internal,  // a command body failed with something other than a CoreError: a bug, not a condition
};

std::string_view kind_name(ErrorKind kind);

class CoreError : public std::exception {
 public:
  static CoreError connect(std::string host, uint16_t port, std::string source);
  static CoreError auth(std::string user, std::string hint);
  static CoreError host_key_unknown(std::string host, uint16_t port, std::string fingerprint, std::string key_type);
  static CoreError host_key_mismatch(std::string host, uint16_t port, std::string expected, std::string received,
                                     std::string key_type);
  static CoreError session_not_found(std::string id);
  static CoreError terminal_not_found(std::string id);
  static CoreError ssh(std::string text);
  static CoreError sftp(std::string text);
  static CoreError io(std::string text);
  static CoreError key(std::string text);
  static CoreError invalid(std::string text);
  static CoreError cancelled();
  static CoreError internal(std::string text);

  // The lower layers enter through these; only their display text survives.
  static CoreError from_ssh(std::string_view library_text) { return ssh(std::string(library_text)); }
  static CoreError from_sftp(std::string_view client_text) { return sftp(std::string(client_text)); }
  static CoreError from_io(const std::error_code& ec);
  static CoreError from_io(std::string_view text) { return io(std::string(text)); }

  ErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // {"data", "kind", "message"} with members in lexicographic key order.
  Json to_json() const;
  // The variant's name and fields, for the message of an aborting start-up.
  std::string debug() const;

  // Fields, meaningful per kind.
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  const std::string& text() const { return text_; }

 private:
  CoreError(ErrorKind k) : kind_(k) {}
  void build_message();

  ErrorKind kind_;
  std::string host_;
  uint16_t port_ = 0;
  std::string user_, hint_;
  std::string fingerprint_, key_type_, expected_, received_;
  std::string text_;  // one-text variants; the source text for Connect
  std::string message_;
};

// The operating system's description followed by its error number, the form io errors carry.
std::string os_error_text(const std::error_code& ec);

}  // namespace kavrin
