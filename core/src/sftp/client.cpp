/*
 * Speaks SFTP version 3 over a byte stream: requests are numbered and appended to one shared
 * output queue, and incoming packets are matched by number to the callers waiting for them.
 * Sending never waits, so many requests can be under way together; the waiting happens in
 * PendingReply::get. The link takes queued bytes and hands received ones back to the core, which
 * fails every open request once the stream ends or carries nonsense. Start-up must finish the
 * version exchange before other requests go out. The file reader and writer build pipelines on
 * this, and the slot keeps one client per session and replaces it when it has ended.
 */
#include "sftp/client.hpp"

#include <asio/experimental/as_tuple.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <unordered_map>

#include "base/log.hpp"

namespace kavrin::sftp {

namespace {

constexpr const char* kLog = "kavrin_lib::ssh::sftp_client";
// Replies larger than this are a broken stream: no request of ours asks for more than a few
// hundred KiB, and READDIR batches stay far below it.
constexpr size_t kMaxReply = 8u << 20;
// The starting size of the reader's buffer; read_loop doubles it when a larger packet has to be
// gathered.
constexpr size_t kReadChunk = 256 * 1024;

// ---- Wire encoding ------------------------------------------------------------------------------

void put_be32(char* p, uint32_t x) {
  // Writes in place, most significant byte first, so a length can be filled in after the packet
  // behind it has been built.
  p[0] = char(x >> 24);
  p[1] = char(x >> 16);
  p[2] = char(x >> 8);
  p[3] = char(x);
}
uint32_t get_be32(const std::byte* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Packets are built straight into the bytes the link sends.
struct Out {
  // Only a reference: the packet goes to the end of whatever the string already holds, be it the
  // shared queue or a separate payload.
  std::string& v;
  void u8(uint8_t x) { v.push_back(char(x)); }
  void u32(uint32_t x) {
    char b[4];
    put_be32(b, x);
    v.append(b, 4);
  }
  void u64(uint64_t x) {
    u32(uint32_t(x >> 32));
    u32(uint32_t(x));
  }
  // Without a length in front, for payloads that are already encoded; bytes() adds the length that
  // the protocol's strings need.
  void raw(std::span<const std::byte> d) { v.append(reinterpret_cast<const char*>(d.data()), d.size()); }
  void bytes(std::span<const std::byte> d) {
    u32(uint32_t(d.size()));
    raw(d);
  }
  void str(std::string_view s) { bytes(std::as_bytes(std::span(s.data(), s.size()))); }
  // The flags word tells the server which fields follow, so the tests here and below must agree
  // and the order is fixed. Owner and group, and likewise the two times, share one flag: a uid
  // without a gid is left out entirely.
  void attrs(const FileAttrs& a) {
    uint32_t flags = 0;
    if (a.size) flags |= fx::ATTR_SIZE;
    if (a.uid && a.gid) flags |= fx::ATTR_UIDGID;
    if (a.permissions) flags |= fx::ATTR_PERMISSIONS;
    if (a.atime && a.mtime) flags |= fx::ATTR_ACMODTIME;
    u32(flags);
    if (a.size) u64(*a.size);
    if (a.uid && a.gid) {
      u32(*a.uid);
      u32(*a.gid);
    }
    if (a.permissions) u32(*a.permissions);
    if (a.atime && a.mtime) {
      u32(*a.atime);
      u32(*a.mtime);
    }
  }
};

// A cursor over a reply that it does not own; the bytes must outlive it. Each read checks the
// remaining length first, so a truncated reply ends in an sftp error and not in a read past the
// end.
struct In {
  const std::byte* p;
  size_t n;
  explicit In(std::span<const std::byte> s) : p(s.data()), n(s.size()) {}
  [[noreturn]] static void bad() { throw CoreError::sftp("Bad message: malformed reply"); }
  void need(size_t k) const {
    if (n < k) bad();
  }
  uint8_t u8() {
    need(1);
    uint8_t x = uint8_t(p[0]);
    p += 1, n -= 1;
    return x;
  }
  uint32_t u32() {
    need(4);
    uint32_t x = get_be32(p);
    p += 4, n -= 4;
    return x;
  }
  uint64_t u64() {
    // The high half is read in its own statement because the operands of "|" have no fixed order
    // of evaluation.
    uint64_t hi = u32();
    return (hi << 32) | u32();
  }
  // The span points into the reply, so it is valid only as long as the reply's body.
  std::span<const std::byte> bytes() {
    uint32_t len = u32();
    // The length comes from the server: one of 100 with 10 bytes left throws here.
    need(len);
    std::span<const std::byte> s(p, len);
    p += len, n -= len;
    return s;
  }
  std::string str() {
    auto s = bytes();
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
  }
  FileAttrs attrs() {
    FileAttrs a;
    uint32_t flags = u32();
    if (flags & fx::ATTR_SIZE) a.size = u64();
    if (flags & fx::ATTR_UIDGID) {
      a.uid = u32();
      a.gid = u32();
    }
    if (flags & fx::ATTR_PERMISSIONS) a.permissions = u32();
    if (flags & fx::ATTR_ACMODTIME) {
      a.atime = u32();
      a.mtime = u32();
    }
    // The extended pairs are unused but must be stepped over, since in a directory listing the
    // next entry begins right behind them.
    if (flags & fx::ATTR_EXTENDED) {
      uint32_t count = u32();
      for (uint32_t i = 0; i < count; ++i) {
        bytes();
        bytes();
      }
    }
    return a;
  }
};

// Variadic rather than an initializer list (gcc12-coro: no initializer lists in coroutine bodies).
template <typename... S>
std::string payload_of(const S&... strings) {
  // Each argument becomes a length-prefixed string, in argument order, which is how the protocol
  // lays out requests made of paths or handles.
  std::string v;
  Out o{v};
  (o.str(std::string_view(strings)), ...);
  return v;
}

}  // namespace

// Stands in for the server's message when a status reply carries none.
std::string status_name(uint32_t code) {
  switch (code) {
    case fx::OK: return "Success";
    case fx::EOF_: return "End of file";
    case fx::NO_SUCH_FILE: return "No such file";
    case fx::PERMISSION_DENIED: return "Permission denied";
    case fx::FAILURE: return "Failure";
    case fx::BAD_MESSAGE: return "Bad message";
    case fx::NO_CONNECTION: return "No connection";
    case fx::CONNECTION_LOST: return "Connection lost";
    case fx::OP_UNSUPPORTED: return "Operation unsupported";
  }
  return "Unknown status " + std::to_string(code);
}

void expect_ok(const Reply& r) {
  if (r.type != fx::STATUS) throw CoreError::sftp("Unexpected packet");
  In in(r.body);
  uint32_t code = in.u32();
  if (code == fx::OK) return;
  std::string msg;
  // The message is optional: with fewer than four bytes left there is not even a length to read,
  // and the name of the code is used.
  if (in.n >= 4) msg = in.str();
  throw StatusError(code, msg.empty() ? status_name(code) : msg);
}

namespace {
// The one reading of status replies. Requests on paths report the sftp error; reads and writes of
// an open handle report I/O errors with the server's text (a lost stream stays the sftp error).
using MakeError = CoreError (*)(std::string);

// A status reply as the error `make` builds with the server's text; any other type "Unexpected packet".
[[noreturn]] void fail_reply(const Reply& r, MakeError make = &CoreError::sftp) {
  // expect_ok is called for its exception. It returns only for an OK status, for instance where a
  // handle was due, and that ends in the last line; a reply that is no status already throws
  // inside it as an sftp error.
  try {
    expect_ok(r);
  } catch (const StatusError& e) {
    throw make(e.text());
  }
  throw make("Unexpected packet");
}

void require_ok(const Reply& r, MakeError make = &CoreError::sftp) {
  if (r.type != fx::STATUS) fail_reply(r, make);
  // Reads the code from the start of the body and leaves the message unparsed on success;
  // fail_reply parses the reply afresh.
  if (In(r.body).u32() != fx::OK) fail_reply(r, make);
}

// True for the end-of-file status; false for a reply of `type`; anything else throws.
bool is_eof(const Reply& r, uint8_t type, MakeError make = &CoreError::sftp) {
  if (r.type == type) return false;
  if (r.type == fx::STATUS && In(r.body).u32() == fx::EOF_) return true;
  fail_reply(r, make);
}
}  // namespace

// ---- Pending replies ----------------------------------------------------------------------------

struct PendingReply::State {
  // Guards the fields below until done is set. After that nothing writes reply or error again, so
  // the waiter reads them without the lock.
  std::mutex mu;
  bool done = false;
  Reply reply;
  std::string error;  // non-empty: the stream failed before the reply came
  std::function<void()> wake;

  // Called from the link's side or from fail_all. The first completion wins; a later one changes
  // nothing.
  void complete(Reply r, std::string err) {
    std::function<void()> w;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      reply = std::move(r);
      error = std::move(err);
      // Moved out and called after the lock is released, so foreign code never runs under it, and
      // the state no longer holds on to the waiter's handler.
      w = std::move(wake);
    }
    if (w) w();
  }
};

namespace {
// The initiation of a wait: a plain object (gcc12-coro: no lambdas in coroutine bodies).
struct WaitInit {
  std::shared_ptr<PendingReply::State> st;
  template <typename Handler>
  void operator()(Handler&& handler) {
    // Asio's completion handlers can only be moved while std::function needs something copyable,
    // hence the shared pointer.
    auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    auto ex = asio::get_associated_executor(*h);
    // Posted to the waiter's own executor, so the coroutine resumes there and not inside
    // complete() on the link's thread.
    std::function<void()> wake = [h, ex]() { asio::post(ex, [h]() mutable { (*h)(); }); };
    {
      // The reply may arrive between the check in get() and this point. Testing done again under
      // the lock that complete() takes closes that gap; otherwise the wake-up would be stored
      // after its only use and the caller would wait for ever.
      std::lock_guard lk(st->mu);
      if (!st->done) {
        st->wake = std::move(wake);
        return;
      }
    }
    wake();
  }
};
}  // namespace

// Meant to be called once per request: the reply is moved out, and there is room for one waiter
// only. A lost stream shows up here and not when the request is sent.
Task<Reply> PendingReply::get() {
  if (!s_) throw CoreError::sftp("no request");
  bool ready;
  {
    std::lock_guard lk(s_->mu);
    ready = s_->done;
  }
  if (ready) {
    // Already here (a pipeline's later replies usually are): no trip through the executor.
    if (!s_->error.empty()) throw CoreError::sftp(s_->error);
    co_return std::move(s_->reply);
  }
  // gcc12-coro: the initiation is named before the co_await.
  WaitInit init{s_};
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(init), asio::use_awaitable);
  if (!s_->error.empty()) throw CoreError::sftp(s_->error);
  co_return std::move(s_->reply);
}

// ---- The client's core: shared by the user-facing handle and the link ---------------------------

struct SftpClient::Core : SftpLink::Peer, std::enable_shared_from_this<SftpClient::Core> {
  explicit Core(std::unique_ptr<SftpLink> l) : link(std::move(l)) {}

  std::unique_ptr<SftpLink> link;

  // Guards the maps, flags and output queue below. It is not recursive, so completions and calls
  // into the link are made after releasing it. The extensions, limits and version are written
  // during start-up only and read without it.
  mutable std::mutex mu;
  // Requests sent and not yet answered, by id. INIT has no id of its own and waits under 0.
  std::unordered_map<uint32_t, std::shared_ptr<PendingReply::State>> pending;
  uint32_t next_id = 1;
  // Set by fail_all: no reply can come any more and new requests fail at once. closing means that
  // shutting the stream has begun, which happens once.
  bool dead = false;
  bool closing = false;
  std::string dead_reason;
  // Requests not yet taken by the link; one wake-up of the link per batch.
  std::string out;
  // True from the moment the link was told about output until it takes the queue; requests added
  // in between travel with the same batch.
  bool signalled = false;

  Extensions ext;
  Limits lim;
  uint32_t version = 0;
  uint32_t max_read = uint32_t(kFallbackIo);
  uint32_t max_write = uint32_t(kFallbackIo);

  // Registers a reply slot and appends one packet, built by `fill` after the header, to the queue;
  // wakes the link when the queue was idle. Never waits.
  template <typename Fill>
  PendingReply enqueue(uint8_t type, bool with_id, Fill&& fill) {
    PendingReply r;
    bool wake;
    {
      std::lock_guard lk(mu);
      r = append_locked(type, with_id, fill);
      wake = take_wake_locked();
    }
    // Outside the lock, because a link may answer by calling take_output, which locks it again.
    if (wake) link->output_ready();
    return r;
  }

  // Several requests in one batch: one lock and at most one wake-up of the link.
  template <typename Fill>
  void enqueue_many(size_t count, uint8_t type, std::vector<PendingReply>& into, Fill&& fill) {
    bool wake;
    {
      // Held over the whole batch, so its packets lie next to each other in the queue with no
      // other request between them.
      std::lock_guard lk(mu);
      for (size_t i = 0; i < count; ++i) {
        into.push_back(append_locked(type, true, [&](Out& o) { fill(o, i); }));
      }
      wake = take_wake_locked();
    }
    if (wake) link->output_ready();
  }

  // The caller holds the lock. On a dead client the returned reply is already complete with the
  // reason, so senders need no error path of their own.
  template <typename Fill>
  PendingReply append_locked(uint8_t type, bool with_id, Fill&& fill) {
    auto st = std::make_shared<PendingReply::State>();
    if (dead) {
      st->done = true;
      st->error = dead_reason.empty() ? "Connection lost" : dead_reason;
      return PendingReply(st);
    }
    uint32_t id = 0;
    if (with_id) {
      id = next_id++;
      // After the highest 32-bit id the counter skips 0, which is reserved for the version
      // exchange.
      if (next_id == 0) next_id = 1;
    }
    pending.emplace(id, st);
    // The queue may already hold other packets, so the place of this one's length is remembered
    // and filled in at the end.
    size_t at = out.size();
    Out o{out};
    o.u32(0);
    o.u8(type);
    if (with_id) o.u32(id);
    fill(o);
    // The length does not count its own four bytes: INIT takes 9 bytes with its type and version,
    // and its length field says 5.
    put_be32(out.data() + at, uint32_t(out.size() - at - 4));
    return PendingReply(st);
  }

  // Gives true once per batch; the link has to call take_output before it is woken again.
  bool take_wake_locked() {
    if (dead || signalled || out.empty()) return false;
    signalled = true;
    return true;
  }

  void fail_all(const std::string& why) {
    std::unordered_map<uint32_t, std::shared_ptr<PendingReply::State>> lost;
    std::string reason;
    {
      std::lock_guard lk(mu);
      if (!dead) {
        // The first reason is kept, so a later close does not cover up why the stream really
        // failed.
        dead = true;
        dead_reason = why;
      }
      // The map is emptied under the lock and its requests are completed outside it. Since dead is
      // already set, none can be added behind this.
      lost.swap(pending);
      out.clear();
      reason = dead_reason;
    }
    for (auto& [id, st] : lost) st->complete({}, reason);
  }

  // Takes one packet without its length field. A VERSION reply has no id and is matched to the
  // slot that INIT left under 0.
  void deliver(std::span<const std::byte> packet) {
    In in(packet);
    uint8_t type = in.u8();
    uint32_t id = 0;
    if (type != fx::VERSION) id = in.u32();
    std::shared_ptr<PendingReply::State> st;
    {
      std::lock_guard lk(mu);
      auto it = pending.find(id);
      // Every request stays registered until its reply, also when nobody waits for it any more:
      // an id we never sent (or answered twice) means replies no longer match their requests, and
      // dropping it would leave the request it was meant for waiting for ever.
      if (it == pending.end()) throw CoreError::sftp("Bad message: reply for an unknown request");
      st = std::move(it->second);
      pending.erase(it);
    }
    Reply r;
    r.type = type;
    // Copied, because the packet lies in the link's buffer, which is used again for the next read.
    r.body.assign(in.p, in.p + in.n);
    st->complete(std::move(r), {});
  }

  // ---- SftpLink::Peer: on the link's thread ----

  size_t received(std::span<const std::byte> bytes) override {
    {
      // Nothing waits for what comes after the client has failed.
      std::lock_guard lk(mu);
      // Reporting everything as used lets the link drop the bytes and not offer them again.
      if (dead) return bytes.size();
    }
    size_t at = 0;
    try {
      // Handles whole packets and returns how many bytes they took. With a length of 5 and only 3
      // more bytes present it returns 0, and the link must offer those 7 bytes again together with
      // what follows.
      while (bytes.size() - at >= 4) {
        size_t len = get_be32(bytes.data() + at);
        if (len == 0 || len > kMaxReply) throw CoreError::sftp("Bad message: reply of " + std::to_string(len) + " bytes");
        if (bytes.size() - at - 4 < len) break;
        deliver(bytes.subspan(at + 4, len));
        at += 4 + len;
      }
    } catch (const std::exception& e) {
      // Exceptions stop here, so a malformed reply fails the client and not the link's reading
      // loop.
      broken(std::string("Connection lost: ") + e.what());
      return bytes.size();
    }
    return at;
  }

  // The stream carries something that is not a reply of ours: nothing after it can be trusted.
  // Every request fails, and the stream is closed rather than left open (the server, or the
  // channel, would otherwise live on with a client nobody can use).
  void broken(const std::string& why) {
    bool close_it;
    {
      std::lock_guard lk(mu);
      close_it = !dead && !closing;
      closing = true;
    }
    // Runs before the close is started, so that waiting callers see this reason and not the
    // "session closed" that ended() reports once closing is set.
    fail_all(why);
    // Started as a task of its own because received() is a plain function that cannot wait; the
    // shared pointer keeps the core and its link alive until the close is done.
    if (close_it) asio::co_spawn(Runtime::get().executor(), close_link(shared_from_this()), asio::detached);
  }

  void take_output(std::string& into) override {
    std::lock_guard lk(mu);
    // Cleared together with taking the queue, so a request appended right afterwards wakes the
    // link again.
    signalled = false;
    // Swapping avoids copying the batch and gives the queue the link's emptied buffer to reuse.
    if (into.empty())
      into.swap(out);
    else
      into.append(out);
    out.clear();
  }

  void ended(const std::string& why) override {
    bool was_closing;
    {
      std::lock_guard lk(mu);
      was_closing = closing;
    }
    // An end that follows our own close is no lost connection, so the link's reason is left out.
    if (was_closing)
      fail_all("SFTP session closed");
    else
      fail_all(why.empty() ? std::string("Connection lost") : "Connection lost: " + why);
  }

  // Static and given a shared pointer by value, so the coroutine itself owns the core while it
  // waits. A failure is only logged, as no caller could use the stream any more.
  static Task<void> close_link(std::shared_ptr<Core> self) {
    try {
      co_await self->link->close();
    } catch (const std::exception& e) {
      log::debug(kLog, std::string("closing the SFTP stream: ") + e.what());
    }
  }
};

// ---- Links over task-driven byte streams --------------------------------------------------------

void SftpTransport::start(std::weak_ptr<Peer> peer) {
  // Held weakly because the core owns this link; a strong pointer back would keep both alive for
  // ever.
  peer_ = peer;
  // The reader holds the client's core until the stream ends, so neither goes while a read is in flight.
  if (auto p = peer.lock()) asio::co_spawn(Runtime::get().executor(), read_loop(this, std::move(p)), asio::detached);
}

// Starts the writing loop unless one is running, so that packets of two batches never mix on the
// stream. A wake-up during a running loop is noted in again_.
void SftpTransport::output_ready() {
  auto p = peer_.lock();
  if (!p) return;
  {
    std::lock_guard lk(mu_);
    if (writing_) {
      again_ = true;
      return;
    }
    writing_ = true;
  }
  asio::co_spawn(Runtime::get().executor(), write_loop(this, std::move(p)), asio::detached);
}

Task<void> SftpTransport::read_loop(SftpTransport* self, std::shared_ptr<Peer> peer) {
  std::vector<std::byte> buf(kReadChunk);
  size_t have = 0;
  std::string why;
  try {
    for (;;) {
      // Leaves at least 4096 bytes free for each read: an unfinished packet that fills the 256 KiB
      // buffer makes it grow to 512 KiB.
      if (buf.size() - have < 4096) buf.resize(buf.size() * 2);
      size_t n = co_await self->read_some(std::span(buf).subspan(have));
      if (n == 0) break;
      have += n;
      size_t used = peer->received(std::span<const std::byte>(buf.data(), have));
      if (used > 0) {
        // Brings the unfinished packet to the front, where the next read continues it. The ranges
        // can overlap, hence memmove.
        std::memmove(buf.data(), buf.data() + used, have - used);
        have -= used;
      }
    }
  } catch (const std::exception& e) {
    why = e.what();
  }
  // Reached on a normal end as well, with an empty reason; either way the open requests get their
  // answer.
  peer->ended(why);
}

Task<void> SftpTransport::write_loop(SftpTransport* self, std::shared_ptr<Peer> peer) {
  std::string buf;
  for (;;) {
    buf.clear();
    peer->take_output(buf);
    if (buf.empty()) {
      std::lock_guard lk(self->mu_);
      // A request may have been queued after the empty take above, while writing_ still turned its
      // wake-up away. Checking again_ under the same lock as clearing writing_ keeps that request
      // from being left in the queue.
      if (self->again_) {
        self->again_ = false;
        continue;
      }
      self->writing_ = false;
      co_return;
    }
    std::string failure;
    try {
      co_await self->write_all(std::as_bytes(std::span(buf.data(), buf.size())));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      // Fails all requests and marks the client dead, after which the core sends no more wake-ups.
      peer->ended(failure);
      std::lock_guard lk(self->mu_);
      self->writing_ = false;
      co_return;
    }
  }
}

// ---- Start-up -----------------------------------------------------------------------------------

namespace {
void parse_version(SftpClient::Core& c, const Reply& v) {
  if (v.type != fx::VERSION) throw CoreError::sftp("Unexpected packet");
  In in(v.body);
  c.version = in.u32();
  // INIT asks for 3; a lower answer is refused, a higher one is accepted.
  if (c.version < 3) throw CoreError::sftp("unsupported SFTP version " + std::to_string(c.version));
  // Name and value pairs fill the rest of the packet. An extension counts only with the exact
  // value known here, and unknown names are passed over.
  while (in.n > 0) {
    std::string name = in.str();
    std::string data = in.str();
    if (name == "posix-rename@openssh.com") c.ext.posix_rename = data == "1";
    else if (name == "hardlink@openssh.com") c.ext.hardlink = data == "1";
    else if (name == "fsync@openssh.com") c.ext.fsync = data == "1";
    else if (name == "statvfs@openssh.com") c.ext.statvfs = data == "2";
    else if (name == "expand-path@openssh.com") c.ext.expand_path = data == "1";
    else if (name == "limits@openssh.com") c.ext.limits = data == "1";
  }
}

void apply_limits(SftpClient::Core& c, const Reply& r) {
  if (r.type != fx::EXTENDED_REPLY) fail_reply(r);
  In in(r.body);
  c.lim.max_packet = in.u64();
  c.lim.max_read = in.u64();
  c.lim.max_write = in.u64();
  c.lim.max_open_handles = in.u64();
  // Our requests carry at most 256 KiB of data; a WRITE's header (id, handle, offset) must also fit
  // the server's packet limit.
  auto clamp = [](uint64_t v, uint64_t packet) -> uint32_t {
    // A limit of 0 falls back to the default size. With a limit of 1000000, a packet limit of
    // 100000 gives 98976, while a packet limit of 0 leaves only the cap of 262144.
    uint64_t x = v ? v : SftpClient::kFallbackIo;
    if (packet && packet > 1024 && x > packet - 1024) x = packet - 1024;
    return uint32_t(std::min<uint64_t>(x, 256 * 1024));
  };
  c.max_read = clamp(c.lim.max_read, c.lim.max_packet);
  c.max_write = clamp(c.lim.max_write, c.lim.max_packet);
}
}  // namespace

namespace {
// Outside the coroutine below (gcc12-coro: no lambdas in coroutine bodies).
PendingReply send_init(SftpClient::Core& c) { return c.enqueue(fx::INIT, false, [](Out& o) { o.u32(3); }); }
PendingReply send_limits(SftpClient::Core& c) {
  return c.enqueue(fx::EXTENDED, true, [](Out& o) { o.str("limits@openssh.com"); });
}
}  // namespace

Task<std::shared_ptr<SftpClient>> SftpClient::start(std::unique_ptr<SftpLink> link) {
  auto core = std::make_shared<Core>(std::move(link));
  // The link has to know its peer before the first request, because it is woken as soon as INIT is
  // queued.
  core->link->start(core);
  // INIT carries the version where other requests carry their id.
  auto version = send_init(*core);
  // Owned from the start: when the start-up fails, dropping it closes the stream.
  std::shared_ptr<SftpClient> client(new SftpClient(core));
  Reply v = co_await version.get();
  parse_version(*core, v);
  // Asked only when announced; otherwise both sizes stay at the fallback values.
  if (core->ext.limits) {
    auto req = send_limits(*core);
    Reply lim = co_await req.get();
    apply_limits(*core, lim);
  }
  co_return client;
}

// A destructor cannot wait, so the close runs detached and holds the core until it is through.
// After an earlier close or a lost stream there is nothing to start.
SftpClient::~SftpClient() {
  bool was_open;
  {
    std::lock_guard lk(core_->mu);
    was_open = !core_->dead && !core_->closing;
    core_->closing = true;
  }
  if (was_open) asio::co_spawn(Runtime::get().executor(), Core::close_link(core_), asio::detached);
}

const Extensions& SftpClient::extensions() const { return core_->ext; }
const Limits& SftpClient::limits() const { return core_->lim; }
uint32_t SftpClient::server_version() const { return core_->version; }
uint32_t SftpClient::max_read() const { return core_->max_read; }
uint32_t SftpClient::max_write() const { return core_->max_write; }

// Already false when a close has begun, even if replies are still outstanding.
bool SftpClient::alive() const {
  std::lock_guard lk(core_->mu);
  return !core_->dead && !core_->closing;
}

// Counts abandoned requests too, since a request stays registered until its reply comes.
size_t SftpClient::in_flight() const {
  std::lock_guard lk(core_->mu);
  return core_->pending.size();
}

Task<void> SftpClient::close() {
  {
    std::lock_guard lk(core_->mu);
    // A second call returns at once and does not wait for the first to finish.
    if (core_->closing) co_return;
    core_->closing = true;
  }
  co_await Core::close_link(core_);
  // Answers requests that the link's shutdown left open; it changes nothing if ended() already did
  // so.
  core_->fail_all("SFTP session closed");
}

// ---- Requests -----------------------------------------------------------------------------------

PendingReply SftpClient::send_raw(uint8_t type, std::span<const std::byte> payload) {
  // The payload is copied into the queue before this returns, so the caller's buffer may go. The
  // same holds for the other send functions.
  return core_->enqueue(type, true, [&](Out& o) { o.raw(payload); });
}

PendingReply SftpClient::send_read(std::string_view handle, uint64_t offset, uint32_t len) {
  return core_->enqueue(fx::READ, true, [&](Out& o) {
    o.str(handle);
    o.u64(offset);
    o.u32(len);
  });
}

// Always one packet: the caller keeps the data within max_write(), whereas send_writes splits it.
PendingReply SftpClient::send_write(std::string_view handle, uint64_t offset, std::span<const std::byte> data) {
  return core_->enqueue(fx::WRITE, true, [&](Out& o) {
    o.str(handle);
    o.u64(offset);
    o.bytes(data);
  });
}

std::vector<PendingReply> SftpClient::send_writes(std::string_view handle, uint64_t offset,
                                                  std::span<const std::byte> data, size_t piece) {
  // At least 1, which also keeps the division below from dividing by zero.
  piece = std::max<size_t>(1, std::min<size_t>(piece, max_write()));
  std::vector<PendingReply> out;
  // Rounds up: 100000 bytes in pieces of 32768 make 4 packets, the last with 1696 bytes. Empty
  // data makes none.
  size_t count = (data.size() + piece - 1) / piece;
  out.reserve(count);
  core_->enqueue_many(count, fx::WRITE, out, [&](Out& o, size_t i) {
    size_t at = i * piece;
    o.str(handle);
    o.u64(offset + at);
    o.bytes(data.subspan(at, std::min(piece, data.size() - at)));
  });
  return out;
}

namespace {
// Requests are sent by plain functions and their replies awaited afterwards, so no temporary of a
// request's body lives inside a co_await expression (gcc12-coro).
PendingReply request(SftpClient& c, uint8_t type, const std::string& payload) {
  return c.send_raw(type, std::as_bytes(std::span(payload.data(), payload.size())));
}

// Takes a reference, so the request must stay in the caller's frame until this has finished.
Task<void> await_ok(PendingReply& p) {
  Reply r = co_await p.get();
  require_ok(r);
}

std::string first_name(const Reply& r) {
  // A status is reported with the server's text, even an OK one, because a name was due.
  if (r.type == fx::STATUS) fail_reply(r);
  if (r.type != fx::NAME) throw CoreError::sftp("Unexpected packet");
  In in(r.body);
  // Only the first name is read; its long form and attributes are ignored.
  uint32_t count = in.u32();
  if (count == 0) throw CoreError::sftp("no file");
  return in.str();
}

FileAttrs attrs_of(const Reply& r) {
  if (r.type != fx::ATTRS) fail_reply(r);
  In in(r.body);
  return in.attrs();
}

std::string handle_of(const Reply& r) {
  if (r.type != fx::HANDLE) fail_reply(r);
  In in(r.body);
  return in.str();
}

// Also serves handles, as path and handle are encoded alike.
std::string path_attrs(std::string_view path, const FileAttrs& a) {
  std::string v;
  Out o{v};
  o.str(path);
  o.attrs(a);
  return v;
}
}  // namespace

PendingReply SftpClient::send_stat(std::string_view path, bool follow_links) {
  return request(*this, follow_links ? fx::STAT : fx::LSTAT, payload_of(path));
}

PendingReply SftpClient::send_open(std::string_view path, uint32_t pflags, FileAttrs attrs) {
  std::string v;
  Out o{v};
  o.str(path);
  o.u32(pflags);
  o.attrs(attrs);
  return request(*this, fx::OPEN, v);
}

PendingReply SftpClient::send_setstat(std::string_view path, FileAttrs attrs) {
  return request(*this, fx::SETSTAT, path_attrs(path, attrs));
}

PendingReply SftpClient::send_close(std::string_view handle) { return request(*this, fx::CLOSE, payload_of(handle)); }

// This and the next two let callers that send requests in a batch decode the replies by the same
// rules as the waiting methods.
FileAttrs SftpClient::attrs_reply(const Reply& r) { return attrs_of(r); }
std::string SftpClient::handle_reply(const Reply& r) { return handle_of(r); }
void SftpClient::ok_reply(const Reply& r) { require_ok(r); }

Task<std::string> SftpClient::realpath(std::string_view path) {
  auto p = request(*this, fx::REALPATH, payload_of(path));
  Reply r = co_await p.get();
  co_return first_name(r);
}

Task<FileAttrs> SftpClient::stat(std::string_view path) {
  auto p = send_stat(path, true);
  Reply r = co_await p.get();
  co_return attrs_of(r);
}

Task<FileAttrs> SftpClient::lstat(std::string_view path) {
  auto p = send_stat(path, false);
  Reply r = co_await p.get();
  co_return attrs_of(r);
}

Task<FileAttrs> SftpClient::fstat(std::string_view handle) {
  auto p = request(*this, fx::FSTAT, payload_of(handle));
  Reply r = co_await p.get();
  co_return attrs_of(r);
}

Task<void> SftpClient::setstat(std::string_view path, FileAttrs attrs) {
  auto p = send_setstat(path, attrs);
  co_await await_ok(p);
}

Task<void> SftpClient::fsetstat(std::string_view handle, FileAttrs attrs) {
  auto p = request(*this, fx::FSETSTAT, path_attrs(handle, attrs));
  co_await await_ok(p);
}

Task<std::string> SftpClient::open(std::string_view path, uint32_t pflags, FileAttrs attrs) {
  auto p = send_open(path, pflags, attrs);
  Reply r = co_await p.get();
  co_return handle_of(r);
}

Task<std::string> SftpClient::opendir(std::string_view path) {
  auto p = request(*this, fx::OPENDIR, payload_of(path));
  Reply r = co_await p.get();
  co_return handle_of(r);
}

Task<void> SftpClient::close_handle(std::string_view handle) {
  auto p = send_close(handle);
  co_await await_ok(p);
}

// Returns one batch; an empty one means the end of the directory, so callers repeat until then.
Task<std::vector<NameEntry>> SftpClient::readdir(std::string_view handle) {
  auto p = request(*this, fx::READDIR, payload_of(handle));
  Reply r = co_await p.get();
  std::vector<NameEntry> out;
  if (is_eof(r, fx::NAME)) co_return out;
  In in(r.body);
  uint32_t count = in.u32();
  // The count is the server's word: reserve no more than the packet can hold (an entry takes at
  // least its two string lengths and its attribute flags), a count past the end fails below.
  out.reserve(std::min<size_t>(count, in.n / 12));
  for (uint32_t i = 0; i < count; ++i) {
    NameEntry e;
    e.filename = in.str();
    e.longname = in.str();
    e.attrs = in.attrs();
    out.push_back(std::move(e));
  }
  co_return out;
}

Task<std::vector<NameEntry>> SftpClient::read_dir(std::string_view path) {
  std::string handle = co_await opendir(path);
  std::vector<NameEntry> all;
  // Errors are stored because a co_await is not allowed inside a catch block, and the handle must
  // still be closed.
  std::optional<CoreError> failure;
  try {
    for (;;) {
      auto batch = co_await readdir(handle);
      if (batch.empty()) break;
      if (all.empty()) {
        all = std::move(batch);
      } else {
        all.insert(all.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
      }
    }
  } catch (const CoreError& e) {
    failure = e;
  }
  // The handle is released also after a failed read; a failing close then does not hide the first error.
  try {
    co_await close_handle(handle);
  } catch (const CoreError& e) {
    if (!failure) failure = e;
  }
  if (failure) throw *failure;
  co_return all;
}

// An empty result is the end of the file. The server may send less than asked for, so a caller
// that needs all of it must go on from the new offset.
Task<std::vector<std::byte>> SftpClient::read(std::string_view handle, uint64_t offset, uint32_t len) {
  auto p = send_read(handle, offset, len);
  Reply r = co_await p.get();
  if (is_eof(r, fx::DATA)) co_return std::vector<std::byte>{};
  In in(r.body);
  auto d = in.bytes();
  if (d.size() > len) throw CoreError::sftp("Bad message: more data than requested");
  co_return std::vector<std::byte>(d.begin(), d.end());
}

Task<void> SftpClient::write(std::string_view handle, uint64_t offset, std::span<const std::byte> data) {
  std::vector<PendingReply> parts;
  // send_writes makes no packet for empty data, so one empty WRITE is sent to let the server still
  // check the handle.
  if (data.empty())
    parts.push_back(send_write(handle, offset, data));
  else
    parts = send_writes(handle, offset, data, max_write());
  // All replies are collected before the first refusal is thrown, so no piece is still under way
  // when the caller hears of it. Other pieces may have been written.
  std::optional<CoreError> failure;
  for (auto& p : parts) {
    Reply r = co_await p.get();
    try {
      require_ok(r);
    } catch (const CoreError& e) {
      if (!failure) failure = e;
    }
  }
  if (failure) throw *failure;
}

Task<void> SftpClient::mkdir(std::string_view path, FileAttrs attrs) {
  auto p = request(*this, fx::MKDIR, path_attrs(path, attrs));
  co_await await_ok(p);
}

Task<void> SftpClient::rmdir(std::string_view path) {
  auto p = request(*this, fx::RMDIR, payload_of(path));
  co_await await_ok(p);
}

Task<void> SftpClient::remove(std::string_view path) {
  auto p = request(*this, fx::REMOVE, payload_of(path));
  co_await await_ok(p);
}

Task<void> SftpClient::rename(std::string_view from, std::string_view to) {
  auto p = request(*this, fx::RENAME, payload_of(from, to));
  co_await await_ok(p);
}

Task<void> SftpClient::posix_rename(std::string_view from, std::string_view to) {
  // Without the extension this is a plain rename, which by the version 3 protocol fails when the
  // target exists instead of replacing it.
  if (!core_->ext.posix_rename) {
    co_await rename(from, to);
    co_return;
  }
  auto p = request(*this, fx::EXTENDED, payload_of("posix-rename@openssh.com", from, to));
  co_await await_ok(p);
}

Task<std::string> SftpClient::readlink(std::string_view path) {
  auto p = request(*this, fx::READLINK, payload_of(path));
  Reply r = co_await p.get();
  co_return first_name(r);
}

Task<void> SftpClient::symlink(std::string_view target, std::string_view link) {
  // The target goes first, as OpenSSH expects; the protocol draft has the opposite order, so these
  // must not be swapped to match it.
  auto p = request(*this, fx::SYMLINK, payload_of(target, link));
  co_await await_ok(p);
}

Task<void> SftpClient::hardlink(std::string_view from, std::string_view to) {
  // No fallback, unlike posix_rename: the caller must learn that no link was made.
  if (!core_->ext.hardlink) throw CoreError::sftp("Operation unsupported: the server offers no hard links");
  auto p = request(*this, fx::EXTENDED, payload_of("hardlink@openssh.com", from, to));
  co_await await_ok(p);
}

Task<void> SftpClient::fsync(std::string_view handle) {
  if (!core_->ext.fsync) throw CoreError::sftp("Operation unsupported: the server offers no fsync");
  auto p = request(*this, fx::EXTENDED, payload_of("fsync@openssh.com", handle));
  co_await await_ok(p);
}

Task<StatVfs> SftpClient::statvfs(std::string_view path) {
  if (!core_->ext.statvfs) throw CoreError::sftp("Operation unsupported: the server offers no statvfs");
  auto p = request(*this, fx::EXTENDED, payload_of("statvfs@openssh.com", path));
  Reply r = co_await p.get();
  if (r.type != fx::EXTENDED_REPLY) fail_reply(r);
  In in(r.body);
  StatVfs s;
  // Eleven 64-bit values in the order the extension fixes, so these lines cannot be rearranged.
  s.bsize = in.u64();
  s.frsize = in.u64();
  s.blocks = in.u64();
  s.bfree = in.u64();
  s.bavail = in.u64();
  s.files = in.u64();
  s.ffree = in.u64();
  s.favail = in.u64();
  s.fsid = in.u64();
  s.flag = in.u64();
  s.namemax = in.u64();
  co_return s;
}

Task<std::string> SftpClient::expand_path(std::string_view path) {
  // realpath is the closest answer from a server without the extension.
  if (!core_->ext.expand_path) co_return co_await realpath(path);
  auto p = request(*this, fx::EXTENDED, payload_of("expand-path@openssh.com", path));
  Reply r = co_await p.get();
  co_return first_name(r);
}

// ---- Pipelined streams --------------------------------------------------------------------------

FileWriter::FileWriter(std::shared_ptr<SftpClient> client, std::string handle, size_t depth,
                       std::function<void(uint64_t)> on_ack)
    : client_(std::move(client)), handle_(std::move(handle)), depth_(std::max<size_t>(1, depth)),
      on_ack_(std::move(on_ack)) {}

Task<void> FileWriter::write(uint64_t offset, std::span<const std::byte> data) {
  if (data.empty()) co_return;
  // One call is one group however many packets it takes, so depth_ limits calls here. The method
  // returns once at most depth_ groups are open; a refused write therefore surfaces in a later
  // call or in finish().
  Group g;
  g.bytes = data.size();
  g.replies = client_->send_writes(handle_, offset, data, client_->max_write());
  g.sent = std::chrono::steady_clock::now();
  groups_.push_back(std::move(g));
  while (groups_.size() > depth_) co_await settle_front();
}

Task<void> FileWriter::write_pieces(uint64_t offset, std::span<const std::byte> data, size_t piece) {
  if (data.empty()) co_return;
  // The same limit as in send_writes, so the sizes computed below match the packets really sent.
  piece = std::max<size_t>(1, std::min<size_t>(piece, client_->max_write()));
  auto replies = client_->send_writes(handle_, offset, data, piece);
  auto sent = std::chrono::steady_clock::now();
  for (size_t i = 0; i < replies.size(); ++i) {
    // Each piece is a group of its own, so here depth_ and the progress callback work per packet.
    Group g;
    g.sent = sent;
    g.bytes = std::min(piece, data.size() - i * piece);
    g.replies.push_back(std::move(replies[i]));
    groups_.push_back(std::move(g));
  }
  while (groups_.size() > depth_) co_await settle_front();
}

Task<void> FileWriter::settle_front() {
  // Oldest first. The group leaves the queue before the wait, so a failed one is not settled
  // again.
  Group g = std::move(groups_.front());
  groups_.pop_front();
  for (auto& p : g.replies) {
    Reply r = co_await p.get();
    require_ok(r, &CoreError::io);
  }
  // Measured from sending until the replies were looked at, so time spent queued can only lengthen
  // it; the minimum is the closest to the real round trip.
  min_latency_ = std::min(min_latency_, std::chrono::steady_clock::now() - g.sent);
  // Counted and reported only after every packet of the group was accepted.
  acked_ += g.bytes;
  if (on_ack_) on_ack_(g.bytes);
}

// Must be called after the last write, or the outcome of the groups still open is never seen. It
// does not close the handle.
Task<void> FileWriter::finish() {
  while (!groups_.empty()) co_await settle_front();
}

// With a known end the full window opens at once. Without one it starts at 2 at most and grows, so
// a short file does not cause many requests past its end.
FileReader::FileReader(std::shared_ptr<SftpClient> client, std::string handle, uint64_t offset,
                       std::optional<uint64_t> end, size_t depth, uint32_t request_len)
    : client_(std::move(client)), handle_(std::move(handle)), pos_(offset), next_(offset), end_(end),
      depth_(std::max<size_t>(1, depth)), window_(end ? depth_ : std::min<size_t>(2, depth_)),
      req_len_(std::min<uint32_t>(request_len, client_->max_read())) {}

void FileReader::fill() {
  while (!eof_ && queue_.size() < window_ && (!end_ || next_ < *end_)) {
    uint32_t len = req_len_;
    // The last request is cut to the end: with an end of 100000 and requests of 32768, the fourth
    // asks for 1696 bytes.
    if (end_ && *end_ - next_ < len) len = uint32_t(*end_ - next_);
    queue_.push_back(Req{next_, len, client_->send_read(handle_, next_, len)});
    next_ += len;
  }
}

Task<size_t> FileReader::read(std::span<std::byte> buf) {
  if (buf.empty()) co_return 0;
  // What an earlier reply held beyond the caller's buffer goes out first, or the bytes would come
  // out of order.
  if (spill_at_ < spill_.size()) {
    size_t n = std::min(buf.size(), spill_.size() - spill_at_);
    std::memcpy(buf.data(), spill_.data() + spill_at_, n);
    spill_at_ += n;
    pos_ += n;
    co_return n;
  }
  if (eof_) co_return 0;
  fill();
  // Nothing queued after filling means that the known end has been reached.
  if (queue_.empty()) co_return 0;
  // The queue is in file order, so its front is the data due next, whichever reply arrives first.
  Req req = std::move(queue_.front());
  queue_.pop_front();
  Reply r = co_await req.reply.get();
  if (is_eof(r, fx::DATA, &CoreError::io)) {
    // Later reads are past the end too; their replies are dropped with the queue.
    eof_ = true;
    queue_.clear();
    co_return 0;
  }
  In in(r.body);
  auto data = in.bytes();
  // An empty data reply is taken as the end too; asking again for the rest could repeat for ever.
  if (data.empty()) {
    eof_ = true;
    queue_.clear();
    co_return 0;
  }
  if (data.size() > req.len) throw CoreError::io("Bad message: more data than requested");
  if (data.size() < req.len) {
    // A short read that is not the end: ask for the rest before anything queued behind it.
    uint64_t off = req.offset + data.size();
    // If 32768 bytes asked for at offset 0 bring 10000, the new request covers 22768 bytes from
    // offset 10000.
    uint32_t rest = req.len - uint32_t(data.size());
    queue_.push_front(Req{off, rest, client_->send_read(handle_, off, rest)});
  } else if (window_ < depth_) {
    // Doubles after each full reply, for example 2, 4, 8, up to the depth.
    window_ = std::min(depth_, window_ * 2);
  }
  size_t n = std::min(buf.size(), data.size());
  std::memcpy(buf.data(), data.data(), n);
  if (n < data.size()) {
    spill_.assign(data.begin() + n, data.end());
    spill_at_ = 0;
  }
  // Counts what the caller has received; bytes kept in spill_ are added when they are handed out.
  pos_ += n;
  // Refills before returning, so new requests travel while the caller works on this data.
  fill();
  co_return n;
}

// ---- The session's cached client ----------------------------------------------------------------

Task<std::shared_ptr<SftpClient>> SftpSlot::get(Opener open) {
  // Held across the opening, so callers arriving together share one new client. value_mu_ is taken
  // only for stretches without a co_await, which lets peek() and close() go ahead meanwhile.
  auto guard = co_await mu_.lock();
  {
    std::lock_guard lk(value_mu_);
    if (closed_) throw CoreError::sftp("SFTP session closed");
    if (client_ && client_->alive()) co_return client_;
    if (client_) log::info(kLog, "the session's SFTP channel has ended; opening a new one");
    client_.reset();
  }
  auto fresh = co_await open();
  std::lock_guard lk(value_mu_);
  // The slot may have been closed while the channel was opening. The new client is then dropped,
  // and its destructor closes the stream.
  if (closed_) throw CoreError::sftp("SFTP session closed");
  client_ = fresh;
  co_return fresh;
}

// May be null or a client that has already ended; unlike get() it neither checks nor opens.
std::shared_ptr<SftpClient> SftpSlot::peek() {
  std::lock_guard lk(value_mu_);
  return client_;
}

Task<void> SftpSlot::close() {
  std::shared_ptr<SftpClient> c;
  {
    std::lock_guard lk(value_mu_);
    // Final: every later get() throws. The client is moved out under the lock and closed after it,
    // since the close has to wait.
    closed_ = true;
    c = std::move(client_);
  }
  if (c) co_await c->close();
}

}  // namespace kavrin::sftp
