// What earlier runs of a job completed, kept beside transfers.json (one small file a job): a run of
// the same job again, after an interruption, a restart or a retry, takes the files it finds there
// unchanged as done, and the links it made as made. A job's first run has no record and copies
// everything. The record goes when the job finishes or leaves the table.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/posix.hpp"

namespace kavrin {

// A completed file as it was left: it counts as done only while both still match.
struct DoneFile {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const DoneFile&) const = default;
};

// The file system calls below block: the runner makes them on the blocking pool.
class RunRecord {
 public:
  // Opens the job's record beside `transfers_file`, creating it when this is the job's first run.
  // Without one (an id that is no file name, a folder that cannot be written) every run is a first.
  static RunRecord open(const std::filesystem::path& transfers_file, const std::string& job_id);

  // Whether an earlier run of this job made the record.
  bool rerun() const { return rerun_; }
  // The file at `path` as an earlier run completed it; none when it did not.
  std::optional<DoneFile> done(const std::string& path) const;
  // Notes a completed file. A note that cannot be written only costs a copy again later.
  void add(const std::string& path, DoneFile f) const;
  // Notes a download begun into `path`'s sibling: when the job ends or leaves the table before the
  // file is completed, the sibling goes with the record.
  void begin(const std::string& path) const;
  // Notes an upload begun into the server file's sibling, and its end (the sibling renamed onto the
  // file or removed by the copy itself). A sibling begun and not ended was left by a dropped
  // connection or a crash: only the server can remove it (see sweep.hpp).
  void begin_upload(const std::string& remote_path) const;
  void end_upload(const std::string& remote_path) const;

 private:
  bool rerun_ = false;
  posix::Fd fd_;
  std::unordered_map<std::string, DoneFile> done_;
};

// The file as it is now (not following links); none when it is not a regular file.
std::optional<DoneFile> done_file_now(const std::string& path);

// Drops the record of a job that finished or left the table, and the unfinished download siblings
// (our own, marked ones) of the files it had begun and not completed. Answers the server siblings
// of the uploads it had begun and not ended, for the server to remove.
std::vector<std::string> forget_run_record(const std::filesystem::path& transfers_file, const std::string& job_id);
// Drops every record but those of `kept` (the jobs restored at start-up). The server of a job no
// longer in the table is not known: its upload siblings stay to the next attempt of those files.
void keep_run_records(const std::filesystem::path& transfers_file, const std::vector<std::string>& kept);

}  // namespace kavrin
