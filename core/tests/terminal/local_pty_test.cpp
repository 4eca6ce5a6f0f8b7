// The local-session manager in process: locking between terminals, disconnect, flow control.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>

#include "../support/test_support.hpp"
#include "base/event_hub.hpp"
#include "base/error.hpp"
#include "terminal/local_pty.hpp"
#include "terminal/terminal.hpp"
#include "util/base64.hpp"

using namespace kavrin;
using namespace std::chrono_literals;
using kavrin::testing::run;
using kavrin::testing::TempDir;

namespace kavrin {
struct LocalPtyTestAccess {
  static Task<void> drop(LocalPtyManager* m, std::string id) {
    auto g = co_await m->lock_.lock();
    m->sessions_.erase(id);
  }
};
}  // namespace kavrin

namespace {

// Collects output per terminal; never acknowledges anything by itself.
class CollectingSink final : public EventSink {
 public:
  void deliver(const std::string& event, const Json& p) override {
    std::lock_guard lk(mu_);
    std::string id = p["terminalId"];
    if (event == "terminal://data") {
      out_[id] += base64_decode(p["data"].get<std::string>()).value_or("");
    } else if (event == "terminal://closed") {
      closed_[id] = p;
    }
    cv_.notify_all();
  }
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, done);
  }
  bool wait_output(const std::string& id, const std::string& text, std::chrono::milliseconds limit = 10s) {
    return wait([&] { return out_[id].find(text) != std::string::npos; }, limit);
  }
  bool wait_closed(const std::string& id, std::chrono::milliseconds limit = 10s) {
    return wait([&] { return closed_.count(id) > 0; }, limit);
  }
  bool wait_bytes_above(const std::string& id, size_t n, std::chrono::milliseconds limit) {
    return wait([&] { return out_[id].size() > n; }, limit);
  }
  size_t bytes(const std::string& id) {
    std::lock_guard lk(mu_);
    return out_[id].size();
  }
  Json closed(const std::string& id) {
    std::lock_guard lk(mu_);
    return closed_[id];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> out_;
  std::map<std::string, Json> closed_;
};

struct Fixture {
  TempDir dir;
  std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
  AppHandle app;
  LocalPtyManager mgr;
  std::string sid;
  Fixture() {
    ::setenv("HOME", dir.path().c_str(), 1);
    app = std::make_shared<EventHub>(AppPaths{dir / "data", dir / "cache", dir / "logs"});
    app->set_sink(sink);
    sid = run(mgr.open_session())["id"];
  }
  ~Fixture() { run(mgr.close_all()); }
  std::string open(std::vector<std::string> startup = {}) {
    TerminalOptions o;
    o.cols = 80;
    o.rows = 24;
    o.startup_commands = std::move(startup);
    return run(mgr.open_terminal(app, sid, o));
  }
};

struct WriteResult {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<ErrorKind> error;
};

Task<void> write_and_report(LocalPtyManager* mgr, std::string sid, std::string tid, std::string bytes,
                            std::shared_ptr<WriteResult> r) {
  std::optional<ErrorKind> err;
  try {
    co_await mgr->write(sid, tid, std::move(bytes));
  } catch (const CoreError& e) {
    err = e.kind();
  }
  std::lock_guard lk(r->mu);
  r->done = true;
  r->error = err;
  r->cv.notify_all();
}

}  // namespace

// A write that waits on a full input buffer holds only its own terminal: another terminal answers at
// once, and closing the session ends the waiting write.
TEST(LocalPty, BlockedWriteDoesNotFreezeOtherTerminals) {
  Fixture f;
  std::string a = f.open({"stty raw -echo; sleep 300"});
  std::string b = f.open();
  auto result = std::make_shared<WriteResult>();
  ASSERT_TRUE(f.sink->wait_output(a, "sleep 300"));
  kavrin::testing::runtime().spawn(write_and_report(&f.mgr, f.sid, a, std::string(4 << 20, 'x'), result));
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lk(result->mu);
    ASSERT_FALSE(result->done) << "the write was expected to wait for the sleeping shell";
  }
  auto start = std::chrono::steady_clock::now();
  run(f.mgr.write(f.sid, b, "echo B:$((20+3))\n"));
  EXPECT_TRUE(f.sink->wait_output(b, "B:23"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(run(f.mgr.terminal_ids(f.sid)).size(), 2u);

  run(f.mgr.close_session(f.sid));
  std::unique_lock lk(result->mu);
  EXPECT_TRUE(result->cv.wait_for(lk, 5s, [&] { return result->done; }));
  EXPECT_TRUE(f.sink->wait_closed(a));
  EXPECT_TRUE(f.sink->wait_closed(b));
  EXPECT_FALSE(run(f.mgr.contains(f.sid)));
  EXPECT_TRUE(run(f.mgr.snapshots()).empty());
}

// ssh_disconnect's local half: the session leaves the map and every shell is killed, also one that
// ignores SIGHUP.
TEST(LocalPty, CloseSessionKillsEveryShell) {
  Fixture f;
  std::string a = f.open({"trap '' HUP; echo UP$((2*2))"});
  std::string b = f.open({"echo UP$((3*3))"});
  ASSERT_TRUE(f.sink->wait_output(a, "UP4"));
  ASSERT_TRUE(f.sink->wait_output(b, "UP9"));
  auto snaps = run(f.mgr.snapshots());
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0]["id"], f.sid);
  run(f.mgr.close_session(f.sid));
  ASSERT_TRUE(f.sink->wait_closed(a));
  ASSERT_TRUE(f.sink->wait_closed(b));
  EXPECT_EQ(f.sink->closed(a)["signal"], "KILL");
  // The hang-up comes first, but a shell that has not run within the short grace (a loaded machine)
  // is killed like the one that ignores it; either way it is gone.
  EXPECT_TRUE(f.sink->closed(b)["signal"] == "HUP" || f.sink->closed(b)["signal"] == "KILL") << f.sink->closed(b).dump();
  EXPECT_FALSE(run(f.mgr.contains(f.sid)));
  run(f.mgr.close_session(f.sid));  // gone already: nothing happens
  try {
    run(f.mgr.terminal_ids(f.sid));
    ADD_FAILURE() << "expected session_not_found";
  } catch (const CoreError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::SessionNotFound);
  }
}

// With an acknowledging bridge, a terminal whose output is not acknowledged stops being read near the
// high mark, and acknowledgements let it go on.
TEST(LocalPty, FlowControlPausesUnacknowledgedOutput) {
  terminal_flow_enable(true);
  Fixture f;
  std::string t = f.open({"yes flow-control-line"});
  ASSERT_TRUE(f.sink->wait_bytes_above(t, TerminalFlow::kHighMark, 10s));
  std::this_thread::sleep_for(500ms);
  size_t held = f.sink->bytes(t);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(f.sink->bytes(t), held) << "output went on without acknowledgements";
  EXPECT_LE(held, TerminalFlow::kHighMark + 8192);
  terminal_output_delivered(t, held);
  EXPECT_TRUE(f.sink->wait_bytes_above(t, held + 64 * 1024, 5s));
  terminal_flow_enable(false);
}

// Erasing the session from the map (under the manager's lock), without the manager's clean-up, still
// ends its shells.
TEST(LocalPty, DroppingASessionKillsItsShells) {
  Fixture f;
  std::string a = f.open({"trap '' HUP; echo UP$((5*5))"});
  ASSERT_TRUE(f.sink->wait_output(a, "UP25"));
  run(LocalPtyTestAccess::drop(&f.mgr, f.sid));
  ASSERT_TRUE(f.sink->wait_closed(a));
  EXPECT_EQ(f.sink->closed(a)["signal"], "KILL");
}
