// The Redis commands through kavrin-ipc against a real redis-server on the default port behind a
// loopback sshd, for the bash and the dash user with their password sudo rule; the secret watcher
// runs through every test.
#include <gtest/gtest.h>

#include <set>

#include "data_support.hpp"
#include "util/utf8.hpp"

using namespace kavrin;
using namespace kavrin::testing;
using Json = nlohmann::ordered_json;

namespace {

// The UTF-8 bytes of U+2026, which end a value that was cut to its preview: "big" holds 10000
// bytes and comes back as 8192 times 'a' plus this mark.
const std::string kEllipsis = "\xE2\x80\xA6";

// The tests share this data: make_fixture fills databases 0, 2 and 3 through resp and returns the
// key names of database 0 as redis_scan is expected to list them.
class RedisIpc : public RedisSuite {
 protected:
  // Writes commands in Redis's own protocol, so a key may hold any byte, NUL included.
  static void resp(const std::vector<std::vector<std::string>>& commands) {
    std::string in;
    for (auto& c : commands) {
      in += "*" + std::to_string(c.size()) + "\r\n";
      // The length counts bytes, so nothing in an argument needs quoting or escaping: "a b" goes
      // out as $3, and so does the key with a NUL in the middle.
      for (auto& a : c) in += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    }
    cli({"--pipe"}, in);
  }

  // Every type, keys with quotes, blanks and NUL, values longer than the preview.
  static std::set<std::string> make_fixture() {
    // In "accent" the two bytes of the é are the 8192nd and 8193rd, so a plain cut at 8192 bytes
    // would split the character. The key with the NUL needs its explicit length, because a string
    // built from the literal alone would end at "a".
    std::vector<std::vector<std::string>> c = {
        {"SET", "greeting", "  hello world  "},
        {"SET", "big", std::string(10000, 'a')},
        {"SET", "exact", std::string(8192, 'b')},
        {"SET", "accent", std::string(8191, 'c') + "\xC3\xA9" + "tail"},
        {"SET", "it's", "quoted"},
        {"SET", "a b", "blank inside"},
        {"SET", "  spaced  ", "blanks around"},
        {"SET", std::string("a\0b", 3), "behind a NUL"},
        {"SET", "a", "not me"},
        {"SET", "expiring", "soon", "EX", "1000"},
        {"HSET", "hash", "f1", "v1", "f2", "", "f3", "v3"},
        {"XADD", "stream", "*", "field", "value"},
    };
    // 80 elements exceed the 50 that redis_get is expected to show. The score equals the number,
    // which fixes the order of the sorted set as m1 to m80.
    for (int i = 1; i <= 80; ++i) {
      auto n = std::to_string(i);
      c.push_back(std::vector<std::string>{"RPUSH", "list", "item" + n});
      c.push_back(std::vector<std::string>{"SADD", "set", "member" + n});
      c.push_back(std::vector<std::string>{"ZADD", "zset", n, "m" + n});
    }
    // SELECT holds for the rest of the connection, so every row for database 0 has to be queued
    // before this one.
    c.push_back({"SELECT", "2"});
    for (int i = 1; i <= 7; ++i) c.push_back({"SET", "db2-" + std::to_string(i), "x"});
    c.push_back({"SELECT", "3"});
    c.push_back({"SET", "k3", "three"});
    resp(c);
    // The key stored with blanks around it appears here as "spaced", since the scan's names are
    // expected trimmed.
    return {"greeting", "big",      "exact", "accent", "it's", "a b",    "spaced", std::string("a\0b", 3),
            "a",        "expiring", "hash",  "stream", "list", "set",    "zset"};
  }
};

}  // namespace

TEST_P(RedisIpc, InfoScanAndValues) {
  const auto& u = GetParam();
  auto db0 = make_fixture();
  ServicesIpc ipc(home_, *server_->sshd);
  std::string id = ipc.connect(u);
  Json bare = {{"sessionId", id}};

  // A wrong password is refused before anything else, the cursor's check included (on a session of
  // its own: the session keeps the password it was last given).
  Json wrong = {{"sessionId", ipc.connect(u)}, {"sudoPassword", "wrong"}};
  EXPECT_EQ(ipc.fails("redis_info", wrong), "Could not cache sudo credentials. Check the sudo password.");
  EXPECT_EQ(ipc.fails("redis_scan", with(wrong, {{"cursor", "abc"}})),
            "Could not cache sudo credentials. Check the sudo password.");

  // redis-cli answers the login user; no sudo password is needed.
  auto info = ipc.ok("redis_info", bare);
  EXPECT_TRUE(info["version"].get<std::string>().starts_with("7.")) << info.dump();
  EXPECT_EQ(info["mode"], "standalone");
  EXPECT_EQ(info["role"], "master");
  // The total spans all databases: 15 keys in database 0, 7 in database 2 and 1 in database 3 make
  // 23.
  EXPECT_EQ(info["totalKeys"], db0.size() + 7 + 1);
  EXPECT_GT(info["usedMemoryBytes"].get<uint64_t>(), 0u);
  EXPECT_GE(info["connectedClients"].get<uint32_t>(), 1u);
  EXPECT_NE(info["raw"].get<std::string>().find("# Keyspace"), std::string::npos);

  Json pw = with(bare, {{"sudoPassword", u.password}});
  // Every key of database 0 by small steps; the cursor comes back "0" at the end.
  std::multiset<std::string> seen;
  std::string cursor = "0";
  int steps = 0;
  // The cursor "0" both starts and ends a scan, so the test comes after the first step. The cap of
  // 100 steps ends the loop if the cursor never returns to "0".
  do {
    auto r = ipc.ok("redis_scan", with(pw, {{"cursor", " " + cursor + " "}, {"count", 3}}));
    cursor = r["cursor"];
    for (auto& k : r["keys"]) seen.insert(k.get<std::string>());
  } while (cursor != "0" && ++steps < 100);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), db0);
  // The set above hides repeats; comparing the sizes fails if a key was reported twice.
  EXPECT_EQ(seen.size(), db0.size());

  // A blank pattern filters nothing.
  auto r = ipc.ok("redis_scan", with(pw, {{"db", 3}, {"pattern", "   "}, {"count", 1000}}));
  EXPECT_EQ(r, Json({{"cursor", "0"}, {"keys", {"k3"}}}));
  // SCAN applies the pattern after picking its keys, so a count well above the 15 keys lets a
  // single step reach the match.
  r = ipc.ok("redis_scan", with(pw, {{"pattern", "it'*"}, {"count", 200}}));
  EXPECT_EQ(r["keys"], Json({"it's"}));
  // Redis itself refuses COUNT 0, yet the command has to succeed with it.
  ipc.ok("redis_scan", with(pw, {{"count", 0}}));
  EXPECT_EQ(ipc.ok("redis_scan", with(pw, {{"db", 9}}))["keys"], Json::array());
  for (const char* bad : {"", "  ", "abc", "-1", "1e3"})
    EXPECT_EQ(ipc.fails("redis_scan", with(pw, {{"cursor", bad}})), "Cursor must be numeric.") << bad;
  EXPECT_EQ(ipc.fails("redis_scan", with(pw, {{"pattern", std::string("a\0*", 3)}})), "Pattern must not contain NUL.");

  // db is Json so that a row can pass null, which selects database 0 just as 0 does: both "k3"
  // rows without database 3 find no key.
  struct Case {
    std::string key;
    Json db;
    std::string type;
    std::string value;
  };
  std::string list, set, zset;
  for (int i = 1; i <= 50; ++i) list += (i > 1 ? "\n" : "") + std::string("item") + std::to_string(i);
  // Members and scores alternate on lines of their own: m1, 1, m2, 2 and so on.
  for (int i = 1; i <= 50; ++i) zset += (i > 1 ? "\n" : "") + std::string("m") + std::to_string(i) + "\n" + std::to_string(i);
  // "exact" fills the 8192 bytes and gets no ellipsis, while "accent" loses its whole é and ends
  // after 8191 bytes. The value of "greeting" is expected without its outer blanks.
  std::vector<Case> cases = {
      {" greeting ", nullptr, "string", "hello world"},
      {"big", nullptr, "string", std::string(8192, 'a') + kEllipsis},
      {"exact", nullptr, "string", std::string(8192, 'b')},
      {"accent", 0, "string", std::string(8191, 'c') + kEllipsis},
      {"it's", nullptr, "string", "quoted"},
      {"a b", nullptr, "string", "blank inside"},
      {"  spaced  ", nullptr, "none", "(key does not exist)"},  // looked up trimmed, as scan lists it
      {"list", nullptr, "list", list},
      {"zset", nullptr, "zset", zset},
      {"hash", nullptr, "hash", "f1: v1\nf2: \nf3: v3"},
      {"stream", nullptr, "stream", "(unsupported type: stream)"},
      {"k3", 3, "string", "three"},
      {"k3", nullptr, "none", "(key does not exist)"},
      {"k3", 0, "none", "(key does not exist)"},
  };
  for (auto& c : cases) {
    auto v = ipc.ok("redis_get", with(pw, {{"key", c.key}, {"db", c.db}}));
    EXPECT_EQ(v["key"], std::string(unicode_trim(c.key)));
    EXPECT_EQ(v["keyType"], c.type) << c.key;
    EXPECT_EQ(v["value"], c.value) << c.key;
    // Redis answers -2 for a missing key and -1 for one without an expiry.
    EXPECT_EQ(v["ttl"], c.type == "none" ? -2 : -1) << c.key;
  }
  auto set_value = ipc.ok("redis_get", with(pw, {{"key", "set"}}))["value"].get<std::string>();
  // A set has no fixed order, so only the count is checked: 50 members are joined by 49 line
  // breaks.
  EXPECT_EQ(std::count(set_value.begin(), set_value.end(), '\n'), 49);
  auto expiring = ipc.ok("redis_get", with(pw, {{"key", "expiring"}}));
  EXPECT_GT(expiring["ttl"].get<int64_t>(), 0);
  EXPECT_LE(expiring["ttl"].get<int64_t>(), 1000);
  EXPECT_EQ(ipc.fails("redis_get", with(pw, {{"key", "   "}})), "Key is required.");
  // Cut at the NUL, the command would read the key "a".
  EXPECT_EQ(ipc.fails("redis_get", with(pw, {{"key", std::string("a\0b", 3)}})), "Key must not contain NUL.");
}

TEST_P(RedisIpc, FlushAndAStoppedServer) {
  const auto& u = GetParam();
  make_fixture();
  ServicesIpc ipc(home_, *server_->sshd);
  std::string id = ipc.connect(u);
  Json bare = {{"sessionId", id}};

  EXPECT_EQ(ipc.fails("redis_flush_db", {{"sessionId", ipc.connect(u)}, {"db", 2}, {"sudoPassword", "wrong"}}),
            "Could not cache sudo credentials. Check the sudo password.");
  // Still 7 keys, so the refused call flushed nothing.
  EXPECT_EQ(cli({"-n", "2", "DBSIZE"}), "7\n");
  EXPECT_EQ(ipc.ok("redis_flush_db", with(bare, {{"db", 2}})), nullptr);
  EXPECT_EQ(cli({"-n", "2", "DBSIZE"}), "0\n");
  EXPECT_EQ(cli({"-n", "3", "DBSIZE"}), "1\n");
  // Without a db the flush empties database 0 only; the key in database 3 stays.
  EXPECT_EQ(ipc.ok("redis_flush_db", bare), nullptr);
  EXPECT_EQ(cli({"DBSIZE"}), "0\n");
  EXPECT_EQ(cli({"-n", "3", "DBSIZE"}), "1\n");

  // With the server gone both runs fail: redis-cli's complaints are discarded, FLUSHDB keeps the
  // privileged run's.
  redis_->stop();
  EXPECT_EQ(ipc.fails("redis_info", bare), "redis-cli failed: ");
  EXPECT_EQ(ipc.fails("redis_get", with(bare, {{"key", "k"}})), "redis-cli failed: ");
  // This call has to come before those with the password: the session keeps what it was last
  // given, and sudo would then no longer complain.
  auto msg = ipc.fails("redis_flush_db", bare);
  EXPECT_TRUE(msg.starts_with("FLUSHDB failed: sudo: ")) << msg;
  EXPECT_NE(msg.find("password is required"), std::string::npos) << msg;
  Json pw = with(bare, {{"sudoPassword", u.password}});
  EXPECT_EQ(ipc.fails("redis_scan", pw), "redis-cli failed: ");
  // With the right password the privileged redis-cli does run, so its own connection error is
  // reported instead of sudo's.
  EXPECT_EQ(ipc.fails("redis_flush_db", with(pw, {{"db", 3}})),
            "FLUSHDB failed: Could not connect to Redis at 127.0.0.1:6379: Connection refused");

  // Later tests need a running server again. The old object goes first because both use the
  // default port.
  delete redis_;
  redis_ = new te::RedisServer();
}

INSTANTIATE_TEST_SUITE_P(Users, RedisIpc, ::testing::Values(kBash, kDash), user_name);
