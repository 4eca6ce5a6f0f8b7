// metrics.db: the SQLite history of metric samples.
#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

struct sqlite3;

namespace kavrin {

class MetricsDb {
 public:
  explicit MetricsDb(sqlite3* db, bool in_memory) : db_(db), in_memory_(in_memory) {}
  ~MetricsDb();
  MetricsDb(const MetricsDb&) = delete;
  MetricsDb& operator=(const MetricsDb&) = delete;

  // Runs fn(sqlite3*) under the database's lock and answers what it answers: every operation holds
  // the lock for its whole duration, statements prepared in fn are finalised in fn.
  template <typename F>
  auto with(F&& fn) -> decltype(fn(static_cast<sqlite3*>(nullptr))) {
    std::lock_guard lk(mu_);
    return fn(db_);
  }
  bool in_memory() const { return in_memory_; }

 private:
  std::mutex mu_;
  sqlite3* db_;
  bool in_memory_;
};

// Opens (creating) the database at `path`, or a private in-memory one for ":memory:", and applies the
// schema. Throws CoreError invalid with the texts "Could not create metrics dir: {}",
// "Open metrics.db: {}" and "Init metrics.db: {}".
std::shared_ptr<MetricsDb> open_metrics_db(const std::string& path);

// Deletes samples older than 30 days. Throws CoreError invalid on failure.
void prune_samples(MetricsDb& db);

}  // namespace kavrin
