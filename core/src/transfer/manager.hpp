// Transfer jobs: the record, transfers.json, the manager that owns the job table and one queue
// with one worker per session, and the runner that plans and copies one job.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <condition_variable>

#include "base/event_hub.hpp"
#include "base/control.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"

namespace kavrin {

class SshSession;
namespace sftp {
class SftpSource;
}

enum class TransferStatus : uint8_t { Queued, Planning, Running, Paused, Interrupted, Completed, Failed, Cancelled };
enum class TransferKind : uint8_t { Upload, Download };

std::string_view status_name(TransferStatus s);
std::string_view kind_name(TransferKind k);
inline bool is_finished(TransferStatus s) { return s >= TransferStatus::Completed; }

inline constexpr std::string_view kInterruptedText = "Interrupted — reconnect to the server to resume.";

struct TransferJob {
  std::string id;
  std::string session_id;
  std::optional<std::string> profile_id;
  std::optional<std::string> host;
  std::optional<std::string> username;
  // The server's port, kept only in transfers.json: with host and user name it tells one server
  // from another on the same machine. Jobs of files written before it was kept have none.
  std::optional<uint16_t> port;
  TransferKind kind = TransferKind::Upload;
  std::string label;
  std::string source;
  std::string destination;
  TransferStatus status = TransferStatus::Queued;
  uint32_t files_total = 0;
  uint32_t files_done = 0;
  uint32_t skipped = 0;
  uint64_t bytes_total = 0;
  uint64_t bytes_done = 0;
  uint64_t bytes_per_second = 0;
  std::optional<std::string> current_path;
  std::optional<std::string> error;
  std::string queued_at;
  std::optional<std::string> finished_at;

  // The bridge's record (its fixed 20 keys, without the port).
  Json to_json() const;
  // The form transfers.json keeps: the bridge's record with the port after the host.
  Json to_file_json() const;
  // Strict reader for transfers.json: throws DecodeError.
  static TransferJob from_json(const Json& v);
};

// The display name of a source: its last non-empty component, splitting at "/" and "\"; the whole
// text when it has none.
std::string transfer_label(std::string_view source);
// Names that uploads leave out: AppleDouble companions and the desktop's own bookkeeping files.
bool is_junk_name(std::string_view name);

// transfers.json text for the unfinished jobs of `jobs` ("[]" when none).
std::string serialize_transfers(const std::vector<TransferJob>& jobs);
// The jobs a file restores at start-up, already marked as restored; empty for a missing file. An
// unreadable list is moved aside with a warning.
std::vector<TransferJob> load_transfers_file(const std::filesystem::path& path);

// One run of a job as a session's queue carries it. The control is the job's as it was when the
// message was sent: a message whose control is no longer the job's is stale and never runs.
struct TransferMessage {
  std::string job_id;
  std::shared_ptr<SshSession> session;
  std::shared_ptr<JobControl> control;
};

// An unbounded first-in-first-out queue with one reader (the session's worker).
class TransferQueue {
 public:
  // False once the queue is closed.
  bool send(TransferMessage m);
  // The next message; none once the queue is closed and empty.
  Task<std::optional<TransferMessage>> next();
  // No more messages are taken; those already queued are still handed out.
  void close();
  bool closed() const;

 private:
  mutable std::mutex mu_;
  std::deque<TransferMessage> items_;
  bool closed_ = false;
  Notify notify_;
};

inline constexpr std::chrono::milliseconds kProgressWindow{150};

// Bytes counted since the window opened; throughput is reported when a window of 150 ms closes.
// The run's other frequent events (the file started last, files done) share the pace: a moving job
// sends at most one event per window.
struct ProgressWindow {
  std::mutex mu;  // "progress window"
  std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
  uint64_t bytes = 0;
  std::chrono::steady_clock::time_point last_event{};

  // Whether an event may go out now; when it may, the time is taken as the last event's.
  bool take_turn() {
    std::lock_guard lk(mu);
    auto now = std::chrono::steady_clock::now();
    if (now - last_event < kProgressWindow) return false;
    last_event = now;
    return true;
  }
};

class TransferManager : public std::enable_shared_from_this<TransferManager> {
 public:
  struct Entry {
    TransferJob job;
    // The session whose queue holds the job's current message.
    std::optional<std::string> binding;
    std::shared_ptr<JobControl> control;
    bool interrupt_requested = false;
    bool cancel_requested = false;
  };

  // Reads transfers.json, keeps the unfinished jobs as restored jobs and announces each of them.
  static std::shared_ptr<TransferManager> load(AppHandle app, std::filesystem::path path);

  TransferManager(AppHandle app, std::filesystem::path path) : app_(std::move(app)), path_(std::move(path)) {}
  // Writes what is still pending, then stops the writer.
  ~TransferManager();

  // Queues a new job on the session; answers it as built (queued).
  TransferJob enqueue(const std::shared_ptr<SshSession>& session, TransferKind kind, std::string source,
                      std::string destination);
  // The session's queue, with a worker started when it has none.
  std::shared_ptr<TransferQueue> worker_for(const std::string& session_id);

  // A run's own changes. Each applies only while the job is still that run's: an interrupt or a
  // retry may have taken it over, and a late write from the old run would undo what they recorded.
  void set_status(const std::string& id, const JobControl* run, TransferStatus status);
  std::optional<TransferJob> update_run(const std::string& id, const JobControl* run,
                                        const std::function<void(TransferJob&)>& change);
  // Records a final status; `unbind` also clears the binding in the same step.
  void finish(const std::string& id, TransferStatus status, std::optional<std::string> error, bool unbind = false);
  void unbind(const std::string& id);
  // Throws invalid "Transfer {} is unknown.".
  std::shared_ptr<JobControl> control_of(const std::string& id);
  void add_progress(const std::string& id, const JobControl* run, uint64_t bytes, ProgressWindow& window);
  // Applies `change` to the job under the jobs lock; answers the changed copy, or none for an id not
  // in the table. Neither emits nor persists.
  std::optional<TransferJob> update(const std::string& id, const std::function<void(TransferJob&)>& change);
  // A copy of the job, or none.
  std::optional<TransferJob> find(const std::string& id) const;

  // Hands the parked jobs of the session's server to a newly connected session.
  void adopt_jobs(const std::shared_ptr<SshSession>& session);
  // The session ended: its unfinished jobs become interrupted (running ones when their runner returns).
  void interrupt_session_transfers(const std::string& session_id);

  // The job commands.
  void pause(const std::string& id);
  void resume(const std::string& id);
  void cancel(const std::string& id);
  void retry(const std::string& id, const std::shared_ptr<SshSession>& session);
  void clear_finished();

  // Every job in table order.
  std::vector<TransferJob> list() const;
  // Asks for transfers.json to be written. The write happens on the manager's own writer thread, so
  // a slow disk never holds a command or a worker; requests made while one is written are joined into
  // one write of the latest table.
  void persist() const;
  // Waits until every write asked for before the call is on disk.
  void flush() const;
  void emit(const TransferJob& job) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  static Task<void> worker(std::shared_ptr<TransferManager> self, std::shared_ptr<TransferQueue> queue);
  // Whether the message is still the job's current run (bound to its session, same control).
  bool is_current(const TransferMessage& m) const;
  static Task<void> settle_connection(const TransferMessage& m, std::exception_ptr failure);
  void record_outcome(const TransferMessage& m, std::exception_ptr failure);
  // Under the jobs lock: a new run of the entry on the session.
  TransferMessage rebind(Entry& e, const std::shared_ptr<SshSession>& session);
  // A job has ended or left the table: its record goes, and the upload siblings it names are
  // removed from the server, over `via` when it is still up, or a live session of that server, or
  // the next one (sweep.hpp).
  void end_record(const TransferJob& job, std::shared_ptr<SshSession> via);
  // Sweeps the kept siblings of the session's server (in the background).
  void sweep_for(const std::shared_ptr<SshSession>& session);

  AppHandle app_;
  std::filesystem::path path_;
  mutable std::mutex jobs_mu_;  // "transfer jobs"
  std::map<std::string, Entry> jobs_;
  // The sessions that took jobs over (every connection offers itself), until they end: a job
  // cancelled while interrupted has its siblings swept over one of its server's.
  std::map<std::string, std::weak_ptr<SshSession>> live_;  // under jobs_mu_
  std::mutex workers_mu_;  // "transfer workers"; never held with the jobs lock
  std::map<std::string, std::shared_ptr<TransferQueue>> workers_;
  void writer_loop() const;
  void write_now() const;

  mutable std::mutex write_mu_;  // "transfers writer": the requests below
  mutable std::condition_variable write_cv_;
  mutable uint64_t requested_ = 0;  // writes asked for
  mutable uint64_t written_ = 0;    // the request the last finished write covered
  mutable bool stopping_ = false;
  mutable std::thread writer_;  // started by the first request; only the writer touches last_written_
  mutable std::string last_written_;
};

// Plans and carries out one run of a job; throws CoreError.
Task<void> run_transfer_job(std::shared_ptr<TransferManager> manager, std::string job_id,
                            std::shared_ptr<SshSession> session, std::shared_ptr<JobControl> control);
// The same over any source of SFTP clients (the session's, or a test's server).
Task<void> run_transfer_job(std::shared_ptr<TransferManager> manager, std::string job_id,
                            std::shared_ptr<sftp::SftpSource> src, std::shared_ptr<JobControl> control);

}  // namespace kavrin
