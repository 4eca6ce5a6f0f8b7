// A local terminal's keystroke round trip through the whole command path: terminal_write dispatched as
// the window dispatches it, to the echoed "terminal://data" at the event sink. Reports the median and
// the 99th percentile of single keystrokes typed into an idle login shell.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/event_hub.hpp"
#include "command_call.hpp"
#include "commands/dispatch.hpp"
#include "app/setup.hpp"
#include "commands/state.hpp"
#include "util/base64.hpp"

using namespace kavrin;
using kavrin::bench::call;
using Clock = std::chrono::steady_clock;

namespace {

class OutputSink final : public EventSink {
 public:
  void deliver(const std::string& event, const Json& p) override {
    if (event != "terminal://data") return;
    std::lock_guard lk(mu_);
    out_ += base64_decode(p["data"].get<std::string>()).value_or("");
    last_ = Clock::now();
    cv_.notify_all();
  }
  // Waits until the output since `mark` holds `text`.
  bool wait_for(size_t mark, const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return out_.size() > mark && out_.find(text, mark) != std::string::npos; });
  }
  void wait_quiet(std::chrono::milliseconds quiet) {
    while (true) {
      std::this_thread::sleep_for(quiet / 4);
      std::lock_guard lk(mu_);
      if (Clock::now() - last_ > quiet) return;
    }
  }
  size_t size() {
    std::lock_guard lk(mu_);
    return out_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  Clock::time_point last_ = Clock::now();
};

}  // namespace

static void BM_LocalKeystrokeRoundTrip(benchmark::State& state) {
  Runtime rt;
  Runtime::install(&rt);
  char tmpl[] = "/tmp/kavrin-bench-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  ::setenv("HOME", dir.c_str(), 1);
  auto app = std::make_shared<EventHub>(AppPaths{dir / "data", dir / "cache", dir / "logs"});
  auto sink = std::make_shared<OutputSink>();
  app->set_sink(sink);
  auto st = setup_app(app);

  std::string sid = call(st, "local_session_open", Json::object())["id"];
  std::string tid = call(st, "terminal_open", {{"sessionId", sid}, {"options", {{"cols", 120u}, {"rows", 40u}}}});
  sink->wait_quiet(std::chrono::milliseconds(400));

  std::vector<double> samples;
  size_t n = 0;
  for (auto _ : state) {
    // A letter, then a backspace, so the line never grows; each echo is awaited.
    bool letter = (n++ % 2) == 0;
    std::string key = letter ? "k" : "\x7f";
    std::string echo = letter ? "k" : "\b";
    size_t mark = sink->size();
    auto t0 = Clock::now();
    call(st, "terminal_write", {{"sessionId", sid}, {"terminalId", tid}, {"data", base64_encode(key)}});
    if (!sink->wait_for(mark, echo, std::chrono::seconds(5))) {
      state.SkipWithError("no echo");
      break;
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    samples.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["median_ms"] = samples[samples.size() / 2];
    state.counters["p99_ms"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    state.counters["max_ms"] = samples.back();
  }
  rt.block_on(exit_cleanup(st));
  st.reset();
  rt.stop();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LocalKeystrokeRoundTrip)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
