// The PostgreSQL commands through kavrin-ipc against the real cluster behind a loopback sshd, for
// the bash and the dash user with their password sudo rule; the secret watcher runs through every
// test (and a second one on each new role's password).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "data_support.hpp"
#include "util/format.hpp"

using namespace kavrin;
using namespace kavrin::testing;
using Json = nlohmann::ordered_json;

namespace {

// The tests share one pattern: commands go in through ServicesIpc with a session id and the user's
// sudo password, and results are checked against the JSON reply, against sql(), which asks the
// cluster directly, or against the files on disk. Only the listing and the backup test call
// make_fixture; the other two create what they need themselves.
class PostgresIpc : public PostgresSuite {
 protected:
  // Several databases, roles, schemas and relations; values with NULLs, tabs and newlines.
  static void make_fixture() {
    // kvtest_app and kvtest_admin have opposite login and superuser flags, so a reply that swaps
    // the two columns fails. The roles come first because kvtest_app has to exist before it can
    // own a database.
    sql("CREATE ROLE kvtest_app LOGIN; CREATE ROLE kvtest_admin SUPERUSER NOLOGIN; CREATE ROLE pgkvtest NOLOGIN;");
    // CREATE DATABASE cannot run inside a transaction block, and several statements sent as one
    // string form such a block, so each database gets a call of its own.
    sql("CREATE DATABASE kvtest_shop;");
    sql("CREATE DATABASE kvtest_empty OWNER kvtest_app;");
    std::string wide = "CREATE TABLE public.wide AS SELECT g AS c01";
    // Column c gets the letter 'a' + c, 400 times, followed by the row number: c02 is made of 'c',
    // c20 of 'u'. The added zero keeps the names two digits wide. Three rows of 19 such columns
    // come to about 23 kB of output.
    for (int c = 2; c <= 20; ++c) wide += format(", repeat('{}', 400) || g AS c{}{}", char('a' + c), c < 10 ? "0" : "", c);
    wide += " FROM generate_series(1, 3) g;";
    // Runs inside kvtest_shop, the second argument. numbers has 250 rows so that it is longer than
    // the largest preview, and totals is computed while orders is still empty, so its single value
    // is 0.
    sql("CREATE SCHEMA sales;"
        "CREATE TABLE public.items (code text, name text, note text);"
        "INSERT INTO public.items VALUES ('a1', 'plain', 'x'), ('a2', NULL, 'has' || chr(9) || 'tab'),"
        "  ('a3', 'two' || chr(10) || 'lines', NULL), ('(a4', 'paren', 'y');"
        "CREATE TABLE public.numbers AS SELECT g AS n FROM generate_series(1, 250) g;"
        "CREATE TABLE public.nothing (a int, b text);"
        "CREATE TABLE public.single (v text); INSERT INTO public.single VALUES (''), (NULL), ('kept');"
        "CREATE VIEW public.item_names AS SELECT name FROM public.items;"
        "CREATE TABLE sales.orders (id int);"
        "CREATE MATERIALIZED VIEW sales.totals AS SELECT count(*) AS n FROM sales.orders;" +
            wide,
        "kvtest_shop");
  }
};

}  // namespace

TEST_P(PostgresIpc, ListsTablesAndPreviews) {
  const auto& u = GetParam();
  make_fixture();
  ServicesIpc ipc(home_, *server_->sshd);
  std::string id = ipc.connect(u);
  Json bare = {{"sessionId", id}};
  // bare lacks the password on purpose. Both use the same session, and bare goes first because the
  // session remembers a password once it has been given one.
  Json pw = {{"sessionId", id}, {"sudoPassword", u.password}};

  // Without a password sudo cannot run psql; with a wrong one nothing runs at all.
  auto msg = ipc.fails("postgres_databases", bare);
  // The prefix belongs to the command and the rest is sudo's own complaint, so this also checks
  // that the error output is handed on.
  EXPECT_TRUE(msg.starts_with("psql failed: ")) << msg;
  EXPECT_NE(msg.find("a password is required"), std::string::npos) << msg;
  // The names are checked after the sudo priming (on a session of its own: the session keeps the
  // password it was last given).
  Json wrong = {{"sessionId", ipc.connect(u)}, {"sudoPassword", "wrong"}};
  EXPECT_EQ(ipc.fails("postgres_roles", wrong), "Could not cache sudo credentials. Check the sudo password.");
  // The name a.b is refused for its dot in the loop below, so getting the sudo message here proves
  // which check runs first.
  EXPECT_EQ(ipc.fails("postgres_tables", with(wrong, {{"database", "a.b"}})),
            "Could not cache sudo credentials. Check the sudo password.");
  // A dash is allowed inside a name but not in front, where a command line tool could take it for
  // an option. The fourth name holds UTF-8 bytes outside ASCII, and the last tries to close a
  // quoted SQL literal.
  for (const char* bad : {"", "-shop", "a.b", "caf\xC3\xA9", "x' OR '1"})
    EXPECT_EQ(ipc.fails("postgres_tables", with(pw, {{"database", bad}})),
              "Database name must be alphanumeric with _ or -.")
        << bad;

  auto dbs = ipc.ok("postgres_databases", pw);
  std::vector<std::string> names;
  for (auto& d : dbs) names.push_back(d["name"]);
  // std::string compares byte by byte, so the listing has to come in byte order and not in that of
  // a locale.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Counts cannot be negative, so a sum of 0 means that neither template is listed.
  EXPECT_EQ(std::count(names.begin(), names.end(), "template0") + std::count(names.begin(), names.end(), "template1"), 0);
  Json shop, empty;
  for (auto& d : dbs) {
    if (d["name"] == "kvtest_shop") shop = d;
    if (d["name"] == "kvtest_empty") empty = d;
  }
  // Both variables start as JSON null, so a database that was not listed leaves a null here and
  // the whole listing is printed.
  ASSERT_TRUE(shop.is_object()) << dbs.dump();
  EXPECT_EQ(shop["owner"], "postgres");
  // Even a database without tables carries its own copy of the system catalogs, several megabytes,
  // so the bound does not depend on the fixture's rows. get would throw if the size came as text.
  EXPECT_GT(shop["sizeBytes"].get<uint64_t>(), 1000000u);
  EXPECT_EQ(empty["owner"], "kvtest_app");

  Json roles = Json::object();
  for (auto& r : ipc.ok("postgres_roles", pw)) roles[r["name"].get<std::string>()] = r;
  // Whole objects are compared, so an extra field fails too, and because ordered_json keeps its
  // members in a sequence, so does a different field order.
  EXPECT_EQ(roles["kvtest_app"], Json({{"name", "kvtest_app"}, {"canLogin", true}, {"isSuperuser", false}}));
  EXPECT_EQ(roles["kvtest_admin"], Json({{"name", "kvtest_admin"}, {"canLogin", false}, {"isSuperuser", true}}));
  EXPECT_EQ(roles["postgres"]["isSuperuser"], true);
  // In a SQL LIKE pattern an unescaped underscore matches any character, so filtering with pg_%
  // would hide this role as well.
  EXPECT_TRUE(roles.contains("pgkvtest"));  // "pg" and a letter is an ordinary name
  for (auto& [name, r] : roles.items()) EXPECT_FALSE(name.starts_with("pg_")) << name;

  // The database name with blanks around it is used trimmed.
  auto tables = ipc.ok("postgres_tables", with(pw, {{"database", "  kvtest_shop  "}}));
  std::vector<std::string> listed;
  for (auto& t : tables) listed.push_back(t["schema"].get<std::string>() + "." + t["name"].get<std::string>() + ":" +
                                          t["kind"].get<std::string>());
  // The order is schema first, then name, and the three kinds are table, view and materialized.
  // The exact list also shows that no system catalog slips in.
  EXPECT_EQ(listed, (std::vector<std::string>{"public.item_names:view", "public.items:table", "public.nothing:table",
                                              "public.numbers:table", "public.single:table", "public.wide:table",
                                              "sales.orders:table", "sales.totals:materialized"}));
  // A database without relations of its own gives an empty array, not null and not an error.
  EXPECT_EQ(ipc.ok("postgres_tables", with(pw, {{"database", "kvtest_empty"}})), Json::array());

  // Previews: NULL as an empty cell; a tab makes an extra cell, a newline an extra row; a row whose
  // first cell begins with "(" goes like the footer.
  Json shop_args = with(pw, {{"database", "kvtest_shop"}, {"schema", "public"}});
  auto items = ipc.ok("postgres_preview", with(shop_args, {{"table", " items "}}));
  EXPECT_EQ(items["columns"], Json({"code", "name", "note"}));
  // Four stored rows give four rows here, but not the same ones: a2 has a NULL name and grows to
  // four cells through its tab, a3 splits into {"a3", "two"} and {"lines", ""}, whose empty cell
  // is the NULL note, and "(a4" is gone.
  EXPECT_EQ(items["rows"], Json({{"a1", "plain", "x"}, {"a2", "", "has", "tab"}, {"a3", "two"}, {"lines", ""}}));
  // The column names have to arrive even when there is no row to go with them.
  EXPECT_EQ(ipc.ok("postgres_preview", with(shop_args, {{"table", "nothing"}})),
            Json({{"columns", {"a", "b"}}, {"rows", Json::array()}}));
  // With a single column both '' and NULL print as a blank line, and blank lines are dropped, so
  // only the third of the three rows is left.
  EXPECT_EQ(ipc.ok("postgres_preview", with(shop_args, {{"table", "single"}}))["rows"], Json({{"kept"}}));
  auto wide = ipc.ok("postgres_preview", with(shop_args, {{"table", "wide"}}));
  ASSERT_EQ(wide["columns"].size(), 20u);
  EXPECT_EQ(wide["columns"][19], "c20");
  ASSERT_EQ(wide["rows"].size(), 3u);
  // Row index 2 is g = 3 and column index 19 is c20, so the last cell of the output is checked in
  // full; output cut short on the way would show here.
  EXPECT_EQ(wide["rows"][2][19], std::string(400, 'u') + "3");
  EXPECT_EQ(ipc.ok("postgres_preview", with(with(pw, {{"database", "kvtest_shop"}, {"schema", "sales"}}),
                                           {{"table", "totals"}})),
            Json({{"columns", {"n"}}, {"rows", {{"0"}}}}));

  // A null limit means 50, 0 is raised to 1, 7 is taken as it is and 500 is cut to 200. The
  // table's 250 rows exceed all of these, so the limit alone decides the count.
  for (auto [limit, rows] : std::vector<std::pair<Json, size_t>>{{nullptr, 50}, {0, 1}, {7, 7}, {500, 200}}) {
    auto p = ipc.ok("postgres_preview", with(shop_args, {{"table", "numbers"}, {"limit", limit}}));
    EXPECT_EQ(p["rows"].size(), rows) << limit.dump();
    // Cells are text whatever the column's type, so the integer 1 arrives as "1".
    EXPECT_EQ(p["rows"][0], Json({"1"}));
  }

  // Refusals in their order, and psql's own words for what does not exist.
  EXPECT_EQ(ipc.fails("postgres_preview", with(pw, {{"database", "a b"}, {"schema", "-x"}, {"table", "t.t"}})),
            "Database name must be alphanumeric with _ or -.");
  // Here with() replaces the schema already in shop_args. The table name is bad as well, yet the
  // schema is the one reported.
  EXPECT_EQ(ipc.fails("postgres_preview", with(shop_args, {{"schema", "pub\"lic"}, {"table", "t.t"}})),
            "Schema must be alphanumeric with _ or -.");
  // The double quote would end a quoted identifier and let the rest run as SQL.
  EXPECT_EQ(ipc.fails("postgres_preview", with(shop_args, {{"table", "items\"; DROP TABLE items; --"}})),
            "Table must be alphanumeric with _ or -.");
  msg = ipc.fails("postgres_preview", with(shop_args, {{"table", "missing"}}));
  // Only the start is compared, because psql goes on with the query line and a caret under the
  // position.
  EXPECT_TRUE(msg.starts_with("psql failed: ERROR:  relation \"public.missing\" does not exist")) << msg;
  msg = ipc.fails("postgres_tables", with(pw, {{"database", "kvtest_nosuch"}}));
  EXPECT_TRUE(msg.starts_with("psql failed: ")) << msg;
  // psql puts its own words about the connection before the cause, so the cause is searched for
  // instead of being compared in place.
  EXPECT_NE(msg.find("database \"kvtest_nosuch\" does not exist"), std::string::npos) << msg;
}

TEST_P(PostgresIpc, CreatesAndDropsDatabasesAndRoles) {
  const auto& u = GetParam();
  ServicesIpc ipc(home_, *server_->sshd);
  std::string id = ipc.connect(u);
  Json pw = {{"sessionId", id}, {"sudoPassword", u.password}};
  // Asks the catalog directly, so a reply that merely claims success is not enough. The result
  // ends in a line feed and is empty when no row matches.
  auto owner_of = [](const std::string& db) {
    return sql("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = '" + db + "';");
  };
  // Gives login, createdb and "has no password" as t or f joined by bars. It reads pg_authid
  // because pg_roles masks the password column and could not show whether one is set.
  auto role_flags = [](const std::string& role) {
    return sql("SELECT rolcanlogin, rolcreatedb, rolpassword IS NULL FROM pg_authid WHERE rolname = '" + role + "';");
  };

  // Roles: the options as asked; a password of blanks is no password.
  ipc.ok("postgres_create_role", with(pw, {{"request", {{"name", " kvtest_owner "}, {"canLogin", true}}}}));
  ipc.ok("postgres_create_role", with(pw, {{"request", {{"name", "kvtest_maker"}, {"createdb", true}}}}));
  ipc.ok("postgres_create_role", with(pw, {{"request", {{"name", "kvtest_plain"}, {"password", "   "}}}}));
  EXPECT_EQ(role_flags("kvtest_owner"), "t|f|t\n");
  // kvtest_maker asked only for createdb: no login, createdb, no password. An option left out of
  // the request counts as false.
  EXPECT_EQ(role_flags("kvtest_maker"), "f|t|t\n");
  EXPECT_EQ(role_flags("kvtest_plain"), "f|f|t\n");
  auto msg = ipc.fails("postgres_create_role", with(pw, {{"request", {{"name", "kvtest_plain"}}}}));
  // This error has no position in the query, so psql adds nothing after it and the whole message
  // can be compared.
  EXPECT_EQ(msg, "psql failed: ERROR:  role \"kvtest_plain\" already exists");
  EXPECT_EQ(ipc.fails("postgres_create_role", with(pw, {{"request", {{"name", "kv test"}}}})),
            "Role name must be alphanumeric with _ or -.");
  // A missing field is reported while the request is being read, before any name check, so the raw
  // reply is searched for the field's name.
  auto a = ipc.call("postgres_create_role", with(pw, {{"request", {{"canLogin", true}}}}));
  EXPECT_NE(a.dump().find("missing field `name`"), std::string::npos) << a.dump();

  // Databases: an owner of blanks is no owner; a bad owner is refused under its own label.
  ipc.ok("postgres_create_database", with(pw, {{"request", {{"name", " kvtest_new "}, {"owner", "  "}}}}));
  ipc.ok("postgres_create_database", with(pw, {{"request", {{"name", "kvtest_owned"}, {"owner", " kvtest_owner "}}}}));
  EXPECT_EQ(owner_of("kvtest_new"), "postgres\n");
  // This ownership is needed again at the end of the test, where it keeps kvtest_owner from being
  // dropped.
  EXPECT_EQ(owner_of("kvtest_owned"), "kvtest_owner\n");
  EXPECT_EQ(ipc.fails("postgres_create_database", with(pw, {{"request", {{"name", "kvtest_x"}, {"owner", "a.b"}}}})),
            "Owner must be alphanumeric with _ or -.");
  msg = ipc.fails("postgres_create_database", with(pw, {{"request", {{"name", "kvtest_new"}}}}));
  EXPECT_EQ(msg, "psql failed: ERROR:  database \"kvtest_new\" already exists");

  // The protected names, trimmed and compared exactly.
  for (const char* name : {"postgres", " template1 ", "template0"})
    EXPECT_EQ(ipc.fails("postgres_drop_database", with(pw, {{"name", name}})), "Refusing to drop a system database.");
  // Only the exact spelling is protected, so the capital T passes and the server answers. The name
  // has to reach PostgreSQL quoted: unquoted it would be folded to template1, the very database
  // the check protects.
  msg = ipc.fails("postgres_drop_database", with(pw, {{"name", "Template1"}}));
  EXPECT_EQ(msg, "psql failed: ERROR:  database \"Template1\" does not exist");
  for (const char* name : {"postgres", " root "})
    EXPECT_EQ(ipc.fails("postgres_drop_role", with(pw, {{"name", name}})), "Refusing to drop a system role.");

  // A database with a client connected is dropped: the other connections are ended first.
  pid_t client = te::spawn_quiet({"runuser", "-u", "postgres", "--", "psql", "-X", "-d", "kvtest_new", "-c",
                                  "SELECT pg_sleep(120)"});
  // Waits until the server shows the connection. Without this the drop could run before the client
  // had connected and would prove nothing; the client's sleep of 120 seconds outlasts the 30
  // allowed here.
  EXPECT_TRUE(te::wait_until([] { return sql("SELECT count(*) FROM pg_stat_activity WHERE datname = 'kvtest_new';") == "1\n"; },
                             std::chrono::seconds(30)));
  ipc.ok("postgres_drop_database", with(pw, {{"name", " kvtest_new "}}));
  te::stop_child(client);
  EXPECT_EQ(sql("SELECT count(*) FROM pg_database WHERE datname = 'kvtest_new';"), "0\n");

  // A role that owns a database is kept, with PostgreSQL's reason.
  msg = ipc.fails("postgres_drop_role", with(pw, {{"name", "kvtest_owner"}}));
  // PostgreSQL adds a detail line naming what depends on the role, so only the beginning is
  // compared.
  EXPECT_TRUE(msg.starts_with("psql failed: ERROR:  role \"kvtest_owner\" cannot be dropped")) << msg;
  // Once the owned database is gone, the same drop of the role succeeds.
  ipc.ok("postgres_drop_database", with(pw, {{"name", "kvtest_owned"}}));
  ipc.ok("postgres_drop_role", with(pw, {{"name", "kvtest_owner"}}));
  EXPECT_EQ(role_flags("kvtest_owner"), "");
}

TEST_P(PostgresIpc, CreatedRolePasswordsLogInAndNeverShow) {
  const auto& u = GetParam();
  // Two of the passwords below carry a statement that would drop this role if they ever ran as
  // SQL; its survival is checked after the loop.
  sql("CREATE ROLE kvtest_victim NOLOGIN;");
  ServicesIpc ipc(home_, *server_->sshd);
  std::string id = ipc.connect(u);
  Json pw = {{"sessionId", id}, {"sudoPassword", u.password}};
  te::TempDirGuard dir;

  // Logs in over TCP with libpq's password file (the password stays out of every argv and environment).
  auto logs_in = [&](const std::string& role, const std::string& password) {
    std::string escaped;
    for (char c : password) {
      // The password file separates its fields with colons and escapes with a backslash, so both
      // characters need one in front: back\slash becomes back\\slash.
      if (c == '\\' || c == ':') escaped += '\\';
      escaped += c;
    }
    auto pass = dir.path / "pgpass";
    // libpq ignores a password file that group or others can access, hence 0600.
    te::spit(pass, "127.0.0.1:5432:postgres:" + role + ":" + escaped + "\n", 0600);
    std::string out;
    // -w forbids a password prompt, so a refused login fails at once instead of waiting. -At
    // prints the bare value, which must be the role itself.
    int rc = te::run({"psql", "-X", "-h", "127.0.0.1", "-U", role, "-d", "postgres", "-w", "-At", "-c", "SELECT current_user"},
                     &out, {}, {"PGPASSFILE=" + pass.string()}, true);
    return rc == 0 && out == role + "\n";
  };

  // With standard_conforming_strings off, a backslash escapes inside a plain literal. Doubling
  // quotes alone then fails for the fourth password: \' becomes \'', where the backslash takes the
  // first quote and the second ends the literal. The trailing backslash of the second password
  // would likewise swallow the closing quote.
  const std::vector<std::string> passwords = {
      "it's a \"quoted\" pass",
      "back\\slash\\",
      "x'; DROP ROLE kvtest_victim; --",
      "\\'; DROP ROLE kvtest_victim; --",
      "E'\\\\' :'kv_password' $$ \\set x 1",
      "caf\xC3\xA9 \xE2\x82\xAC:colon",
  };
  // Counts on across both settings, giving kvtest_login_1 to kvtest_login_12, since a reused name
  // would fail as already existing.
  int n = 0;
  for (const char* conforming : {"on", "off"}) {
    // A setting stored on a role applies to sessions started afterwards, so it reaches the psql
    // runs that follow as postgres.
    sql(std::string("ALTER ROLE postgres SET standard_conforming_strings = ") + conforming + ";");
    for (const auto& password : passwords) {
      std::string role = "kvtest_login_" + std::to_string(++n);
      te::SecretWatcher watch(password);
      // The password is sent with blanks around it, while the login below uses it without them, so
      // it has to be trimmed before it is stored.
      ipc.ok("postgres_create_role",
             with(pw, {{"request", {{"name", role}, {"password", "  " + password + " "}, {"canLogin", true}}}}));
      // An empty list of findings means something only if the watcher has looked at least once.
      EXPECT_GT(watch.passes(), 0u);
      EXPECT_EQ(watch.stop(), std::vector<std::string>{}) << password;
      EXPECT_TRUE(logs_in(role, password)) << conforming << " " << password;
      // A server that lets local connections in without a password would pass the check above; the
      // refusal of a wrong one rules that out.
      EXPECT_FALSE(logs_in(role, password + "x"));
    }
  }
  EXPECT_EQ(sql("SELECT count(*) FROM pg_roles WHERE rolname = 'kvtest_victim';"), "1\n");
  // The explicit length keeps the NUL and the b after it; built from the plain literal, the string
  // would end at "a".
  EXPECT_EQ(ipc.fails("postgres_create_role",
                      with(pw, {{"request", {{"name", "kvtest_nul"}, {"password", std::string("a\0b", 3)}}}})),
            "The password must not contain a NUL character.");
}

TEST_P(PostgresIpc, BackupsAreTheOwnersAlone) {
  const auto& u = GetParam();
  make_fixture();
  ServicesIpc ipc(home_, *server_->sshd);
  std::string id = ipc.connect(u);
  Json pw = {{"sessionId", id}, {"sudoPassword", u.password}};
  // The login user and postgres both have to pass through this directory to reach dumps, hence the
  // mode 0755.
  te::TempDirGuard base;
  ::chmod(base.path.c_str(), 0755);
  auto dumps = base.path / "dumps";  // like /tmp: everyone writes, the sticky bit keeps files apart
  // A directory is created with the umask applied and without the sticky bit, so the full mode is
  // set in a separate step.
  std::filesystem::create_directory(dumps);
  ::chmod(dumps.c_str(), 01777);
  auto* login = ::getpwnam(u.name);
  // getpwnam gives null for an unknown account; the ids read from it are compared further down.
  ASSERT_NE(login, nullptr);

  auto dest = dumps / "shop.dump";
  auto text = ipc.ok("postgres_backup", with(pw, {{"name", " kvtest_shop "}, {"destination", "  " + dest.string() + "  "}}))
                  .get<std::string>();
  // The reply is a long listing of the finished file: mode, link count, owner, and at the end the
  // path, trimmed.
  EXPECT_TRUE(text.starts_with(std::string("-rw------- 1 ") + u.name + " ")) << text;
  EXPECT_TRUE(text.ends_with(dest.string())) << text;
  struct stat st {};
  ASSERT_EQ(::lstat(dest.c_str(), &st), 0);
  // The mask 07777 includes the setuid, setgid and sticky bits, so the mode has to be exactly
  // 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The file belongs to the login user, although the listing of the failed dump below shows that
  // the dump is first written as postgres.
  EXPECT_EQ(st.st_uid, login->pw_uid);
  EXPECT_EQ(st.st_gid, login->pw_gid);
  std::string toc;
  // pg_restore reads only the archive formats, so a plain SQL script would fail here.
  EXPECT_EQ(te::run({"pg_restore", "-l", dest.string()}, &toc), 0);
  EXPECT_NE(toc.find("TABLE public items"), std::string::npos) << toc;

  // A symbolic link is refused before anything is written, whatever it points at.
  auto target = dumps / "target";
  te::spit(target, "keep", 0644);
  auto link = dumps / "link.dump";
  std::filesystem::create_symlink(target, link);
  EXPECT_EQ(ipc.fails("postgres_backup", with(pw, {{"name", "kvtest_shop"}, {"destination", link.string()}})),
            "Destination is a symbolic link; refusing to write the backup through it.");
  EXPECT_EQ(te::slurp(target), "keep");
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The target belonged to root from the start. A change of owner that followed the link would
  // show here, as a write through it would in the contents.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_TRUE(std::filesystem::is_symlink(link));

  // A destination another user made first (the interface's default name is predictable) is refused
  // and left as it was; one of the login user's own, readable by all, is replaced by a 0600 dump.
  auto planted = dumps / "planted.dump";
  // The file is writable by everyone, so it is the owner and not a lack of permission that makes
  // the command refuse.
  te::spit(planted, "planted", 0666);
  ::chmod(planted.c_str(), 0666);
  EXPECT_EQ(ipc.fails("postgres_backup", with(pw, {{"name", "kvtest_shop"}, {"destination", planted.string()}})),
            "Destination exists and is not a regular file of yours; refusing to replace it.");
  EXPECT_EQ(te::slurp(planted), "planted");
  auto own = dumps / "own.dump";
  te::spit(own, "old", 0644);
  ASSERT_EQ(::chown(own.c_str(), login->pw_uid, login->pw_gid), 0);
  ipc.ok("postgres_backup", with(pw, {{"name", "kvtest_shop"}, {"destination", own.string()}}));
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  // The old file was 0644, so its mode must not carry over to the dump that replaces it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, login->pw_uid);
  EXPECT_NE(te::slurp(own), "old");
  // Neither the finished dumps nor the refused ones may leave a working file behind.
  for (auto& e : std::filesystem::directory_iterator(dumps))
    EXPECT_FALSE(e.path().filename().string().starts_with(".kavrin-dump.")) << e.path();

  // A dump that fails but leaves a file fails, with the listing and pg_dump's words.
  auto failed = dumps / "nosuch.dump";
  auto msg = ipc.fails("postgres_backup", with(pw, {{"name", "kvtest_nosuch"}, {"destination", failed.string()}}));
  // The name passes the character check, so pg_dump itself fails, after an empty file owned by
  // postgres has been made.
  EXPECT_TRUE(msg.starts_with("pg_dump failed: -rw------- 1 postgres postgres 0 ")) << msg;
  EXPECT_NE(msg.find("database \"kvtest_nosuch\" does not exist"), std::string::npos) << msg;
  msg = ipc.fails("postgres_backup", with(pw, {{"name", "kvtest_shop"}, {"destination", (dumps / "no/such/dir").string()}}));
  EXPECT_TRUE(msg.starts_with("pg_dump failed: ")) << msg;
  EXPECT_NE(msg.find("No such file or directory"), std::string::npos) << msg;

  // The checks: the name first, then the destination.
  for (const char* bad : {"", "   ", "relative/shop.dump", "~/shop.dump"})
    EXPECT_EQ(ipc.fails("postgres_backup", with(pw, {{"name", "kvtest_shop"}, {"destination", bad}})),
              "Destination must be an absolute remote path.")
        << bad;
  // Eight bytes: "/tmp/a", the NUL and "b". The path is absolute, so the NUL alone is what gets it
  // refused.
  EXPECT_EQ(ipc.fails("postgres_backup", with(pw, {{"name", "kvtest_shop"}, {"destination", std::string("/tmp/a\0b", 8)}})),
            "Destination must be an absolute remote path.");
  EXPECT_EQ(ipc.fails("postgres_backup", with(pw, {{"name", "shop;id"}, {"destination", "relative"}})),
            "Database name must be alphanumeric with _ or -.");
}

// Every test above runs once for each of the two users, and user_name supplies the suffix of the
// test's name.
INSTANTIATE_TEST_SUITE_P(Users, PostgresIpc, ::testing::Values(kBash, kDash), user_name);
