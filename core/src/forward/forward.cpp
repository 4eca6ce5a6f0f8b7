/*
 * Runs port-forward tunnels over an SSH session. open_forward records a tunnel in the registry,
 * announces it and spawns a runner, which either listens here (local and dynamic) or asks the
 * server to listen (remote), and starts a separate task for each connection. Those tasks open or
 * receive an SSH channel and hand the socket to ssh::relay_socket. Runners report through
 * apply_change, which alters the record under the registry's lock and announces a copy afterwards.
 * Closing works through the shared StopSignal: it wakes the runner, which leaves its loop and
 * cleans up after itself.
 */
#include "forward/forward.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <algorithm>
#include <array>
#include <deque>

#include "base/error.hpp"
#include "base/log.hpp"
#include "ssh/session.hpp"
#include "ssh/tunnel.hpp"
#include "util/format.hpp"
#include "util/uuid.hpp"
#include "util/utf8.hpp"

namespace kavrin {

namespace {

constexpr std::string_view kTarget = "kavrin_lib::forward";

using tcp = asio::ip::tcp;
using asio::use_awaitable;
using asio::experimental::as_tuple;

// Completion handler for spawned tasks, which nobody awaits. The pointer is null after a normal
// end; anything else is fatal, so a task has to catch the errors it expects before they reach this
// point.
struct AbortOnEscape {
  const char* where;
  void operator()(std::exception_ptr e) const {
    if (e) abort_on_escaped_exception(e, where);
  }
};

// Any thread: a new strand on the runtime, so one connection's socket work never runs on two threads.
asio::strand<asio::any_io_executor> new_strand() { return asio::make_strand(Runtime::get().executor()); }

// Unicode White_Space, for the blank test of a target host.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// An empty text is blank. The text is made valid UTF-8 first, so the lead byte alone tells a
// character's length: C2 A0 has n = 2, starts as 0x02 and becomes 0xA0, a no-break space.
bool is_blank(std::string_view text) {
  std::string valid = utf8_lossy(text);
  for (size_t i = 0; i < valid.size();) {
    auto b = static_cast<unsigned char>(valid[i]);
    size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n && i + k < valid.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    if (!is_white_space(c)) return false;
    i += n;
  }
  return true;
}

// The originator text of a peer: IPv4 dotted (also when it reached a dual-stack listener), IPv6
// compressed.
std::string address_text(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

// The addresses to bind or connect to: an IP literal as it is, a name resolved here.
Task<std::vector<tcp::endpoint>> endpoints_for(const std::string& host, uint16_t port, std::error_code& err) {
  // err is written only on failure, so callers pass it in clear and test it afterwards.
  std::vector<tcp::endpoint> eps;
  asio::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) {
    eps.emplace_back(addr, port);
    co_return eps;
  }
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver res(ex);
  std::string service = std::to_string(port);
  auto [rec, results] = co_await res.async_resolve(host, service, as_tuple(use_awaitable));
  if (rec) {
    err = rec;
    co_return eps;
  }
  for (auto& e : results) eps.push_back(e.endpoint());
  // An empty answer is turned into an error, so a caller that sees no error has at least one
  // endpoint.
  if (eps.empty()) err = asio::error::host_not_found;
  co_return eps;
}

// ---- Relaying -------------------------------------------------------------------------------------

// Hands the connected socket to the channel's reactor thread, which relays both ways until both
// directions have ended (ssh/tunnel.hpp), then closes the channel.
Task<void> relay(std::shared_ptr<ssh::Channel> channel, std::shared_ptr<tcp::socket> socket) {
  asio::error_code ec;
  // release takes the descriptor away from asio, which must not go on watching or closing it once
  // the channel's reactor thread uses it. From here on the socket object is empty, and closing it
  // again does not touch the relayed connection.
  int fd = socket->release(ec);
  if (ec) {
    socket->close(ec);
    co_return;  // dropping the channel closes it
  }
  co_await ssh::relay_socket(std::move(channel), fd);
}

// ---- Connection tasks -------------------------------------------------------------------------------

// A direct-tcpip channel for a client of ours, or null when the server would not open it.
Task<std::shared_ptr<ssh::Channel>> open_for_peer(const std::shared_ptr<SshSession>& session, const std::string& host,
                                                  uint16_t port, const tcp::endpoint& peer) {
  std::shared_ptr<ssh::Channel> ch;
  std::string originator = address_text(peer.address());
  // A refusal is an ordinary outcome for one connection, so it becomes null and each caller tells
  // its own client in its own way. Other exceptions pass through.
  try {
    ch = co_await session->open_direct_tcpip(host, port, std::move(originator), peer.port());
  } catch (const CoreError&) {
  }
  co_return ch;
}

// Spawned and not awaited, so everything is taken by value or shared pointer: the accept loop's
// frame may be gone while this still runs.
Task<void> relay_local_connection(std::shared_ptr<SshSession> session, std::string host, uint16_t port,
                                  std::shared_ptr<tcp::socket> socket, tcp::endpoint peer) {
  auto ch = co_await open_for_peer(session, host, port, peer);
  if (!ch) {
    asio::error_code ec;
    socket->close(ec);
    co_return;
  }
  co_await relay(std::move(ch), std::move(socket));
}

Task<void> relay_remote_connection(std::shared_ptr<ssh::Channel> channel, std::string host, uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  std::error_code err;
  auto eps = co_await endpoints_for(host, port, err);
  if (err) co_return;  // dropping the channel closes it
  auto socket = std::make_shared<tcp::socket>(ex);
  // Tries the endpoints in order until one connects, so a name with several addresses works when
  // only some of them answer.
  auto [ec, ep] = co_await asio::async_connect(*socket, eps, as_tuple(use_awaitable));
  (void)ep;
  if (ec) co_return;
  // Sends small writes at once, as interactive traffic needs. A failure here is ignored, since the
  // connection works without it.
  socket->set_option(tcp::no_delay(true), ec);
  co_await relay(std::move(channel), std::move(socket));
}

// Drops a SOCKS client that has not finished its greeting and request in time.
struct HandshakeExpired {
  // Shared, so the socket still exists if the timer fires late. A cancelled wait arrives with an
  // error and does nothing; a real expiry closes the socket, which fails the pending read or write
  // and so ends the handshake.
  std::shared_ptr<tcp::socket> socket;
  void operator()(const asio::error_code& ec) const {
    if (ec) return;
    asio::error_code ignored;
    socket->close(ignored);
  }
};

// Complete replies that differ only in the second byte, the reply code; the bound address and port
// are sent as zeros.
const std::array<uint8_t, 10> kSocksSucceeded = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
const std::array<uint8_t, 10> kSocksRefused = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
const std::array<uint8_t, 10> kSocksUnsupported = {5, 7, 0, 1, 0, 0, 0, 0, 0, 0};

Task<void> read_exact(tcp::socket& s, uint8_t* data, size_t n) {
  // An empty method list or host name asks for no bytes, and its buffer may have no address.
  if (n == 0) co_return;
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(data, n), as_tuple(use_awaitable));
  (void)got;
  // A client that hangs up early ends here too, because async_read reports an error unless all n
  // bytes arrived.
  if (ec) throw CoreError::from_io(ec);
}

Task<void> write_all(tcp::socket& s, const uint8_t* data, size_t n) {
  auto [ec, put] = co_await asio::async_write(s, asio::buffer(data, n), as_tuple(use_awaitable));
  (void)put;
  if (ec) throw CoreError::from_io(ec);
}

// The SOCKS5 handshake (no authentication, CONNECT only), then the relay. Runs on the socket's strand.
Task<void> socks5_handshake(std::shared_ptr<SshSession> session, std::shared_ptr<tcp::socket> socket,
                            tcp::endpoint peer, std::chrono::milliseconds limit) {
  auto& s = *socket;
  auto ex = co_await asio::this_coro::executor;
  // The timer lives in this frame, so leaving by an exception destroys it and cancels the wait.
  asio::steady_timer timer(ex);
  timer.expires_after(limit);
  timer.async_wait(HandshakeExpired{socket});

  // The greeting is the version and the number of methods that follow, 255 at most. The methods
  // are read only to reach the request behind them; the answer is "no authentication" whatever
  // they offer.
  uint8_t head[2];
  co_await read_exact(s, head, 2);
  if (head[0] != 5) throw CoreError::invalid("not SOCKS5");
  std::vector<uint8_t> methods(head[1]);
  co_await read_exact(s, methods.data(), methods.size());
  const uint8_t no_auth[2] = {5, 0};
  co_await write_all(s, no_auth, 2);

  // Version, command, a reserved byte and the address type, which decides how many address bytes
  // come before the port.
  uint8_t req[4];
  co_await read_exact(s, req, 4);
  if (req[0] != 5 || req[1] != 1) {
    co_await write_all(s, kSocksUnsupported.data(), kSocksUnsupported.size());
    throw CoreError::invalid("SOCKS command not supported");
  }
  std::string host;
  if (req[3] == 1) {
    asio::ip::address_v4::bytes_type b;
    co_await read_exact(s, b.data(), b.size());
    host = asio::ip::address_v4(b).to_string();
  } else if (req[3] == 3) {
    // A name is sent with its length in one byte. It goes to the server unresolved, so the lookup
    // happens on the far side of the tunnel.
    uint8_t len = 0;
    co_await read_exact(s, &len, 1);
    std::string name(len, '\0');
    co_await read_exact(s, reinterpret_cast<uint8_t*>(name.data()), len);
    host = utf8_lossy(name);
  } else if (req[3] == 4) {
    asio::ip::address_v6::bytes_type b;
    co_await read_exact(s, b.data(), b.size());
    host = asio::ip::address_v6(b).to_string();
  } else {
    throw CoreError::invalid("unsupported SOCKS address type");
  }
  uint8_t pb[2];
  co_await read_exact(s, pb, 2);
  // The port comes high byte first: 0x01 0xBB is 1 * 256 + 187 = 443.
  uint16_t port = static_cast<uint16_t>((pb[0] << 8) | pb[1]);
  // The client has said all it has to say; waiting for the server's answer is not idling.
  timer.cancel();

  // The client is answered only once the channel's fate is known, so a success reply means that
  // the server really opened the connection.
  auto ch = co_await open_for_peer(session, host, port, peer);
  if (!ch) {
    co_await write_all(s, kSocksRefused.data(), kSocksRefused.size());
    throw CoreError::ssh(format("could not reach {}:{}", host, port));
  }
  // Must be written before the relay starts: after that the socket belongs to the relay, and the
  // target's first bytes could overtake the reply.
  co_await write_all(s, kSocksSucceeded.data(), kSocksSucceeded.size());
  co_await relay(std::move(ch), socket);
}

Task<void> socks5_serve(std::shared_ptr<SshSession> session, std::shared_ptr<tcp::socket> socket, tcp::endpoint peer,
                        std::chrono::milliseconds limit) {
  // The error is kept so that the socket is closed on both ways out before anything is logged.
  // After a finished relay the descriptor has been released and the close finds nothing to do.
  std::optional<CoreError> failure;
  try {
    co_await socks5_handshake(std::move(session), socket, peer, limit);
  } catch (const CoreError& e) {
    failure = e;
  }
  asio::error_code ec;
  socket->close(ec);
  if (failure) log::debug(kTarget, format("socks5 tunnel ended: {}", failure->message()));
}

// ---- The runner -------------------------------------------------------------------------------------

struct Change {
  // port is read only for Listening and error only for Failed; the other kinds leave both at their
  // defaults.
  enum Kind { Listening, Connection, Failed, Ended, Closed } kind;
  uint16_t port = 0;
  std::string error;
};

struct ApplyChange {
  // Borrowed: the Change must outlive the update that applies it.
  const Change* change;
  void operator()(ForwardTunnel& r) const {
    switch (change->kind) {
      case Change::Listening:
        // Replaces the requested port with the real one, which matters when port 0 was asked for
        // and the system chose.
        r.bind_port = change->port;
        r.status = ForwardStatus::Listening;
        break;
      // Only ever counts up: it is the number of connections accepted so far, not of those still
      // open.
      case Change::Connection: ++r.connections; break;
      case Change::Failed:
        r.status = ForwardStatus::Failed;
        r.error = change->error;
        break;
      case Change::Ended:
        // A runner's normal end must not hide an earlier failure and its error text.
        if (r.status != ForwardStatus::Failed) r.status = ForwardStatus::Closed;
        break;
      case Change::Closed: r.status = ForwardStatus::Closed; break;
    }
  }
};

// Changes the record in the registry and announces the copy after the registry's lock is released; a
// tunnel that is gone from the registry changes nothing.
// gcc12-coro: arguments by reference (every caller awaits it at once) and the change a named local.
Task<void> apply_change(const std::shared_ptr<ForwardRegistry>& reg, const std::string& id, const Change& change) {
  const std::function<void(ForwardTunnel&)> apply = ApplyChange{&change};
  // update hands back a copy, so the announcement needs no lock and cannot hold up other users of
  // the registry.
  auto copy = co_await reg->update(id, apply);
  if (copy) emit_forward_update(reg->app(), *copy);
}

struct RunnerArgs {
  // The shared pointers keep the registry, the session and the signal alive for as long as the
  // runner needs them, whoever else lets go.
  std::shared_ptr<ForwardRegistry> reg;
  std::shared_ptr<SshSession> session;
  std::shared_ptr<StopSignal> stop;
  std::string id;
  ForwardRequest req;
};

// Runs on whichever thread raises the signal, while an acceptor may be used only from its strand,
// so the close is posted there. It completes the pending accept with an error, which wakes the
// loop.
struct CloseAcceptor {
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<tcp::acceptor> acceptor;
  void operator()() const {
    asio::post(strand, [a = acceptor] {
      asio::error_code ec;
      a->close(ec);
    });
  }
};

Task<std::error_code> bind_listener(tcp::acceptor& acceptor, const std::string& host, uint16_t port) {
  std::error_code err;
  auto eps = co_await endpoints_for(host, port, err);
  if (err) co_return err;
  for (auto& ep : eps) {
    // Each step runs only while ec is clear, and the first endpoint that reaches listen wins. A
    // failed one is closed before the next open, which would otherwise find the acceptor already
    // open. If none works, the last error is returned.
    asio::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(tcp::acceptor::max_listen_connections, ec);
    if (!ec) co_return std::error_code();
    asio::error_code ignored;
    acceptor.close(ignored);
    err = ec;
  }
  co_return err;
}

// Local and dynamic tunnels: a listener here; every accepted connection gets its own task.
Task<void> run_listener(RunnerArgs& a, asio::strand<asio::any_io_executor> strand) {
  auto acceptor = std::make_shared<tcp::acceptor>(strand);
  std::error_code err = co_await bind_listener(*acceptor, a.req.bind_host, a.req.bind_port);
  if (err) throw CoreError::from_io(err);
  asio::error_code ec;
  // Asks the system for the port in use, since a request for port 0 leaves the choice to it.
  auto local = acceptor->local_endpoint(ec);
  if (ec) throw CoreError::from_io(ec);
  const Change listening{Change::Listening, local.port(), {}};
  co_await apply_change(a.reg, a.id, listening);
  // If the tunnel was closed while it was still binding, on_raise runs the callback at once, so
  // the listener does not stay open.
  a.stop->on_raise(CloseAcceptor{strand, acceptor});
  const Change counted{Change::Connection, 0, {}};

  const bool dynamic = a.req.kind == ForwardKind::Dynamic;
  // A dynamic tunnel has no fixed target; these stay empty and unused, because each SOCKS request
  // names its own.
  const std::string target_host = a.req.target_host.value_or("");
  const uint16_t target_port = a.req.target_port.value_or(0);
  while (!a.stop->raised()) {
    auto conn_strand = new_strand();
    // The accepted socket is created on its own strand, so connections run independently of each
    // other and of the accept loop.
    auto [aec, sock] = co_await acceptor->async_accept(conn_strand, as_tuple(use_awaitable));
    // Comes before the error test: closing the acceptor also fails the accept, and that must end
    // the loop, not count as a passing shortage.
    if (a.stop->raised()) break;
    if (aec) {
      // Out of descriptors and the like: give the system a moment instead of spinning.
      asio::steady_timer pause(strand, std::chrono::milliseconds(50));
      co_await pause.async_wait(as_tuple(use_awaitable));
      continue;
    }
    asio::error_code pec;
    auto peer = sock.remote_endpoint(pec);
    if (pec) continue;  // the client has already gone
    sock.set_option(tcp::no_delay(true), pec);
    auto socket = std::make_shared<tcp::socket>(std::move(sock));
    co_await apply_change(a.reg, a.id, counted);
    // The connection tasks do not get the StopSignal. Raising it ends the accepting, not the
    // connections already handed over.
    if (dynamic)
      asio::co_spawn(conn_strand, socks5_serve(a.session, socket, peer, a.reg->socks_handshake_limit()),
                     AbortOnEscape{"socks5 connection"});
    else
      asio::co_spawn(conn_strand, relay_local_connection(a.session, target_host, target_port, socket, peer),
                     AbortOnEscape{"tunnel connection"});
  }
  acceptor->close(ec);
}

// What the server hands back for one remote tunnel, in arrival order.
struct Inbox {
  // Guards the queue, since connections are put in and taken out by different tasks that may be on
  // different threads.
  std::mutex mu;
  std::deque<ForwardedConnection> queue;
  Notify notify;
  void put(ForwardedConnection c) {
    {
      std::lock_guard lk(mu);
      queue.push_back(std::move(c));
    }
    // Notified after the lock is released, so the woken runner does not run straight into it.
    notify.notify_waiters();
  }
  std::optional<ForwardedConnection> take() {
    std::lock_guard lk(mu);
    if (queue.empty()) return std::nullopt;
    auto c = std::move(queue.front());
    queue.pop_front();
    return c;
  }
};

struct InboxReceiver {
  std::shared_ptr<Inbox> inbox;
  void operator()(ForwardedConnection c) const { inbox->put(std::move(c)); }
};

// Wakes the runner without a connection, so that it looks at the StopSignal again.
struct WakeInbox {
  std::shared_ptr<Inbox> inbox;
  void operator()() const { inbox->notify.notify_waiters(); }
};

// A tunnel puts in only a key that is free and takes out only its own entry, so a second request
// for a forward that already runs (which the server refuses) cannot cut off the first.
bool table_insert(RemoteForwardTable& t, const RemoteForwardTable::Key& key, const std::shared_ptr<Inbox>& inbox) {
  // The inbox's address marks the owner of the entry; table_remove passes the same address, and
  // the receiver's shared pointer keeps the inbox alive while the entry exists.
  return t.insert(key, inbox.get(), InboxReceiver{inbox});
}

void table_remove(RemoteForwardTable& t, const RemoteForwardTable::Key& key, const std::shared_ptr<Inbox>& inbox) {
  t.remove(key, inbox.get());
}

// Remote tunnels: the server listens and hands every connection back as a forwarded-tcpip channel.
Task<void> run_remote(RunnerArgs& a) {
  auto inbox = std::make_shared<Inbox>();
  auto& table = a.session->remote_forwards();
  const std::string host = a.req.bind_host;
  const RemoteForwardTable::Key requested{host, a.req.bind_port};
  // Registered before the server is asked, because it may send connections as soon as it listens,
  // before its answer has been handled here.
  table_insert(table, requested, inbox);

  uint32_t reported = 0;
  std::optional<CoreError> refused;
  try {
    reported = co_await a.session->listen_forward(host, a.req.bind_port);
  } catch (const CoreError& e) {
    refused = e;
  }
  if (refused) {
    // The entry goes before the error does, or the table would keep a receiver for a forward that
    // never ran.
    table_remove(table, requested, inbox);
    throw *refused;
  }
  // A forward asked with port 0 is keyed by the port the server chose, so its connections (which
  // name that port) are routed and its removal finds it.
  const uint16_t effective = static_cast<uint16_t>(reported != 0 ? reported : a.req.bind_port);
  const RemoteForwardTable::Key key{host, effective};
  if (key != requested) {
    // The new key goes in before the old one comes out, so there is no moment without a receiver.
    table_insert(table, key, inbox);
    table_remove(table, requested, inbox);
  }
  const Change listening{Change::Listening, effective, {}};
  co_await apply_change(a.reg, a.id, listening);
  a.stop->on_raise(WakeInbox{inbox});
  const Change counted{Change::Connection, 0, {}};

  const std::string target_host = a.req.target_host.value_or("");
  const uint16_t target_port = a.req.target_port.value_or(0);
  for (;;) {
    // The ticket is taken before both checks. A connection or a stop that arrives between them and
    // the wait then still ends the wait, where otherwise the wake-up would be lost.
    auto t = inbox->notify.ticket();
    // Tested before the queue, so a stop wins over waiting connections; those are dropped with the
    // inbox, and dropping a channel closes it.
    if (a.stop->raised()) break;
    if (auto c = inbox->take()) {
      co_await apply_change(a.reg, a.id, counted);
      asio::co_spawn(new_strand(), relay_remote_connection(std::move(c->channel), target_host, target_port),
                     AbortOnEscape{"remote tunnel connection"});
      continue;
    }
    co_await inbox->notify.wait(t);
  }
  // The session may already be gone, in which case there is nothing left to cancel. The table
  // entry is removed after the attempt either way.
  try {
    co_await a.session->cancel_forward(host, effective);
  } catch (const CoreError&) {
  }
  table_remove(table, key, inbox);
}

// The arguments are moved into this frame and lent by reference to the two loops. A CoreError from
// either one becomes the tunnel's Failed state with its message; a loop that simply returns is
// reported as Ended.
Task<void> forward_runner(RunnerArgs a, asio::strand<asio::any_io_executor> strand) {
  std::optional<CoreError> failure;
  try {
    if (a.req.kind == ForwardKind::Remote)
      co_await run_remote(a);
    else
      co_await run_listener(a, strand);
  } catch (const CoreError& e) {
    failure = e;
  }
  const Change end = failure ? Change{Change::Failed, 0, failure->message()} : Change{Change::Ended, 0, {}};
  co_await apply_change(a.reg, a.id, end);
}

}  // namespace

// ---- Records ----------------------------------------------------------------------------------------

std::string_view forward_kind_text(ForwardKind kind) {
  switch (kind) {
    case ForwardKind::Local: return "local";
    case ForwardKind::Remote: return "remote";
    case ForwardKind::Dynamic: return "dynamic";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so the compiler
  // can point out a kind that was added but not handled.
  return "local";
}

std::string_view forward_status_text(ForwardStatus status) {
  switch (status) {
    case ForwardStatus::Starting: return "starting";
    case ForwardStatus::Listening: return "listening";
    case ForwardStatus::Failed: return "failed";
    case ForwardStatus::Closed: return "closed";
  }
  return "starting";
}

ForwardRequest ForwardRequest::from_json(const Json& v) {
  json::expect_object(v, "struct ForwardRequest");
  ForwardRequest r;
  // kind and bindPort are required, the rest optional. Whether a target is needed depends on the
  // kind and is checked in open_forward, not here.
  std::string kind = json::as_string(json::field(v, "kind"));
  if (kind == "local")
    r.kind = ForwardKind::Local;
  else if (kind == "remote")
    r.kind = ForwardKind::Remote;
  else if (kind == "dynamic")
    r.kind = ForwardKind::Dynamic;
  else
    throw DecodeError("unknown variant `" + kind + "`, expected one of `local`, `remote`, `dynamic`");
  if (auto* h = json::opt_field(v, "bindHost")) r.bind_host = json::as_string(*h);
  r.bind_port = static_cast<uint16_t>(json::as_unsigned(json::field(v, "bindPort"), 65535, "u16"));
  if (auto* h = json::opt_field(v, "targetHost")) r.target_host = json::as_string(*h);
  if (auto* p = json::opt_field(v, "targetPort"))
    r.target_port = static_cast<uint16_t>(json::as_unsigned(*p, 65535, "u16"));
  return r;
}

Json ForwardTunnel::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["sessionId"] = session_id;
  j["kind"] = forward_kind_text(kind);
  j["bindHost"] = bind_host;
  j["bindPort"] = bind_port;
  // Missing values are written as null, so the window always finds the same keys.
  j["targetHost"] = target_host ? Json(*target_host) : Json(nullptr);
  j["targetPort"] = target_port ? Json(*target_port) : Json(nullptr);
  j["status"] = forward_status_text(status);
  j["error"] = error ? Json(*error) : Json(nullptr);
  j["connections"] = connections;
  return j;
}

// ---- StopSignal ---------------------------------------------------------------------------------------

void StopSignal::raise() {
  // The callbacks are swapped out and run after the lock is released, so one of them may call
  // raised() or on_raise() without a deadlock. Only the first raise gets past the test, so each
  // callback runs once.
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lk(mu_);
    if (raised_) return;
    raised_ = true;
    fns.swap(fns_);
  }
  for (auto& f : fns) f();
}

bool StopSignal::raised() const {
  std::lock_guard lk(mu_);
  return raised_;
}

void StopSignal::on_raise(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    // Decided under the same lock that raise() takes: the callback is either stored in time for it
    // or, when the signal is already up, run right here on the caller's thread.
    if (!raised_) {
      fns_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

// ---- The registry ---------------------------------------------------------------------------------------

Task<void> ForwardRegistry::insert(ForwardTunnel record, std::shared_ptr<StopSignal> stop) {
  auto g = co_await lock_.write();
  // Copied first, because the assignment below moves the record, id included, into the entry.
  std::string id = record.id;
  tunnels_[std::move(id)] = Entry{std::move(record), std::move(stop)};
}

Task<std::optional<ForwardTunnel>> ForwardRegistry::update(const std::string& id,
                                                           const std::function<void(ForwardTunnel&)>& change) {
  auto g = co_await lock_.write();
  auto it = tunnels_.find(id);
  if (it == tunnels_.end()) co_return std::nullopt;
  change(it->second.record);
  // The copy is made while the lock is still held, so it shows exactly the state this change
  // produced.
  co_return it->second.record;
}

Task<std::vector<ForwardTunnel>> ForwardRegistry::records(std::optional<std::string> session_id) {
  // Copies, so the caller can use the list after the lock is released; without a session id every
  // tunnel is included.
  std::vector<ForwardTunnel> out;
  auto g = co_await lock_.read();
  for (const auto& [id, entry] : tunnels_)
    if (!session_id || entry.record.session_id == *session_id) out.push_back(entry.record);
  co_return out;
}

Task<std::shared_ptr<StopSignal>> ForwardRegistry::stop_of(const std::string& id) {
  auto g = co_await lock_.read();
  auto it = tunnels_.find(id);
  // Null stands for an unknown id; close_forward turns it into its "not found" error.
  co_return it == tunnels_.end() ? nullptr : it->second.stop;
}

Task<std::vector<std::string>> ForwardRegistry::session_tunnels(const std::string& session_id) {
  // Only the ids are collected under the lock. Closing a tunnel takes the write lock itself and
  // would wait forever for a reader that held on.
  std::vector<std::string> ids;
  auto g = co_await lock_.read();
  for (const auto& [id, entry] : tunnels_)
    if (entry.record.session_id == session_id) ids.push_back(id);
  co_return ids;
}

// ---- Registry operations --------------------------------------------------------------------------------

void emit_forward_update(const AppHandle& app, const ForwardTunnel& tunnel) {
  // A failed announcement is logged and dropped: the tunnel itself works without it, and the
  // callers have no use for the error.
  try {
    app->emit("forward://update", tunnel.to_json());
  } catch (const std::exception& e) {
    log::debug(kTarget, format("could not announce tunnel {}: {}", tunnel.id, e.what()));
  }
}

Task<ForwardTunnel> open_forward(std::shared_ptr<ForwardRegistry> registry, std::shared_ptr<SshSession> session,
                                 ForwardRequest request) {
  // Checked before anything is recorded, so a refused request leaves no trace in the registry. A
  // target port of 0 is refused because nothing can be reached there, while bind port 0 is allowed
  // and means "choose one".
  if (request.kind != ForwardKind::Dynamic) {
    if (!request.target_host || is_blank(*request.target_host))
      throw CoreError::invalid("target host is required for local and remote forwards");
    if (!request.target_port || *request.target_port == 0)
      throw CoreError::invalid("target port is required for local and remote forwards");
  }
  ForwardTunnel rec;
  rec.id = new_uuid();
  rec.session_id = session->id();
  rec.kind = request.kind;
  rec.bind_host = request.bind_host;
  rec.bind_port = request.bind_port;
  rec.target_host = request.target_host;
  rec.target_port = request.target_port;
  auto stop = std::make_shared<StopSignal>();
  // Has to come before the runner starts, since apply_change does nothing for an id that the
  // registry does not hold.
  co_await registry->insert(rec, stop);
  // The runner starts after the announcement: its first change (listening, failed) must not reach
  // the window before "starting" does, or the window would keep showing the older state.
  emit_forward_update(registry->app(), rec);
  auto strand = new_strand();
  RunnerArgs args{registry, session, stop, rec.id, request};
  // The runner and its acceptor share this strand, which is what lets CloseAcceptor post its close
  // there.
  asio::co_spawn(strand, forward_runner(std::move(args), strand), AbortOnEscape{"tunnel runner"});
  // The record as it was at the start; the real port or a bind failure arrives later as an update.
  co_return rec;
}

Task<std::vector<ForwardTunnel>> list_forwards(std::shared_ptr<ForwardRegistry> registry,
                                               std::optional<std::string> session_id) {
  co_return co_await registry->records(std::move(session_id));
}

Task<void> close_forward(std::shared_ptr<ForwardRegistry> registry, std::string tunnel_id) {
  auto stop = co_await registry->stop_of(tunnel_id);
  if (!stop) throw CoreError::invalid(format("forward {} not found", tunnel_id));
  // Raised before the status changes, so the tunnel is already being stopped when "closed" is
  // announced. The record itself stays, and closing the same id again runs no callback twice.
  stop->raise();
  const Change closed{Change::Closed, 0, {}};
  co_await apply_change(registry, tunnel_id, closed);
}

Task<void> close_session_forwards(std::shared_ptr<ForwardRegistry> registry, std::string session_id) {
  auto ids = co_await registry->session_tunnels(session_id);
  for (auto& id : ids) {
    // A tunnel that disappeared since the ids were read must not keep the others from being
    // closed.
    try {
      co_await close_forward(registry, id);
    } catch (const CoreError&) {
    }
  }
}

}  // namespace kavrin
