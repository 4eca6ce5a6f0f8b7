// PostgreSQL on a server, through its own psql and pg_dump run as the postgres user in a root shell
// (sudo_exec, then runuser): the core holds no database credentials and opens no connection.
//
// All remote text is POSIX sh, parsed by dash as well as bash: the field separator is a literal tab
// inside single quotes. Names pass check_pg_identifier before they reach SQL or a command line. A new
// role's password travels on psql's standard input, in a psql variable that psql itself quotes as
// one literal (right under either setting of standard_conforming_strings).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "ssh/session.hpp"

namespace kavrin::postgres {

struct Database {
  std::string name, owner;
  uint64_t size_bytes = 0;
  Json to_json() const;
  bool operator==(const Database&) const = default;
};

struct Role {
  std::string name;
  bool can_login = false, is_superuser = false;
  Json to_json() const;
  bool operator==(const Role&) const = default;
};

struct Table {
  std::string schema, name, kind;
  Json to_json() const;
  bool operator==(const Table&) const = default;
};

struct TablePreview {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  Json to_json() const;
};

struct CreateDatabase {
  std::string name;
  std::optional<std::string> owner;
  static CreateDatabase from_json(const Json& v);
};

struct CreateRole {
  std::string name;
  std::optional<std::string> password;  // a secret: never logged, never in a command line
  bool can_login = false, createdb = false;
  static CreateRole from_json(const Json& v);
};

// ---- pure parts ----------------------------------------------------------------------------------

// The value trimmed; CoreError invalid "{label} must be alphanumeric with _ or -." unless it is
// non-empty ASCII letters, digits, "_" and "-" and does not begin with "-".
std::string check_pg_identifier(std::string_view value, std::string_view label);

// The root-shell text that runs psql as postgres: in `database` when given, without the header and
// footer unless `with_header`, the SQL as its -c argument (or, when empty, the script on standard input).
std::string psql_command(const std::optional<std::string>& database, bool with_header, std::string_view sql);

std::vector<Database> parse_databases(std::string_view out);
std::vector<Role> parse_roles(std::string_view out);
std::vector<Table> parse_tables(std::string_view out);
TablePreview parse_preview(std::string_view out);

// 50 when absent, 0 made 1, above 200 made 200.
uint32_t preview_limit(std::optional<uint64_t> limit);

bool is_protected_database(std::string_view trimmed_name);
bool is_protected_role(std::string_view trimmed_name);

// The statement that creates the database (names already checked).
std::string create_database_sql(const std::string& name, const std::optional<std::string>& owner);
// The psql script, read from standard input, that creates the role; the password is set as a psql
// variable and used as :'kv_password'. Checks the name (and refuses a password holding NUL, which
// PostgreSQL cannot store).
std::string create_role_script(const CreateRole& request);
// The root-shell text of a backup: refuses a symbolic link (exit kBackupSymlink) and an existing
// destination that is not the login user's regular file (exit kBackupForeign), dumps into a 0600
// file made exclusively beside it, hands that to the login user and renames it over the
// destination, lists it, and ends with pg_dump's status.
std::string backup_command(const std::string& database, const std::string& destination);
inline constexpr int kBackupSymlink = 97;
inline constexpr int kBackupForeign = 98;

// ---- remote runs ---------------------------------------------------------------------------------

// psql's standard output, untrimmed; CoreError invalid "psql failed: {output}" on a non-zero status.
Task<std::string> run_psql(SshSession& s, std::string sql);
Task<std::string> run_psql_in(SshSession& s, std::string database, std::string sql);

Task<std::vector<Database>> databases(SshSession& s);
Task<std::vector<Role>> roles(SshSession& s);
Task<std::vector<Table>> tables(SshSession& s, std::string database);
Task<TablePreview> preview(SshSession& s, std::string database, std::string schema, std::string table,
                           std::optional<uint64_t> limit);
Task<void> create_database(SshSession& s, CreateDatabase request);
Task<void> drop_database(SshSession& s, std::string name);
Task<void> create_role(SshSession& s, CreateRole request);
Task<void> drop_role(SshSession& s, std::string name);
// The listing of the written file (and pg_dump's warnings).
Task<std::string> backup(SshSession& s, std::string database, std::string destination);

}  // namespace kavrin::postgres
