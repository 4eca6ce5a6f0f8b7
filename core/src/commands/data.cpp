// Commands of the data stores: PostgreSQL databases, roles, tables and backups, and Redis keys. Each
// looks the session up and primes sudo with the given password before its own checks, so a refused
// name still primes sudo first; then it runs its services/ operation.
#include "base/error.hpp"
#include "commands/dispatch.hpp"
#include "commands/session_calls.hpp"
#include "commands/state.hpp"
#include "services/postgres.hpp"
#include "services/redis.hpp"
#include "remote/sudo.hpp"

namespace kavrin::commands {

namespace {

// The type put into the std::any has to be the one the body later names in
// `as<postgres::CreateDatabase>`, so the two change together. A DecodeError thrown here reaches
// the caller as a refusal of the argument; another exception counts as an internal failure.
std::any decode_create_database(const Json& v) { return postgres::CreateDatabase::from_json(v); }
std::any decode_create_role(const Json& v) { return postgres::CreateRole::from_json(v); }

// The keys in declaration order: either request may come as an array of its values.
constexpr std::string_view kCreateDatabaseFields[] = {"name", "owner"};
// The order is part of the call format: `["app", "pw", true]` is read as name, password and
// canLogin, and createdb counts as absent. Reordering the keys would silently give array callers
// other meanings, and a fifth value is refused.
constexpr std::string_view kCreateRoleFields[] = {"name", "password", "canLogin", "createdb"};

// ---- PostgreSQL ------------------------------------------------------------------------------------

Task<Json> postgres_databases(CallContext& c) {
  // `s` has to stay a local until the end of the body, because the awaited operation works on
  // `*s`.
  auto s = co_await primed_session(c);
  auto rows = co_await postgres::databases(*s);
  co_return list_json(rows);
}

Task<Json> postgres_roles(CallContext& c) {
  auto s = co_await primed_session(c);
  auto rows = co_await postgres::roles(*s);
  co_return list_json(rows);
}

Task<Json> postgres_tables(CallContext& c) {
  auto s = co_await primed_session(c);
  auto rows = co_await postgres::tables(*s, c.args.text("database"));
  co_return list_json(rows);
}

Task<Json> postgres_preview(CallContext& c) {
  auto s = co_await primed_session(c);
  // A limit that is left out or null goes on as an empty optional, so the default is chosen in
  // postgres::preview and not here.
  auto p = co_await postgres::preview(*s, c.args.text("database"), c.args.text("schema"), c.args.text("table"),
                                      c.args.opt_unsigned("limit"));
  co_return p.to_json();
}

Task<Json> postgres_create_database(CallContext& c) {
  auto s = co_await primed_session(c);
  // The decoded request becomes a local object of its own, which can then be moved into the
  // service call.
  postgres::CreateDatabase r = c.args.as<postgres::CreateDatabase>("request");
  co_await postgres::create_database(*s, std::move(r));
  // A command with nothing to report resolves with JSON null; a failure leaves the body as an
  // exception instead.
  co_return nullptr;
}

Task<Json> postgres_drop_database(CallContext& c) {
  auto s = co_await primed_session(c);
  co_await postgres::drop_database(*s, c.args.text("name"));
  co_return nullptr;
}

Task<Json> postgres_create_role(CallContext& c) {
  auto s = co_await primed_session(c);
  postgres::CreateRole r = c.args.as<postgres::CreateRole>("request");
  co_await postgres::create_role(*s, std::move(r));
  co_return nullptr;
}

Task<Json> postgres_drop_role(CallContext& c) {
  auto s = co_await primed_session(c);
  co_await postgres::drop_role(*s, c.args.text("name"));
  co_return nullptr;
}

Task<Json> postgres_backup(CallContext& c) {
  auto s = co_await primed_session(c);
  // Both texts are required parameters. Reading an absent one with `text` would abort the process,
  // but decode_args has refused such a call before the body runs.
  auto text = co_await postgres::backup(*s, c.args.text("name"), c.args.text("destination"));
  co_return text;
}

// ---- Redis -----------------------------------------------------------------------------------------

Task<Json> redis_info(CallContext& c) {
  auto s = co_await primed_session(c);
  auto i = co_await redis::info(*s);
  co_return i.to_json();
}

Task<Json> redis_scan(CallContext& c) {
  auto s = co_await primed_session(c);
  // All four values may be missing, so a first page can be asked for without a cursor. Absent and
  // null look the same here, and redis::scan decides what each of them means.
  auto r = co_await redis::scan(*s, c.args.opt_unsigned("db"), c.args.opt_text("cursor"), c.args.opt_text("pattern"),
                                c.args.opt_unsigned("count"));
  co_return r.to_json();
}

Task<Json> redis_get(CallContext& c) {
  auto s = co_await primed_session(c);
  auto kv = co_await redis::get(*s, c.args.text("key"), c.args.opt_unsigned("db"));
  co_return kv.to_json();
}

Task<Json> redis_flush_db(CallContext& c) {
  auto s = co_await primed_session(c);
  // Without a db the empty optional is passed on, so which database is meant then is settled in
  // redis::flush_db.
  co_await redis::flush_db(*s, c.args.opt_unsigned("db"));
  co_return nullptr;
}

}  // namespace

// Each command name must stand in the command table as an asynchronous one, or the binder aborts
// the process. This runs once, when the bindings are first needed.
void bind_data(Binder& b) {
  b.async("postgres_databases", postgres_databases);
  b.async("postgres_roles", postgres_roles);
  b.async("postgres_tables", postgres_tables);
  b.async("postgres_preview", postgres_preview);
  b.async("postgres_create_database", postgres_create_database);
  b.async("postgres_drop_database", postgres_drop_database);
  b.async("postgres_create_role", postgres_create_role);
  b.async("postgres_drop_role", postgres_drop_role);
  b.async("postgres_backup", postgres_backup);
  // The record name must equal the one in the command's parameter table. Nothing checks it here:
  // under another name the decoder would not be found and the request would stay raw JSON. The key
  // list is what allows the array form.
  b.record("PgCreateDatabase", decode_create_database, kCreateDatabaseFields);
  b.record("PgCreateRole", decode_create_role, kCreateRoleFields);
  b.async("redis_info", redis_info);
  b.async("redis_scan", redis_scan);
  b.async("redis_get", redis_get);
  b.async("redis_flush_db", redis_flush_db);
}

}  // namespace kavrin::commands
