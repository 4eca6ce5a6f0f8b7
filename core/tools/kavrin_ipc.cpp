// kavrin-ipc: the real command frame without a window, for tests and scripts.
//
// Reads one JSON object a line on standard input, {"id": any, "cmd": name, "args": object}, runs it
// through the dispatcher exactly as the window would, and writes one line a result on standard
// output: {"id", "ok": value} or {"id", "err": value}; events come as {"event", "payload"}. The data
// folder is the usual one under $XDG_DATA_HOME (or $HOME). At the end of input it waits for every
// answer, then shuts down as if the window had been destroyed.
//
//   kavrin-ipc --dump-table   prints the command table as JSON and exits.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "commands/dispatch.hpp"
#include "base/error.hpp"
#include "app/setup.hpp"
#include "base/log.hpp"
#include "base/posix.hpp"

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

}  // namespace

int main(int argc, char** argv) {
  prepare_process();
  if (argc > 1 && std::string(argv[1]) == "--dump-table") {
    std::cout << json::dump_text(commands::describe_table(), 2) << "\n";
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
