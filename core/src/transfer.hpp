// Transfer jobs: the record, transfers.json, and the manager that owns the job table.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app.hpp"
#include "control.hpp"
#include "json.hpp"

namespace kavrin {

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

  Json to_json() const;
  // Strict reader for transfers.json: throws DecodeError.
  static TransferJob from_json(const Json& v);
};

// transfers.json text for the unfinished jobs of `jobs` ("[]" when none).
std::string serialize_transfers(const std::vector<TransferJob>& jobs);
// The jobs a file restores at start-up, already marked as restored; empty for a missing file. An
// unreadable list is moved aside with a warning.
std::vector<TransferJob> load_transfers_file(const std::filesystem::path& path);

class TransferManager {
 public:
  struct Entry {
    TransferJob job;
    std::shared_ptr<JobControl> control;
  };

  // Reads transfers.json, keeps the unfinished jobs as restored jobs and announces each of them.
  static std::shared_ptr<TransferManager> load(AppHandle app, std::filesystem::path path);

  TransferManager(AppHandle app, std::filesystem::path path) : app_(std::move(app)), path_(std::move(path)) {}

  std::vector<TransferJob> list() const;
  void persist() const;
  // Cancels the session's unfinished jobs; those not planning or running become interrupted at once.
  void interrupt_session_transfers(const std::string& session_id);

  const std::filesystem::path& path() const { return path_; }

 private:
  AppHandle app_;
  std::filesystem::path path_;
  mutable std::mutex jobs_mu_;  // "transfer jobs"
  std::map<std::string, Entry> jobs_;
  mutable std::mutex write_mu_;
};

}  // namespace kavrin
