// kavrin-ipc: the real command frame without a window, for tests and scripts.
//
// Reads one JSON object a line on standard input, {"id": any, "cmd": name, "args": object}, runs it
// through the dispatcher exactly as the window would, and writes one line a result on standard
// output: {"id", "ok": value} or {"id", "err": value}; events come as {"event", "payload"}. The data
// folder is the usual one under $XDG_DATA_HOME (or $HOME). At the end of input it waits for every
// answer, then shuts down as if the window had been destroyed.
//
//   kavrin-ipc --dump-table     prints the command table as JSON and exits.
//   kavrin-ipc --dump-records   prints one record of each bridge type, keyed by the record's name, as
//                               the core's own serialisers write it, and exits. Every optional member
//                               is set and every list has an item, so the interface's contract test
//                               sees each member with its type.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/setup.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/posix.hpp"
#include "commands/dispatch.hpp"
#include "files/fs_entry.hpp"
#include "files/remote_search.hpp"
#include "services/packages.hpp"
#include "services/probe.hpp"
#include "services/recipe_loader.hpp"
#include "services/runs.hpp"
#include "forward/forward.hpp"
#include "import/record.hpp"
#include "services/docker.hpp"
#include "services/process.hpp"
#include "services/systemd.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh/session.hpp"
#include "transfer/manager.hpp"

using namespace kavrin;

namespace {

std::mutex g_out_mu;
void write_line(const Json& j) {
  std::string s = json::dump_text(j);
  s += '\n';
  std::lock_guard lk(g_out_mu);
  posix::write_all(STDOUT_FILENO, s);
}

std::atomic<int> g_pending{0};
std::mutex g_pending_mu;
std::condition_variable g_pending_cv;

void finish_one() {
  std::lock_guard lk(g_pending_mu);
  --g_pending;
  g_pending_cv.notify_all();
}

class LineReply final : public commands::Reply {
 public:
  explicit LineReply(Json id) : id_(std::move(id)) {}
  void resolve(Json v) override { send("ok", std::move(v)); }
  void reject(Json v) override { send("err", std::move(v)); }

 private:
  void send(const char* key, Json v) {
    if (done_.exchange(true)) return;
    Json out = Json::object();
    out["id"] = id_;
    out[key] = std::move(v);
    write_line(out);
    finish_one();
  }
  Json id_;
  std::atomic<bool> done_{false};
};

class LineSink final : public EventSink {
 public:
  void deliver(const std::string& event, const Json& payload) override {
    Json out = Json::object();
    out["event"] = event;
    out["payload"] = payload;
    write_line(out);
  }
};

FsEntry sample_entry() {
  FsEntry e;
  e.name = ".profile";
  e.path = "/home/deploy/.profile";
  e.kind = EntryKind::File;
  e.size_bytes = 807;
  e.modified_at = 1767323045;
  e.permissions = 0644;
  e.uid = 1000;
  e.gid = 1000;
  finish_entry(e);
  return e;
}

Json sample_records() {
  // A snapshot is normally taken from a live session; the record itself is a plain struct.
  SessionSnapshot snapshot;
  snapshot.info.id = "6f1c2a4e-8b3d-4f5a-9c7e-1d2b3a4c5e6f";
  snapshot.info.profile_id = "profile-web";
  snapshot.info.host = "10.0.0.5";
  snapshot.info.port = 2222;
  snapshot.info.username = "deploy";
  snapshot.info.banner = "Authorised use only.";
  snapshot.info.connected_at = "2026-01-02T03:04:05.123+00:00";
  snapshot.info.jump_count = 1;
  snapshot.environment = {"web", "Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64", "/home/deploy", "/bin/bash", 4};

  TransferJob job;
  job.id = "0b7e4d2c-5a61-4e8f-b3c9-7d1e2f3a4b5c";
  job.session_id = snapshot.info.id;
  job.profile_id = "profile-web";
  job.host = "10.0.0.5";
  job.username = "deploy";
  job.port = 22;  // kept in transfers.json only: the bridge record must not carry it
  job.kind = TransferKind::Download;
  job.label = "logs";
  job.source = "/var/log/app/logs";
  job.destination = "/home/me/Downloads/logs";
  job.status = TransferStatus::Failed;
  job.files_total = 12;
  job.files_done = 7;
  job.skipped = 1;
  job.bytes_total = 1048576;
  job.bytes_done = 524288;
  job.bytes_per_second = 65536;
  job.current_path = "/var/log/app/logs/app.8.log";
  job.error = "Permission denied (os error 13)";
  job.queued_at = "2026-01-02T03:05:00.000+00:00";
  job.finished_at = "2026-01-02T03:05:09.250+00:00";

  ForwardTunnel tunnel;
  tunnel.id = "3c9a1b2d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  tunnel.session_id = snapshot.info.id;
  tunnel.kind = ForwardKind::Local;
  tunnel.bind_host = "127.0.0.1";
  tunnel.bind_port = 15432;
  tunnel.target_host = "db.internal";
  tunnel.target_port = 5432;
  tunnel.status = ForwardStatus::Failed;
  tunnel.error = "Address already in use (os error 98)";
  tunnel.connections = 2;

  KnownHostRecord known{"10.0.0.5", 2222, "ssh-ed25519", "SHA256:2ZXhhbXBsZWtleWZpbmdlcnByaW50",
                        "2026-01-01T00:00:00.000+00:00"};

  remote::SearchHit hit;
  hit.path = "/srv/app/config.yml";
  hit.name = "config.yml";
  hit.kind = "file";
  hit.match_kind = "content";
  hit.line = 12;
  hit.snippet = "  listen: 0.0.0.0:8080";

  FsEntry entry = sample_entry();
  DirectoryListing listing;
  listing.path = "/home/deploy";
  listing.entries.push_back(entry);

  ExecOutput exec;
  exec.stdout_text = "web\n";
  exec.stderr_text = "warning: locale not set\n";
  exec.exit_code = 3;
  exec.ended_known = true;

  imports::SessionImport imported{"putty", "/home/me/sessions.reg", {}};
  imports::ImportedHost ih;
  ih.alias = "web";
  ih.host = "10.0.0.5";
  ih.port = 2222;
  ih.username = "deploy";
  ih.identity_file = "/home/me/.ssh/id_ed25519";
  ih.private_key = "-----BEGIN OPENSSH PRIVATE KEY-----\n…\n-----END OPENSSH PRIVATE KEY-----\n";
  ih.proxy_jump = "bob@gw:2222";
  ih.forwards.push_back({"local", "127.0.0.1", 8080, "localhost", 80});
  ih.proxy_note = "SOCKS 5 proxy gw:1080 not imported";
  imported.hosts.push_back(ih);

  // The kind whose data has the most members.
  CoreError error = CoreError::host_key_mismatch("10.0.0.5", 2222, "SHA256:old", "SHA256:new", "ssh-ed25519");

  systemd::Unit unit{"nginx.service", "loaded", "active", "running", "A high performance web server", "system", "enabled"};
  systemd::UnitFile unit_file{"/etc/systemd/system/app.service", "[Unit]\nDescription=App\n"};
  docker::Container container{"abc123", "web", "nginx:1", "Up 2 hours", "running", "0.0.0.0:80->80/tcp"};
  process::ProcessInfo proc;
  proc.pid = 4242;
  proc.user = "www-data";
  proc.cpu_percent = 12.5f;
  proc.mem_percent = 0.1f;
  proc.state = "Ssl";
  proc.elapsed = "01:02:03";
  proc.command = "nginx: worker process";

  recipes::RecipeInfo recipe_info;
  recipe_info.id = "nginx";
  recipe_info.name = "Nginx";
  recipe_info.version = 1;
  recipe_info.summary = "Reverse proxy and static web server";
  recipe_info.category = "web";
  recipe_info.ports = {80, 443};
  recipe_info.config_paths = {"/etc/nginx/nginx.conf"};
  recipe_info.has_install = recipe_info.has_uninstall = true;
  recipe_info.has_panel = true;
  recipes::InstalledPackage package{"grafana", true, "/home/me/.local/share/app.kavrin.desktop/recipes/grafana.yaml"};
  recipes::ServiceProbe probe{"nginx", recipes::ServiceState::Healthy, "nginx version: nginx/1.24.0", "active"};
  ServiceRun service_run;
  service_run.id = "7d2e9c1a-3b4f-4e6a-9d8c-1f2e3a4b5c6d";
  service_run.session_id = snapshot.info.id;
  service_run.recipe_id = "nginx";
  service_run.recipe_name = "Nginx";
  service_run.status = ServiceRunStatus::Failed;
  service_run.step_index = 1;
  service_run.step_total = 2;
  service_run.current_step = "Verify configuration";
  service_run.log = {"\u2192 Install Nginx"};
  service_run.error = "Step 'Verify configuration' failed with exit code 1.";
  service_run.started_at = "2026-01-02T03:06:00.000+00:00";
  service_run.finished_at = "2026-01-02T03:06:30.000+00:00";

  Json out = Json::object();
  out["RecipeInfo"] = recipe_info.to_json();
  out["InstalledPackage"] = package.to_json();
  out["ServiceProbe"] = probe.to_json();
  out["ServiceRun"] = service_run.to_json();
  out["SessionSnapshot"] = snapshot.to_json();
  out["TransferJob"] = job.to_json();
  out["ForwardTunnel"] = tunnel.to_json();
  out["KnownHostRecord"] = known.to_json();
  out["SearchHit"] = hit.to_json();
  out["FsEntry"] = entry.to_json();
  out["DirectoryListing"] = listing.to_json();
  out["ExecOutput"] = exec.to_json();
  out["CoreError"] = error.to_json();
  out["SystemdUnit"] = unit.to_json();
  out["SystemdUnitFile"] = unit_file.to_json();
  out["DockerContainer"] = container.to_json();
  out["ProcessInfo"] = proc.to_json();
  out["SessionImport"] = imported.to_json();
  out["ImportedHost"] = ih.to_json();
  out["ImportedForward"] = ih.forwards.front().to_json();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process();
  if (argc > 1 && std::string(argv[1]) == "--dump-table") {
    std::cout << json::dump_text(commands::describe_table(), 2) << "\n";
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "--dump-records") {
    std::cout << json::dump_text(sample_records(), 2) << "\n";
    return 0;
  }

  Runtime runtime;
  Runtime::install(&runtime);
  auto poster = std::make_shared<QueueMainPoster>();
  runtime.set_main_poster(poster);

  AppHandle app;
  try {
    auto paths = resolve_app_paths();
    // Log records go to the log file and standard error, so standard output stays pure JSON lines.
    log::init(paths.log_dir, /*to_stdout=*/false);
    app = std::make_shared<EventHub>(paths);
  } catch (const CoreError& e) {
    std::fprintf(stderr, "kavrin-ipc: %s\n", e.message().c_str());
    return 2;
  }
  app->set_sink(std::make_shared<LineSink>());

  std::shared_ptr<AppState> state;
  try {
    state = setup_app(app);
  } catch (const CoreError& e) {
    std::fprintf(stderr, "Failed to setup app: %s\n", e.message().c_str());
    return 1;
  }

  std::atomic<bool> eof{false};
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      poster->post([line, &state] {
        Json msg;
        try {
          msg = Json::parse(line);
        } catch (const Json::exception& e) {
          Json out = Json::object();
          out["id"] = nullptr;
          out["err"] = std::string("kavrin-ipc: bad input line: ") + e.what();
          write_line(out);
          return;
        }
        Json id = msg.contains("id") ? msg["id"] : Json(nullptr);
        std::string cmd = msg.value("cmd", std::string());
        Json args = msg.contains("args") ? msg["args"] : Json::object();
        ++g_pending;
        auto reply = std::make_shared<LineReply>(id);
        commands::Host host{[&state] { return state; }, nullptr, false};
        if (!commands::dispatch_command(cmd, std::move(args), reply, host)) {
          reply->reject(Json(commands::not_found_text(cmd)));
        }
      });
    }
    eof.store(true);
    poster->post([] {});
  });

  while (!eof.load()) poster->run_for(std::chrono::milliseconds(50));
  poster->run_pending();
  {
    std::unique_lock lk(g_pending_mu);
    // Sync commands may still post to the main thread while tasks finish.
    while (g_pending.load() > 0) {
      lk.unlock();
      poster->run_for(std::chrono::milliseconds(20));
      lk.lock();
    }
  }
  reader.join();
  runtime.block_on(exit_cleanup(state));
  state.reset();
  runtime.stop();
  return 0;
}
