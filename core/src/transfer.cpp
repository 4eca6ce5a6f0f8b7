#include "transfer.hpp"

#include "log.hpp"
#include "util/files.hpp"
#include "util/format.hpp"

namespace kavrin {

// Indexed by the numeric enum value, so the order must match TransferStatus: Paused is 3 and gives
// "paused". parse_enum reads the same strings back, so renaming one makes saved files undecodable.
static constexpr std::string_view kStatus[] = {"queued",      "planning",  "running", "paused",
                                               "interrupted", "completed", "failed",  "cancelled"};
static constexpr std::string_view kKind[] = {"upload", "download"};

std::string_view status_name(TransferStatus s) { return kStatus[static_cast<int>(s)]; }
std::string_view kind_name(TransferKind k) { return kKind[static_cast<int>(k)]; }

template <typename E, size_t N>
static E parse_enum(const Json& v, const std::string_view (&names)[N]) {
  std::string s = json::as_string(v);
  for (size_t i = 0; i < N; ++i) {
    // The match is exact and case-sensitive, and the index becomes the enum value: "download" sits
    // at 1 and gives Download.
    if (names[i] == s) return static_cast<E>(i);
  }
  std::string expected = "one of ";
  for (size_t i = 0; i < N; ++i) expected += (i ? ", `" : "`") + std::string(names[i]) + "`";
  throw DecodeError("unknown variant `" + s + "`, expected " + expected);
}

static Json opt(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

Json TransferJob::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["sessionId"] = session_id;
  j["profileId"] = opt(profile_id);
  j["host"] = opt(host);
  j["username"] = opt(username);
  j["kind"] = std::string(kind_name(kind));
  j["label"] = label;
  j["source"] = source;
  j["destination"] = destination;
  j["status"] = std::string(status_name(status));
  j["filesTotal"] = files_total;
  j["filesDone"] = files_done;
  j["skipped"] = skipped;
  j["bytesTotal"] = bytes_total;
  j["bytesDone"] = bytes_done;
  j["bytesPerSecond"] = bytes_per_second;
  j["currentPath"] = opt(current_path);
  j["error"] = opt(error);
  j["queuedAt"] = queued_at;
  j["finishedAt"] = opt(finished_at);
  return j;
}

TransferJob TransferJob::from_json(const Json& v) {
  using namespace json;
  expect_object(v, "TransferJob");
  auto opt_str = [&](std::string_view key) -> std::optional<std::string> {
    if (auto* f = opt_field(v, key)) return as_string(*f);
    return std::nullopt;
  };
  TransferJob t;
  t.id = as_string(field(v, "id"));
  t.session_id = as_string(field(v, "sessionId"));
  t.profile_id = opt_str("profileId");
  t.host = opt_str("host");
  t.username = opt_str("username");
  t.kind = parse_enum<TransferKind>(field(v, "kind"), kKind);
  t.label = as_string(field(v, "label"));
  t.source = as_string(field(v, "source"));
  t.destination = as_string(field(v, "destination"));
  t.status = parse_enum<TransferStatus>(field(v, "status"), kStatus);
  // The cast alone would silently wrap a value wider than 32 bits, so the limit handed to
  // as_unsigned must match the field's width.
  t.files_total = static_cast<uint32_t>(as_unsigned(field(v, "filesTotal"), UINT32_MAX, "u32"));
  t.files_done = static_cast<uint32_t>(as_unsigned(field(v, "filesDone"), UINT32_MAX, "u32"));
  t.skipped = static_cast<uint32_t>(as_unsigned(field(v, "skipped"), UINT32_MAX, "u32"));
  t.bytes_total = as_unsigned(field(v, "bytesTotal"), UINT64_MAX, "u64");
  t.bytes_done = as_unsigned(field(v, "bytesDone"), UINT64_MAX, "u64");
  t.bytes_per_second = as_unsigned(field(v, "bytesPerSecond"), UINT64_MAX, "u64");
  t.current_path = opt_str("currentPath");
  t.error = opt_str("error");
  t.queued_at = as_string(field(v, "queuedAt"));
  t.finished_at = opt_str("finishedAt");
  return t;
}

std::string serialize_transfers(const std::vector<TransferJob>& jobs) {
  Json arr = Json::array();
  for (const auto& j : jobs) {
    if (is_finished(j.status)) continue;
    // The caller's job stays as it is; the changes below apply to the stored form only.
    TransferJob copy = j;
    // A run cannot outlive the process, so it is stored as interrupted. Queued and paused jobs
    // keep their status in the file.
    if (copy.status == TransferStatus::Planning || copy.status == TransferStatus::Running)
      copy.status = TransferStatus::Interrupted;
    copy.bytes_per_second = 0;
    copy.current_path.reset();
    arr.push_back(copy.to_json());
  }
  if (arr.empty()) return "[]";
  return arr.dump(2);
}

std::vector<TransferJob> load_transfers_file(const std::filesystem::path& path) {
  std::vector<TransferJob> out;
  auto text = files::read_all(path);
  // A file that cannot be read gives an empty list without a warning, which covers the first
  // start.
  if (!text) return out;
  auto parsed = json::parse_strict(*text);
  bool valid = parsed && parsed->is_array();
  if (valid) {
    try {
      // Decoding is all or nothing: if the third of five entries throws, the two already decoded
      // are cleared below as well.
      for (const auto& el : *parsed) out.push_back(TransferJob::from_json(el));
    } catch (const DecodeError&) {
      valid = false;
    }
  }
  if (!valid) {
    out.clear();
    auto moved = files::move_aside(path);
    log::warn("kavrin_lib::transfer",
              format("transfers.json is not a valid list of transfer jobs; moved it to {} and starting empty",
                     moved ? moved->string() : std::string("(could not move it)")));
    return out;
  }
  std::vector<TransferJob> kept;
  for (auto& t : out) {
    if (is_finished(t.status)) continue;
    // A queued job is interrupted too, because the queue that held it ended with the process. A
    // paused job stays paused.
    if (t.status == TransferStatus::Queued || t.status == TransferStatus::Planning ||
        t.status == TransferStatus::Running)
      t.status = TransferStatus::Interrupted;
    t.session_id.clear();
    t.bytes_per_second = 0;
    t.current_path.reset();
    t.error = std::string(kInterruptedText);
    kept.push_back(std::move(t));
  }
  return kept;
}

std::shared_ptr<TransferManager> TransferManager::load(AppHandle app, std::filesystem::path path) {
  auto mgr = std::make_shared<TransferManager>(app, path);
  std::vector<TransferJob> restored = load_transfers_file(path);
  {
    std::lock_guard lk(mgr->jobs_mu_);
    for (auto& t : restored) {
      // The key is copied first, since moving t into the entry takes its id string along.
      std::string id = t.id;
      mgr->jobs_.insert_or_assign(id, Entry{std::move(t), JobControl::create()});
    }
  }
  // list locks jobs_mu_, which is not recursive, so this loop has to come after the block above.
  for (const auto& t : mgr->list()) {
    if (app) app->emit("transfer://update", t.to_json());
  }
  return mgr;
}

std::vector<TransferJob> TransferManager::list() const {
  std::lock_guard lk(jobs_mu_);
  std::vector<TransferJob> out;
  out.reserve(jobs_.size());
  for (const auto& [id, e] : jobs_) out.push_back(e.job);
  return out;
}

void TransferManager::persist() const {
  std::vector<TransferJob> snapshot = list();
  std::lock_guard wl(write_mu_);
  (void)files::write_atomic(path_, serialize_transfers(snapshot), 0600);
}

void TransferManager::interrupt_session_transfers(const std::string& session_id) {
  std::vector<Json> changed;
  {
    std::lock_guard lk(jobs_mu_);
    for (auto& [id, e] : jobs_) {
      auto& j = e.job;
      if (j.session_id != session_id || is_finished(j.status) || j.status == TransferStatus::Interrupted) continue;
      e.control->cancel();
      // Its control is cancelled, but the status stays as it is here and no event is sent for it.
      if (j.status == TransferStatus::Planning || j.status == TransferStatus::Running) continue;
      j.status = TransferStatus::Interrupted;
      j.bytes_per_second = 0;
      j.current_path.reset();
      j.error = std::string(kInterruptedText);
      changed.push_back(j.to_json());
    }
  }
  // The JSON was built under the lock, so each event shows the job as it was when it changed,
  // while the sending itself holds up nobody who needs the table.
  for (const auto& c : changed) app_->emit("transfer://update", c);
  if (!changed.empty()) persist();
}

}  // namespace kavrin
