/*
 * Carries transfer jobs from enqueue to their end. A job enters the table, goes as a message to
 * its session's queue, is run by that queue's one worker coroutine and is closed by
 * record_outcome. An entry's binding and control tell which run owns the job, so results of a
 * replaced run are ignored. Changes are made under jobs_mu_, and persist wakes a background thread
 * that writes the newest table. When a session ends, interrupt_session_transfers stops its jobs,
 * and adopt_jobs hands unbound ones to a later session on the same server.
 */
#include "transfer/manager.hpp"

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "ssh/session.hpp"
#include "transfer/run_record.hpp"
#include "transfer/sweep.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/uuid.hpp"
#include "util/utf8.hpp"
#include "util/time.hpp"

namespace kavrin {

// Position is the enum value, so a status added in the middle needs its name at the same place
// here. The strings are also the saved format that from_json accepts.
static constexpr std::string_view kStatus[] = {"queued",      "planning",  "running", "paused",
                                               "interrupted", "completed", "failed",  "cancelled"};
static constexpr std::string_view kKind[] = {"upload", "download"};

std::string_view status_name(TransferStatus s) { return kStatus[static_cast<int>(s)]; }
std::string_view kind_name(TransferKind k) { return kKind[static_cast<int>(k)]; }

// N is deduced from the array, so the search covers exactly the names given. An unknown word
// throws and lists the choices, for kKind "expected one of `upload`, `download`".
template <typename E, size_t N>
static E parse_enum(const Json& v, const std::string_view (&names)[N]) {
  std::string s = json::as_string(v);
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == s) return static_cast<E>(i);
  }
  std::string expected = "one of ";
  for (size_t i = 0; i < N; ++i) expected += (i ? ", `" : "`") + std::string(names[i]) + "`";
  throw DecodeError("unknown variant `" + s + "`, expected " + expected);
}

// Takes the last component of a path, accepting both kinds of slash. For "/srv/data/" end moves
// from 10 to 9 past the trailing slash, begin stops at 5, and the label is "data".
std::string transfer_label(std::string_view source) {
  size_t end = source.size();
  while (end > 0) {
    while (end > 0 && (source[end - 1] == '/' || source[end - 1] == '\\')) --end;
    // Nothing but separators: the source itself becomes the label, so "/" is labelled "/" and not
    // left blank.
    if (end == 0) break;
    size_t begin = end;
    while (begin > 0 && source[begin - 1] != '/' && source[begin - 1] != '\\') --begin;
    return std::string(source.substr(begin, end - begin));
  }
  return std::string(source);
}

// Recognises metadata entries that desktop systems leave in folders. Apart from the "._" prefix,
// the whole name has to match: "Thumbs.db" is junk, "thumbs.db.bak" is not.
bool is_junk_name(std::string_view name) {
  std::string n(trim(name));
  if (n.rfind("._", 0) == 0) return true;
  // Only A to Z are lowered, so the result does not depend on the locale and the bytes of UTF-8
  // names stay intact.
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  for (std::string_view junk : {".ds_store", ".appledouble", "__macosx", "thumbs.db", "desktop.ini"})
    if (n == junk) return true;
  return false;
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

// The form for disk: the event form from to_json carries no port, but a restored job needs it so
// that adopt_jobs can tell two servers on one host apart.
Json TransferJob::to_file_json() const {
  Json bridge = to_json();
  Json j = Json::object();
  for (auto& [key, value] : bridge.items()) {
    j[key] = value;
    if (key == "host") j["port"] = port ? Json(*port) : Json(nullptr);
  }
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
  // The port may be absent, unlike the fields read with field(), so a list saved without ports
  // still loads and leaves it empty.
  if (auto* f = opt_field(v, "port")) t.port = static_cast<uint16_t>(as_unsigned(*f, UINT16_MAX, "u16"));
  t.kind = parse_enum<TransferKind>(field(v, "kind"), kKind);
  t.label = as_string(field(v, "label"));
  t.source = as_string(field(v, "source"));
  t.destination = as_string(field(v, "destination"));
  t.status = parse_enum<TransferStatus>(field(v, "status"), kStatus);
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

// write_now compares this text with the last one written, so equal tables must give equal text.
// Clearing the speed and the current path also takes out the values that change most during a run.
std::string serialize_transfers(const std::vector<TransferJob>& jobs) {
  Json arr = Json::array();
  for (const auto& j : jobs) {
    if (is_finished(j.status)) continue;
    TransferJob copy = j;
    if (copy.status == TransferStatus::Planning || copy.status == TransferStatus::Running)
      copy.status = TransferStatus::Interrupted;
    copy.bytes_per_second = 0;
    copy.current_path.reset();
    arr.push_back(copy.to_file_json());
  }
  if (arr.empty()) return "[]";
  return json::dump_text(arr, 2);
}

std::vector<TransferJob> load_transfers_file(const std::filesystem::path& path) {
  std::vector<TransferJob> out;
  auto text = files::read_all(path);
  if (!text) return out;
  auto parsed = json::parse_strict(*text);
  bool valid = parsed && parsed->is_array();
  if (valid) {
    try {
      for (const auto& el : *parsed) out.push_back(TransferJob::from_json(el));
    } catch (const DecodeError&) {
      valid = false;
    }
  }
  if (!valid) {
    // Entries decoded before the bad one are dropped too, so the caller gets either the whole list
    // or none of it.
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
    // No queue exists yet at start-up, so even a queued job has nobody to run it. Paused is left
    // alone, and rebind later keeps such a job paused.
    if (t.status == TransferStatus::Queued || t.status == TransferStatus::Planning ||
        t.status == TransferStatus::Running)
      t.status = TransferStatus::Interrupted;
    // The session belonged to the former process. rebind fills in a new id when a session takes
    // the job.
    t.session_id.clear();
    t.bytes_per_second = 0;
    t.current_path.reset();
    t.error = std::string(kInterruptedText);
    kept.push_back(std::move(t));
  }
  return kept;
}

// ---- The queue of one session --------------------------------------------------------------------

bool TransferQueue::send(TransferMessage m) {
  {
    // The closed check and the push share one lock, so no message can slip in after close and wait
    // there unnoticed. False means the caller has to deal with the job itself.
    std::lock_guard lk(mu_);
    if (closed_) return false;
    items_.push_back(std::move(m));
  }
  notify_.notify_waiters();
  return true;
}

// Hands out messages in the order they were sent. An empty result means closed and drained:
// messages queued before close are still delivered first.
Task<std::optional<TransferMessage>> TransferQueue::next() {
  for (;;) {
    // Taken before the queue is looked at, so a send or close that lands between the check and the
    // wait is not missed.
    auto ticket = notify_.ticket();
    std::optional<TransferMessage> out;
    bool ended = false;
    {
      // The lock ends with this block, before the co_await, so the mutex is never held while the
      // coroutine is suspended.
      std::lock_guard lk(mu_);
      if (!items_.empty()) {
        out = std::move(items_.front());
        items_.pop_front();
      } else {
        ended = closed_;
      }
    }
    if (out || ended) co_return out;
    co_await notify_.wait(ticket);
  }
}

void TransferQueue::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  notify_.notify_waiters();
}

bool TransferQueue::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

// ---- The manager ---------------------------------------------------------------------------------

namespace {

// The caller holds the jobs lock. The byte and file counts are kept, so the job still shows how
// far it got until rebind resets them.
void mark_interrupted(TransferJob& j) {
  j.status = TransferStatus::Interrupted;
  j.error = std::string(kInterruptedText);
  j.bytes_per_second = 0;
  j.current_path.reset();
  j.finished_at.reset();
}

// The caller holds the jobs lock and passes one of the finished statuses. error is taken by value,
// so a caller may pass the job's own error to keep it.
void mark_finished(TransferJob& j, TransferStatus status, std::optional<std::string> error) {
  j.status = status;
  j.error = std::move(error);
  j.current_path.reset();
  j.bytes_per_second = 0;
  j.finished_at = timefmt::now_rfc3339();
}

CoreError unknown_transfer(const std::string& id) { return CoreError::invalid(format("Transfer {} is unknown.", id)); }

}  // namespace

std::shared_ptr<TransferManager> TransferManager::load(AppHandle app, std::filesystem::path path) {
  auto mgr = std::make_shared<TransferManager>(app, path);
  std::vector<TransferJob> restored = load_transfers_file(path);
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mgr->jobs_mu_);
    for (auto& t : restored) {
      std::string id = t.id;
      ids.push_back(id);
      // Without a binding no queue holds the job, which leaves it open to adopt_jobs and retry. If
      // two entries share an id, the later one wins.
      mgr->jobs_.insert_or_assign(id, Entry{std::move(t), std::nullopt, JobControl::create()});
    }
  }
  keep_run_records(path, ids);
  for (const auto& t : mgr->list()) mgr->emit(t);
  return mgr;
}

std::vector<TransferJob> TransferManager::list() const {
  std::lock_guard lk(jobs_mu_);
  std::vector<TransferJob> out;
  out.reserve(jobs_.size());
  for (const auto& [id, e] : jobs_) out.push_back(e.job);
  return out;
}

// Only asks for a write and returns before it happens; flush waits for it. Requests that arrive
// while a write is running are merged into the next one.
void TransferManager::persist() const {
  std::lock_guard wl(write_mu_);
  ++requested_;
  // The thread starts with the first request. It uses this directly, which is why the destructor
  // has to join it.
  if (!writer_.joinable()) writer_ = std::thread([this] { writer_loop(); });
  write_cv_.notify_all();
}

// Waits for the requests made up to now: with requested_ at 7 and written_ at 5 it returns once
// written_ reaches 7, even if an eighth has arrived. A failed write counts as handled too, and
// with no writer thread it returns at once.
void TransferManager::flush() const {
  std::unique_lock wl(write_mu_);
  uint64_t want = requested_;
  write_cv_.wait(wl, [&] { return written_ >= want || !writer_.joinable(); });
}

TransferManager::~TransferManager() {
  {
    std::lock_guard wl(write_mu_);
    // This ends the wait, not the work: writer_loop still writes what is pending and returns once
    // both counters are equal.
    stopping_ = true;
    write_cv_.notify_all();
  }
  if (writer_.joinable()) writer_.join();
}

void TransferManager::writer_loop() const {
  std::unique_lock wl(write_mu_);
  for (;;) {
    write_cv_.wait(wl, [&] { return requested_ > written_ || stopping_; });
    if (requested_ == written_) return;  // stopping with nothing pending
    // Every request made until now is covered by the table as it is read below.
    uint64_t covers = requested_;
    // The file is written without the lock, so persist does not block on the disk.
    wl.unlock();
    write_now();
    wl.lock();
    // Set to covers, not to requested_: if covers is 3 and a fourth request came in during the
    // write, the counters still differ and the loop writes again.
    written_ = covers;
    write_cv_.notify_all();
  }
}

// last_written_ is read and set without a lock, which relies on the writer thread being the one
// caller.
void TransferManager::write_now() const {
  std::string text = serialize_transfers(list());
  // Most changes of a running job (its current path) leave the text as it was; the write is skipped
  // only while the file on disk still holds it, so a file removed or changed underneath is rewritten.
  if (text == last_written_) {
    auto on_disk = files::read_all(path_);
    if (on_disk && *on_disk == text) return;
  }
  // Mode 0600 limits the file to its owner, as it holds hosts, user names and paths.
  if (auto ec = files::write_atomic(path_, text, 0600)) {
    // Forgetting the text makes the next request try again even if the table has not changed
    // since.
    last_written_.clear();
    log::warn("kavrin_lib::transfer", format("could not write {}: {}", path_.string(), ec.message()));
  } else {
    last_written_ = std::move(text);
  }
}

// Exceptions stop here, so a failed announcement cannot keep a caller from reaching its persist
// call.
void TransferManager::emit(const TransferJob& job) const {
  if (!app_) return;
  try {
    app_->emit("transfer://update", job.to_json());
  } catch (const std::exception& e) {
    log::warn("kavrin_lib::transfer", format("could not announce transfer {}: {}", job.id, e.what()));
  }
}

// Returns a copy, so the caller can read it without the lock; later changes do not show in it.
std::optional<TransferJob> TransferManager::find(const std::string& id) const {
  std::lock_guard lk(jobs_mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second.job;
}

// change runs under jobs_mu_, so it must not call anything that locks the table again. There is no
// check of which run owns the job; code inside a run uses update_run.
std::optional<TransferJob> TransferManager::update(const std::string& id,
                                                   const std::function<void(TransferJob&)>& change) {
  std::lock_guard lk(jobs_mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  change(it->second.job);
  return it->second.job;
}

TransferJob TransferManager::enqueue(const std::shared_ptr<SshSession>& session, TransferKind kind, std::string source,
                                     std::string destination) {
  const SessionInfo& info = session->info();
  TransferJob j;
  j.id = new_uuid();
  j.session_id = info.id;
  j.profile_id = info.profile_id;
  j.host = info.host;
  j.port = info.port;
  j.username = info.username;
  j.kind = kind;
  // The label has to be made before source is moved into the job.
  j.label = transfer_label(source);
  j.source = std::move(source);
  j.destination = std::move(destination);
  j.queued_at = timefmt::now_rfc3339();
  auto control = JobControl::create();
  {
    std::lock_guard lk(jobs_mu_);
    // The entry must be in the table and bound before the message is sent, because the worker
    // checks it with is_current and would skip an unknown or unbound job.
    jobs_.insert_or_assign(j.id, Entry{j, info.id, control});
  }
  emit(j);
  persist();
  // The queue can close between the lookup and the send. The job would then sit queued with no
  // worker, so it is failed and unbound instead.
  if (!worker_for(info.id)->send(TransferMessage{j.id, session, control}))
    finish(j.id, TransferStatus::Failed, std::string("Queue is closed."), true);
  return j;
}

// Lookup and creation share one lock, so two callers cannot start two workers for the same
// session. A closed queue is replaced, while its old worker drains it and ends.
std::shared_ptr<TransferQueue> TransferManager::worker_for(const std::string& session_id) {
  std::lock_guard lk(workers_mu_);
  auto it = workers_.find(session_id);
  if (it != workers_.end() && !it->second->closed()) return it->second;
  auto queue = std::make_shared<TransferQueue>();
  workers_[session_id] = queue;
  // The worker holds a shared pointer, so the manager lives at least as long as its workers. The
  // manager must itself be owned by a shared_ptr for this to work.
  Runtime::get().spawn(worker(shared_from_this(), queue));
  return queue;
}

// A retry or a take-over gives the job a new control; an interrupt or a cancel cancels the run's
// (under the jobs lock, as this check is made).
static bool owns(const TransferManager::Entry& e, const JobControl* run) {
  return e.control.get() == run && !run->is_cancelled();
}

// For changes made from inside a run. An empty result tells the run that the job is gone, was
// taken over or is being stopped, and nothing has been changed.
std::optional<TransferJob> TransferManager::update_run(const std::string& id, const JobControl* run,
                                                       const std::function<void(TransferJob&)>& change) {
  std::lock_guard lk(jobs_mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end() || !owns(it->second, run)) return std::nullopt;
  change(it->second.job);
  return it->second.job;
}

void TransferManager::set_status(const std::string& id, const JobControl* run, TransferStatus status) {
  auto copy = update_run(id, run, [status](TransferJob& j) { j.status = status; });
  if (!copy) return;
  emit(*copy);
  persist();
}

// Works by id alone, whichever run owns the job. unbind_too is for jobs that no queue accepted.
void TransferManager::finish(const std::string& id, TransferStatus status, std::optional<std::string> error,
                             bool unbind_too) {
  std::optional<TransferJob> copy;
  {
    std::lock_guard lk(jobs_mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    mark_finished(it->second.job, status, std::move(error));
    if (unbind_too) it->second.binding.reset();
    copy = it->second.job;
  }
  // end_record takes jobs_mu_ itself, so it can only be called after the block above.
  end_record(*copy, nullptr);
  emit(*copy);
  persist();
}

// Gives up the queue's claim and leaves the status alone; an unfinished job can then be adopted or
// retried.
void TransferManager::unbind(const std::string& id) {
  std::lock_guard lk(jobs_mu_);
  auto it = jobs_.find(id);
  if (it != jobs_.end()) it->second.binding.reset();
}

// The shared pointer keeps the control usable even if rebind replaces it right after. The throw is
// how pause, resume and cancel report an unknown id.
std::shared_ptr<JobControl> TransferManager::control_of(const std::string& id) {
  std::lock_guard lk(jobs_mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) throw unknown_transfer(id);
  return it->second.control;
}

// Counts every call's bytes but announces them at most once per kProgressWindow, so many small
// chunks do not flood the listeners.
void TransferManager::add_progress(const std::string& id, const JobControl* run, uint64_t bytes,
                                   ProgressWindow& window) {
  std::optional<TransferJob> copy;
  {
    std::lock_guard lk(jobs_mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end() || !owns(it->second, run)) return;
    it->second.job.bytes_done += bytes;
    // Taken inside jobs_mu_; code that needs both locks must keep this order.
    std::lock_guard wl(window.mu);
    window.bytes += bytes;
    auto now = std::chrono::steady_clock::now();
    auto elapsed = now - window.opened;
    if (elapsed < kProgressWindow || now - window.last_event < kProgressWindow) return;
    // Divides by the time that really passed, not by the nominal window: 3,000,000 bytes in 1.5
    // seconds give 2,000,000 per second.
    double rate = double(window.bytes) / std::chrono::duration<double>(elapsed).count();
    rate = std::round(rate);
    // The literal rounds up to 2^64 as a double. Converting a value that large to uint64_t is
    // undefined, so it is capped first.
    it->second.job.bytes_per_second = rate >= 18446744073709551615.0 ? UINT64_MAX : uint64_t(rate);
    // A new window starts here, so each speed covers only the bytes since the previous event.
    window.opened = now;
    window.last_event = now;
    window.bytes = 0;
    copy = it->second.job;
  }
  emit(*copy);
}

// ---- Runs: the worker, outcomes, taking jobs over ------------------------------------------------

bool TransferManager::is_current(const TransferMessage& m) const {
  // The session alone is not enough: a job retried on the same session has the same binding but a
  // new control, and only the control shows that the older message is stale.
  std::lock_guard lk(jobs_mu_);
  auto it = jobs_.find(m.job_id);
  return it != jobs_.end() && it->second.binding == m.session->id() && it->second.control == m.control;
}

// Runs one message at a time, so a session's jobs do not overlap. It ends when the queue is closed
// and empty.
Task<void> TransferManager::worker(std::shared_ptr<TransferManager> self, std::shared_ptr<TransferQueue> queue) {
  for (;;) {
    std::optional<TransferMessage> msg = co_await queue->next();
    if (!msg) break;
    std::exception_ptr failure;
    if (msg->control->is_cancelled()) {
      // A cancelled message still goes through record_outcome, which settles the job if this
      // message owns it and otherwise ignores it.
      failure = std::make_exception_ptr(CoreError::cancelled());
    } else if (!self->is_current(*msg)) {
      // Taken over, finished or made stale meanwhile: another message (or nobody) runs it.
      continue;
    } else {
      auto mgr = self;
      std::string job_id = msg->job_id;
      auto session = msg->session;
      auto control = msg->control;
      try {
        co_await run_transfer_job(std::move(mgr), std::move(job_id), std::move(session), std::move(control));
      } catch (...) {
        // Kept for later because co_await is not allowed inside a catch handler, and
        // settle_connection has to be awaited.
        failure = std::current_exception();
      }
    }
    if (failure) co_await settle_connection(*msg, failure);
    self->record_outcome(*msg, failure);
  }
}

// A connection that dies fails the run's requests a moment before the session marks itself lost
// (both on its reactor thread): a run that failed at the lower layers waits for that mark briefly,
// so a dropped server leaves its job interrupted (resumable), not failed.
Task<void> TransferManager::settle_connection(const TransferMessage& m, std::exception_ptr failure) {
  bool lower_layer = false;
  try {
    std::rethrow_exception(failure);
  } catch (const CoreError& e) {
    lower_layer = e.kind() == ErrorKind::Ssh || e.kind() == ErrorKind::Sftp;
  } catch (...) {
  }
  if (!lower_layer) co_return;
  auto ex = co_await asio::this_coro::executor;
  // Waits at most 50 times 10 ms, about half a second, and stops as soon as the session is marked
  // lost.
  for (int i = 0; i < 50 && !m.session->connection_lost(); ++i) {
    asio::steady_timer t(ex, std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable);
  }
}

// The order of the tests decides the result: success first, then a user's cancel, then a lost
// connection, then the error itself. A run that completed before it noticed a cancel therefore
// counts as completed.
void TransferManager::record_outcome(const TransferMessage& m, std::exception_ptr failure) {
  std::optional<TransferJob> copy;
  {
    std::lock_guard lk(jobs_mu_);
    auto it = jobs_.find(m.job_id);
    if (it == jobs_.end()) return;
    Entry& e = it->second;
    // While the run was ending, the job may have been cancelled at once or given to another run;
    // this late result must not overwrite that.
    if (e.binding != m.session->id() || e.control != m.control) return;
    if (!failure) {
      // What the run noted on its way (a server without posix-rename) stays with the job.
      mark_finished(e.job, TransferStatus::Completed, e.job.error);
    } else if (e.cancel_requested) {
      mark_finished(e.job, TransferStatus::Cancelled, std::nullopt);
    } else if (e.interrupt_requested || m.session->connection_lost()) {
      // A run that failed because its connection died ends interrupted, also when it noticed
      // before the session's watcher did.
      mark_interrupted(e.job);
    } else {
      bool cancelled = false;
      std::string text;
      try {
        std::rethrow_exception(failure);
      } catch (const CoreError& err) {
        cancelled = err.kind() == ErrorKind::Cancelled;
        text = err.message();
      } catch (const std::exception& err) {
        text = err.what();
      }
      if (cancelled)
        mark_finished(e.job, TransferStatus::Cancelled, std::nullopt);
      else
        mark_finished(e.job, TransferStatus::Failed, std::move(text));
    }
    // Released whatever the outcome, since an interrupted job can be adopted or retried only
    // without a binding.
    e.binding.reset();
    copy = e.job;
  }
  // An interrupted job keeps its run record for the next attempt.
  if (is_finished(copy->status)) end_record(*copy, m.session);
  emit(*copy);
  persist();
}

// Prepares a job for a new run and returns its message. The caller holds jobs_mu_ and has checked
// that the job is unfinished and unbound; sending the message is left to the caller, after
// unlocking.
TransferMessage TransferManager::rebind(Entry& e, const std::shared_ptr<SshSession>& session) {
  const SessionInfo& info = session->info();
  // Read before the control is replaced. Pausing a planning job marks just its control, so after
  // an interruption the status alone would no longer show the pause.
  bool stay_paused = e.job.status == TransferStatus::Paused || e.control->is_paused();
  e.control = JobControl::create();
  if (stay_paused) e.control->pause();
  e.interrupt_requested = false;
  e.cancel_requested = false;
  TransferJob& j = e.job;
  j.status = stay_paused ? TransferStatus::Paused : TransferStatus::Queued;
  j.session_id = info.id;
  j.host = info.host;
  j.port = info.port;
  j.username = info.username;
  // A job keeps the profile it was made with; the session's profile only fills a gap.
  if (!j.profile_id || j.profile_id->empty()) j.profile_id = info.profile_id;
  j.error.reset();
  j.finished_at.reset();
  j.current_path.reset();
  j.bytes_per_second = 0;
  // add_progress adds to this value, so bytes from the former attempt would otherwise be counted
  // in with the new ones.
  j.bytes_done = 0;
  j.files_done = 0;
  e.binding = info.id;
  return TransferMessage{j.id, session, e.control};
}

void TransferManager::adopt_jobs(const std::shared_ptr<SshSession>& session) {
  const SessionInfo& info = session->info();
  std::vector<TransferMessage> messages;
  {
    std::lock_guard lk(jobs_mu_);
    // Registered even if no job matches, because end_record looks here for a session that can
    // clean up on the same server.
    live_[info.id] = session;
    for (auto& [id, e] : jobs_) {
      const TransferJob& j = e.job;
      if (is_finished(j.status) || e.binding) continue;
      // Another sshd on another port of the same machine is another server. A job kept without its
      // port cannot tell them apart, so only a session of its own profile takes it.
      if (!same_server(ServerKey{j.profile_id, j.host, j.port, j.username}, info)) continue;
      messages.push_back(rebind(e, session));
      emit(e.job);
    }
  }
  // Comes after the block because sweep_for locks the table. It runs even without jobs to adopt,
  // as leftovers from earlier jobs may be waiting for this server.
  sweep_for(session);
  if (messages.empty()) return;
  auto queue = worker_for(info.id);
  for (auto& m : messages)
    if (!queue->send(std::move(m))) break;
  persist();
}

void TransferManager::interrupt_session_transfers(const std::string& session_id) {
  std::vector<TransferJob> changed;
  {
    std::lock_guard lk(jobs_mu_);
    // Removed first, so end_record no longer picks this session for a sweep.
    live_.erase(session_id);
    for (auto& [id, e] : jobs_) {
      auto& j = e.job;
      // A job the user has cancelled is left out, so that it ends cancelled and not interrupted.
      if (e.cancel_requested || is_finished(j.status) || j.session_id != session_id) continue;
      e.interrupt_requested = true;
      e.control->cancel();
      // A planning or running job becomes interrupted when its runner returns.
      if (j.status == TransferStatus::Planning || j.status == TransferStatus::Running) continue;
      mark_interrupted(j);
      e.binding.reset();
      changed.push_back(j);
    }
  }
  std::shared_ptr<TransferQueue> queue;
  {
    // Taken only after jobs_mu_ is released, so the two locks are not nested here. With the queue
    // erased, a later worker_for call for this id makes a new one.
    std::lock_guard lk(workers_mu_);
    auto it = workers_.find(session_id);
    if (it != workers_.end()) {
      queue = it->second;
      workers_.erase(it);
    }
  }
  // Its worker drops what is still queued (every message is stale now) and ends.
  if (queue) queue->close();
  for (const auto& j : changed) emit(j);
  if (!changed.empty()) persist();
}

// Closes the books on a finished job. Files it left on the server are noted under that server's
// key and swept now if a live session fits; otherwise they wait for the sweep that adopt_jobs
// starts.
void TransferManager::end_record(const TransferJob& job, std::shared_ptr<SshSession> via) {
  std::vector<std::string> left = forget_run_record(path_, job.id);
  if (left.empty()) return;
  ServerKey server{job.profile_id, job.host, job.port, job.username};
  keep_siblings_for_sweep(path_, job.id, server, left);
  if (!via || via->connection_lost()) {
    via.reset();
    std::lock_guard lk(jobs_mu_);
    for (auto it = live_.begin(); it != live_.end();) {
      // live_ holds weak references, so it does not keep sessions alive. Expired and lost entries
      // are removed in passing.
      auto s = it->second.lock();
      if (!s || s->connection_lost()) {
        it = live_.erase(it);
        continue;
      }
      if (same_server(server, s->info())) {
        via = s;
        break;
      }
      ++it;
    }
  }
  if (via) sweep_for(via);
}

// Starts the clean-up in the background and returns at once. The caller must not hold jobs_mu_.
void TransferManager::sweep_for(const std::shared_ptr<SshSession>& session) {
  // The siblings of unfinished uploads are theirs: their next attempt writes them again.
  std::vector<std::string> busy;
  {
    std::lock_guard lk(jobs_mu_);
    for (const auto& [id, e] : jobs_)
      if (e.job.kind == TransferKind::Upload && !is_finished(e.job.status)) busy.push_back(e.job.destination);
  }
  Runtime::get().spawn(sweep_siblings(path_, session, std::move(busy)));
}

// ---- The job commands ----------------------------------------------------------------------------

void TransferManager::pause(const std::string& id) {
  // The control comes first, as it is what the run sees. A planning job keeps its status and only
  // its control is paused.
  control_of(id)->pause();
  auto copy = update(id, [](TransferJob& j) {
    if (j.status == TransferStatus::Queued || j.status == TransferStatus::Running ||
        j.status == TransferStatus::Interrupted) {
      j.status = TransferStatus::Paused;
      j.bytes_per_second = 0;
    }
  });
  if (!copy) return;
  emit(*copy);
  persist();
}

void TransferManager::resume(const std::string& id) {
  // For a job that was paused while planning this is the whole effect, because its status never
  // became paused.
  control_of(id)->resume();
  std::optional<TransferJob> copy;
  {
    std::lock_guard lk(jobs_mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    Entry& e = it->second;
    if (e.job.status == TransferStatus::Paused) {
      // Only a queue's runner can move a job; one that no queue holds (restored, or paused after
      // its session ended) waits interrupted for a retry instead of showing a run nobody makes.
      if (e.binding)
        e.job.status = TransferStatus::Running;
      else
        mark_interrupted(e.job);
    }
    copy = e.job;
  }
  emit(*copy);
  persist();
}

void TransferManager::cancel(const std::string& id) {
  control_of(id)->cancel();
  std::optional<TransferJob> copy;
  {
    std::lock_guard lk(jobs_mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    Entry& e = it->second;
    // Lets record_outcome tell a user's cancel from an interruption, since both cancel the same
    // control.
    e.cancel_requested = true;
    auto s = e.job.status;
    // These jobs have no runner at work, so they end here. A queued job's message stays in the
    // queue, but with the binding reset record_outcome ignores it. A paused job with a binding may
    // be in the middle of a run and is left to the worker.
    bool at_once = s == TransferStatus::Queued || s == TransferStatus::Interrupted ||
                   (s == TransferStatus::Paused && !e.binding);
    if (!at_once) return;  // the runner stops at its next gate; the worker records the cancel
    mark_finished(e.job, TransferStatus::Cancelled, std::nullopt);
    e.binding.reset();
    copy = e.job;
  }
  end_record(*copy, nullptr);
  emit(*copy);
  persist();
}

void TransferManager::retry(const std::string& id, const std::shared_ptr<SshSession>& session) {
  std::optional<TransferMessage> message;
  {
    // The checks and the rebind share one lock, so of two retries at the same moment the second
    // finds the binding set and is refused.
    std::lock_guard lk(jobs_mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) throw unknown_transfer(id);
    Entry& e = it->second;
    auto s = e.job.status;
    if (is_finished(s)) throw CoreError::invalid("This transfer has already finished.");
    if (s == TransferStatus::Planning || s == TransferStatus::Running)
      throw CoreError::invalid("This transfer is already running.");
    // A live queue still holds its message: a second message would mean a second run.
    if (e.binding) throw CoreError::invalid("This transfer is already queued.");
    message = rebind(e, session);
    // Announced before the message is sent, so listeners see the job queued before its run reports
    // anything.
    emit(e.job);
  }
  // Sent after unlocking, because finish locks the table again if the queue turns out to be
  // closed.
  if (worker_for(session->id())->send(std::move(*message)))
    persist();
  else
    finish(id, TransferStatus::Failed, std::string("Queue is closed."), true);
}

// Takes finished jobs out of the table without sending an event. They are not part of the saved
// text anyway, so the write that follows often finds nothing to change.
void TransferManager::clear_finished() {
  {
    std::lock_guard lk(jobs_mu_);
    std::erase_if(jobs_, [](const auto& kv) { return is_finished(kv.second.job.status); });
  }
  persist();
}

}  // namespace kavrin
