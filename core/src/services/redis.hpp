// Redis on a server, through its own redis-cli with redis-cli's defaults (no host, port or password
// options). redis-cli runs as the login user first; only when that run exits non-zero, once more
// as root through sudo_exec.
//
// Keys, patterns and the cursor reach the command line only through shell_quote; one holding NUL is
// refused, since the command text would end at it and another key be read or flushed.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "ssh/session.hpp"

namespace kavrin::redis {

struct Info {
  std::string version;
  std::string mode = "standalone";
  uint64_t uptime_seconds = 0;
  uint32_t connected_clients = 0;
  uint64_t used_memory_bytes = 0;
  std::string used_memory_human;
  uint64_t maxmemory_bytes = 0;
  uint64_t total_keys = 0;
  std::string role;
  uint32_t instantaneous_ops_per_sec = 0;
  uint64_t keyspace_hits = 0, keyspace_misses = 0;
  std::string raw;
  Json to_json() const;
};

struct ScanResult {
  std::string cursor = "0";
  std::vector<std::string> keys;
  Json to_json() const;
};

struct KeyValue {
  std::string key, key_type;
  int64_t ttl = -1;
  std::string value;
  Json to_json() const;
};

// ---- pure parts ----------------------------------------------------------------------------------

inline constexpr size_t kValueBytes = 8192;

// At most kValueBytes bytes, cut back to the last whole UTF-8 character, with "…" when it cut.
std::string truncate_redis_value(std::string_view text);

// "-n {db} " when a database is given, else nothing.
std::string db_selection(std::optional<uint64_t> db);

Info parse_info(std::string_view out);
ScanResult parse_scan(std::string_view out);
// The TTL reply as a signed number; -1 when it is none.
int64_t parse_ttl(std::string_view out);
// The preview of a value from the third run's output, by the (lower-cased) type.
std::string preview_value(std::string_view key_type, std::string_view out);

// The argument text of one scan step, after its checks: cursor digits only ("Cursor must be
// numeric."), count clamped to 1..200 (default 50), pattern "*" when blank.
std::string scan_arguments(std::optional<uint64_t> db, std::optional<std::string> cursor,
                           std::optional<std::string> pattern, std::optional<uint64_t> count);

// ---- remote runs ---------------------------------------------------------------------------------

// redis-cli's standard output (standard error discarded); CoreError invalid "redis-cli failed: {}"
// when both runs exit non-zero.
Task<std::string> run_redis_cli(SshSession& s, std::string args);

Task<Info> info(SshSession& s);
Task<ScanResult> scan(SshSession& s, std::optional<uint64_t> db, std::optional<std::string> cursor,
                      std::optional<std::string> pattern, std::optional<uint64_t> count);
Task<KeyValue> get(SshSession& s, std::string key, std::optional<uint64_t> db);
Task<void> flush_db(SshSession& s, std::optional<uint64_t> db);

}  // namespace kavrin::redis
