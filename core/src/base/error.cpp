/*
 * Builds the core's errors and turns them into text for users, JSON for the interface and a
 * detailed form for diagnostics. Each factory picks a kind, fills the fields that kind uses and
 * then calls build_message, which fixes the message. to_json and debug later read the same fields,
 * so a new kind needs a case in kind_name, build_message and debug, and one in to_json if it
 * carries data.
 */
#include "base/error.hpp"

#include "util/format.hpp"

namespace kavrin {

// These strings become the "kind" value in to_json, so a changed spelling changes what readers of
// that JSON have to match.
std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Connect: return "connect";
    case ErrorKind::Auth: return "auth";
    case ErrorKind::HostKeyUnknown: return "host_key_unknown";
    case ErrorKind::HostKeyMismatch: return "host_key_mismatch";
    case ErrorKind::SessionNotFound: return "session_not_found";
    case ErrorKind::TerminalNotFound: return "terminal_not_found";
    case ErrorKind::Ssh: return "ssh";
    case ErrorKind::Sftp: return "sftp";
    case ErrorKind::Io: return "io";
    case ErrorKind::Key: return "key";
    case ErrorKind::Invalid: return "invalid";
    case ErrorKind::Cancelled: return "cancelled";
  }
  // Reached only by a value outside the enumerators above; it also keeps the function from ending
  // without a return.
  return "invalid";
}

// The message is a snapshot of the fields, so a factory must call this last: a field set
// afterwards would not show in it. text_ plays a different part by kind: the cause for Connect,
// the id for SessionNotFound and TerminalNotFound, the whole message for Io and Invalid. For
// example, host "db1", port 22 and cause "timed out" give "Could not reach db1:22: timed out".
void CoreError::build_message() {
  switch (kind_) {
    case ErrorKind::Connect: message_ = format("Could not reach {}:{}: {}", host_, port_, text_); break;
    case ErrorKind::Auth: message_ = format("Authentication failed for {}. {}", user_, hint_); break;
    case ErrorKind::HostKeyUnknown: message_ = format("The host key of {}:{} is not trusted yet.", host_, port_); break;
    case ErrorKind::HostKeyMismatch:
      message_ = format("The host key of {}:{} changed — this may be a man-in-the-middle attack.", host_, port_);
      break;
    case ErrorKind::SessionNotFound: message_ = format("Session {} is not connected.", text_); break;
    case ErrorKind::TerminalNotFound: message_ = format("Terminal {} is not open.", text_); break;
    case ErrorKind::Ssh: message_ = "SSH protocol error: " + text_; break;
    case ErrorKind::Sftp: message_ = "SFTP error: " + text_; break;
    case ErrorKind::Io: message_ = text_; break;
    case ErrorKind::Key: message_ = "Invalid private key: " + text_; break;
    case ErrorKind::Invalid: message_ = text_; break;
    case ErrorKind::Cancelled: message_ = "Transfer cancelled."; break;
  }
}

CoreError CoreError::connect(std::string host, uint16_t port, std::string source) {
  CoreError e(ErrorKind::Connect);
  e.host_ = std::move(host);
  e.port_ = port;
  e.text_ = std::move(source);
  e.build_message();
  return e;
}

CoreError CoreError::auth(std::string user, std::string hint) {
  CoreError e(ErrorKind::Auth);
  e.user_ = std::move(user);
  e.hint_ = std::move(hint);
  e.build_message();
  return e;
}

// The message names only host and port; the fingerprint and key type travel in to_json's data,
// where a caller can pick them up to show them.
CoreError CoreError::host_key_unknown(std::string host, uint16_t port, std::string fingerprint, std::string key_type) {
  CoreError e(ErrorKind::HostKeyUnknown);
  e.host_ = std::move(host);
  e.port_ = port;
  e.fingerprint_ = std::move(fingerprint);
  e.key_type_ = std::move(key_type);
  e.build_message();
  return e;
}

CoreError CoreError::host_key_mismatch(std::string host, uint16_t port, std::string expected, std::string received,
                                       std::string key_type) {
  // As with an unknown key, both fingerprints stay out of the message and are found in data, as
  // "expected" and "received".
  CoreError e(ErrorKind::HostKeyMismatch);
  e.host_ = std::move(host);
  e.port_ = port;
  e.expected_ = std::move(expected);
  e.received_ = std::move(received);
  e.key_type_ = std::move(key_type);
  e.build_message();
  return e;
}

// Defines a factory for a kind whose only field is text_. With sftp("no space") the kind is Sftp,
// text_ keeps "no space" and the message becomes "SFTP error: no space".
#define KAVRIN_ONE_TEXT(fn, K)            \
  CoreError CoreError::fn(std::string t) { \
    CoreError e(ErrorKind::K);             \
    e.text_ = std::move(t);                \
    e.build_message();                     \
    return e;                              \
  }
KAVRIN_ONE_TEXT(session_not_found, SessionNotFound)
KAVRIN_ONE_TEXT(terminal_not_found, TerminalNotFound)
KAVRIN_ONE_TEXT(ssh, Ssh)
KAVRIN_ONE_TEXT(sftp, Sftp)
KAVRIN_ONE_TEXT(io, Io)
KAVRIN_ONE_TEXT(key, Key)
KAVRIN_ONE_TEXT(invalid, Invalid)
#undef KAVRIN_ONE_TEXT

CoreError CoreError::cancelled() {
  CoreError e(ErrorKind::Cancelled);
  e.build_message();
  return e;
}

// Keeps the number beside the system's wording: on Linux, ENOENT gives "No such file or directory
// (os error 2)".
std::string os_error_text(const std::error_code& ec) {
  return format("{} (os error {})", ec.message(), ec.value());
}

CoreError CoreError::from_io(const std::error_code& ec) { return io(os_error_text(ec)); }

Json CoreError::to_json() const {
  // Stays null for the kinds without a case below, so a reader must check for null before looking
  // inside. A Connect failure, for instance, gives its host and port only within the message.
  Json data = nullptr;
  switch (kind_) {
    case ErrorKind::Auth:
      data = Json::object();
      data["hint"] = hint_;
      data["user"] = user_;
      break;
    case ErrorKind::HostKeyUnknown:
      data = Json::object();
      data["fingerprint"] = fingerprint_;
      data["host"] = host_;
      data["keyType"] = key_type_;
      data["port"] = port_;
      break;
    case ErrorKind::HostKeyMismatch:
      data = Json::object();
      data["expected"] = expected_;
      data["host"] = host_;
      data["keyType"] = key_type_;
      data["port"] = port_;
      data["received"] = received_;
      break;
    default:
      break;
  }
  Json out = Json::object();
  out["data"] = std::move(data);
  out["kind"] = std::string(kind_name(kind_));
  out["message"] = message_;
  return out;
}

std::string CoreError::debug() const {
  // Writes a field as a quoted JSON string, so quotes or line breaks inside it are escaped and
  // cannot be mistaken for the end of the field.
  auto q = [](const std::string& s) { return json::dump_text(Json(s)); };
  switch (kind_) {
    case ErrorKind::Connect:
      return format("Connect { host: {}, port: {}, source: {} }", q(host_), port_, q(text_));
    case ErrorKind::Auth: return format("Auth { user: {}, hint: {} }", q(user_), q(hint_));
    case ErrorKind::HostKeyUnknown:
      return format("HostKeyUnknown { host: {}, port: {}, fingerprint: {}, key_type: {} }", q(host_), port_,
                    q(fingerprint_), q(key_type_));
    case ErrorKind::HostKeyMismatch:
      return format("HostKeyMismatch { host: {}, port: {}, expected: {}, received: {}, key_type: {} }", q(host_),
                    port_, q(expected_), q(received_), q(key_type_));
    case ErrorKind::SessionNotFound: return "SessionNotFound(" + q(text_) + ")";
    case ErrorKind::TerminalNotFound: return "TerminalNotFound(" + q(text_) + ")";
    case ErrorKind::Ssh: return "Ssh(" + q(text_) + ")";
    case ErrorKind::Sftp: return "Sftp(" + q(text_) + ")";
    case ErrorKind::Io: return "Io(" + q(text_) + ")";
    case ErrorKind::Key: return "Key(" + q(text_) + ")";
    case ErrorKind::Invalid: return "Invalid(" + q(text_) + ")";
    case ErrorKind::Cancelled: return "Cancelled";
  }
  return "Invalid";
}

}  // namespace kavrin
