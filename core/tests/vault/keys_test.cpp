// The vault key store against a real gnome-keyring on a private D-Bus session, through kavrin-ipc.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "base/json.hpp"
#include "../support/test_support.hpp"

using kavrin::Json;
using kavrin::testing::read_file;
using kavrin::testing::TempDir;
using kavrin::testing::write_file;

namespace {

bool have(const char* prog) {
  std::string cmd = std::string("command -v ") + prog + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs a shell command and answers kavrin-ipc's replies by request id.
std::map<int, Json> replies_of(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  std::map<int, Json> by_id;
  std::istringstream ss(out);
  std::string line;
  while (std::getline(ss, line)) {
    auto j = Json::parse(line);
    if (j.contains("id") && j["id"].is_number()) by_id[j["id"].get<int>()] = j;
  }
  return by_id;
}

// Runs one kavrin-ipc session inside its own bus with an unlocked keyring kept in `home`, and answers
// the results by request id.
std::map<int, Json> run_with_keyring(const TempDir& home, const std::string& input) {
  write_file(home / "input.jsonl", input);
  write_file(home / "session.sh",
             "set -e\n"
             // In the foreground, so it is stopped by its pid (the daemonised form prints none);
             // the session starts once the keyring owns the secrets name on the bus.
             "printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &\n"
             "keyring=$!\n"
             "for _ in $(seq 1 200); do\n"
             "  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \\\n"
             "    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && break\n"
             "  sleep 0.05\n"
             "done\n"
             "rc=0\n"
             "\"$KAVRIN_IPC\" < \"$HOME/input.jsonl\" || rc=$?\n"
             "kill \"$keyring\" 2>/dev/null || true\n"
             "wait \"$keyring\" 2>/dev/null || true\n"
             "exit $rc\n");
  std::string h = home.path().string();
  std::string cmd = "env -i PATH=/usr/bin:/bin HOME=" + h + " XDG_DATA_HOME=" + h + "/data XDG_RUNTIME_DIR=" + h +
                    "/run KAVRIN_IPC=" KAVRIN_IPC_BIN " dbus-run-session -- sh " + h + "/session.sh 2>" + h +
                    "/stderr.txt";
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  return replies_of(cmd);
}

std::string call(int id, const char* cmd, const char* args = "{}") {
  return "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}\n";
}

class VaultKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("gnome-keyring-daemon") || !have("dbus-run-session")) GTEST_SKIP() << "no keyring here";
  }
  TempDir home;
  std::filesystem::path legacy() const { return home / "data/app.kavrin.desktop/vault-key"; }
};

}  // namespace

TEST_F(VaultKeys, SetGetClearAcrossRuns) {
  auto r = run_with_keyring(home, call(1, "vault_keychain_get") + call(2, "vault_keychain_set", R"({"value":"a2V5"})") +
                                      call(3, "vault_keychain_get"));
  EXPECT_EQ(r[1]["ok"], nullptr) << read_file(home / "stderr.txt");
  EXPECT_EQ(r[2]["ok"], nullptr) << r[2].dump();
  EXPECT_EQ(r[3]["ok"], "a2V5");
  // The keyring keeps it for the next start; clear removes it, and a second clear is fine.
  r = run_with_keyring(home, call(1, "vault_keychain_get") + call(2, "vault_keychain_clear") +
                                 call(3, "vault_keychain_get") + call(4, "vault_keychain_clear"));
  EXPECT_EQ(r[1]["ok"], "a2V5");
  EXPECT_EQ(r[2]["ok"], nullptr);
  EXPECT_EQ(r[3]["ok"], nullptr);
  EXPECT_EQ(r[4]["ok"], nullptr);
}

TEST_F(VaultKeys, LegacyFileIsMovedIntoTheKeyringOnce) {
  write_file(legacy(), "bGVnYWN5\n");
  auto r = run_with_keyring(home, call(1, "vault_keychain_get"));
  EXPECT_EQ(r[1]["ok"], "bGVnYWN5") << read_file(home / "stderr.txt");
  EXPECT_FALSE(std::filesystem::exists(legacy()));
  r = run_with_keyring(home, call(1, "vault_keychain_get"));
  EXPECT_EQ(r[1]["ok"], "bGVnYWN5");

  // With a key in the keyring a legacy file is left alone by get and removed by clear.
  write_file(legacy(), "b3RoZXI=");
  r = run_with_keyring(home, call(1, "vault_keychain_get"));
  EXPECT_EQ(r[1]["ok"], "bGVnYWN5");
  EXPECT_TRUE(std::filesystem::exists(legacy()));
  r = run_with_keyring(home, call(1, "vault_keychain_clear"));
  EXPECT_FALSE(std::filesystem::exists(legacy()));
}

TEST_F(VaultKeys, WhitespaceLegacyFileCountsAsNone) {
  write_file(legacy(), " \n\t");
  auto r = run_with_keyring(home, call(1, "vault_keychain_get"));
  EXPECT_EQ(r[1]["ok"], nullptr);
  EXPECT_TRUE(std::filesystem::exists(legacy()));
}

TEST(VaultKeysWithoutKeyring, SetFailsWithASentenceAndWritesNoFile) {
  // No session bus at all: the key must not silently land in a plain file.
  TempDir home;
  write_file(home / "input.jsonl", call(1, "vault_keychain_set", R"({"value":"a2V5"})") + call(2, "vault_keychain_get"));
  std::string h = home.path().string();
  std::string cmd = "env -i PATH=/usr/bin:/bin HOME=" + h + " DBUS_SESSION_BUS_ADDRESS=unix:path=" + h +
                    "/no-bus " KAVRIN_IPC_BIN " < " + h + "/input.jsonl 2>/dev/null";
  auto r = replies_of(cmd);
  ASSERT_TRUE(r[1].contains("err")) << r[1].dump();
  EXPECT_EQ(r[1]["err"]["kind"], "invalid");
  EXPECT_NE(r[1]["err"]["message"].get<std::string>().find("keyring"), std::string::npos);
  EXPECT_EQ(r[2]["ok"], nullptr);
  EXPECT_FALSE(std::filesystem::exists(home / ".local/share/app.kavrin.desktop/vault-key"));
}
