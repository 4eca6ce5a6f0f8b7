/*
 * Pins the exact text CoreError hands out in its three forms: the JSON object, the plain message
 * and the debug form. Each factory's result is compared with a literal string, so a changed word,
 * key or key order fails here.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"

using kavrin::CoreError;
using kavrin::Json;

// Each row pairs one factory call with its whole JSON text. Keys are expected in alphabetical
// order, inside data as well. The authentication and host key errors carry a data object with the
// facts behind the message; the other kinds have null there, even connect, whose host and port
// appear in the message alone.
TEST(CoreError, ObjectsForEveryKind) {
  struct Case {
    CoreError err;
    const char* json;
  };
  // Some kinds put a prefix before the given text, such as "SFTP error: ", while io, invalid and
  // internal pass it on unchanged.
  const Case cases[] = {
      {CoreError::connect("h", 2222, "Connection refused (os error 111)"),
       R"j({"data":null,"kind":"connect","message":"Could not reach h:2222: Connection refused (os error 111)"})j"},
      {CoreError::auth("alice", "Server still offers: publickey"),
       R"j({"data":{"hint":"Server still offers: publickey","user":"alice"},"kind":"auth","message":"Authentication failed for alice. Server still offers: publickey"})j"},
      {CoreError::host_key_unknown("10.0.0.5", 22, "SHA256:abc", "ssh-ed25519"),
       R"j({"data":{"fingerprint":"SHA256:abc","host":"10.0.0.5","keyType":"ssh-ed25519","port":22},"kind":"host_key_unknown","message":"The host key of 10.0.0.5:22 is not trusted yet."})j"},
      {CoreError::host_key_mismatch("h", 22, "SHA256:old", "SHA256:new", "ssh-rsa"),
       R"j({"data":{"expected":"SHA256:old","host":"h","keyType":"ssh-rsa","port":22,"received":"SHA256:new"},"kind":"host_key_mismatch","message":"The host key of h:22 changed — this may be a man-in-the-middle attack."})j"},
      {CoreError::session_not_found("abc"),
       R"j({"data":null,"kind":"session_not_found","message":"Session abc is not connected."})j"},
      {CoreError::terminal_not_found("t1"),
       R"j({"data":null,"kind":"terminal_not_found","message":"Terminal t1 is not open."})j"},
      {CoreError::ssh("Socket error: disconnected"),
       R"j({"data":null,"kind":"ssh","message":"SSH protocol error: Socket error: disconnected"})j"},
      {CoreError::sftp("No such file"), R"j({"data":null,"kind":"sftp","message":"SFTP error: No such file"})j"},
      {CoreError::io("Permission denied (os error 13)"),
       R"j({"data":null,"kind":"io","message":"Permission denied (os error 13)"})j"},
      {CoreError::key("bad passphrase"), R"j({"data":null,"kind":"key","message":"Invalid private key: bad passphrase"})j"},
      {CoreError::invalid("Use a .tar.gz, .tgz, .tar or .zip name."),
       R"j({"data":null,"kind":"invalid","message":"Use a .tar.gz, .tgz, .tar or .zip name."})j"},
      {CoreError::cancelled(), R"j({"data":null,"kind":"cancelled","message":"Transfer cancelled."})j"},
      {CoreError::internal("vector::_M_range_check"),
       R"j({"data":null,"kind":"internal","message":"vector::_M_range_check"})j"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.to_json().dump(), c.json);
    // The message accessor and the JSON field must agree, so that a log line and the reply read
    // the same.
    EXPECT_EQ(c.err.message(), c.err.to_json()["message"].get<std::string>());
  }
}

// The system error becomes its text plus the number, here 111, the Linux value of
// connection_refused; the error category is not kept.
TEST(CoreError, IoConversionKeepsOnlyTheText) {
  auto e = CoreError::from_io(std::make_error_code(std::errc::connection_refused));
  EXPECT_EQ(e.kind(), kavrin::ErrorKind::Io);
  EXPECT_EQ(e.message(), "Connection refused (os error 111)");
}

// The form follows the fields: one text gives Io("x"), none gives the bare name, and several give
// named fields in braces. Quotes surround text but not the port number.
TEST(CoreError, DebugForm) {
  EXPECT_EQ(CoreError::io("x").debug(), "Io(\"x\")");
  EXPECT_EQ(CoreError::cancelled().debug(), "Cancelled");
  EXPECT_EQ(CoreError::internal("x").debug(), "Internal(\"x\")");
  EXPECT_EQ(CoreError::connect("h", 1, "s").debug(), "Connect { host: \"h\", port: 1, source: \"s\" }");
}
