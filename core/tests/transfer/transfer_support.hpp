// A live session on a loopback sshd for the transfer tests, with the "transfer://update" events
// recorded and helpers that wait for a job's status.
#pragma once
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../sftp/server.hpp"
#include "../ssh/ssh_support.hpp"

namespace kavrin::testing {

namespace fs = std::filesystem;
namespace te = kavrin::testenv;

// Gives the bash test user a folder to write into (the server side of every copy).
inline void hand_to_test_user(const fs::path& p) {
  if (struct passwd* pw = ::getpwnam(te::kBashUser)) {
    for (auto& e : fs::recursive_directory_iterator(p))
      (void)::lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
    (void)::lchown(p.c_str(), pw->pw_uid, pw->pw_gid);
  }
}

struct TransferLive {
  te::Sshd sshd;
  Core core;
  TempDir td;
  fs::path remote = td / "remote";  // what the server side sees
  fs::path local = td / "local";    // this computer's side
  std::string id;
  std::mutex mu;
  std::vector<Json> updates;

  // `connect_now` false: the test restores jobs first (see restart), then connects.
  explicit TransferLive(bool connect_now = true) {
    fs::create_directories(remote);
    fs::create_directories(local);
    ::chmod(td.path().c_str(), 0755);
    hand_to_test_user(remote);
    core.app->listen("transfer://update", [this](const Json& j) {
      std::lock_guard lk(mu);
      updates.push_back(j);
    });
    core.trust(sshd);
    if (connect_now) id = connect();
  }
  ~TransferLive() { core.shut_down(); }

  // As after a restart of the application whose transfers.json held `records`.
  void restart(const Json& records) {
    fs::path file = core.dir / "data" / "transfers.json";
    core.state->transfers->flush();  // the old table's last write lands before the file is replaced
    write_file(file, records.dump(2));
    core.state->transfers = TransferManager::load(core.app, file);
  }

  // A paused upload of this server's user, as transfers.json keeps it: taken over on connect, it
  // holds its session's worker at its first gate until it is cancelled. Its id sorts first.
  Json blocker() {
    write_file(local / "held.txt", "held");
    return {{"id", "00000000-0000-4000-8000-000000000000"}, {"sessionId", ""}, {"profileId", nullptr},
            {"host", "127.0.0.1"}, {"port", sshd.port()}, {"username", te::kBashUser}, {"kind", "upload"}, {"label", "held.txt"},
            {"source", (local / "held.txt").string()}, {"destination", (remote / "held.txt").string()},
            {"status", "paused"}, {"filesTotal", 0}, {"filesDone", 0}, {"skipped", 0}, {"bytesTotal", 0},
            {"bytesDone", 0}, {"bytesPerSecond", 0}, {"currentPath", nullptr}, {"error", nullptr},
            {"queuedAt", "2026-01-01T00:00:00+00:00"}, {"finishedAt", nullptr}};
  }

  std::string connect() {
    auto snap = core.ok("ssh_connect", {{"request", request_for(sshd, te::kBashUser, password_creds(te::kBashPassword))}});
    return snap.value("id", "");
  }

  Json upload(std::vector<std::string> paths, const std::string& dir) {
    return core.ok("transfer_upload", {{"sessionId", id}, {"localPaths", paths}, {"remoteDir", dir}});
  }
  Json download(std::vector<std::string> paths, const std::string& dir) {
    return core.ok("transfer_download", {{"sessionId", id}, {"remotePaths", paths}, {"localDir", dir}});
  }

  // The job as transfer_list shows it (null when it is not listed).
  Json job(const std::string& job_id) {
    for (auto& j : core.ok("transfer_list", Json::object()))
      if (j["id"] == job_id) return j;
    return Json();
  }
  // Waits until the job is finished (or `status` when given) and answers it.
  Json wait_job(const std::string& job_id, const std::string& status = {}, int ms = 20000) {
    Json last;
    core.wait_for(
        [&] {
          last = job(job_id);
          std::string s = last.value("status", "");
          return status.empty() ? (s == "completed" || s == "failed" || s == "cancelled") : s == status;
        },
        ms);
    return last;
  }
  std::vector<Json> updates_of(const std::string& job_id) {
    std::lock_guard lk(mu);
    std::vector<Json> out;
    for (auto& u : updates)
      if (u["id"] == job_id) out.push_back(u);
    return out;
  }
  std::string transfers_json() {
    core.state->transfers->flush();
    return read_file(core.dir / "data" / "transfers.json");
  }
};

}  // namespace kavrin::testing
