/*
 * Reads and clears Redis data by running redis-cli on a server and turning its printed text into
 * records. The pure half builds argument text and parses replies without a session; the remote
 * half runs the commands and hands the output to those parsers. Reads go through run_redis_cli,
 * which falls back from the login user to root, while flush_db drives cli_step itself because it
 * also judges the reply. No state is kept between calls, so a scan continues only through the
 * cursor that the caller passes back.
 */
#include "services/redis.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "remote/step.hpp"
#include "util/ascii.hpp"
#include "util/decimal.hpp"
#include "util/format.hpp"
#include "util/shell_quote.hpp"
#include "util/split.hpp"
#include "util/utf8.hpp"

namespace kavrin::redis {

namespace {

// The field's number; anything unreadable gives 0.
uint64_t unsigned_of(std::string_view t, uint64_t max) { return parse_decimal(t, max).value_or(0); }

// Joins at most `max` lines with a newline between them and none at the end.
std::string joined(const std::vector<std::string_view>& lines, size_t max) {
  std::string out;
  for (size_t i = 0; i < lines.size() && i < max; ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// `what` opens the message, as in "Key must not contain NUL."; the check must come before the
// value is quoted into a command.
void refuse_nul(std::string_view value, const char* what) {
  if (value.find('\0') != std::string_view::npos) throw CoreError::invalid(format("{} must not contain NUL.", what));
}

}  // namespace

// ---- records -------------------------------------------------------------------------------------

Json Info::to_json() const {
  Json j = Json::object();
  j["version"] = version;
  j["mode"] = mode;
  j["uptimeSeconds"] = uptime_seconds;
  j["connectedClients"] = connected_clients;
  j["usedMemoryBytes"] = used_memory_bytes;
  j["usedMemoryHuman"] = used_memory_human;
  j["maxmemoryBytes"] = maxmemory_bytes;
  j["totalKeys"] = total_keys;
  j["role"] = role;
  j["instantaneousOpsPerSec"] = instantaneous_ops_per_sec;
  j["keyspaceHits"] = keyspace_hits;
  j["keyspaceMisses"] = keyspace_misses;
  // The whole INFO text travels along, so fields that parse_info does not pick out can still be
  // shown.
  j["raw"] = raw;
  return j;
}

Json ScanResult::to_json() const {
  Json j = Json::object();
  // Kept as text: a SCAN cursor is an unsigned 64-bit number, and a reader that holds JSON numbers
  // as doubles would round large ones.
  j["cursor"] = cursor;
  j["keys"] = keys;
  return j;
}

Json KeyValue::to_json() const {
  Json j = Json::object();
  j["key"] = key;
  j["keyType"] = key_type;
  j["ttl"] = ttl;
  j["value"] = value;
  return j;
}

// ---- pure parts ----------------------------------------------------------------------------------

std::string truncate_redis_value(std::string_view text) {
  // Text of exactly kValueBytes returns here, so text[cut] below is always a valid index.
  if (text.size() <= kValueBytes) return std::string(text);
  size_t cut = kValueBytes;
  // Back to the start of the character that the cut would split (continuation bytes are 10xxxxxx).
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // The ellipsis adds 3 bytes on top of the cut. With a two-byte character at bytes 8191 and 8192,
  // the cut moves back to 8191 and the result has 8194 bytes.
  return std::string(text.substr(0, cut)) + "\xE2\x80\xA6";
}

// The trailing blank lets callers put the command straight after it. Database 0 still gives "-n 0
// "; only an absent one leaves the choice to redis-cli.
std::string db_selection(std::optional<uint64_t> db) { return db ? format("-n {} ", *db) : std::string(); }

Info parse_info(std::string_view out) {
  Info i;
  i.raw = std::string(out);
  for (auto raw_line : split_crlf_lines(out)) {
    auto line = unicode_trim(raw_line);
    if (line.empty() || line.starts_with('#')) continue;
    // Only the first colon separates, so a value may hold further colons.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = line.substr(0, colon);
    auto value = line.substr(colon + 1);
    if (name == "redis_version") i.version = value;
    else if (name == "redis_mode") i.mode = value;
    else if (name == "used_memory_human") i.used_memory_human = value;
    else if (name == "role") i.role = value;
    else if (name == "uptime_in_seconds") i.uptime_seconds = unsigned_of(value, UINT64_MAX);
    else if (name == "used_memory") i.used_memory_bytes = unsigned_of(value, UINT64_MAX);
    else if (name == "maxmemory") i.maxmemory_bytes = unsigned_of(value, UINT64_MAX);
    else if (name == "keyspace_hits") i.keyspace_hits = unsigned_of(value, UINT64_MAX);
    else if (name == "keyspace_misses") i.keyspace_misses = unsigned_of(value, UINT64_MAX);
    else if (name == "connected_clients") i.connected_clients = static_cast<uint32_t>(unsigned_of(value, UINT32_MAX));
    else if (name == "instantaneous_ops_per_sec")
      i.instantaneous_ops_per_sec = static_cast<uint32_t>(unsigned_of(value, UINT32_MAX));
    else if (name.starts_with("db")) {
      // A database line reads like "db0:keys=5,expires=1": the comma-separated parts are walked
      // until the one with "keys=", here adding 5 to the total. A line without such a part adds
      // nothing.
      size_t start = 0;
      while (start <= value.size()) {
        size_t comma = value.find(',', start);
        auto part = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (part.starts_with("keys=")) {
          uint64_t n = unsigned_of(part.substr(5), UINT64_MAX);
          // The sum over the databases stops at UINT64_MAX instead of wrapping round to a small
          // number.
          i.total_keys = n > UINT64_MAX - i.total_keys ? UINT64_MAX : i.total_keys + n;
          break;
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    }
  }
  return i;
}

ScanResult parse_scan(std::string_view out) {
  ScanResult r;
  bool first = true;
  for (auto raw_line : split_crlf_lines(out)) {
    auto line = unicode_trim(raw_line);
    if (line.empty()) continue;
    // The first non-blank line is the cursor and the later ones are keys: "17", "user:1", "user:2"
    // gives cursor 17 and two keys. Empty output leaves the cursor at its default "0", which ends
    // a scan.
    if (first) r.cursor = line;
    else r.keys.emplace_back(line);
    first = false;
  }
  return r;
}

int64_t parse_ttl(std::string_view out) {
  auto t = unicode_trim(out);
  bool negative = false;
  if (t.starts_with('+') || t.starts_with('-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return -1;
  // Accumulated as a negative number, so INT64_MIN fits.
  int64_t v = 0;
  for (char c : t) {
    // Any other character makes the whole reply unreadable, so "(integer) 5" gives -1 and not 5.
    if (c < '0' || c > '9') return -1;
    int d = c - '0';
    // Checks before multiplying, as signed overflow is undefined. The division rounds toward zero:
    // at v = -922337203685477580 a further 8 still fits and gives INT64_MIN, while a 9 is refused.
    if (v < (INT64_MIN + d) / 10) return -1;
    v = v * 10 - d;
  }
  if (negative) return v;
  // Without a minus sign this would be 9223372036854775808, one more than int64_t can hold.
  if (v == INT64_MIN) return -1;
  return -v;
}

std::string preview_value(std::string_view type, std::string_view out) {
  if (type == "string") return truncate_redis_value(unicode_trim(out));
  auto lines = split_crlf_lines(out);
  if (type == "list" || type == "set") return truncate_redis_value(joined(lines, 50));
  // WITHSCORES prints a member and its score on separate lines, so 100 lines are 50 members.
  if (type == "zset") return truncate_redis_value(joined(lines, 100));
  if (type == "hash") {
    std::string text;
    // Fields and values alternate, so 100 lines make 50 pairs; a last field without a value line
    // is left out.
    for (size_t i = 0; i + 1 < lines.size() && i < 100; i += 2) {
      text += lines[i];
      text += ": ";
      text += lines[i + 1];
      text += '\n';
    }
    // Trailing white space only: a field may begin with blanks.
    auto t = unicode_trim(text);
    // The offset of the trimmed part plus its length is where the kept text ends. " a: 1" and a
    // newline give offset 1 and length 4, so 5 bytes stay, the leading blank among them.
    text.resize(t.empty() ? 0 : static_cast<size_t>(t.data() - text.data()) + t.size());
    return truncate_redis_value(text);
  }
  if (type == "none") return "(key does not exist)";
  return format("(unsupported type: {})", type);
}

std::string scan_arguments(std::optional<uint64_t> db, std::optional<std::string> cursor,
                           std::optional<std::string> pattern, std::optional<uint64_t> count) {
  std::string c(unicode_trim(cursor.value_or("0")));
  // An absent cursor became "0" above, but one given as blank is refused here. Digits only also
  // means that the cursor needs no NUL check.
  if (c.empty() || !std::all_of(c.begin(), c.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    throw CoreError::invalid("Cursor must be numeric.");
  uint64_t n = count.value_or(50);
  // A count of 0 becomes 1 and 500 becomes 200.
  n = std::clamp<uint64_t>(n, 1, 200);
  std::string p(unicode_trim(pattern.value_or("*")));
  if (p.empty()) p = "*";
  refuse_nul(p, "Pattern");
  return format("{}--raw SCAN {} MATCH {} COUNT {}", db_selection(db), shell_quote(c), shell_quote(p), n);
}

// ---- remote runs ---------------------------------------------------------------------------------

namespace {
// The login user's run first; the root run follows whether or not sudo is known to work, as its
// refusal may be the detail a failure shows.
Task<remote::StepResult> cli_step(SshSession& s, std::string command, bool root) {
  remote::StepOptions o;
  o.name = "run redis-cli";
  o.privilege = root ? remote::Privilege::Root : remote::Privilege::User;
  co_return co_await remote::run_step(s, std::move(command), std::move(o));
}
}  // namespace

// `args` goes into the command line as it stands, so callers must have quoted every outside value
// in it.
Task<std::string> run_redis_cli(SshSession& s, std::string args) {
  std::string command = "redis-cli " + args + " 2>/dev/null";
  auto plain = co_await cli_step(s, command, false);
  if (plain.ok()) co_return std::move(plain.out.stdout_text);
  // sudo's own complaints are discarded with redis-cli's: the detail is what redis-cli printed.
  auto root = co_await cli_step(s, command, true);
  if (root.ok()) co_return std::move(root.out.stdout_text);
  // Both runs' standard output is joined, since either may hold redis-cli's explanation.
  throw CoreError::invalid("redis-cli failed: " +
                           join_command_output(plain.out.stdout_text + root.out.stdout_text, ""));
}

Task<Info> info(SshSession& s) {
  std::string args = "INFO";  // gcc12-coro: named arguments
  auto out = co_await run_redis_cli(s, std::move(args));
  auto i = parse_info(out);
  // The version doubles as proof that INFO was really printed: a run can exit with zero and still
  // print something else.
  if (i.version.empty()) throw CoreError::invalid("Could not parse Redis INFO (is redis-server running?).");
  co_return i;
}

// One step of an iteration. COUNT is only a hint to Redis, so a step may bring no keys and yet not
// be the last; the end is a returned cursor of "0".
Task<ScanResult> scan(SshSession& s, std::optional<uint64_t> db, std::optional<std::string> cursor,
                      std::optional<std::string> pattern, std::optional<uint64_t> count) {
  auto args = scan_arguments(db, std::move(cursor), std::move(pattern), count);
  auto out = co_await run_redis_cli(s, std::move(args));
  co_return parse_scan(out);
}

Task<KeyValue> get(SshSession& s, std::string raw_key, std::optional<uint64_t> db) {
  KeyValue kv;
  kv.key = std::string(unicode_trim(raw_key));
  if (kv.key.empty()) throw CoreError::invalid("Key is required.");
  refuse_nul(kv.key, "Key");
  std::string sel = db_selection(db), key = shell_quote(kv.key);
  auto type_args = sel + "TYPE " + key;  // gcc12-coro: named arguments
  auto type = co_await run_redis_cli(s, std::move(type_args));
  kv.key_type = lower_ascii(unicode_trim(type));
  auto ttl_args = sel + "TTL " + key;
  auto ttl = co_await run_redis_cli(s, std::move(ttl_args));
  kv.ttl = parse_ttl(ttl);
  std::string third;
  // The type picks the reading command, as Redis refuses one meant for another type. Ranges
  // include both ends, so 0 to 49 is 50 elements; SMEMBERS and HGETALL take no range, and
  // preview_value shortens their output. For other types `third` stays empty, no third run
  // happens, and preview_value answers with a fixed text.
  if (kv.key_type == "string") third = "GET " + key;
  else if (kv.key_type == "list") third = "LRANGE " + key + " 0 49";
  else if (kv.key_type == "set") third = "SMEMBERS " + key;
  else if (kv.key_type == "zset") third = "ZRANGE " + key + " 0 49 WITHSCORES";
  else if (kv.key_type == "hash") third = "HGETALL " + key;
  std::string out;
  if (!third.empty()) {
    auto value_args = sel + third;
    out = co_await run_redis_cli(s, std::move(value_args));
  }
  kv.value = preview_value(kv.key_type, out);
  co_return kv;
}

Task<void> flush_db(SshSession& s, std::optional<uint64_t> db) {
  std::string command = "redis-cli " + db_selection(db) + "FLUSHDB";
  auto quiet = command + " 2>/dev/null";  // gcc12-coro: named arguments
  auto r = co_await cli_step(s, std::move(quiet), false);
  // Copied before `r` is replaced by the root run, so a failure can show what both runs printed.
  std::string printed = r.out.stdout_text;
  if (!r.ok()) {
    // The root run keeps its standard error: sudo's refusal is the useful detail here.
    r = co_await cli_step(s, command, true);
    printed += r.out.stdout_text;
  }
  std::string upper = upper_ascii(r.out.stdout_text);
  // Needs exit code zero and an OK from the last run made. A login user's run that exits with zero
  // but prints no OK fails here without a root attempt.
  if (r.ok() && upper.find("OK") != std::string::npos) co_return;
  throw CoreError::invalid("FLUSHDB failed: " + join_command_output(printed, r.out.stderr_text));
}

}  // namespace kavrin::redis
