// The vault key store against a real gnome-keyring on a private D-Bus session, through kavrin-ipc.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "../support/ipc_client.hpp"

using kavrin::Json;
using kavrin::testing::IpcClient;
using kavrin::testing::IpcOptions;
using kavrin::testing::read_file;
using kavrin::testing::TempDir;
using kavrin::testing::write_file;
using namespace std::chrono_literals;

namespace {

bool have(const char* prog) {
  std::string cmd = std::string("command -v ") + prog + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

using Call = std::pair<const char*, Json>;

// One run of kavrin-ipc (or of `o.argv`, which starts it) on the calls, all sent before the end of
// the input; answers the replies by request id.
std::map<int, Json> replies_of(const TempDir& home, IpcOptions o, const std::vector<Call>& calls) {
  IpcClient ipc(home, std::move(o));
  for (const auto& [cmd, args] : calls) ipc.send(cmd, args);
  ipc.finish(60s);
  return ipc.answers();
}

// Runs one kavrin-ipc session inside its own bus with an unlocked keyring kept in `home`, and answers
// the results by request id.
std::map<int, Json> run_with_keyring(const TempDir& home, const std::vector<Call>& calls) {
  write_file(home / "session.sh",
             "set -e\n"
             // In the foreground, so it is stopped by its pid (the daemonised form prints none);
             // the session starts once the keyring owns the secrets name on the bus.
             "printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &\n"
             "keyring=$!\n"
             "for _ in $(seq 1 200); do\n"
             "  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \\\n"
             "    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets </dev/null 2>/dev/null |\n"
             "    grep -q 'boolean true' && break\n"
             "  sleep 0.05\n"
             "done\n"
             "rc=0\n"
             "\"$KAVRIN_IPC\" || rc=$?\n"
             "kill \"$keyring\" 2>/dev/null || true\n"
             "wait \"$keyring\" 2>/dev/null || true\n"
             "exit $rc\n");
  std::string h = home.path().string();
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  IpcOptions o;
  o.env = {"PATH=/usr/bin:/bin", "XDG_DATA_HOME=" + h + "/data", "XDG_RUNTIME_DIR=" + h + "/run"};
  o.argv = {"dbus-run-session", "--", "sh", h + "/session.sh"};
  o.errors_to = home / "stderr.txt";
  return replies_of(home, std::move(o), calls);
}

class VaultKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    // `make test` installs these (scripts/setup-deps): a missing one is a broken machine, not a reason to pass.
    for (const char* tool : {"gnome-keyring-daemon", "dbus-run-session", "dbus-send"})
      if (!have(tool)) FAIL() << tool << " is missing: install gnome-keyring and dbus (scripts/setup-deps does)";
  }
  TempDir home;
  std::filesystem::path legacy() const { return home / "data/app.kavrin.desktop/vault-key"; }
};

}  // namespace

TEST_F(VaultKeys, SetGetClearAcrossRuns) {
  auto r = run_with_keyring(home, {{"vault_keychain_get", Json::object()},
                                   {"vault_keychain_set", {{"value", "a2V5"}}},
                                   {"vault_keychain_get", Json::object()}});
  EXPECT_EQ(r[1]["ok"], nullptr) << read_file(home / "stderr.txt");
  EXPECT_EQ(r[2]["ok"], nullptr) << r[2].dump();
  EXPECT_EQ(r[3]["ok"], "a2V5");
  // The keyring keeps it for the next start; clear removes it, and a second clear is fine.
  r = run_with_keyring(home, {{"vault_keychain_get", Json::object()},
                              {"vault_keychain_clear", Json::object()},
                              {"vault_keychain_get", Json::object()},
                              {"vault_keychain_clear", Json::object()}});
  EXPECT_EQ(r[1]["ok"], "a2V5");
  EXPECT_EQ(r[2]["ok"], nullptr);
  EXPECT_EQ(r[3]["ok"], nullptr);
  EXPECT_EQ(r[4]["ok"], nullptr);
}

TEST_F(VaultKeys, SignInTokensKeepAnItemOfTheirOwn) {
  const std::string tokens = R"({"access":"a.1","refresh":"r.1"})";
  auto r = run_with_keyring(home, {{"vault_keychain_set", {{"value", "a2V5"}}},
                                   {"auth_tokens_get", Json::object()},
                                   {"auth_tokens_set", {{"value", tokens}}},
                                   {"auth_tokens_get", Json::object()},
                                   {"vault_keychain_get", Json::object()}});
  EXPECT_EQ(r[2]["ok"], nullptr) << read_file(home / "stderr.txt");
  EXPECT_EQ(r[3]["ok"], nullptr) << r[3].dump();
  EXPECT_EQ(r[4]["ok"], tokens);
  EXPECT_EQ(r[5]["ok"], "a2V5") << "storing the tokens left the vault key alone";
  // Kept for the next start; clearing the tokens leaves the vault key, and clearing twice is fine.
  r = run_with_keyring(home, {{"auth_tokens_get", Json::object()},
                              {"auth_tokens_clear", Json::object()},
                              {"auth_tokens_clear", Json::object()},
                              {"auth_tokens_get", Json::object()},
                              {"vault_keychain_get", Json::object()}});
  EXPECT_EQ(r[1]["ok"], tokens);
  EXPECT_EQ(r[3]["ok"], nullptr);
  EXPECT_EQ(r[4]["ok"], nullptr);
  EXPECT_EQ(r[5]["ok"], "a2V5");
  EXPECT_EQ(read_file(home / "stderr.txt").find("r.1"), std::string::npos) << "the tokens are never logged";
}

TEST_F(VaultKeys, LegacyFileIsMovedIntoTheKeyringOnce) {
  write_file(legacy(), "bGVnYWN5\n");
  auto r = run_with_keyring(home, {{"vault_keychain_get", Json::object()}});
  EXPECT_EQ(r[1]["ok"], "bGVnYWN5") << read_file(home / "stderr.txt");
  EXPECT_FALSE(std::filesystem::exists(legacy()));
  r = run_with_keyring(home, {{"vault_keychain_get", Json::object()}});
  EXPECT_EQ(r[1]["ok"], "bGVnYWN5");

  // With a key in the keyring a legacy file is left alone by get and removed by clear.
  write_file(legacy(), "b3RoZXI=");
  r = run_with_keyring(home, {{"vault_keychain_get", Json::object()}});
  EXPECT_EQ(r[1]["ok"], "bGVnYWN5");
  EXPECT_TRUE(std::filesystem::exists(legacy()));
  r = run_with_keyring(home, {{"vault_keychain_clear", Json::object()}});
  EXPECT_FALSE(std::filesystem::exists(legacy()));
}

TEST_F(VaultKeys, WhitespaceLegacyFileCountsAsNone) {
  write_file(legacy(), " \n\t");
  auto r = run_with_keyring(home, {{"vault_keychain_get", Json::object()}});
  EXPECT_EQ(r[1]["ok"], nullptr);
  EXPECT_TRUE(std::filesystem::exists(legacy()));
}

TEST(VaultKeysWithoutKeyring, SetFailsWithASentenceAndWritesNoFile) {
  // No session bus at all: the key must not silently land in a plain file.
  TempDir home;
  std::string h = home.path().string();
  IpcOptions o;
  o.env = {"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + h + "/no-bus"};
  o.errors_to = "/dev/null";
  auto r = replies_of(home, std::move(o),
                      {{"vault_keychain_set", {{"value", "a2V5"}}}, {"vault_keychain_get", Json::object()}});
  ASSERT_TRUE(r[1].contains("err")) << r[1].dump();
  EXPECT_EQ(r[1]["err"]["kind"], "invalid");
  EXPECT_NE(r[1]["err"]["message"].get<std::string>().find("keyring"), std::string::npos);
  EXPECT_EQ(r[2]["ok"], nullptr);
  EXPECT_FALSE(std::filesystem::exists(home / ".local/share/app.kavrin.desktop/vault-key"));
}
