// The metrics sampler against a real sshd on this host (real /proc, df and ps) with the fake docker,
// nvidia-smi and df: the commands, the first tick, the schedule, error streaks and the time limit,
// replacing and stopping, the session's close, Docker through sudo, the stored rows and the history
// command. The sampler runs in-process; where a test needs its own schedule it starts the loop with
// its own options and a ManualClock, which moves only when the test moves it, so no test sleeps
// through ticks: the test waits for the alarm the loop sets (which also checks the schedule), moves
// the clock there, and waits for what the tick does.
#include <gtest/gtest.h>

#include <fstream>

#include "../services/services_support.hpp"
#include "metrics/sampler.hpp"
#include "metrics/store.hpp"
#include "remote/sudo.hpp"
#include "util/time.hpp"

using namespace kavrin;
using namespace kavrin::testing;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

const TestUser kNopw{te::kNopwUser, te::kNopwPassword};

struct Event {
  std::string name;
  Json payload;
  SteadyClock::time_point at;
};

// The sampler's time, moved by the test. It keeps every alarm the loop sets until the clock passes
// it; it refers to the loops' handles weakly, so a loop that has ended holds no handle any more.
class ManualClock final : public metrics::SamplerClock {
 public:
  TimePoint now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  void ring_at(std::shared_ptr<metrics::SamplerHandle> handle, TimePoint at) override {
    {
      std::lock_guard lk(mu_);
      loops_.push_back(handle);
      if (at > now_) {
        alarms_.push_back({handle, at});
        return;
      }
    }
    handle->wake.notify_waiters();
  }

  // Time since the clock was made.
  std::chrono::milliseconds at() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now() - start_);
  }
  // Moves to `t` (since the clock was made) and rings the alarms passed.
  void advance_to(std::chrono::milliseconds t) {
    std::vector<std::shared_ptr<metrics::SamplerHandle>> due;
    {
      std::lock_guard lk(mu_);
      now_ = std::max(now_, start_ + t);
      std::erase_if(alarms_, [&](auto& a) {
        if (a.second > now_) return false;
        if (auto h = a.first.lock()) due.push_back(std::move(h));
        return true;
      });
    }
    for (auto& h : due) h->wake.notify_waiters();
  }
  // Waits (in real time) until the loop has set an alarm at one of `times` (since the clock was
  // made); answers its index, or -1 when none came.
  int wait_alarm(std::initializer_list<std::chrono::milliseconds> times, std::chrono::milliseconds limit = 20s) {
    auto end = SteadyClock::now() + limit;
    while (SteadyClock::now() < end) {
      {
        std::lock_guard lk(mu_);
        int i = 0;
        for (auto t : times) {
          for (auto& a : alarms_)
            if (a.second == start_ + t) return i;
          ++i;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }
  // Waits for the alarm at `t` and moves there: the tick due then starts.
  bool tick_at(std::chrono::milliseconds t) {
    if (wait_alarm({t}) != 0) return false;
    advance_to(t);
    return true;
  }
  // Loops that have not ended (by the handles they set alarms with).
  size_t live_loops() const {
    std::lock_guard lk(mu_);
    std::set<metrics::SamplerHandle*> live;
    for (auto& w : loops_)
      if (auto h = w.lock()) live.insert(h.get());
    return live.size();
  }

 private:
  mutable std::mutex mu_;
  const TimePoint start_ = SteadyClock::now();
  TimePoint now_ = start_;
  std::vector<std::pair<std::weak_ptr<metrics::SamplerHandle>, TimePoint>> alarms_;
  std::vector<std::weak_ptr<metrics::SamplerHandle>> loops_;
};

metrics::SamplerOptions manual_options(std::shared_ptr<ManualClock> clock, std::chrono::milliseconds period,
                                       std::chrono::milliseconds time_limit) {
  metrics::SamplerOptions o;
  o.clock = std::move(clock);
  o.period = period;
  o.time_limit = time_limit;
  return o;
}

class MetricsSampler : public ::testing::Test {
 protected:
  // Every tick calls docker, nvidia-smi and df; their repeated answers skip Python's start.
  static void SetUpTestSuite() { server_ = new FakeServer(true); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    fakes().clear_log();
    fakes().scenario("df", Json::object());
    fakes().scenario("nvidia-smi", Json::object());
    fakes().scenario("docker", Json::object());
    for (auto name : {"metrics://update", "metrics://error"}) {
      core_.app->listen(name, [this, name](const Json& j) {
        std::lock_guard lk(mu_);
        events_.push_back({name, j, SteadyClock::now()});
      });
    }
    core_.trust(*server_->sshd);
  }
  void TearDown() override {
    // A stalled df must not outlive the test.
    fakes().scenario("df", Json::object());
  }

  te::FakeTools& fakes() { return server_->fakes; }

  std::string connect(const TestUser& u, std::optional<std::string> profile = std::nullopt) {
    auto req = request_for(*server_->sshd, u.name, password_creds(u.password));
    if (profile) req["profileId"] = *profile;
    auto r = core_.ok("ssh_connect", {{"request", req}});
    snapshot_ = r;
    return r.value("id", std::string());
  }
  std::shared_ptr<SshSession> session(const std::string& id) { return run(lookup_session(*core_.state, id)); }

  // Starts the loop with options of the test's own, as metrics_start would.
  void start(const std::string& id, metrics::SamplerOptions o) {
    run(metrics::start_sampler(core_.app, session(id), core_.state->metrics_db, o));
  }

  std::vector<Event> events(const std::string& name, const std::string& id) {
    std::lock_guard lk(mu_);
    std::vector<Event> out;
    for (auto& e : events_)
      if (e.name == name && e.payload["sessionId"] == id) out.push_back(e);
    return out;
  }
  std::vector<Event> updates(const std::string& id) { return events("metrics://update", id); }
  std::vector<Event> errors(const std::string& id) { return events("metrics://error", id); }
  void clear_events() {
    std::lock_guard lk(mu_);
    events_.clear();
  }
  bool wait_updates(const std::string& id, size_t n, int ms = 15000) {
    return core_.wait_for([&] { return updates(id).size() >= n; }, ms);
  }

  // The fake's calls: "uid sudoUser" of each.
  std::vector<std::string> docker_callers() {
    std::vector<std::string> out;
    for (auto& c : fakes().calls("docker")) out.push_back(std::to_string(c.uid) + " " + c.sudo_user);
    return out;
  }
  size_t root_docker_calls() {
    size_t n = 0;
    for (auto& c : fakes().calls("docker")) n += c.uid == 0;
    return n;
  }
  // When each df call began, from the fake's log.
  std::vector<double> df_times() {
    std::vector<double> out;
    std::ifstream in(fakes().dir() / "log.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto j = Json::parse(line);
      if (j["tool"] == "df") out.push_back(j["time"].get<double>());
    }
    return out;
  }
  void stall_df(bool on) { fakes().scenario("df", on ? Json{{"stall", true}, {"stallSeconds", 30}} : Json::object()); }

  size_t stored_rows(const std::string& id) {
    return query_history(*core_.state->metrics_db, {HistoryKey::Column::Session, id}, "", 5000).size();
  }

  static Json docker_root_only(const std::string& counts) {
    return {{"group", Json::array()},
            {"rules", Json::array({{{"match", "^info --format"}, {"uid", 0}, {"stdout", counts + "\n"}}})}};
  }

  static inline FakeServer* server_ = nullptr;
  Json snapshot_;  // of the last connect
  std::mutex mu_;
  std::vector<Event> events_;  // under mu_; declared before the core, whose shutdown mutes the events
  Core core_;
};

}  // namespace

TEST(MetricsSamplerTiming, PeriodAndTimeLimit) {
  using std::chrono::milliseconds;
  const std::pair<std::optional<uint64_t>, milliseconds> periods[] = {
      {100, 500ms}, {0, 500ms}, {std::nullopt, 2000ms}, {10000, 10000ms}, {18446744073709551615ull, 8760h}};
  for (auto& [in, out] : periods) EXPECT_EQ(metrics::sampler_period(in), out) << in.value_or(0);
  EXPECT_EQ(metrics::tick_time_limit(500ms), 10s);
  EXPECT_EQ(metrics::tick_time_limit(2000ms), 10s);
  EXPECT_EQ(metrics::tick_time_limit(5000ms), 15s);
}

TEST(MetricsSamplerTiming, APlainTickNeverCallsSudoWhereSudoWantsAPassword) {
  // Through this host's sh and dash, with a sudo and a failing docker of the test's own first on PATH:
  // the plain tick for a password-sudo login makes no sudo call at all, the other one its usual one.
  TempDir dir;
  auto log = dir.path() / "sudo.log";
  write_file(dir.path() / "sudo", "#!/bin/sh\necho \"$*\" >> " + log.string() + "\nexit 1\n");
  write_file(dir.path() / "docker", "#!/bin/sh\nexit 1\n");
  fs::permissions(dir.path() / "sudo", fs::perms::owner_all);
  fs::permissions(dir.path() / "docker", fs::perms::owner_all);
  const std::string path = "PATH=" + dir.path().string() + ":/usr/bin:/bin";
  // Not yet known: the one question (this sudo says no), then no call.
  const std::string usual = "-n docker info --format {{.ContainersRunning}} {{.Containers}} {{.Images}}\n";
  const std::pair<std::optional<bool>, std::string> cases[] = {{false, ""}, {true, usual}, {std::nullopt, "-n -l docker\n"}};
  for (const char* shell : {"/bin/sh", "/bin/dash", "/bin/bash"}) {
    for (const auto& [known, calls] : cases) {
      fs::remove(log);
      std::string out;
      EXPECT_EQ(te::run({shell, "-c", metrics::plain_tick_script(known)}, &out, {}, {path}, true), 0) << shell;
      EXPECT_NE(out.find("@@docker\n@@end"), std::string::npos) << shell << out;
      EXPECT_EQ(fs::exists(log) ? te::slurp(log) : std::string(), calls) << shell << known.value_or(2);
      EXPECT_EQ(metrics::sudo_answer(out), known ? std::nullopt : std::optional<bool>(false)) << shell;
    }
  }
  EXPECT_EQ(metrics::plain_tick_script(true), metrics::kSamplingScript);
}

TEST_F(MetricsSampler, TheSudoQuestionFollowsTheLoginsRules) {
  // Password rule, Docker-only NOPASSWD rule, no rule: only the second runs Docker without a password.
  const std::pair<TestUser, bool> cases[] = {{kBash, false}, {kNopw, true}, {kPlain, false}};
  for (const auto& [user, works] : cases) {
    auto id = connect(user);
    auto out = run(session(id)->exec(metrics::plain_tick_script(std::nullopt)));
    EXPECT_EQ(metrics::sudo_answer(out.stderr_text), works) << user.name << ": " << out.stderr_text;
    EXPECT_NE(out.stdout_text.find("@@stat\n"), std::string::npos) << user.name;
  }
}

TEST_F(MetricsSampler, FirstTickAtOnceWithTheServersFigures) {
  fakes().scenario("nvidia-smi", {{"gpus", Json::array({{{"name", "NVIDIA A10"},
                                                         {"utilization", 37},
                                                         {"memoryUsed", 1024},
                                                         {"memoryTotal", 15360},
                                                         {"temperature", 48}}})}});
  auto id = connect(kPlain);
  auto started = SteadyClock::now();
  EXPECT_EQ(core_.ok("metrics_start", {{"sessionId", id}, {"intervalMs", 10000u}}), Json(nullptr));
  ASSERT_TRUE(wait_updates(id, 1, 8000)) << "no sample before the second tick was due";
  auto first = updates(id)[0];
  EXPECT_LT(first.at - started, 8s);
  auto& s = first.payload["sample"];
  EXPECT_EQ(first.payload.begin().key(), "sessionId");
  EXPECT_EQ(s["cpu"]["usagePercent"], 0.0);
  EXPECT_EQ(s["network"]["rxBytesPerSecond"], 0);
  EXPECT_EQ(s["cpu"]["cores"], snapshot_["environment"]["cpuCores"]);
  EXPECT_GT(s["cpu"]["cores"].get<uint32_t>(), 0u);
  EXPECT_GT(s["memory"]["totalBytes"].get<uint64_t>(), 0u);
  EXPECT_GT(s["uptimeSeconds"].get<uint64_t>(), 0u);
  EXPECT_GT(s["processCount"].get<uint32_t>(), 1u);
  ASSERT_FALSE(s["disks"].empty());
  std::set<std::string> mounts;
  for (auto& d : s["disks"]) EXPECT_TRUE(mounts.insert(d["mountPoint"].get<std::string>()).second) << d.dump();
  ASSERT_EQ(s["gpus"].size(), 1u);
  EXPECT_EQ(s["gpus"][0]["memoryTotalBytes"], 16106127360ull);
  EXPECT_EQ(s["docker"], nullptr);  // kvplain: the daemon refuses, and there is no sudo
  ASSERT_EQ(core_.call("metrics_stop", {{"sessionId", id}}).value, Json(nullptr));
}

TEST_F(MetricsSampler, RestartKeepsOneSamplerAndStopEndsIt) {
  auto id = connect(kPlain);
  core_.ok("metrics_start", {{"sessionId", id}, {"intervalMs", 100u}});  // 500 ms
  ASSERT_TRUE(wait_updates(id, 3));
  auto u = updates(id);
  // Two samples in: the second has a CPU figure from the first's baseline (real /proc/stat moves).
  EXPECT_GT(u[2].payload["sample"]["cpu"]["usagePercent"].get<double>(), 0.0);
  // Not 100 ms apart (that would be 200 ms); the first tick also asks sudo its one question, so it
  // may land later than the third's share of the schedule on a loaded machine.
  EXPECT_GE(u[2].at - u[0].at, 500ms);

  // A start replaces the running sampler, whatever started it: the replaced loop ends at its next
  // wake without a tick, and only the newer one samples.
  auto older = std::make_shared<ManualClock>();
  start(id, manual_options(older, 500ms, 10s));
  ASSERT_TRUE(older->wait_alarm({500ms}) == 0);
  auto newer = std::make_shared<ManualClock>();
  clear_events();
  start(id, manual_options(newer, 500ms, 10s));
  ASSERT_TRUE(wait_updates(id, 1));  // the newer one's first tick, at once
  older->advance_to(5s);
  EXPECT_TRUE(core_.wait_for([&] { return older->live_loops() == 0; }, 10000)) << "the replaced sampler runs on";
  ASSERT_TRUE(newer->tick_at(500ms));
  ASSERT_TRUE(wait_updates(id, 2));
  ASSERT_TRUE(newer->wait_alarm({1000ms}) == 0);
  EXPECT_EQ(updates(id).size(), 2u);

  // A stop ends it.
  core_.ok("metrics_stop", {{"sessionId", id}});
  newer->advance_to(5s);
  EXPECT_TRUE(core_.wait_for([&] { return newer->live_loops() == 0; }, 10000)) << "the stopped sampler runs on";
  EXPECT_EQ(updates(id).size(), 2u);
  EXPECT_EQ(core_.call("metrics_stop", {{"sessionId", id}}).value, Json(nullptr));

  // A closed session's sampler ends with it, without its clock moving.
  auto last = std::make_shared<ManualClock>();
  start(id, manual_options(last, 500ms, 10s));
  ASSERT_TRUE(last->wait_alarm({500ms}) == 0);
  std::weak_ptr<SshSession> weak = session(id);
  core_.ok("ssh_disconnect", {{"sessionId", id}});
  EXPECT_TRUE(core_.wait_for([&] { return last->live_loops() == 0; }, 10000)) << "the sampler outlives its session";
  EXPECT_TRUE(core_.wait_for([&] { return weak.expired(); }, 5000)) << "the sampler still holds the session";

  for (auto cmd : {"metrics_start", "metrics_stop", "metrics_history"}) {
    auto r = core_.call(cmd, {{"sessionId", "nope"}});
    EXPECT_FALSE(r.ok) << cmd;
    EXPECT_EQ(r.value["kind"], "session_not_found") << cmd;
  }
}

namespace {

// Drives one tick due at `due` that fails on the stalled df: it runs until its time limit, or
// fails at once while the earlier tick's cancelled exec has not ended (then no second exec
// starts). Answers when the next tick is due: the first time on the schedule after the failure
// (ticks missed meanwhile are skipped, not fired back to back), or 0 when the loop set no alarm.
std::chrono::milliseconds fail_tick(ManualClock& clock, std::chrono::milliseconds due, std::chrono::milliseconds period,
                                    std::chrono::milliseconds limit) {
  clock.advance_to(due);
  int which = clock.wait_alarm({due + limit, due + period});
  if (which == 1) return due + period;
  if (which != 0) return 0ms;
  clock.advance_to(due + limit);
  auto next = due + period * (limit / period + 1);
  return clock.wait_alarm({next}) == 0 ? next : 0ms;
}

}  // namespace

TEST_F(MetricsSampler, TimeLimitErrorStreaksAndSkippedTicks) {
  auto id = connect(kPlain);
  auto clock = std::make_shared<ManualClock>();
  constexpr auto period = 1500ms, limit = 2000ms;
  stall_df(true);
  start(id, manual_options(clock, period, limit));
  // Three timed-out ticks send one error; later ones of the streak send nothing more. The first
  // tick's limit passes at 2 s, so the next is due at 3 s (not 1.5 s, not at once at 2 s).
  ASSERT_EQ(clock->wait_alarm({limit}), 0);
  clock->advance_to(limit);
  ASSERT_EQ(clock->wait_alarm({3000ms}), 0) << "not on the schedule";
  auto due = 3000ms;
  for (int failed = 1; failed < 3; ++failed) {
    due = fail_tick(*clock, due, period, limit);
    ASSERT_GT(due, 0ms) << "tick " << failed + 1;
    if (failed < 2) {
      EXPECT_TRUE(errors(id).empty());
    }
  }
  ASSERT_TRUE(core_.wait_for([&] { return !errors(id).empty(); }, 10000));
  EXPECT_EQ(errors(id)[0].payload,
            Json({{"sessionId", id}, {"message", "The server did not answer the metrics script within 2 s."}}));
  for (int more = 0; more < 2; ++more) ASSERT_GT(due = fail_tick(*clock, due, period, limit), 0ms);
  EXPECT_EQ(errors(id).size(), 1u);
  EXPECT_TRUE(updates(id).empty());
  EXPECT_LE(df_times().size(), 5u);  // one exec a tick at most

  // Recovery: samples again, on the schedule, and a new streak reports again.
  stall_df(false);
  // The tick now due may still meet the last stalled exec; it then fails at once. Either way the
  // next is due a period on.
  for (int i = 0; i < 10 && updates(id).empty(); ++i) {
    clock->advance_to(due);
    due += period;
    ASSERT_EQ(clock->wait_alarm({due}), 0);
  }
  ASSERT_TRUE(wait_updates(id, 1));
  for (size_t n = 2; n <= 3; ++n) {
    ASSERT_TRUE(clock->tick_at(due)) << n;
    ASSERT_TRUE(wait_updates(id, n)) << n;
    due += period;
  }
  stall_df(true);
  for (int i = 0; i < 6 && errors(id).size() < 2; ++i) ASSERT_GT(due = fail_tick(*clock, due, period, limit), 0ms);
  EXPECT_TRUE(core_.wait_for([&] { return errors(id).size() == 2; }, 10000));
  stall_df(false);
  run(metrics::stop_sampler(*session(id)));
}

TEST_F(MetricsSampler, EveryFifteenthGoodSampleIsStored) {
  auto id = connect(kPlain);
  auto clock = std::make_shared<ManualClock>();
  constexpr auto period = 200ms, limit = 1500ms;
  start(id, manual_options(clock, period, limit));
  auto due = 0ms;
  for (size_t n = 1; n <= 5; ++n) {
    ASSERT_TRUE(wait_updates(id, n)) << n;
    due += period;
    ASSERT_TRUE(clock->tick_at(due)) << n;
  }
  // Failed ticks between do not count.
  ASSERT_TRUE(wait_updates(id, 6));
  stall_df(true);
  due += period;
  while (errors(id).empty()) ASSERT_GT(due = fail_tick(*clock, due, period, limit), 0ms);  // three failed ticks
  stall_df(false);
  for (int i = 0; i < 40 && updates(id).size() < 15; ++i) {
    clock->advance_to(due);
    due += period;
    ASSERT_EQ(clock->wait_alarm({due}), 0);
  }
  ASSERT_TRUE(wait_updates(id, 15));
  EXPECT_EQ(stored_rows(id), 1u);
  auto row = query_history(*core_.state->metrics_db, {HistoryKey::Column::Session, id}, "", 10)[0];
  EXPECT_EQ(row.timestamp, updates(id)[14].payload["sample"]["timestamp"]);
  EXPECT_GT(row.memory_total_bytes, 0u);
  run(metrics::stop_sampler(*session(id)));
}

TEST_F(MetricsSampler, DockerCountsFromTheOnceAMinuteSudoTick) {
  te::SecretWatcher watch(kBash.password);
  fakes().scenario("docker", docker_root_only("3 5 12"));
  auto id = connect(kBash);
  auto s = session(id);
  run(ensure_sudo(*s, std::string(kBash.password)));
  auto clock = std::make_shared<ManualClock>();
  auto o = manual_options(clock, 500ms, 5s);
  o.privileged_every = 5s;
  fakes().clear_log();
  start(id, o);
  ASSERT_TRUE(wait_updates(id, 1));
  ASSERT_TRUE(clock->tick_at(500ms));
  ASSERT_TRUE(wait_updates(id, 2));
  // The sudo tick's counts are kept by the plain ticks between; the next sudo tick is due at 5 s.
  fakes().scenario("docker", docker_root_only("4 6 13"));
  for (auto due = 1000ms; due <= 6000ms; due += 500ms) {
    auto n = updates(id).size();
    ASSERT_TRUE(clock->tick_at(due)) << due.count();
    ASSERT_TRUE(wait_updates(id, n + 1)) << due.count();
  }
  auto span = clock->at();
  run(metrics::stop_sampler(*s));
  auto u = updates(id);
  EXPECT_EQ(u[0].payload["sample"]["docker"], Json({{"running", 3}, {"total", 5}, {"images", 12}}));
  EXPECT_EQ(u[1].payload["sample"]["docker"], u[0].payload["sample"]["docker"]);
  EXPECT_EQ(u.back().payload["sample"]["docker"], Json({{"running", 4}, {"total", 6}, {"images", 13}}));
  // Root through sudo only on the sudo ticks, at most one in five seconds; every tick asks as the
  // user first.
  auto roots = root_docker_calls();
  EXPECT_GE(roots, 2u);
  EXPECT_LE(roots, static_cast<size_t>(span / 5s) + 2);
  EXPECT_LT(roots, u.size());
  EXPECT_GE(fakes().calls("docker").size() - roots, u.size());
  for (auto& c : fakes().calls("docker")) {
    if (c.uid == 0) {
      EXPECT_EQ(c.sudo_user, kBash.name);
    }
  }
  for (auto& c : fakes().calls()) EXPECT_EQ(c.stdin_text.find(kBash.password), std::string::npos) << c.tool;
  EXPECT_EQ(watch.stop(), std::vector<std::string>{});
}

TEST_F(MetricsSampler, RefusedPasswordStillSamplesWithoutDocker) {
  fakes().scenario("docker", docker_root_only("3 5 12"));
  auto id = connect(kBash);
  EXPECT_EQ(core_.ok("metrics_start", {{"sessionId", id}, {"intervalMs", 500u}, {"sudoPassword", "not it"}}),
            Json(nullptr));
  ASSERT_TRUE(wait_updates(id, 3));
  core_.ok("metrics_stop", {{"sessionId", id}});
  for (auto& e : updates(id)) EXPECT_EQ(e.payload["sample"]["docker"], nullptr);
  EXPECT_EQ(root_docker_calls(), 0u);
}

TEST_F(MetricsSampler, NopasswdSudoReadsDockerOnEveryTick) {
  fakes().scenario("docker", docker_root_only("1 2 3"));
  auto id = connect(kNopw);
  core_.ok("metrics_start", {{"sessionId", id}, {"intervalMs", 500u}});
  ASSERT_TRUE(wait_updates(id, 3));
  core_.ok("metrics_stop", {{"sessionId", id}});
  std::this_thread::sleep_for(300ms);
  auto u = updates(id);
  for (auto& e : u) EXPECT_EQ(e.payload["sample"]["docker"], Json({{"running", 1}, {"total", 2}, {"images", 3}}));
  EXPECT_GE(root_docker_calls(), u.size());
  EXPECT_LE(root_docker_calls(), u.size() + 1);  // a tick in flight at the stop
}

TEST_F(MetricsSampler, HistoryCommandWindowsLimitsAndKeys) {
  auto with_profile = connect(kPlain, "profile-h");
  auto without = connect(kPlain);
  auto now = timefmt::Clock::now();
  auto& db = *core_.state->metrics_db;
  auto row = [](timefmt::Clock::time_point t) {
    metrics::MetricsSample s;
    s.timestamp = timefmt::rfc3339(t);
    return s;
  };
  // An earlier connection to the same server: a bulk of rows 20 to 3.3 hours ago and single rows
  // up to eight days back; and this unprofiled session's own rows.
  for (int i = 0; i < 6000; ++i)
    store_sample(db, "earlier", std::string("profile-h"), row(now - 20h + std::chrono::seconds(10 * i)));
  for (auto age : std::initializer_list<std::chrono::minutes>{10min, 50min, 2h, 23h, 25h, 100h, 167h, 169h})
    store_sample(db, "earlier", std::string("profile-h"), row(now - age));
  for (auto age : std::initializer_list<std::chrono::minutes>{10min, 3h}) store_sample(db, without, std::nullopt, row(now - age));
  store_sample(db, "other", std::string(), row(now - 1min));

  auto count = [&](const std::string& id, Json hours, Json limit) {
    auto r = core_.ok("metrics_history", {{"sessionId", id}, {"hours", hours}, {"limit", limit}});
    return r.size();
  };
  struct Case {
    Json hours, limit;
    size_t rows;
  };
  const Case cases[] = {
      {0u, 9999u, 2},             // hours 0: the last hour
      {1u, nullptr, 2},
      {nullptr, 9999u, 5000},     // 24 h (6004 rows), the limit lowered to 5000
      {nullptr, nullptr, 720},    // the default limit
      {168u, 3u, 10},             // the limit raised to 10
      {24u, 5000u, 5000},
  };
  for (auto& c : cases) EXPECT_EQ(count(with_profile, c.hours, c.limit), c.rows) << c.hours << " " << c.limit;
  auto week = core_.ok("metrics_history", {{"sessionId", with_profile}, {"hours", 168u}, {"limit", 10u}});
  ASSERT_EQ(week.size(), 10u);
  EXPECT_EQ(week[0]["timestamp"], timefmt::rfc3339(now - 167h));  // the window's oldest row leads
  EXPECT_EQ(week[9]["timestamp"], timefmt::rfc3339(now - 10min));  // and its newest ends
  // A session without a profile sees its own rows only.
  EXPECT_EQ(count(without, 24u, nullptr), 2u);
  EXPECT_EQ(count(without, 1u, nullptr), 1u);
  EXPECT_EQ(count(without, 4000000000u, nullptr), 2u);
}

TEST_F(MetricsSampler, ThroughTheCommandFrameOfKavrinIpc) {
  TempDir home;
  ServicesIpc ipc(home, *server_->sshd);
  std::string id = ipc.connect(kPlain);
  EXPECT_EQ(ipc.ok("metrics_start", {{"sessionId", id}, {"intervalMs", 500u}, {"sudoPassword", nullptr}}), Json(nullptr));
  ASSERT_TRUE(ipc.wait_until([&] { return ipc.events_named("metrics://update").size() >= 2; }, 15s));
  auto e = ipc.events_named("metrics://update")[1];
  EXPECT_EQ(e["payload"]["sessionId"], id) << e.dump();
  EXPECT_GT(e["payload"]["sample"]["memory"]["totalBytes"].get<uint64_t>(), 0u);
  EXPECT_EQ(ipc.ok("metrics_stop", {{"sessionId", id}}), Json(nullptr));
  EXPECT_EQ(ipc.ok("metrics_history", {{"sessionId", id}, {"hours", nullptr}, {"limit", nullptr}}), Json::array());
}
