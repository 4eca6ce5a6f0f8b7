// The key-value store files behind the interface's persisted state (kavrin.json): one JSON object,
// saved whole through a temporary file and a rename with mode 0600. A damaged file is moved aside and
// kept; the store then starts empty.
#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace kavrin::shell {

class KvStore {
 public:
  explicit KvStore(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }
  // Reads the file; a missing one is an empty store. A damaged one (not a JSON object) is moved aside
  // as "<name>.corrupt-<stamp>" and the store starts empty; answers where it went.
  std::optional<std::filesystem::path> load();
  // Writes the whole store; answers an error text, empty on success.
  std::string save();

  Json get(const std::string& key) const;  // null when absent
  bool has(const std::string& key) const;
  void set(const std::string& key, Json value);
  bool remove(const std::string& key);
  void clear();
  Json keys() const;
  Json values() const;
  Json entries() const;
  size_t length() const;
  bool dirty() const;

 private:
  std::filesystem::path path_;
  mutable std::mutex mu_;
  Json data_ = Json::object();
  bool dirty_ = false;
};

// The open stores by resource id; opening the same file again answers the same id.
class StoreRegistry {
 public:
  // `name` is relative to `folder`; absolute names and ".." are refused (nullopt).
  static std::optional<std::filesystem::path> resolve(const std::filesystem::path& folder, const std::string& name);
  std::pair<uint64_t, std::shared_ptr<KvStore>> open(const std::filesystem::path& file);
  std::optional<uint64_t> find(const std::filesystem::path& file) const;
  std::shared_ptr<KvStore> get(uint64_t rid) const;
  void close(uint64_t rid);
  std::vector<std::shared_ptr<KvStore>> all() const;

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<KvStore>> stores_;
  uint64_t next_ = 1;
};

}  // namespace kavrin::shell
