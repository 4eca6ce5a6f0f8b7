#include "app/setup.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <asio/experimental/as_tuple.hpp>

#include "base/call_bound.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "services/recipe_dirs.hpp"
#include "util/files.hpp"
#include "util/format.hpp"

namespace kavrin {

static constexpr std::string_view kTarget = "kavrin_lib";

std::shared_ptr<AppState> setup_app(AppHandle app) {
  const auto& paths = app->paths();
  const auto& data = paths.data_dir;
  // User data stays private to its owner: the folder is 0700, not world-accessible.
  if (auto ec = files::create_dirs(data, 0700)) throw CoreError::from_io(ec);
  ::chmod(data.c_str(), 0700);
  // State files a crash left half-written beside their real ones.
  if (size_t n = files::sweep_leftovers(data, std::chrono::seconds(60)))
    log::info(kTarget, format("removed {} unfinished state file(s) left by an earlier run", n));
  auto recipes = data / "recipes";
  if (auto ec = files::create_dirs(recipes, 0700)) throw CoreError::from_io(ec);
  recipes::set_external_dir(recipes);
  recipes::set_catalogue_dir(recipes);

  std::shared_ptr<MetricsDb> metrics;
  try {
    metrics = open_metrics_db((data / "metrics.db").string());
    try {
      prune_samples(*metrics);
    } catch (const CoreError&) {
      // A failed prune only leaves old rows behind.
    }
  } catch (const CoreError& e) {
    log::warn(kTarget, format("metrics history unavailable ({}); using memory store", e.message()));
    try {
      metrics = open_metrics_db(":memory:");
    } catch (const CoreError& e2) {
      std::fprintf(stderr, "in-memory metrics.db: %s\n", e2.debug().c_str());
      std::abort();
    }
  }

  auto known = load_known_hosts(data / "known_hosts.json");
  auto transfers_path = data / "transfers.json";

  auto state = std::make_shared<AppState>();
  state->sessions = std::make_shared<SessionRegistry>();
  state->known_hosts = std::make_shared<KnownHostStore>(data / "known_hosts.json", std::move(known));
  state->transfers = TransferManager::load(app, transfers_path);
  state->deploys = std::make_shared<DeployRunRegistry>(app);
  state->services = std::make_shared<ServiceRunRegistry>(app);
  state->forwards = std::make_shared<ForwardRegistry>(app);
  state->metrics_db = std::move(metrics);
  state->prompts = std::make_shared<PendingPrompts>();
  state->local = std::make_shared<LocalPtyManager>();
  state->app = app;
  return state;
}

namespace {
// The last table reaches the disk before the process ends (a named object: gcc12-coro).
struct FlushTransfers {
  std::shared_ptr<TransferManager> transfers;
  void operator()() const { transfers->flush(); }
};
}  // namespace

// The window went away: server commands still under way are cancelled, and each ends its step on
// the server while its session is still open (a few seconds at most), before the sessions close.
static Task<void> end_calls_under_way() {
  if (cancel_all_calls() == 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 140 && calls_in_flight(); ++i) {
    t.expires_after(std::chrono::milliseconds(50));
    co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

Task<void> exit_cleanup(std::shared_ptr<AppState> state) {
  co_await end_calls_under_way();
  auto sessions = co_await state->sessions->take_all();
  for (auto& session : sessions) {
    std::string id = session->id();
    try {
      co_await close_session_forwards(state->forwards, id);
    } catch (const std::exception& e) {
      log::warn(kTarget, format("closing the tunnels of {} failed: {}", id, e.what()));
    }
    state->transfers->interrupt_session_transfers(id);
    try {
      co_await session->close();
    } catch (const std::exception& e) {
      log::warn(kTarget, format("closing session {} failed: {}", id, e.what()));
    }
    session.reset();
  }
  // Sessions that a disconnect or a dropped connection took out first may still be closing.
  co_await state->sessions->closes_done(std::chrono::seconds(10));
  co_await state->local->close_all();
  FlushTransfers flush{state->transfers};
  co_await Runtime::get().run_blocking(flush);
  state->app->mute();
}

void prepare_process() {
  // A closed standard stream would make the next open() take its number and receive our output.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (n >= 0 && n != fd) {
        ::dup2(n, fd);
        ::close(n);
      }
    }
  }
  // Writes to a peer that has gone fail with EPIPE instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  ::pthread_setname_np(::pthread_self(), "main");
}

}  // namespace kavrin
