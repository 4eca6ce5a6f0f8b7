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
#include "base/json_strict.hpp"
#include "base/posix.hpp"
#include "commands/dispatch.hpp"
#include "deploy/records.hpp"
#include "files/fs_entry.hpp"
#include "files/remote_search.hpp"
#include "metrics/sampler.hpp"
#include "metrics/store.hpp"
#include "services/packages.hpp"
#include "services/probe.hpp"
#include "services/recipe_loader.hpp"
#include "services/runs.hpp"
#include "forward/forward.hpp"
#include "import/record.hpp"
#include "services/certbot.hpp"
#include "services/docker.hpp"
#include "services/git.hpp"
#include "services/nginx.hpp"
#include "services/postgres.hpp"
#include "services/process.hpp"
#include "services/redis.hpp"
#include "services/systemd.hpp"
#include "services/ufw.hpp"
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
  ih.host_note = "HostName 10.0.0.%p holds %p, which cannot be expanded here";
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

  deploy::DeployRun run;
  run.id = "9b2f6c1e-3d4a-4e5f-8a6b-7c8d9e0f1a2b";
  run.session_id = snapshot.info.id;
  run.label = "site";
  run.local_path = "/home/me/site";
  run.remote_path = "/srv/site";
  run.target_path = "/srv/site/releases/20260101T000000Z";
  run.release = "20260101T000000Z";
  run.status = deploy::DeployStatus::Uploading;
  run.files_total = 12;
  run.files_done = 3;
  run.bytes_total = 40960;
  run.bytes_done = 8192;
  run.bytes_per_second = 65536;
  run.added = 10;
  run.changed = 2;
  run.removed = 1;
  run.unchanged = 90;
  run.skipped = 4;
  run.current_path = "assets/app.js";
  run.log = {"Target /srv/site/releases/20260101T000000Z"};
  run.hook_terminal_id = "terminal-1";
  run.target_id = "target-1";
  run.failed_step = "upload";
  run.error = "Failed during upload: assets/app.js: SFTP error: permission denied";
  run.started_at = "2026-01-01T00:00:00+00:00";
  run.finished_at = "2026-01-01T00:00:05.250+00:00";
  nginx::Site site{"app.example.com", true, "/etc/nginx/sites-available/app.example.com",
                   "/etc/nginx/sites-enabled/app.example.com"};
  certbot::CertificateInfo cert;
  cert.name = "app.example.com";
  cert.domains = {"app.example.com", "www.app.example.com"};
  cert.expiry = "2026-03-01 12:00:00+00:00";
  cert.days_remaining = 42;
  cert.certificate_path = "/etc/letsencrypt/live/app.example.com/fullchain.pem";
  cert.private_key_path = "/etc/letsencrypt/live/app.example.com/privkey.pem";
  ufw::Rule rule{2, "443/tcp", "ALLOW IN", "10.0.0.0/8", true};
  ufw::Status firewall;
  firewall.active = true;
  firewall.default_incoming = "Default: deny (incoming), allow (outgoing), disabled (routed)";
  firewall.logging = "on (low)";
  firewall.rules.push_back(rule);
  metrics::MetricsSample sample;
  sample.timestamp = "2026-01-02T03:04:05.500+00:00";
  sample.cpu = {12.5, 4, {0.52, 0.4, 0.31}};
  sample.memory = {2097152000, 1048576000, 1048576000, 1024000000, 256000000};
  sample.disks.push_back({"/dev/vda1", "/", 41943040000, 20971520000});
  sample.network = {1500, 600, 1002000, 401000};
  sample.gpus.push_back({"NVIDIA A10", 37, 1073741824, 16106127360, 48});
  sample.uptime_seconds = 12345;
  sample.process_count = 187;
  sample.docker = metrics::DockerMetrics{3, 5, 12};
  HistoryPoint point{sample.timestamp, 12.5, 1048576000, 2097152000, 20971520000, 41943040000, 1500, 600, 0.52, 3};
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
  git::Remote remote = git::parse_repo_url("git@github.com:acme/web.git");
  git::HostKey host_key{"github.com", "ED25519", "SHA256:c2FtcGxlIGhvc3Qga2V5IGZpbmdlcnByaW50"};
  git::DeployKey deploy_key{"github-com-acme-web", "github.com-kavrin-github-com-acme-web",
                            "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIH8s kavrin-deploy-github-com-acme-web",
                            "git@github.com-kavrin-github-com-acme-web:acme/web.git", remote.deploy_key_url, remote,
                            {host_key}};
  git::Inspect inspect{"/srv/web", "main", "3c731d0a37c84ba1e8476d1a1e026388ce07b295", "Fix the header", true, 1, 2};
  out["GitRemote"] = remote.to_json();
  out["GitProbe"] = git::Probe{true, "git version 2.39.5"}.to_json();
  out["GitHostKey"] = host_key.to_json();
  out["GitDeployKey"] = deploy_key.to_json();
  out["GitInspect"] = inspect.to_json();
  out["GitPullResult"] = git::PullResult{inspect, "Updating 1a2b3c4..3c731d0\nFast-forward"}.to_json();
  out["DockerContainer"] = container.to_json();
  out["ProcessInfo"] = proc.to_json();
  out["SessionImport"] = imported.to_json();
  out["ImportedHost"] = ih.to_json();
  out["ImportedForward"] = ih.forwards.front().to_json();
  out["DeployRun"] = run.to_json();
  out["NginxSite"] = site.to_json();
  out["CertificateInfo"] = cert.to_json();
  out["UfwRule"] = rule.to_json();
  out["UfwStatus"] = firewall.to_json();

  redis::Info redis_info;
  redis_info.version = "7.0.15";
  redis_info.uptime_seconds = 3600;
  redis_info.connected_clients = 2;
  redis_info.used_memory_bytes = 1048576;
  redis_info.used_memory_human = "1.00M";
  redis_info.total_keys = 12;
  redis_info.role = "master";
  redis_info.raw = "# Server\r\nredis_version:7.0.15\r\n";
  out["PgDatabase"] = postgres::Database{"shop", "postgres", 8045359}.to_json();
  out["PgRole"] = postgres::Role{"app", true, false}.to_json();
  out["PgTable"] = postgres::Table{"public", "items", "table"}.to_json();
  out["PgTablePreview"] = postgres::TablePreview{{"id", "name"}, {{"1", "plain"}}}.to_json();
  out["RedisInfo"] = redis_info.to_json();
  out["RedisScanResult"] = redis::ScanResult{"17", {"user:1"}}.to_json();
  out["RedisKeyValue"] = redis::KeyValue{"user:1", "hash", -1, "name: Ada"}.to_json();
  out["MetricsSample"] = sample.to_json();
  out["MetricsEvent"] = metrics::update_event(snapshot.info.id, sample);
  out["MetricsErrorEvent"] = metrics::error_event(snapshot.info.id, "SSH protocol error: the connection was lost");
  out["HistoryPoint"] = point.to_json();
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
        // Strict, as the window's bridge reads: a key named twice is refused, never the last one kept;
        // nesting past the reader's bound is refused too, so no copy below can overflow the stack.
        auto strict = json::parse_strict_detailed(line);
        if (strict.value) {
          msg = std::move(*strict.value);
        } else {
          const auto& path = strict.duplicate_path;
          Json loose = json::parse_lenient(line).value_or(Json());
          bool in_args = !strict.error.empty() && strict.error.rfind("duplicate field", 0) == 0 && loose.is_object() &&
                         !path.empty() && path[0] == "args";
          if (in_args) {
            // The duplicate sits in an argument (path[1]) or among the arguments themselves.
            std::string key = path.size() >= 2 ? path[1] : strict.error.substr(17, strict.error.size() - 18);
            auto cmd = loose.find("cmd");
            auto reply = std::make_shared<LineReply>(loose.contains("id") ? loose["id"] : Json(nullptr));
            ++g_pending;
            reply->reject(Json(kavrin::argument_refusal(
                key, cmd != loose.end() && cmd->is_string() ? cmd->get<std::string>() : std::string(), strict.error)));
            return;
          }
          Json out = Json::object();
          out["id"] = loose.is_object() && loose.contains("id") ? loose["id"] : Json(nullptr);
          out["err"] = std::string("kavrin-ipc: bad input line: ") + strict.error;
          write_line(out);
          return;
        }
        Json id = msg.is_object() && msg.contains("id") ? msg["id"] : Json(nullptr);
        auto cmd_it = msg.is_object() ? msg.find("cmd") : msg.end();
        if (!msg.is_object() || (cmd_it != msg.end() && !cmd_it->is_string())) {
          // As the window's bridge refuses a call of the wrong shape: answered, never a crash.
          write_line(Json{{"id", id}, {"err", "kavrin-ipc: bad input line: not of the form {id, cmd, args}"}});
          return;
        }
        std::string cmd = cmd_it == msg.end() ? std::string() : cmd_it->get<std::string>();
        Json args = msg.contains("args") ? std::move(msg["args"]) : Json::object();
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
