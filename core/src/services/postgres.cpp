/*
 * Manages a server's PostgreSQL over SSH by composing psql and pg_dump shell text, running it in a
 * root step and parsing what comes back. Each listing call pairs one SQL query with one parser,
 * and the two must agree on column order, since the parsers take tab-separated fields by position.
 * Names pass check_pg_identifier before they enter SQL, because quoted_ident escapes nothing. The
 * psql runs end in run_root_psql, which turns a failed step into a CoreError, while backup calls
 * root_step itself so that it can tell its own exit codes apart. No state is kept between calls.
 */
#include "services/postgres.hpp"

#include "base/error.hpp"
#include "remote/script.hpp"
#include "remote/step.hpp"
#include "util/decimal.hpp"
#include "util/format.hpp"
#include "util/shell_quote.hpp"
#include "util/split.hpp"
#include "util/utf8.hpp"

namespace kavrin::postgres {

namespace {

// A literal tab inside single quotes: `$'\t'` is bash's, and dash would pass its three characters.
constexpr std::string_view kTab = "'\t'";

// A line's fields at tabs; with `max`, the last one holds the rest of the line, tabs included.
std::vector<std::string_view> fields(std::string_view line, size_t max = 0) {
  // The result has at least one element, even for an empty line, and parse_roles relies on that
  // when it reads f[0] unchecked. The views point into `line`, so they must not outlive its text.
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    // Tested before the next tab is looked for, so the last slot takes the rest unsplit:
    // "a\tb\tc\td" with max 3 gives "a", "b" and "c\td". A max of 0 means no bound.
    if (max && out.size() + 1 == max) {
      out.push_back(line.substr(start));
      break;
    }
    size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      out.push_back(line.substr(start));
      break;
    }
    out.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  return out;
}

// Quoting keeps upper case and lets a name hold "-", which a bare SQL identifier cannot. A double
// quote inside the name is not doubled here, so callers must pass names that check_pg_identifier
// has accepted.
std::string quoted_ident(const std::string& name) { return "\"" + name + "\""; }

// psql's own quoting inside a single-quoted backslash-command argument: '' for a quote, and the
// C-like escapes for backslash and the line breaks, so the value comes back byte for byte.
std::string psql_meta_quote(std::string_view v) {
  // A backslash command ends at the end of its line, so a raw line break in the value would cut
  // \set short and leave the rest to be read as SQL. For example, a'b\c becomes 'a''b\\c'.
  std::string out = "'";
  for (char c : v) {
    switch (c) {
      case '\'': out += "''"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out + "'";
}

std::string trimmed(std::string_view v) { return std::string(unicode_trim(v)); }

// A root shell step (psql and pg_dump run as postgres through runuser inside it).
Task<remote::StepResult> root_step(SshSession& s, std::string command, std::string input, const char* name) {
  // `command` is run as shell text, so its parts must already be quoted. `input` becomes the
  // step's standard input, which is how create_role hands its script to psql.
  remote::StepOptions o;
  o.name = name;
  o.privilege = remote::Privilege::Root;
  o.input = std::move(input);
  co_return co_await remote::run_step(s, std::move(command), std::move(o));
}

Task<std::string> run_root_psql(SshSession& s, std::string command, std::string input) {
  auto r = co_await root_step(s, std::move(command), std::move(input), "run psql");
  // The message joins both streams because psql writes its errors to standard error. On success
  // only standard output is returned, so notices there never reach the parsers.
  if (!r.ok()) throw CoreError::invalid("psql failed: " + join_command_output(r.out.stdout_text, r.out.stderr_text));
  co_return std::move(r.out.stdout_text);
}

}  // namespace

// ---- records -------------------------------------------------------------------------------------

Json Database::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["owner"] = owner;
  j["sizeBytes"] = size_bytes;
  return j;
}

Json Role::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["canLogin"] = can_login;
  j["isSuperuser"] = is_superuser;
  return j;
}

Json Table::to_json() const {
  Json j = Json::object();
  j["schema"] = schema;
  j["name"] = name;
  j["kind"] = kind;
  return j;
}

Json TablePreview::to_json() const {
  Json j = Json::object();
  j["columns"] = columns;
  j["rows"] = rows;
  return j;
}

CreateDatabase CreateDatabase::from_json(const Json& v) {
  json::expect_object(v, "struct PgCreateDatabase");
  CreateDatabase r;
  // Only the types are dealt with here; the names are checked later, in create_database, before
  // any SQL is built.
  r.name = json::as_string(json::field(v, "name"));
  if (auto* f = json::opt_field(v, "owner")) r.owner = json::as_string(*f);
  return r;
}

CreateRole CreateRole::from_json(const Json& v) {
  json::expect_object(v, "struct PgCreateRole");
  CreateRole r;
  r.name = json::as_string(json::field(v, "name"));
  // An absent key leaves the struct's default: no password, and false for both flags, which gives
  // a NOLOGIN role without CREATEDB.
  if (auto* f = json::opt_field(v, "password")) r.password = json::as_string(*f);
  if (auto* f = json::opt_field(v, "canLogin")) r.can_login = json::as_bool(*f);
  if (auto* f = json::opt_field(v, "createdb")) r.createdb = json::as_bool(*f);
  return r;
}

// ---- pure parts ----------------------------------------------------------------------------------

std::string check_pg_identifier(std::string_view value, std::string_view label) {
  // The trimmed copy is what gets checked and returned, so callers must go on with the result and
  // not with their raw argument: " my-db " gives "my-db". A leading "-" is refused because
  // pg_dump, which takes the name as a bare argument, would read it as an option.
  std::string t = trimmed(value);
  bool ok = !t.empty() && t[0] != '-';
  // The test goes byte by byte over ASCII ranges, so each byte of a UTF-8 letter such as "é" fails
  // it. Quotes, spaces, "$" and ";" fail too, which is what lets the SQL builders put the name
  // between quotes unescaped.
  for (char c : t) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) ok = false;
  }
  if (!ok) throw CoreError::invalid(format("{} must be alphanumeric with _ or -.", label));
  return t;
}

std::string psql_command(const std::optional<std::string>& database, bool with_header, std::string_view sql) {
  // cd /: psql warns when postgres may not enter the login user's folder, noise in every message.
  std::string c = "cd / && runuser -u postgres -- psql";
  // Quoted for the shell here because run_psql_in only trims the name it is given.
  if (database) c += " -d " + shell_quote(*database);
  // Without this, psql would carry on after a failed statement in a script from standard input and
  // still exit with 0, so a failed CREATE ROLE would look like success.
  c += " -v ON_ERROR_STOP=1";
  // -A turns off column padding, so fields are split by the tab alone. -t also drops the header
  // and the row count; preview needs the header for its column names, and parse_preview copes with
  // the count.
  c += with_header ? format(" -F {} -A", kTab) : format(" -At -F {}", kTab);
  if (!sql.empty()) c += " -c " + shell_quote(sql);
  return c;
}

std::vector<Database> parse_databases(std::string_view out) {
  std::vector<Database> dbs;
  for (auto line : split_crlf_lines(out)) {
    // A line with fewer than two fields, such as a blank one, is no record and is skipped. A size
    // that is missing or does not parse becomes 0, so the database is still listed.
    auto f = fields(line, 3);
    if (f.size() < 2) continue;
    dbs.push_back({std::string(f[0]), std::string(f[1]), f.size() > 2 ? parse_decimal(f[2]).value_or(0) : 0});
  }
  return dbs;
}

std::vector<Role> parse_roles(std::string_view out) {
  std::vector<Role> roles;
  for (auto line : split_crlf_lines(out)) {
    auto f = fields(line, 3);
    // The flags are the 1 and 0 that the CASE expressions in roles() select; a missing field or
    // other text counts as false.
    roles.push_back({std::string(f[0]), f.size() > 1 && f[1] == "1", f.size() > 2 && f[2] == "1"});
  }
  return roles;
}

std::vector<Table> parse_tables(std::string_view out) {
  std::vector<Table> tables;
  for (auto line : split_crlf_lines(out)) {
    auto f = fields(line, 3);
    if (f.size() < 2) continue;
    tables.push_back({std::string(f[0]), std::string(f[1]), f.size() > 2 ? std::string(f[2]) : "table"});
  }
  return tables;
}

TablePreview parse_preview(std::string_view out) {
  auto lines = split_crlf_lines(out);
  size_t header = 0;
  while (header < lines.size() && lines[header].starts_with('(')) ++header;
  TablePreview p;
  // With no header line, `header` equals the line count, fields() of the empty view gives one
  // empty column name, and the loop below does not run.
  for (auto c : fields(header < lines.size() ? lines[header] : std::string_view()))
    p.columns.emplace_back(c);
  for (size_t i = header + 1; i < lines.size(); ++i) {
    auto line = lines[i];
    if (line.starts_with('(') || unicode_trim(line).empty()) continue;
    std::vector<std::string> row;
    // Rows are split without a bound and are neither padded nor cut to the number of columns.
    for (auto c : fields(line)) row.emplace_back(c);
    p.rows.push_back(std::move(row));
  }
  return p;
}

uint32_t preview_limit(std::optional<uint64_t> limit) {
  if (!limit) return 50;
  if (*limit == 0) return 1;
  // The bounds are applied while the value still has 64 bits, so the cast below cannot wrap:
  // 4294967297 gives 200, not 1.
  if (*limit > 200) return 200;
  return static_cast<uint32_t>(*limit);
}

// An exact, case-sensitive match, so the name must be trimmed first. "Postgres" is not matched,
// and as a quoted identifier it does name a different database.
bool is_protected_database(std::string_view n) { return n == "postgres" || n == "template0" || n == "template1"; }
bool is_protected_role(std::string_view n) { return n == "postgres" || n == "root"; }

// For "app" and "bob" this gives CREATE DATABASE "app" OWNER "bob"; and without an owner the
// clause is left out, so the new database belongs to the role that runs the statement, postgres.
std::string create_database_sql(const std::string& name, const std::optional<std::string>& owner) {
  if (owner) return format("CREATE DATABASE {} OWNER {};", quoted_ident(name), quoted_ident(*owner));
  return format("CREATE DATABASE {};", quoted_ident(name));
}

std::string create_role_script(const CreateRole& r) {
  // For a role app with login, createdb and the password s3 the script is two lines: \set
  // kv_password 's3' and then CREATE ROLE "app" LOGIN CREATEDB PASSWORD :'kv_password';
  std::string name = check_pg_identifier(r.name, "Role name");
  std::string options = r.can_login ? "LOGIN" : "NOLOGIN";
  if (r.createdb) options += " CREATEDB";
  // White space around the password is dropped, and a blank one counts as none, so the role is
  // then created without a PASSWORD clause.
  std::string password = r.password ? trimmed(*r.password) : std::string();
  if (password.find('\0') != std::string::npos)
    throw CoreError::invalid("The password must not contain a NUL character.");
  std::string script;
  std::string clause;
  if (!password.empty()) {
    // :'name' is psql's literal quoting of the variable: E'…' with doubled quotes and backslashes.
    script += "\\set kv_password " + psql_meta_quote(password) + "\n";
    // Kept apart from `script` because \set needs a line of its own ahead of the statement: psql
    // substitutes the variable as it reads CREATE ROLE, so it must be set by then.
    clause = " PASSWORD :'kv_password'";
  }
  script += format("CREATE ROLE {} {}{};\n", quoted_ident(name), options, clause);
  return script;
}

std::string backup_command(const std::string& database, const std::string& destination) {
  // The link test comes first because -e and -f follow links. DIR is the text before the last
  // slash: "/srv/b/db.dump" gives "/srv/b", while "/db.dump" gives an empty text that is made "/".
  // The temporary file sits in that same folder so that mv is a plain rename within one file
  // system. pg_dump's status is saved at once, since the ls after a failure would overwrite $?,
  // and the EXIT trap removes the partial file on each failing path.
  remote::Script sc;
  sc.bind("DEST", destination).bind("DB", database).bind("LINK_EXIT", uint64_t(kBackupSymlink))
      .bind("FOREIGN_EXIT", uint64_t(kBackupForeign));
  // The dump goes to a file made exclusively beside the destination (mktemp: 0600, a fresh name),
  // owned by postgres while pg_dump writes it, then by the login user, and is renamed over the
  // destination only when the dump succeeded. A destination that exists must be the login user's
  // own regular file; a link is refused (the rename would replace the link, not follow it).
  sc.body(R"SH(cd / || exit 1
umask 077
OWNER=${SUDO_USER:-$(id -un)}
if [ -L "$DEST" ]; then exit "$LINK_EXIT"; fi
if [ -e "$DEST" ]; then
  if [ ! -f "$DEST" ] || [ "$(stat -c %u -- "$DEST")" != "$(id -u -- "$OWNER")" ]; then exit "$FOREIGN_EXIT"; fi
fi
DIR=${DEST%/*}
[ -n "$DIR" ] || DIR=/
T=$(mktemp "$DIR/.kavrin-dump.XXXXXX") || exit 1
trap 'rm -f -- "$T"' EXIT
chown -- postgres: "$T" || exit 1
runuser -u postgres -- pg_dump -Fc -f "$T" "$DB"
kv_rc=$?
if [ "$kv_rc" -ne 0 ]; then ls -la -- "$T"; exit "$kv_rc"; fi
chown -- "$OWNER": "$T" && mv -f -- "$T" "$DEST" || exit 1
T=
ls -la -- "$DEST")SH");
  return sc.text();
}

// ---- remote runs ---------------------------------------------------------------------------------

Task<std::string> run_psql(SshSession& s, std::string sql) {
  // Without a database psql connects to its default one, which suits statements on databases and
  // roles, as these belong to the whole cluster.
  auto command = psql_command(std::nullopt, false, sql);  // gcc12-coro: named arguments
  std::string input;
  co_return co_await run_root_psql(s, std::move(command), std::move(input));
}

Task<std::string> run_psql_in(SshSession& s, std::string database, std::string sql) {
  // Only trimmed, not checked: the name goes to the shell-quoted -d argument and never into SQL.
  std::optional<std::string> db = trimmed(database);
  auto command = psql_command(db, false, sql);  // gcc12-coro: named arguments
  std::string input;
  co_return co_await run_root_psql(s, std::move(command), std::move(input));
}

Task<std::vector<Database>> databases(SshSession& s) {
  std::string sql =
      "SELECT d.datname, pg_catalog.pg_get_userbyid(d.datdba), COALESCE(pg_catalog.pg_database_size(d.datname), 0) "
      "FROM pg_catalog.pg_database d WHERE d.datistemplate = false ORDER BY 1;";
  // The query leaves out template databases and turns a null size into 0. Its three columns are in
  // the order parse_databases expects.
  auto out = co_await run_psql(s, std::move(sql));
  co_return parse_databases(out);
}

Task<std::vector<Role>> roles(SshSession& s) {
  // A plain prefix test: in LIKE the underscore would stand for any character, and an escape
  // character would read differently under standard_conforming_strings off.
  std::string sql =
      "SELECT rolname, CASE WHEN rolcanlogin THEN 1 ELSE 0 END, CASE WHEN rolsuper THEN 1 ELSE 0 END "
      "FROM pg_catalog.pg_roles WHERE left(rolname::text, 3) <> 'pg_' ORDER BY 1;";
  auto out = co_await run_psql(s, std::move(sql));
  co_return parse_roles(out);
}

Task<std::vector<Table>> tables(SshSession& s, std::string database) {
  // pg_class describes only the database one is connected to, so this query must run inside the
  // named database and not through run_psql.
  auto db = check_pg_identifier(database, "Database name");
  std::string sql =
      "SELECT n.nspname, c.relname, CASE c.relkind WHEN 'r' THEN 'table' WHEN 'v' THEN 'view' WHEN 'm' THEN "
      "'materialized' ELSE c.relkind::text END FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE "
      "c.relkind IN ('r','v','m') AND n.nspname NOT IN ('pg_catalog','information_schema') ORDER BY 1, 2;";
  auto out = co_await run_psql_in(s, std::move(db), std::move(sql));
  co_return parse_tables(out);
}

Task<TablePreview> preview(SshSession& s, std::string database, std::string schema, std::string table,
                           std::optional<uint64_t> limit) {
  std::optional<std::string> db = check_pg_identifier(database, "Database name");
  auto sc = check_pg_identifier(schema, "Schema");
  auto tb = check_pg_identifier(table, "Table");
  auto sql = format("SELECT * FROM {}.{} LIMIT {};", quoted_ident(sc), quoted_ident(tb), preview_limit(limit));
  // Builds its own command because run_psql_in asks for no header, and parse_preview takes the
  // column names from it. For public, orders and no limit the SQL is SELECT * FROM
  // "public"."orders" LIMIT 50;
  auto command = psql_command(db, true, sql);
  std::string input;
  auto out = co_await run_root_psql(s, std::move(command), std::move(input));
  co_return parse_preview(out);
}

Task<void> create_database(SshSession& s, CreateDatabase r) {
  auto name = check_pg_identifier(r.name, "Database name");
  std::optional<std::string> owner;
  // A blank owner is treated as none; passed on, it would fail the identifier check.
  if (r.owner && !unicode_trim(*r.owner).empty()) owner = check_pg_identifier(*r.owner, "Owner");
  auto sql = create_database_sql(name, owner);
  co_await run_psql(s, std::move(sql));
}

Task<void> drop_database(SshSession& s, std::string raw) {
  auto name = check_pg_identifier(raw, "Database name");
  // Compared after the check has trimmed the name, so " postgres " is refused as well.
  if (is_protected_database(name)) throw CoreError::invalid("Refusing to drop a system database.");
  auto end_others = format(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '{}' AND pid <> pg_backend_pid();", name);
  // DROP DATABASE fails while other sessions are connected, so they are ended first; the pid test
  // spares the session that runs this query. The drop is a separate run because several statements
  // in one -c share a transaction, and DROP DATABASE cannot run inside one.
  co_await run_psql(s, std::move(end_others));
  auto drop = format("DROP DATABASE {};", quoted_ident(name));
  co_await run_psql(s, std::move(drop));
}

Task<void> create_role(SshSession& s, CreateRole r) {
  auto script = create_role_script(r);
  // The empty SQL leaves out -c, so psql reads the script from standard input. That keeps the
  // password off the command line, and psql would not substitute :'kv_password' in a -c argument.
  auto command = psql_command(std::nullopt, false, "");
  co_await run_root_psql(s, std::move(command), std::move(script));
}

Task<void> drop_role(SshSession& s, std::string raw) {
  auto name = check_pg_identifier(raw, "Role name");
  if (is_protected_role(name)) throw CoreError::invalid("Refusing to drop a system role.");
  auto drop = format("DROP ROLE {};", quoted_ident(name));
  // PostgreSQL refuses to drop a role that still owns objects or holds privileges; that refusal
  // reaches the caller as the "psql failed" error.
  co_await run_psql(s, std::move(drop));
}

Task<std::string> backup(SshSession& s, std::string database, std::string destination) {
  auto name = check_pg_identifier(database, "Database name");
  std::string dest = trimmed(destination);
  // A NUL would cut the command text short.
  if (!dest.starts_with('/') || dest.find('\0') != std::string::npos)
    throw CoreError::invalid("Destination must be an absolute remote path.");
  auto command = backup_command(name, dest);
  auto r = co_await root_step(s, std::move(command), std::string(), "back up the database");
  const auto& out = r.out;
  // The two reserved codes are looked at before the general failure test, which would otherwise
  // report them as a pg_dump failure. They count only when the exit status is known. An existing
  // directory as destination also ends with kBackupForeign.
  if (out.ended_known && out.exit_code == kBackupSymlink)
    throw CoreError::invalid("Destination is a symbolic link; refusing to write the backup through it.");
  if (out.ended_known && out.exit_code == kBackupForeign)
    throw CoreError::invalid("Destination exists and is not a regular file of yours; refusing to replace it.");
  auto text = join_command_output(out.stdout_text, out.stderr_text);
  if (!r.ok()) throw CoreError::invalid("pg_dump failed: " + text);
  co_return text;
}

}  // namespace kavrin::postgres
