/*
 * Decodes what a terminal is opened with and written to, sends its output and closing events, and
 * paces its producer. Early output waits behind a gate until the open has answered. For pacing,
 * each TerminalFlow enters itself in a shared map under its terminal id: sent() raises its count
 * of unacknowledged bytes and may pause it, while terminal_output_delivered() finds it in the map,
 * lowers the count and may resume it. The map's mutex is taken before a flow's own, an order to
 * keep.
 */
#include "terminal/terminal.hpp"

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "base/error.hpp"
#include "util/format.hpp"
#include "util/base64.hpp"

namespace kavrin {

// ---- Options -----------------------------------------------------------------------------------

TerminalOptions parse_terminal_options(const Json& v) {
  json::expect_object(v, "TerminalOptions");
  TerminalOptions o;
  o.cols = static_cast<uint32_t>(json::as_unsigned(json::field(v, "cols"), UINT32_MAX, "u32"));
  o.rows = static_cast<uint32_t>(json::as_unsigned(json::field(v, "rows"), UINT32_MAX, "u32"));
  // Both lists may be absent and then stay empty; a key that is present with null is refused as
  // not being an array.
  if (auto it = v.find("startupCommands"); it != v.end()) {
    if (!it->is_array()) json::invalid_type(*it, "a sequence");
    for (const auto& line : *it) o.startup_commands.push_back(json::as_string(line));
  }
  if (auto it = v.find("environment"); it != v.end()) {
    if (!it->is_array()) json::invalid_type(*it, "a sequence");
    for (const auto& pair : *it) {
      if (!pair.is_array()) json::invalid_type(pair, "a tuple of size 2");
      if (pair.size() != 2) throw DecodeError("invalid length " + std::to_string(pair.size()) + ", expected a tuple of size 2");
      o.environment.emplace_back(json::as_string(pair[0]), json::as_string(pair[1]));
    }
  }
  return o;
}

std::any decode_terminal_options(const Json& v) { return parse_terminal_options(v); }

// ---- Payloads ---

// Standard alphabet, padding required and canonical; a fault is described by where it lies.
std::string decode_terminal_payload(std::string_view text) {
  auto d = base64_decode_checked(text);
  if (d.ok()) return std::move(d.bytes);
  std::string why;
  switch (d.fault) {
    case Base64Decoded::Fault::Symbol:
      // The byte is shown as a number, so "*" at offset 2 gives "Invalid symbol 42, offset 2."
      why = format("Invalid symbol {}, offset {}.", unsigned(static_cast<unsigned char>(text[d.offset])), d.offset);
      break;
    case Base64Decoded::Fault::Length: why = format("Invalid input length: {}", text.size()); break;
    case Base64Decoded::Fault::LastSymbol:
      why = format("Invalid last symbol {}, offset {}.", unsigned(static_cast<unsigned char>(text[d.offset])),
                   d.offset);
      break;
    case Base64Decoded::Fault::Padding:
    case Base64Decoded::Fault::None: why = "Invalid padding"; break;
  }
  throw CoreError::invalid("terminal payload is not base64: " + why);
}

// ---- Events ------------------------------------------------------------------------------------

void emit_terminal_data(const AppHandle& app, const std::string& terminal_id, std::string_view bytes, bool is_stderr) {
  Json p = Json::object();
  p["terminalId"] = terminal_id;
  // Base64, because a chunk may end inside a UTF-8 character or hold arbitrary bytes, which a JSON
  // string cannot carry.
  p["data"] = base64_encode(bytes);
  p["stderr"] = is_stderr;
  try {
    app->emit("terminal://data", p);
  } catch (const std::exception&) {
    // A failed emission never stops the terminal.
  }
}

void emit_terminal_closed(const AppHandle& app, const std::string& terminal_id, std::optional<int32_t> exit_code,
                          std::optional<std::string> signal) {
  Json p = Json::object();
  p["terminalId"] = terminal_id;
  p["exitCode"] = exit_code ? Json(*exit_code) : Json(nullptr);
  p["signal"] = signal ? Json(*signal) : Json(nullptr);
  try {
    app->emit("terminal://closed", p);
  } catch (const std::exception&) {
  }
}

std::string signal_display_name(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kKnown = {"ABRT", "ALRM", "FPE",  "HUP",  "ILL",  "INT",
                                                               "KILL", "PIPE", "QUIT", "SEGV", "TERM", "USR1"};
  for (auto k : kKnown) {
    if (k == name) return std::string(name);
  }
  std::string out = "Custom(\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

std::string signal_display_name(int signo) {
  // sigabbrev_np gives the name without "SIG", or null for a number it does not know: 9 becomes
  // KILL, while 200 ends as Custom("SIG200").
  const char* abbrev = ::sigabbrev_np(signo);
  if (!abbrev) return signal_display_name("SIG" + std::to_string(signo));
  return signal_display_name(std::string_view(abbrev));
}

// ---- Output gate -------------------------------------------------------------------------------

void OutputGate::open() {
  open_.store(true, std::memory_order_release);
  notify_.notify_waiters();
}

Task<void> OutputGate::wait() {
  while (!is_open()) {
    auto t = notify_.ticket();
    // An open() that came between the first check and the ticket must be seen here; no second one
    // may follow to end the wait.
    if (is_open()) break;
    co_await notify_.wait(t);
  }
}

namespace {
struct GateOpener {
  std::shared_ptr<OutputGate> gate;
  // Keeps the timer alive until the handler has run, as destroying it earlier would cancel the
  // wait. The error code is ignored, so a cancelled wait opens the gate too.
  std::shared_ptr<asio::steady_timer> timer;
  void operator()(const asio::error_code&) const { gate->open(); }
};
}  // namespace

void open_gate_after_answer(std::shared_ptr<OutputGate> gate) {
  auto timer = std::make_shared<asio::steady_timer>(Runtime::get().executor(), std::chrono::milliseconds(15));
  timer->async_wait(GateOpener{std::move(gate), timer});
}

// ---- Flow control ------------------------------------------------------------------------------

namespace {
std::atomic<bool> g_flow_enabled{false};
std::mutex g_flow_mu;
// Holds plain pointers, which stay valid under g_flow_mu because constructor and destructor enter
// and remove them under that lock.
std::unordered_map<std::string, TerminalFlow*>& flows() {
  static std::unordered_map<std::string, TerminalFlow*> m;
  return m;
}
}  // namespace

TerminalFlow::TerminalFlow(std::string terminal_id) : id_(std::move(terminal_id)) {
  std::lock_guard lk(g_flow_mu);
  flows()[id_] = this;
}

TerminalFlow::~TerminalFlow() {
  std::lock_guard lk(g_flow_mu);
  auto it = flows().find(id_);
  // A newer flow with the same id may have replaced this entry, and its registration must stay.
  if (it != flows().end() && it->second == this) flows().erase(it);
}

void TerminalFlow::sent(size_t bytes) {
  if (!g_flow_enabled.load(std::memory_order_relaxed)) return;
  // fetch_add returns the old count. With the initial mark of 131,072 bytes, 20,000 sent on top of
  // 120,000 pauses the terminal, while reaching the mark exactly does not.
  size_t now = unacked_.fetch_add(bytes) + bytes;
  if (now <= high_mark()) return;
  paused_.store(true);
  held_back_.store(true, std::memory_order_relaxed);
  // An acknowledgement between the add and the pause found nothing to resume; without this second
  // look the terminal would stay paused with nothing left to acknowledge.
  if (unacked_.load() < low_mark()) resume_if_paused();
}

void TerminalFlow::acknowledged(size_t bytes, Clock::time_point now) {
  learn_rate(bytes, now);
  size_t cur = unacked_.load();
  size_t next;
  do {
    // Stops at zero: output sent before flow control was enabled was not counted, and its
    // acknowledgement would otherwise wrap the count round.
    next = cur > bytes ? cur - bytes : 0;
  } while (!unacked_.compare_exchange_weak(cur, next));
  if (next < low_mark()) resume_if_paused();
}

void TerminalFlow::learn_rate(size_t bytes, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto last = last_ack_;
  last_ack_ = now;
  if (!last || now - *last > kQuietGap || now < *last) {
    // The first acknowledgement of a stream only starts its clock.
    span_bytes_ = 0;
    span_ = {};
    return;
  }
  span_bytes_ += bytes;
  span_ += now - *last;
  if (span_ < kRateSpan) return;
  // Four acknowledgements of 65,536 bytes, 50 ms apart after the one that started the clock, give
  // 262,144 bytes in 0.2 s, or 1,310,720 a second. As a first rate that puts the high mark at
  // 327,680 bytes.
  const double measured = static_cast<double>(span_bytes_) / std::chrono::duration<double>(span_).count();
  span_bytes_ = 0;
  span_ = {};
  // Only a span in which the emulator held the terminal back shows how fast it draws; in any other
  // it kept up, so what it took is the least it can do. Halfway to each new figure: one span slowed
  // by a click or a collection does not shrink the window at once.
  const bool behind = held_back_.exchange(false);
  if (!behind && measured <= rate_) return;
  rate_ = rate_ > 0 ? (rate_ + measured) / 2 : measured;
  const double want = rate_ * std::chrono::duration<double>(kBacklogTime).count();
  // Rates under 524,288 bytes a second keep the least mark, those above 4 MiB a second the
  // greatest.
  high_.store(std::clamp(static_cast<size_t>(want), kHighMark, kMaxHighMark), std::memory_order_relaxed);
}

void TerminalFlow::resume_if_paused() {
  // sent() and acknowledged() may both get here at once; the exchange lets one of them do the
  // resume.
  if (!paused_.exchange(false)) return;
  // Copied under mu_ and called outside it, so the function may itself call on_resume. It can
  // still run under g_flow_mu when the acknowledgement came through the map, so it must not create
  // or destroy a TerminalFlow or report deliveries.
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    fn = resume_;
  }
  if (fn) fn();
  notify_.notify_waiters();
}

bool TerminalFlow::paused() const { return paused_.load(std::memory_order_acquire); }

void TerminalFlow::on_resume(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  resume_ = std::move(fn);
}

Task<void> TerminalFlow::wait_resumed() {
  while (paused()) {
    auto t = notify_.ticket();
    // Catches a resume that came before the ticket. The loop is there because the terminal may be
    // paused again before this coroutine runs.
    if (!paused()) break;
    co_await notify_.wait(t);
  }
}

void terminal_flow_enable(bool on) { g_flow_enabled.store(on, std::memory_order_relaxed); }
bool terminal_flow_enabled() { return g_flow_enabled.load(std::memory_order_relaxed); }

void terminal_output_delivered(std::string_view terminal_id, size_t bytes) {
  // Held through acknowledged(), so the flow cannot be destroyed meanwhile. An unknown id is
  // ignored, as a receipt may arrive after its terminal has gone.
  std::lock_guard lk(g_flow_mu);
  auto it = flows().find(std::string(terminal_id));
  if (it != flows().end()) it->second->acknowledged(bytes);
}

void terminal_output_delivered(const Json& payload) {
  if (!payload.is_object()) return;
  auto id = payload.find("terminalId");
  auto data = payload.find("data");
  if (id == payload.end() || !id->is_string() || data == payload.end() || !data->is_string()) return;
  const auto& b64 = data->get_ref<const std::string&>();
  // The raw size follows from the padded text without decoding: "aGVsbG8=" has 8 characters, so 6
  // bytes less one for the padding, 5. It has to equal what sent() counted, or the count would
  // drift.
  size_t n = b64.size() / 4 * 3;
  if (!b64.empty() && b64.back() == '=') --n;
  if (b64.size() > 1 && b64[b64.size() - 2] == '=') --n;
  terminal_output_delivered(id->get_ref<const std::string&>(), n);
}

}  // namespace kavrin
