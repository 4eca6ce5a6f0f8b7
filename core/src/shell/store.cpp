/*
 * Holds JSON objects in memory, each tied to one file, and hands them out under numeric ids.
 * Changes touch memory alone until save writes the whole object; the dirty flag tells whether
 * there is something to write. Each store guards its data and flag with its own mutex, while the
 * registry's mutex guards the id table and stays held while open loads a file.
 */
#include "shell/store.hpp"

#include "base/log.hpp"
#include "util/files.hpp"

namespace kavrin::shell {

std::optional<std::filesystem::path> KvStore::load() {
  auto text = files::read_all(path_);
  std::lock_guard lk(mu_);
  // Resetting first means a missing or damaged file leaves an empty, unchanged store, even when
  // load runs again on a used one.
  data_ = Json::object();
  dirty_ = false;
  if (!text) return std::nullopt;
  if (auto j = json::parse_strict(*text); j && j->is_object()) {
    data_ = std::move(*j);
    return std::nullopt;
  }
  // Keep the damaged file for the user; never write defaults over it.
  auto moved = files::move_aside(path_);
  log::warn("kavrin_lib::shell::store",
            "store file " + path_.filename().string() + " is damaged; moved aside to " +
                (moved ? moved->filename().string() : std::string("(could not move)")));
  return moved;
}

std::string KvStore::save() {
  std::string text;
  {
    std::lock_guard lk(mu_);
    text = json::dump_text(data_, 2);
    // Cleared before the write, not after: a set() that lands while the file is being written
    // marks the store dirty again and is not lost from view. The lock is free during the write, so
    // readers do not wait for the disk.
    dirty_ = false;
  }
  if (auto ec = files::write_atomic(path_, text, 0600)) {
    std::lock_guard lk(mu_);
    // The text never reached the file, so the store counts as unsaved again.
    dirty_ = true;
    return ec.message();
  }
  return {};
}

// Answers a copy. A stored null looks the same as an absent key here; has() tells them apart.
Json KvStore::get(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = data_.find(key);
  return it == data_.end() ? Json(nullptr) : *it;
}
bool KvStore::has(const std::string& key) const {
  std::lock_guard lk(mu_);
  return data_.contains(key);
}
void KvStore::set(const std::string& key, Json value) {
  std::lock_guard lk(mu_);
  data_[key] = std::move(value);
  dirty_ = true;
}
bool KvStore::remove(const std::string& key) {
  std::lock_guard lk(mu_);
  bool had = data_.erase(key) > 0;
  // Removing an absent key leaves the flag alone, so it causes no needless save; clear() treats an
  // empty store likewise.
  if (had) dirty_ = true;
  return had;
}
void KvStore::clear() {
  std::lock_guard lk(mu_);
  if (!data_.empty()) dirty_ = true;
  data_ = Json::object();
}
Json KvStore::keys() const {
  std::lock_guard lk(mu_);
  Json out = Json::array();
  for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
  return out;
}
Json KvStore::values() const {
  std::lock_guard lk(mu_);
  Json out = Json::array();
  for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.value());
  return out;
}
Json KvStore::entries() const {
  std::lock_guard lk(mu_);
  Json out = Json::array();
  // Each entry is a two-element array: {"a": 1} gives [["a", 1]].
  for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(Json::array({it.key(), it.value()}));
  return out;
}
size_t KvStore::length() const {
  std::lock_guard lk(mu_);
  return data_.size();
}
bool KvStore::dirty() const {
  std::lock_guard lk(mu_);
  return dirty_;
}

std::optional<std::filesystem::path> StoreRegistry::resolve(const std::filesystem::path& folder,
                                                             const std::string& name) {
  // Joining an absolute path would drop `folder` altogether, and file calls would cut the name at
  // a NUL.
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return std::nullopt;
  std::filesystem::path rel(name);
  for (const auto& part : rel) {
    // Checked part by part, so "a/../b" is refused while "a..b" passes.
    if (part == ".." || part == ".") return std::nullopt;
  }
  return folder / rel;
}

std::pair<uint64_t, std::shared_ptr<KvStore>> StoreRegistry::open(const std::filesystem::path& file) {
  // Held across the search and the load, so two callers opening one file cannot end up with two
  // stores.
  std::lock_guard lk(mu_);
  for (auto& [rid, s] : stores_)
    if (s->path() == file) return {rid, s};
  auto s = std::make_shared<KvStore>(file);
  s->load();
  uint64_t rid = next_++;
  stores_[rid] = s;
  return {rid, s};
}

std::optional<uint64_t> StoreRegistry::find(const std::filesystem::path& file) const {
  std::lock_guard lk(mu_);
  for (auto& [rid, s] : stores_)
    if (s->path() == file) return rid;
  return std::nullopt;
}

std::shared_ptr<KvStore> StoreRegistry::get(uint64_t rid) const {
  std::lock_guard lk(mu_);
  auto it = stores_.find(rid);
  return it == stores_.end() ? nullptr : it->second;
}

// Drops the registry's reference without saving; whoever still holds the pointer can go on using
// the store. Ids are not handed out again, since next_ only grows.
void StoreRegistry::close(uint64_t rid) {
  std::lock_guard lk(mu_);
  stores_.erase(rid);
}

std::vector<std::shared_ptr<KvStore>> StoreRegistry::all() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<KvStore>> out;
  for (auto& [rid, s] : stores_) out.push_back(s);
  return out;
}

}  // namespace kavrin::shell
