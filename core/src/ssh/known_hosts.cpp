/*
 * Keeps accepted host keys in a map under "host:port" and mirrors that map to a JSON file.
 * load_known_hosts builds the map a store can start from; after that, get and list answer from
 * memory alone. A change edits the map under mu_, releases it, then calls persist, which takes
 * write_mu_ first and mu_ second through list. That lock order has to be kept.
 */
#include "ssh/known_hosts.hpp"

#include "base/log.hpp"
#include "util/files.hpp"
#include "util/format.hpp"

namespace kavrin {

static constexpr std::string_view kTarget = "kavrin_lib::ssh::known_hosts";

// The key names here, in from_json and in serialize_known_hosts must stay the same, or written
// files no longer load.
Json KnownHostRecord::to_json() const {
  Json j = Json::object();
  j["host"] = host;
  j["port"] = port;
  j["keyType"] = key_type;
  j["fingerprint"] = fingerprint;
  j["acceptedAt"] = accepted_at;
  return j;
}

KnownHostRecord KnownHostRecord::from_json(const Json& v) {
  json::expect_object(v, "KnownHostRecord");
  KnownHostRecord r;
  r.host = json::as_string(json::field(v, "host"));
  // 65535 is the largest uint16_t, so a number within that bound survives the cast unchanged.
  r.port = static_cast<uint16_t>(json::as_unsigned(json::field(v, "port"), 65535, "u16"));
  r.key_type = json::as_string(json::field(v, "keyType"));
  r.fingerprint = json::as_string(json::field(v, "fingerprint"));
  r.accepted_at = json::as_string(json::field(v, "acceptedAt"));
  return r;
}

std::string serialize_known_hosts(const std::vector<KnownHostRecord>& records) {
  if (records.empty()) return "[]";
  std::string out = "[\n";
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    out += "  {\n";
    out += "    \"host\": " + json::dump_text(r.host) + ",\n";
    out += "    \"port\": " + std::to_string(r.port) + ",\n";
    out += "    \"keyType\": " + json::dump_text(r.key_type) + ",\n";
    out += "    \"fingerprint\": " + json::dump_text(r.fingerprint) + ",\n";
    out += "    \"acceptedAt\": " + json::dump_text(r.accepted_at) + "\n";
    out += "  }";
    // JSON allows no trailing comma: of two records, the first (1 < 2) gets one and the second (2
    // < 2) does not.
    if (i + 1 < records.size()) out += ",";
    out += "\n";
  }
  out += "]";
  return out;
}

std::map<std::string, KnownHostRecord> load_known_hosts(const std::filesystem::path& path) {
  std::map<std::string, KnownHostRecord> map;
  auto text = files::read_all(path);
  if (!text) return map;
  auto parsed = json::parse_strict(*text);
  bool valid = parsed && parsed->is_array();
  if (valid) {
    try {
      for (const auto& el : *parsed) {
        auto rec = KnownHostRecord::from_json(el);
        // A repeated host and port keeps the later record. std::move is only a cast here, so key()
        // still reads an intact record.
        map.insert_or_assign(rec.key(), std::move(rec));
      }
    } catch (const DecodeError&) {
      valid = false;
    }
  }
  if (!valid) {
    // One bad element rejects the whole file: if the third record fails to decode, the two already
    // inserted are dropped too.
    map.clear();
    auto moved = files::move_aside(path);
    log::warn(kTarget, format("known_hosts.json is not a valid list of host keys; moved it to {} and starting empty",
                              moved ? moved->string() : std::string("(could not move it)")));
  }
  return map;
}

std::optional<KnownHostRecord> KnownHostStore::get(const std::string& host, uint16_t port) const {
  std::shared_lock lk(mu_);
  // Must be built exactly as KnownHostRecord::key() builds it, for example "example:22", or stored
  // records are not found.
  auto it = map_.find(host + ":" + std::to_string(port));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

std::vector<KnownHostRecord> KnownHostStore::list() const {
  std::shared_lock lk(mu_);
  std::vector<KnownHostRecord> out;
  out.reserve(map_.size());
  // The order is that of the key text, not of port numbers: "a:2200" comes before "a:23".
  for (const auto& [k, v] : map_) out.push_back(v);
  return out;
}

void KnownHostStore::upsert(KnownHostRecord rec) {
  {
    // The inner block ends this lock before persist, whose call to list locks mu_ again; holding
    // it across that call would deadlock.
    std::unique_lock lk(mu_);
    map_.insert_or_assign(rec.key(), std::move(rec));
  }
  persist();
}

void KnownHostStore::forget(const std::string& host, uint16_t port) {
  {
    std::unique_lock lk(mu_);
    // Erasing an absent key changes nothing, yet the file is still rewritten.
    map_.erase(host + ":" + std::to_string(port));
  }
  persist();
}

void KnownHostStore::persist() const {
  // Taken before the snapshot, not just around the write: otherwise a thread with an older
  // snapshot could write last and undo a newer change on disk.
  std::lock_guard wl(write_mu_);
  std::string text = serialize_known_hosts(list());
  // Mode 0600 lets only the file's owner read and write it.
  if (auto ec = files::write_atomic(path_, text, 0600)) {
    log::warn(kTarget, format("could not persist known_hosts.json: {}", ec.message()));
  }
}

}  // namespace kavrin
