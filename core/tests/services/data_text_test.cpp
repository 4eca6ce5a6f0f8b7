// The data stores' pure parts: the identifier rule, psql's output read into records, the statements
// and scripts sent, Redis's replies read and the value previews cut. The live suites run the same
// code against the real servers; these pin the edge cases a live server rarely prints.
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "services/postgres.hpp"
#include "services/redis.hpp"

using namespace kavrin;
namespace pg = kavrin::postgres;
namespace rd = kavrin::redis;

namespace {

// Runs a call that should be refused and hands back its message, so a test can compare the exact
// wording in one line. The kind check is an EXPECT, which lets the message still be returned when
// the kind is wrong. A call that throws nothing gives "(accepted)", which then shows up in the
// failed comparison.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const CoreError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Invalid);
    return e.message();
  }
  return "(accepted)";
}

}  // namespace

TEST(PostgresText, IdentifierRule) {
  // Blanks at both ends are trimmed before the rule is applied, so the returned name can differ
  // from the one passed in. Callers have to use the result, not their own input.
  EXPECT_EQ(pg::check_pg_identifier("  shop_2-b \t", "Database name"), "shop_2-b");
  EXPECT_EQ(pg::check_pg_identifier("\xE2\x80\x83shop\xC2\xA0", "Database name"), "shop");  // Unicode blanks trimmed
  // A blank name is empty once trimmed. A hyphen is refused only in front, where a command could
  // take the name for an option, and letters outside ASCII are refused too.
  for (const char* bad : {"", "   ", "-shop", " -shop", "a.b", "caf\xC3\xA9", "a b", "a\"b", "a'b", "a;b"}) {
    EXPECT_EQ(refusal([&] { pg::check_pg_identifier(bad, "Owner"); }), "Owner must be alphanumeric with _ or -.")
        << bad;
  }
  // The explicit length matters: built from the literal alone, the string would end at the NUL and
  // the check would see a plain "a".
  EXPECT_EQ(refusal([&] { pg::check_pg_identifier(std::string("a\0b", 3), "Table"); }),
            "Table must be alphanumeric with _ or -.");
}

TEST(PostgresText, CommandLinesArePosixShell) {
  // A literal tab inside single quotes; no bash-only $'…' quoting anywhere.
  auto c = pg::psql_command(std::string("shop"), false, "SELECT 'it''s';");
  // Each quote inside the SQL becomes '\'' in the shell: close the quoted part, add an escaped
  // quote, open it again. The doubled quote in it''s therefore appears as two such groups.
  EXPECT_EQ(c, "cd / && runuser -u postgres -- psql -d 'shop' -v ON_ERROR_STOP=1 -At -F '\t' -c 'SELECT '\\''it'\\'''\\''s'\\'';'");
  // Asking for headers drops the t from -At, so psql prints the column names and the row count
  // footer that parse_preview reads.
  EXPECT_EQ(pg::psql_command(std::nullopt, true, "SELECT 1;"),
            "cd / && runuser -u postgres -- psql -v ON_ERROR_STOP=1 -F '\t' -A -c 'SELECT 1;'");
  // With no SQL there is no -c at all, which leaves psql to take its script from standard input.
  EXPECT_EQ(pg::psql_command(std::nullopt, false, ""), "cd / && runuser -u postgres -- psql -v ON_ERROR_STOP=1 -At -F '\t'");
  EXPECT_EQ(pg::backup_command("shop", "/tmp/it's.dump").find("$'"), std::string::npos);
}

TEST(PostgresText, DatabaseRoleAndTableLines) {
  // A size that is not a whole unsigned 64-bit number reads as 0 and the row is kept: blank,
  // negative, a lone plus, 2^64, or a tail such as "1\t2", since everything after the second tab
  // is the size. A line without an owner is dropped, while one that only lacks the size stays.
  auto dbs = pg::parse_databases(
      "app\tpostgres\t8045359\r\n"
      "nosize\tpostgres\t\n"
      "plus\tbob\t+12\n"
      "neg\tbob\t-12\n"
      "sign\tbob\t+\n"
      "big\tbob\t18446744073709551616\n"
      "max\tbob\t18446744073709551615\n"
      "tabs\tbob\t1\t2\n"
      "two\tbob\n"
      "lonely\n"
      "\n"
      "last\tx\t7");
  std::vector<pg::Database> want = {{"app", "postgres", 8045359}, {"nosize", "postgres", 0}, {"plus", "bob", 12},
                                    {"neg", "bob", 0},           {"sign", "bob", 0},         {"big", "bob", 0},
                                    {"max", "bob", UINT64_MAX},  {"tabs", "bob", 0},         {"two", "bob", 0},
                                    {"last", "x", 7}};
  EXPECT_EQ(dbs, want);

  // A flag is true only when its field is exactly "1", so "2" is false, and so is "1\textra",
  // because the last field keeps the rest of the line. An empty line gives a role with an empty
  // name here, whereas parse_databases skips it.
  auto roles = pg::parse_roles("app\t1\t0\nadmin\t0\t1\nbare\n\nodd\t2\t1\textra\npgadmin\t1\t1\n");
  std::vector<pg::Role> want_roles = {{"app", true, false}, {"admin", false, true}, {"bare", false, false},
                                      {"", false, false},   {"odd", false, false},  {"pgadmin", true, true}};
  EXPECT_EQ(roles, want_roles);

  // A missing kind falls back to "table", a line with no table name is dropped, and further tabs
  // stay inside the kind.
  auto tables = pg::parse_tables("public\titems\ttable\npublic\tnames\nsales\ttotals\tmaterialized\nlonely\n"
                                 "s\tt\tx\ty\n");
  std::vector<pg::Table> want_tables = {{"public", "items", "table"},
                                        {"public", "names", "table"},
                                        {"sales", "totals", "materialized"},
                                        {"s", "t", "x\ty"}};
  EXPECT_EQ(tables, want_tables);
}

TEST(PostgresText, PreviewLines) {
  struct Case {
    const char* label;
    const char* out;
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
  };
  // The output is split on plain tabs and newlines, so a value holding either one changes the
  // shape: "y\tz" gives three cells under two columns, and "one\ntwo" gives a short extra row.
  // Lines starting with "(" are taken for the footer and left out, but reading goes on after them.
  // Blank lines are dropped, so of three one-column rows only "v" remains.
  std::vector<Case> cases = {
      {"rows and footer", "id\tname\tnote\n1\tone\t\n2\ttwo\tx\n(2 rows)\n", {"id", "name", "note"},
       {{"1", "one", ""}, {"2", "two", "x"}}},
      {"no rows", "id\tname\n(0 rows)\n", {"id", "name"}, {}},
      {"a tab inside a value", "a\tb\nx\ty\tz\n(1 row)\n", {"a", "b"}, {{"x", "y", "z"}}},
      {"a newline inside a value", "a\tb\nx\tone\ntwo\n(1 row)\n", {"a", "b"}, {{"x", "one"}, {"two"}}},
      {"a row beginning with (", "a\tb\n(x\ty\nz\tw\n(2 rows)\n", {"a", "b"}, {{"z", "w"}}},
      {"one empty column", "a\n\n \nv\n(3 rows)\n", {"a"}, {{"v"}}},
      {"crlf", "a\tb\r\n1\t2\r\n(1 row)\r\n", {"a", "b"}, {{"1", "2"}}},
      {"nothing", "", {""}, {}},
      {"only a footer", "(0 rows)\n", {""}, {}},
  };
  for (auto& c : cases) {
    auto p = pg::parse_preview(c.out);
    EXPECT_EQ(p.columns, c.columns) << c.label;
    EXPECT_EQ(p.rows, c.rows) << c.label;
  }
  // No limit means 50, and a given one is clamped to 1 through 200.
  EXPECT_EQ(pg::preview_limit(std::nullopt), 50u);
  EXPECT_EQ(pg::preview_limit(0), 1u);
  EXPECT_EQ(pg::preview_limit(7), 7u);
  EXPECT_EQ(pg::preview_limit(200), 200u);
  EXPECT_EQ(pg::preview_limit(500), 200u);
}

TEST(PostgresText, CreateStatements) {
  EXPECT_EQ(pg::create_database_sql("shop", std::nullopt), "CREATE DATABASE \"shop\";");
  EXPECT_EQ(pg::create_database_sql("shop", std::string("app")), "CREATE DATABASE \"shop\" OWNER \"app\";");

  // The name is passed with blanks around it to show that the script uses the trimmed form.
  auto script = [](std::optional<std::string> pw, bool login, bool createdb) {
    pg::CreateRole r{" app ", std::move(pw), login, createdb};
    return pg::create_role_script(r);
  };
  EXPECT_EQ(script(std::nullopt, false, false), "CREATE ROLE \"app\" NOLOGIN;\n");
  // A password of blanks only counts as none, so no PASSWORD clause is written.
  EXPECT_EQ(script(std::string("   "), false, true), "CREATE ROLE \"app\" NOLOGIN CREATEDB;\n");
  // A psql \set command ends at the line break, so the newline and carriage return must be written
  // as escapes, with quotes and backslashes doubled. The :'kv_password' form then makes psql quote
  // the value again as an SQL literal.
  EXPECT_EQ(script(std::string(" a'b\\c\nd\re "), true, true),
            "\\set kv_password 'a''b\\\\c\\nd\\re'\nCREATE ROLE \"app\" LOGIN CREATEDB PASSWORD :'kv_password';\n");
  EXPECT_EQ(refusal([&] { script(std::string("a\0b", 3), true, false); }),
            "The password must not contain a NUL character.");
  EXPECT_EQ(refusal([&] {
              pg::CreateRole r{"a.b", std::nullopt, false, false};
              pg::create_role_script(r);
            }),
            "Role name must be alphanumeric with _ or -.");

  // Names are compared with their case, as PostgreSQL does for quoted identifiers: "Template1" is
  // a different database from "template1".
  EXPECT_TRUE(pg::is_protected_database("template1"));
  EXPECT_FALSE(pg::is_protected_database("Template1"));
  EXPECT_TRUE(pg::is_protected_role("root"));
  EXPECT_FALSE(pg::is_protected_role("Postgres"));
}

TEST(PostgresText, RequestRecords) {
  // A null owner reads the same as an absent one, and unknown keys are ignored.
  auto db = pg::CreateDatabase::from_json({{"name", "shop"}, {"owner", nullptr}, {"extra", 1}});
  EXPECT_EQ(db.name, "shop");
  EXPECT_FALSE(db.owner);
  auto role = pg::CreateRole::from_json({{"name", "app"}, {"password", "pw"}, {"canLogin", true}});
  EXPECT_EQ(role.password, "pw");
  EXPECT_TRUE(role.can_login);
  EXPECT_FALSE(role.createdb);
  try {
    pg::CreateRole::from_json({{"password", "pw"}});
    // Without this line the test would pass silently if decoding accepted the record.
    ADD_FAILURE() << "decoded without a name";
  } catch (const DecodeError& e) {
    EXPECT_STREQ(e.what(), "missing field `name`");
  }
}

TEST(RedisText, InfoFields) {
  // Numbers that do not parse or do not fit become 0, and lines without a colon are skipped. The
  // key total is 5 + 7 + 3 = 15: keys= is found at any place in the list, "dbx" counts as well,
  // and "zz" adds nothing.
  auto i = rd::parse_info(
      "# Server\r\nredis_version:7.0.15\r\nredis_mode:standalone\r\nuptime_in_seconds:+42\r\n"
      "connected_clients:4294967296\r\nused_memory:1048576\r\nused_memory_human:1.00M\r\nmaxmemory:abc\r\n"
      "role:master\r\ninstantaneous_ops_per_sec:17\r\nkeyspace_hits:5\r\nkeyspace_misses:6\r\nno colon here\r\n"
      "# Keyspace\r\ndb0:keys=5,expires=0,avg_ttl=0\r\ndb2:keys=7,expires=1\r\ndbx:expires=1,keys=3\r\n"
      "db9:keys=zz\r\nredis_mode:cluster\r\n");
  EXPECT_EQ(i.version, "7.0.15");
  EXPECT_EQ(i.mode, "cluster");  // a later line wins
  EXPECT_EQ(i.uptime_seconds, 42u);
  EXPECT_EQ(i.connected_clients, 0u);  // beyond 32 bits
  EXPECT_EQ(i.used_memory_bytes, 1048576u);
  EXPECT_EQ(i.used_memory_human, "1.00M");
  EXPECT_EQ(i.maxmemory_bytes, 0u);
  EXPECT_EQ(i.total_keys, 15u);
  EXPECT_EQ(i.role, "master");
  EXPECT_EQ(i.instantaneous_ops_per_sec, 17u);
  EXPECT_EQ(i.keyspace_hits, 5u);
  EXPECT_EQ(i.keyspace_misses, 6u);
  EXPECT_EQ(rd::parse_info("").mode, "standalone");
  EXPECT_EQ(rd::parse_info("x").to_json().begin().key(), "version");
}

TEST(RedisText, ScanArgumentsAndReplies) {
  struct Case {
    std::optional<uint64_t> db;
    std::optional<std::string> cursor, pattern;
    std::optional<uint64_t> count;
    std::string want;
  };
  // The rows cover the defaults, a blank pattern that falls back to *, and counts clamped to 1
  // through 200. Database 0 still gets its -n, unlike no database.
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "--raw SCAN '0' MATCH '*' COUNT 50"},
      {3, std::string(" 17 "), std::string("   "), 0, "-n 3 --raw SCAN '17' MATCH '*' COUNT 1"},
      {0, std::string("0"), std::string(" it's* "), 1000, "-n 0 --raw SCAN '0' MATCH 'it'\\''s*' COUNT 200"},
  };
  for (auto& c : cases) EXPECT_EQ(rd::scan_arguments(c.db, c.cursor, c.pattern, c.count), c.want);
  // An absent cursor starts at 0, but one that is given must be digits only after trimming, so an
  // empty one is refused.
  for (const char* bad : {"", "  ", "abc", "-1", "+1", "1 2"})
    EXPECT_EQ(refusal([&] { rd::scan_arguments(std::nullopt, std::string(bad), std::nullopt, std::nullopt); }),
              "Cursor must be numeric.")
        << bad;
  EXPECT_EQ(refusal([&] { rd::scan_arguments(std::nullopt, std::nullopt, std::string("a\0b", 3), std::nullopt); }),
            "Pattern must not contain NUL.");

  // The first line that is not blank is the cursor and the others are keys, each trimmed.
  auto r = rd::parse_scan("\n  42 \r\n a \n\nb\n");
  EXPECT_EQ(r.cursor, "42");
  EXPECT_EQ(r.keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rd::parse_scan("0\n").cursor, "0");
  EXPECT_TRUE(rd::parse_scan("0\n").keys.empty());
  EXPECT_EQ(rd::parse_scan("").cursor, "0");
  // Error text ends up as the cursor. Sent back, it would be refused by scan_arguments as not
  // numeric.
  EXPECT_EQ(rd::parse_scan("ERR something\n").cursor, "ERR something");
}

TEST(RedisText, TtlAndPreviews) {
  // Text that is no 64-bit number reads as -1, the value Redis uses for a key without an expiry.
  // Both ends of the range are read exactly, and one past the maximum falls back to -1.
  for (auto [text, want] : std::vector<std::pair<std::string, int64_t>>{{"-1\n", -1},
                                                                         {"-2\n", -2},
                                                                         {" 300 \n", 300},
                                                                         {"+5", 5},
                                                                         {"", -1},
                                                                         {"-", -1},
                                                                         {"ERR wrong", -1},
                                                                         {"9223372036854775807", INT64_MAX},
                                                                         {"9223372036854775808", -1},
                                                                         {"-9223372036854775808", INT64_MIN}})
    EXPECT_EQ(rd::parse_ttl(text), want) << text;

  std::string items;
  for (int i = 1; i <= 80; ++i) items += "item" + std::to_string(i) + "\n";
  auto list = rd::preview_value("list", items);
  EXPECT_TRUE(list.starts_with("item1\nitem2\n"));
  EXPECT_TRUE(list.ends_with("\nitem50"));
  // A list is cut to 50 items, but a zset keeps all 80 lines it is given.
  EXPECT_EQ(rd::preview_value("zset", items).substr(rd::preview_value("zset", items).rfind('\n') + 1), "item80");
  EXPECT_EQ(rd::preview_value("set", "\n\nx\n"), "\n\nx");  // empty members count
  // Hash lines are taken in pairs, so the field "b" without a value is dropped.
  EXPECT_EQ(rd::preview_value("hash", "a\n1\nb\n"), "a: 1");
  EXPECT_EQ(rd::preview_value("hash", " f \n v \r\n"), " f :  v");
  EXPECT_EQ(rd::preview_value("string", "  hello world \n"), "hello world");
  EXPECT_EQ(rd::preview_value("none", ""), "(key does not exist)");
  EXPECT_EQ(rd::preview_value("stream", ""), "(unsupported type: stream)");

  std::string fields;
  // The limit of 50 counts pairs, not lines: 60 fields make 120 lines, and f0 through f49 remain.
  for (int i = 0; i < 60; ++i) fields += "f" + std::to_string(i) + "\nv\n";
  auto hash = rd::preview_value("hash", fields);
  EXPECT_TRUE(hash.ends_with("f49: v"));
}

TEST(RedisText, TruncationKeepsWholeCharacters) {
  const std::string mark = "\xE2\x80\xA6";
  EXPECT_EQ(rd::truncate_redis_value(std::string(8192, 'a')), std::string(8192, 'a'));
  // The mark is added on top of the 8192 bytes, so a cut value is 8195 bytes long.
  EXPECT_EQ(rd::truncate_redis_value(std::string(10000, 'a')), std::string(8192, 'a') + mark);
  // A two-byte and a three-byte character across byte 8192: cut before them.
  for (const std::string ch : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
    // These leads move the character across the limit. Three bytes starting at 8189 end exactly at
    // 8192 and stay, while from 8190 they would end at 8193, so the cut falls back to 8190.
    for (size_t lead = 8189; lead <= 8191; ++lead) {
      std::string text = std::string(lead, 'x') + ch + std::string(100, 'y');
      auto got = rd::truncate_redis_value(text);
      // This has to stop the test, because the subtraction below would wrap around on a result
      // shorter than the mark.
      ASSERT_TRUE(got.ends_with(mark));
      std::string body = got.substr(0, got.size() - mark.size());
      EXPECT_LE(body.size(), 8192u);
      size_t whole = lead + ch.size() <= 8192 ? 8192 : lead;  // the letters after it are one byte each
      // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of 8 KB.
      EXPECT_TRUE(body == text.substr(0, whole)) << "lead " << lead << " char of " << ch.size() << ": " << body.size();
    }
  }
  EXPECT_EQ(rd::db_selection(std::nullopt), "");
  // The trailing space lets the selection stand directly in front of the next argument.
  EXPECT_EQ(rd::db_selection(0), "-n 0 ");
}
