// Commands of the metrics sampler and its history: metrics_start and metrics_stop drive the
// session's sampler (metrics/sampler), metrics_history reads metrics.db for the server behind a session.
#include "base/error.hpp"
#include "base/log.hpp"
#include "commands/dispatch.hpp"
#include "commands/state.hpp"
#include "metrics/store.hpp"
#include "metrics/sampler.hpp"
#include "remote/sudo.hpp"
#include "util/format.hpp"
#include "util/time.hpp"

namespace kavrin::commands {

namespace {

constexpr std::string_view kTarget = "kavrin_lib::commands";

Task<Json> metrics_start(CallContext& c) {
  auto s = co_await lookup_session(*c.state, c.args.text("sessionId"));
  auto options = metrics::sampler_options(c.args.opt_unsigned("intervalMs"));
  try {
    co_await ensure_sudo(*s, c.args.opt_text("sudoPassword"));
  } catch (const CoreError& e) {
    if (e.kind() == ErrorKind::SessionNotFound) throw;
    log::debug(kTarget, format("metrics sudo cache skipped: {}", e.message()));
    // Refused by sudo: trying it on every minute's tick would only add failed logins.
    options.sudo_refused = e.kind() == ErrorKind::Invalid;
  }
  co_await metrics::start_sampler(c.state->app, s, c.state->metrics_db, options);
  co_return nullptr;
}

Task<Json> metrics_stop(CallContext& c) {
  auto s = co_await lookup_session(*c.state, c.args.text("sessionId"));
  co_await metrics::stop_sampler(*s);
  co_return nullptr;
}

// The window's lower bound: `hours` back from now, not before the epoch (the text order of the
// stored stamps holds only for years of four digits).
std::string history_since(std::optional<uint64_t> hours) {
  uint64_t h = std::max<uint64_t>(hours.value_or(24), 1);
  auto now = timefmt::Clock::now();
  auto back = std::chrono::duration_cast<std::chrono::hours>(now.time_since_epoch()).count();
  if (h >= static_cast<uint64_t>(back)) return timefmt::rfc3339(timefmt::Clock::time_point{});
  return timefmt::rfc3339(now - std::chrono::hours(h));
}

Task<Json> metrics_history(CallContext& c) {
  auto s = co_await lookup_session(*c.state, c.args.text("sessionId"));
  HistoryKey key;
  const auto& profile = s->info().profile_id;
  if (profile && !profile->empty())
    key = {HistoryKey::Column::Profile, *profile};
  else
    key = {HistoryKey::Column::Session, s->id()};
  auto since = history_since(c.args.opt_unsigned("hours"));
  auto limit = static_cast<uint32_t>(std::clamp<uint64_t>(c.args.opt_unsigned("limit").value_or(720), 10, 5000));
  auto points = query_history(*c.state->metrics_db, key, since, limit);
  Json out = Json::array();
  for (auto& p : points) out.push_back(p.to_json());
  co_return out;
}

}  // namespace

void bind_metrics(Binder& b) {
  b.async("metrics_start", metrics_start);
  b.async("metrics_stop", metrics_stop);
  b.async("metrics_history", metrics_history);
}

}  // namespace kavrin::commands
