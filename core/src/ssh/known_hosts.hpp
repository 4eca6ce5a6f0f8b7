// The trusted host keys: known_hosts.json and the in-memory store the handshake checks against.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace kavrin {

struct KnownHostRecord {
  std::string host;
  uint16_t port = 0;
  std::string key_type;
  std::string fingerprint;
  std::string accepted_at;

  std::string key() const { return host + ":" + std::to_string(port); }
  Json to_json() const;
  // Strict: all five keys with their types; throws DecodeError with the reader's reason.
  static KnownHostRecord from_json(const Json& v);
};

class KnownHostStore {
 public:
  KnownHostStore(std::filesystem::path path, std::map<std::string, KnownHostRecord> map)
      : path_(std::move(path)), map_(std::move(map)) {}

  const std::filesystem::path& path() const { return path_; }

  std::optional<KnownHostRecord> get(const std::string& host, uint16_t port) const;
  std::vector<KnownHostRecord> list() const;
  // Each change rewrites the file; a failed write is logged and the change is kept in memory.
  void upsert(KnownHostRecord rec);
  void forget(const std::string& host, uint16_t port);
  void persist() const;

 private:
  std::filesystem::path path_;
  mutable std::shared_mutex mu_;
  std::map<std::string, KnownHostRecord> map_;
  // Writes of the file are serialised so it always holds one complete snapshot.
  mutable std::mutex write_mu_;
};

// The pretty-printed file form ("[]" when empty).
std::string serialize_known_hosts(const std::vector<KnownHostRecord>& records);

// Reads the file. Missing gives an empty map; a file that is not a valid list of records gives an
// empty map too, and is moved aside with a warning so the next write cannot destroy it.
std::map<std::string, KnownHostRecord> load_known_hosts(const std::filesystem::path& path);

}  // namespace kavrin
