// One live SSH connection, as the rest of the core sees it.
//
// What other subsystems use (see ssh/reactor.hpp for Channel and Reactor):
//   lookup_session(state, id)            state.hpp: the registered session or session_not_found.
//   s->info()                            the fixed fields (id, profileId, host, ...); no lock.
//   co_await s->open_channel()           a new "session" channel on the target. When the server refuses
//                                        and we hold other channels of it, the open waits until one of
//                                        ours closes (servers cap channels per connection, OpenSSH at
//                                        10); otherwise one retry after 150 ms.
//   co_await s->open_direct_tcpip(host, port, orig, orig_port)   a direct-tcpip channel (tunnels).
//   co_await s->listen_forward(addr, port) / cancel_forward(addr, port)   tcpip-forward requests, one
//                                        at a time; forwarded-tcpip channels the server then opens
//                                        reach s->remote_forwards()' entries on the reactor thread.
//   co_await s->exec(cmd, job)           ExecOutput; `job` cancels it (CoreError cancelled). Text over
//                                        kMaxCommandText is refused (CoreError invalid); output over
//                                        kDefaultOutputLimit ends the command (CoreError ssh). A signal
//                                        that ends the command gives 128 + its number; a connection
//                                        lost before the channel closed is CoreError ssh.
//   co_await s->exec_input(cmd, in, job) the same with `in` written to the command's standard input.
//   co_await s->exec_streaming(cmd, job, sink)  each output line to sink (stdout and stderr merged).
//   co_await s->home_dir()               homeDir of the probe, "/" when empty.
//   s->reactor()                         the chain's reactor; s->target() its last hop (reactor thread).
//   s->attachments()                     what other subsystems keep on the session (terminals, the
//                                        SFTP client, the sudo cache, the sampler), by key
//                                        (ssh/attachments.hpp); close() takes and closes them all.
//   Privileged commands go through services/sudo.hpp (ensure_sudo, sudo_exec).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/control.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "ssh/attachments.hpp"
#include "ssh/reactor.hpp"

namespace kavrin {

struct RemoteEnvironment {
  std::string hostname, os, kernel, home_dir, shell;
  uint32_t cpu_cores = 0;
  Json to_json() const;
  bool operator==(const RemoteEnvironment&) const = default;
};

// The environment probe's reading of the script's output (six lines).
RemoteEnvironment parse_environment(std::string_view stdout_text);

struct SessionInfo {
  std::string id;
  std::optional<std::string> profile_id;
  std::string host;
  uint16_t port = 0;
  std::string username;
  std::optional<std::string> banner;
  std::string connected_at;
  uint64_t jump_count = 0;
};

struct SessionSnapshot {
  SessionInfo info;
  RemoteEnvironment environment;
  Json to_json() const;
};

// The longest command text a server can run: sshd hands it to the login shell as its one "-c"
// argument, and Linux caps a single argument at 128 KiB (MAX_ARG_STRLEN, the final NUL included).
inline constexpr size_t kMaxCommandText = 128 * 1024 - 1;

// How much output (standard output and error together) a command may print before it is ended and
// its call answers the limit's error. A step sets its own (ExecOptions::output_limit); the default
// bounds the steps that set none. Streamed output (a line sink) has no ceiling: it is not kept.
inline constexpr size_t kDefaultOutputLimit = 64u << 20;
// What ssh_exec keeps of one command's output.
inline constexpr size_t kSshExecOutputLimit = 16u << 20;

// The error a command's call answers when its output passed `limit` bytes.
std::string output_limit_text(size_t limit);

struct ExecOutput {
  std::string stdout_text;
  std::string stderr_text;
  int32_t exit_code = 0;
  // Whether the server reported how the command ended (an exit status or a signal); exit_code stays
  // 0 without one, which must not pass for success where the outcome matters.
  bool ended_known = false;
  Json to_json() const;
};

// The trimmed outputs of a failed remote command, joined by a line feed when both have text.
std::string join_command_output(std::string_view out, std::string_view err);

// Server-opened forwarded-tcpip channels reach remote tunnels through this table: (bind address,
// port) to the tunnel's receiver, called on the reactor thread. The lock is a plain mutex because
// the reactor thread looks entries up and cannot wait; each operation holds it for one insert,
// lookup or removal.
struct ForwardedConnection {
  std::shared_ptr<ssh::Channel> channel;  // already confirmed to the server
  std::string connected_address;
  uint32_t connected_port = 0;
  std::string originator_address;
  uint32_t originator_port = 0;
};
class RemoteForwardTable {
 public:
  using Key = std::pair<std::string, uint32_t>;
  using Receiver = std::function<void(ForwardedConnection)>;
  // Puts in a receiver under a free key only (answers false when taken); `owner` is the tunnel, so a
  // tunnel removes only its own entry.
  bool insert(const Key& key, const void* owner, Receiver receive);
  // Removes the entry under the key if `owner` put it there.
  void remove(const Key& key, const void* owner);
  // The entry a connection to (address, port) goes to: the exact key, else a tunnel that asked for
  // port 0 on that address and has not learnt its port yet.
  Receiver route(const std::string& address, uint32_t port);

 private:
  struct Entry {
    const void* owner = nullptr;
    Receiver receive;
  };
  std::mutex lock_;
  std::map<Key, Entry> entries_;  // under lock_
};

// The end of the target connection, as the session's watcher hears it: fired once, or closed
// without a message when nobody can fire it any more.
class DisconnectSignal {
 public:
  void fire();
  void close();
  // True when fired, false when closed without a message.
  Task<bool> wait();

 private:
  std::mutex mu_;
  bool fired_ = false, closed_ = false;
  Notify notify_;
};

namespace ssh {
// The hops of one connection, outermost first; the last is the target.
struct Chain {
  std::shared_ptr<Reactor> reactor;
  std::vector<std::shared_ptr<ConnState>> hops;
  std::shared_ptr<DisconnectSignal> signal;
  bool ended = false;  // reactor thread
  // Any thread: set once a hop has died, before its channels are failed, so whoever sees a channel
  // fail can tell a lost connection from a refused request.
  std::atomic<bool> lost{false};
  // Installs the turn hook that watches liveness, flushes channels and sends keep-alives (reactor
  // thread).
  static void watch(const std::shared_ptr<Chain>& chain);
  // Disconnects and frees every hop, innermost first (reactor thread).
  void release_all(bool send_disconnect);
};
}  // namespace ssh

class SshSession : public std::enable_shared_from_this<SshSession> {
 public:
  SshSession(SessionInfo info, std::shared_ptr<ssh::Chain> chain, std::shared_ptr<RemoteForwardTable> forwards);
  ~SshSession();

  const std::string& id() const { return info_.id; }
  const SessionInfo& info() const { return info_; }
  ssh::Reactor& reactor() const { return *chain_->reactor; }
  std::shared_ptr<ssh::Reactor> reactor_ptr() const { return chain_->reactor; }
  // Reactor thread only: the target's connection, and its libssh session (null once closed).
  std::shared_ptr<ssh::ConnState> target() const { return chain_->hops.back(); }
  // Whether the connection (or a hop it runs through) has died; any thread.
  bool connection_lost() const { return chain_->lost.load(); }

  // `wait_for_slot` false: a refusal while we hold other channels fails (after the one retry)
  // instead of waiting for one of ours to close; for extra channels that a caller can do without.
  Task<std::shared_ptr<ssh::Channel>> open_channel(bool wait_for_slot = true);
  // A "direct-tcpip" channel to host:port (the server resolves names); no retry, no time limit of
  // its own. A refusal is CoreError ssh with libssh's text.
  Task<std::shared_ptr<ssh::Channel>> open_direct_tcpip(std::string host, uint32_t port, std::string originator,
                                                        uint32_t originator_port);
  // The global requests "tcpip-forward" / "cancel-tcpip-forward", one at a time on the connection
  // (libssh tracks a single pending global request, keep-alives included). listen_forward answers
  // the port the server listens on (the reported one when `port` is 0).
  Task<uint32_t> listen_forward(std::string address, uint32_t port);
  Task<void> cancel_forward(std::string address, uint32_t port);
  Task<ExecOutput> exec(std::string command, std::shared_ptr<JobControl> job = nullptr);
  Task<ExecOutput> exec_input(std::string command, std::string input, std::shared_ptr<JobControl> job = nullptr);
  Task<int32_t> exec_streaming(std::string command, std::shared_ptr<JobControl> job,
                               std::function<void(std::string)> sink);
  Task<std::string> home_dir();
  Task<SessionSnapshot> snapshot();
  // Runs the environment script once, bounded by `limit`; never fails.
  Task<void> probe_environment(std::chrono::seconds limit);
  // Takes every attachment and closes each in the order of their kinds (the sampler, the sudo cache,
  // the terminals, SFTP), disconnects (reason 11), then the jump hosts from the innermost outwards.
  // Never fails; a second call does nothing.
  Task<void> close();

  SessionAttachments& attachments() { return attachments_; }
  RemoteForwardTable& remote_forwards() { return *remote_forwards_; }
  // The end of the connection, for the one watcher that announces it: the first call answers the
  // signal, every later one null.
  std::shared_ptr<DisconnectSignal> take_disconnect_signal();

  AsyncShared<RemoteEnvironment> environment;

  // Exec with every option: tolerant reading keeps what arrived when the connection is lost (the
  // environment probe); `deadline` interrupts a command that runs too long (CoreError ssh);
  // `output_limit` ends a command whose kept output would pass it (CoreError ssh,
  // output_limit_text), ignored when a line sink takes the output.
  struct ExecOptions {
    std::string input;
    std::shared_ptr<JobControl> job;
    bool tolerant = false;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::function<void(std::string)> line_sink;  // streaming when set
    size_t output_limit = kDefaultOutputLimit;
  };
  Task<ExecOutput> exec_with(std::string command, ExecOptions opts);

 private:
  SessionInfo info_;
  std::shared_ptr<ssh::Chain> chain_;
  std::shared_ptr<RemoteForwardTable> remote_forwards_;
  SessionAttachments attachments_;
  std::mutex disconnect_mu_;
  std::shared_ptr<DisconnectSignal> disconnect_rx_;  // under disconnect_mu_
  std::atomic<bool> closed_{false};
};

// The exit code of a command ended by `signal` (a name without "SIG"): 128 + its number.
int32_t signal_exit_code(std::string_view signal);

}  // namespace kavrin
