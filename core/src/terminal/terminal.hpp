// What local and remote terminals share: the options a terminal is opened with, its two events, the
// names of the signals that end a shell, the gate that holds early output, and flow control.
#pragma once
#include <any>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/event_hub.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"

namespace kavrin {

struct TerminalOptions {
  uint32_t cols = 0;
  uint32_t rows = 0;
  std::vector<std::string> startup_commands;
  std::vector<std::pair<std::string, std::string>> environment;
};

// The strict reader of the `options` record; throws DecodeError with the reader's reason.
TerminalOptions parse_terminal_options(const Json& v);
std::any decode_terminal_options(const Json& v);

// terminal_write's `data`: standard Base64 with canonical padding. A fault answers CoreError invalid
// "terminal payload is not base64: <where>".
std::string decode_terminal_payload(std::string_view text);

// Output already waiting is joined into events of up to this many bytes (one event per read
// cost the page a bridge call, a parse and a receipt each, and the core a Base64 and JSON text each).
inline constexpr size_t kTerminalEventBytes = 64 * 1024;
// While output keeps coming it is gathered into such events, each waiting at most this long (a
// fraction of a frame) to fill: a flood handed on as it was read made events of about 8 KB, each
// costing a thread hop, a Base64 and a bridge call. The first kTerminalBurstFree bytes after a quiet
// spell go at once, so an echo or a prompt never waits.
inline constexpr std::chrono::microseconds kTerminalBatchDelay{4000};
inline constexpr size_t kTerminalBurstFree = 16 * 1024;

void emit_terminal_data(const AppHandle& app, const std::string& terminal_id, std::string_view bytes, bool is_stderr);
void emit_terminal_closed(const AppHandle& app, const std::string& terminal_id, std::optional<int32_t> exit_code,
                          std::optional<std::string> signal);

// The name a shell's ending signal is reported under: the twelve common names as they are, any other
// wrapped as Custom("NAME") with quotes and backslashes escaped.
std::string signal_display_name(std::string_view name);
// The same for a local signal number (SIGKILL gives "KILL").
std::string signal_display_name(int signo);

// Holds a new terminal's output until its open has answered, so the first prompt and a login banner
// reach a receiver that already knows the terminal id. Opening is one-way.
class OutputGate {
 public:
  bool is_open() const { return open_.load(std::memory_order_acquire); }
  void open();
  Task<void> wait();

 private:
  std::atomic<bool> open_{false};
  Notify notify_;
};

// Opens the gate shortly after the open's answer has gone out: the answer leaves as soon as the command
// body returns, so a short timer started from the body lands after it.
void open_gate_after_answer(std::shared_ptr<OutputGate> gate);

// Flow control between a terminal's producer and the emulator. The event bridge acknowledges delivered
// output (terminal_output_delivered); a terminal whose unacknowledged output passes the high mark stops
// reading from its shell or channel until acknowledgements bring it under the low mark. Without an
// acknowledging bridge (terminal_flow_enable never called) nothing is ever paused.
class TerminalFlow {
 public:
  using Clock = std::chrono::steady_clock;

  // Unacknowledged output waits in the web view's queue ahead of the user's clicks and of an
  // interrupt's prompt, so the window is a fraction of a second of what the emulator draws. Its rate
  // is learnt from the acknowledgements: the high mark is kBacklogTime of that rate, between these
  // two, which with the channel's window, the read-ahead and what libssh holds keeps the whole
  // backlog under about half a second of drawing. A fixed 128 KiB starved a pane that draws
  // several MiB/s (it painted, then waited for the refill); a fixed 1 MiB put a second of output
  // ahead of Ctrl+C on a loaded machine.
  static constexpr size_t kHighMark = 128 * 1024;  // until a rate is known, and the least
  static constexpr size_t kLowMark = kHighMark / 2;
  static constexpr size_t kMaxHighMark = 1024 * 1024;
  static constexpr std::chrono::milliseconds kBacklogTime{250};
  // Acknowledgements further apart than this are not a stream: the gap is not counted against the rate.
  static constexpr std::chrono::milliseconds kQuietGap{250};
  // The rate is taken over at least this much of a stream.
  static constexpr std::chrono::milliseconds kRateSpan{200};

  // Registers the terminal id so acknowledgements find it; unregisters in the destructor.
  explicit TerminalFlow(std::string terminal_id);
  ~TerminalFlow();
  TerminalFlow(const TerminalFlow&) = delete;
  TerminalFlow& operator=(const TerminalFlow&) = delete;

  void sent(size_t bytes);
  void acknowledged(size_t bytes) { acknowledged(bytes, Clock::now()); }
  void acknowledged(size_t bytes, Clock::time_point now);
  bool paused() const;
  size_t unacknowledged() const { return unacked_.load(); }
  // The marks in force: paused past the high mark, resumed under the low one (half of it), so the
  // emulator still has output to parse while the refill comes.
  size_t high_mark() const { return high_.load(std::memory_order_relaxed); }
  size_t low_mark() const { return high_mark() / 2; }
  // Called (from any thread) when a paused terminal may read again.
  void on_resume(std::function<void()> fn);
  // Completes once the terminal is not paused.
  Task<void> wait_resumed();

 private:
  void resume_if_paused();
  void learn_rate(size_t bytes, Clock::time_point now);

  std::string id_;
  std::atomic<size_t> unacked_{0};
  std::atomic<bool> paused_{false};
  std::atomic<size_t> high_{kHighMark};
  std::atomic<bool> held_back_{false};  // paused since the last span was measured
  std::mutex mu_;
  std::function<void()> resume_;
  // The stream being measured (under mu_).
  std::optional<Clock::time_point> last_ack_;
  size_t span_bytes_ = 0;
  Clock::duration span_{};
  double rate_ = 0;  // bytes a second the emulator is taken to draw
  Notify notify_;
};

// Turns acknowledgement-based flow control on for every terminal (the bridge calls it once it
// acknowledges deliveries).
void terminal_flow_enable(bool on);
bool terminal_flow_enabled();
// The bridge reports that the emulator has written `bytes` raw bytes of the terminal's output.
void terminal_output_delivered(std::string_view terminal_id, size_t bytes);
// The same, read from a "terminal://data" payload.
void terminal_output_delivered(const Json& data_event_payload);

}  // namespace kavrin
