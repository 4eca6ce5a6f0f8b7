// Sign-in requests sent behind the service request: the hook is placed on this libssh unless
// switched off, and only keys whose signature needs nothing the server announces later qualify.
// The connect suites run with it (SshConnect) and once more without it (PipelineOff.SshConnect).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ssh/pipeline.hpp"

namespace kavrin::testing {
namespace {

namespace pl = kavrin::ssh::pipeline;

TEST(SshPipeline, TheHookIsInPlaceForThisLibsshUnlessSwitchedOff) {
  const char* v = std::getenv("KAVRIN_SSH_PIPELINE");
  EXPECT_EQ(pl::installed(), !(v && std::string(v) == "0"));
}

TEST(SshPipeline, OnlyKeysThatSignOneFixedWayGoWithoutWaiting) {
  struct Case {
    ssh_keytypes_e type;
    int bits;
    bool without_waiting;
  };
  const Case cases[] = {
      {SSH_KEYTYPE_ED25519, 0, true},
      {SSH_KEYTYPE_ECDSA_P256, 256, true},
      {SSH_KEYTYPE_ECDSA_P521, 521, true},
      {SSH_KEYTYPE_RSA, 1024, false},  // rsa-sha2-512 or -256 from the server's list
  };
  for (const auto& c : cases) {
    ssh_key key = nullptr;
    ASSERT_EQ(ssh_pki_generate(c.type, c.bits, &key), SSH_OK) << ssh_key_type_to_char(c.type);
    EXPECT_EQ(pl::signs_without_server_algorithms(key), c.without_waiting) << ssh_key_type_to_char(c.type);
    ssh_key_free(key);
  }
}

}  // namespace
}  // namespace kavrin::testing
