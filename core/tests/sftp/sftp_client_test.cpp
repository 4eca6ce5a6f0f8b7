// The protocol client against OpenSSH's sftp-server and against a scripted server that answers in
// an order of its own choosing.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <optional>
#include <thread>

#include "server.hpp"
#include "sftp/client.hpp"

namespace kavrin::testing {
namespace {

using namespace sftp;
namespace fs = std::filesystem;

// ---- A scripted server: the test thread reads our requests and writes replies by hand ----------

struct ScriptPipe {
  // client -> server (requests), read by the test thread
  std::mutex mu;
  // Wakes the test thread, which blocks in next_request. The client's reader is a coroutine and
  // waits on `readable` instead, so each direction has its own signal.
  std::condition_variable cv;
  // Raw bytes as the client wrote them: part of a packet, or several packets in a row.
  // next_request cuts them apart.
  std::string to_server;
  // server -> client (replies), read by the client's reader task
  std::string to_client;
  // Set from either end: by the test through hang_up, or by the client when it closes its
  // transport. closed_within relies on the second to see that the client gave up.
  bool closed = false;
  Notify readable;

  // The bytes go out exactly as given, with no check of their framing, so a test can send a broken
  // packet, half a packet or several at once.
  void push_reply(const std::string& bytes) {
    {
      std::lock_guard lk(mu);
      to_client += bytes;
    }
    readable.notify_waiters();
  }
  // Replies pushed earlier are still delivered, since read_some looks at `to_client` before
  // `closed`. A next_request that is waiting is not woken and runs to its own timeout.
  void hang_up() {
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    readable.notify_waiters();
  }
  // One whole request packet (type byte first), waiting up to 5 s.
  std::string next_request() {
    std::unique_lock lk(mu);
    // The 4-byte big-endian length counts the type byte and the body but not itself. INIT arrives
    // as 00 00 00 05 01 00 00 00 03: len is 5, and the packet is whole once 9 bytes are there.
    auto whole = [&] {
      if (to_server.size() < 4) return false;
      uint32_t len = (uint8_t(to_server[0]) << 24) | (uint8_t(to_server[1]) << 16) | (uint8_t(to_server[2]) << 8) |
                     uint8_t(to_server[3]);
      return to_server.size() >= 4 + len;
    };
    // A packet that is already queued returns at once, because the predicate is tested before
    // waiting. An empty string means that 5 s passed without a whole packet.
    if (!cv.wait_for(lk, std::chrono::seconds(5), whole)) return {};
    uint32_t len = (uint8_t(to_server[0]) << 24) | (uint8_t(to_server[1]) << 16) | (uint8_t(to_server[2]) << 8) |
                   uint8_t(to_server[3]);
    std::string p = to_server.substr(4, len);
    // Requests that arrived behind this one stay queued for the next call.
    to_server.erase(0, 4 + len);
    return p;
  }
};

// The client's end of the pipe. The client owns the transport, while the test keeps the pipe
// through its own shared_ptr and can still inspect it after the client is gone.
class ScriptTransport : public SftpTransport {
 public:
  explicit ScriptTransport(std::shared_ptr<ScriptPipe> p) : p_(std::move(p)) {}
  Task<size_t> read_some(std::span<std::byte> buf) override {
    for (;;) {
      // The ticket must be taken before the buffer is looked at. A push that lands between the
      // look and the wait is then newer than the ticket and is not slept through.
      auto ticket = p_->readable.ticket();
      {
        // The lock ends with this block, before the co_await below. Held across the suspension, it
        // would keep push_reply from ever adding the bytes being waited for.
        std::lock_guard lk(p_->mu);
        if (!p_->to_client.empty()) {
          // A reply larger than `buf` is handed out over several reads, the remainder staying at
          // the front of the queue.
          size_t n = std::min(buf.size(), p_->to_client.size());
          std::memcpy(buf.data(), p_->to_client.data(), n);
          p_->to_client.erase(0, n);
          co_return n;
        }
        // Tested after the data, so the client reads what was pushed before the hang-up and then
        // sees 0, the end of the stream.
        if (p_->closed) co_return 0;
      }
      co_await p_->readable.wait(ticket);
    }
  }
  // Finishes without suspending: the pipe has no size limit, so a client can send many requests
  // before the test reads the first.
  Task<void> write_all(std::span<const std::byte> data) override {
    {
      std::lock_guard lk(p_->mu);
      p_->to_server.append(reinterpret_cast<const char*>(data.data()), data.size());
    }
    p_->cv.notify_all();
    co_return;
  }
  Task<void> close() override {
    p_->hang_up();
    co_return;
  }

 private:
  std::shared_ptr<ScriptPipe> p_;
};

// SFTP numbers travel with the high byte first: be32(258) gives 00 00 01 02. The casts to char let
// the braces form a string of four characters, zero bytes included.
std::string be32(uint32_t x) {
  return {char(x >> 24), char(x >> 16), char(x >> 8), char(x)};
}
std::string be64(uint64_t x) { return be32(uint32_t(x >> 32)) + be32(uint32_t(x)); }
// An SFTP string is its length and then its bytes: "f" becomes 00 00 00 01 66, and an empty string
// is four zero bytes.
std::string sstr(const std::string& s) { return be32(uint32_t(s.size())) + s; }
// The length covers the type byte too, hence the + 1: a body of 4 bytes gives a length of 5 and 9
// bytes on the wire.
std::string packet(uint8_t type, const std::string& body) { return be32(uint32_t(body.size() + 1)) + char(type) + body; }
// Takes a request as next_request returns it, with the length already cut off: byte 0 is the type
// and bytes 1 to 4 are the id. INIT has no id; its version number stands there.
uint32_t id_of(const std::string& req) {
  return (uint8_t(req[1]) << 24) | (uint8_t(req[2]) << 16) | (uint8_t(req[3]) << 8) | uint8_t(req[4]);
}

// A client started against a pipe that the test answers by hand. An ASSERT that fails inside
// start() leaves only start(), with `client` still null, so a test checks `client` before using
// it.
struct Scripted {
  std::shared_ptr<ScriptPipe> pipe = std::make_shared<ScriptPipe>();
  std::shared_ptr<SftpClient> client;

  // Answers INIT with `exts`; answers a limits request when the client sends one.
  void start(const std::vector<std::pair<std::string, std::string>>& exts) {
    runtime();
    // The start-up runs in the background because this thread has to play the server: waiting for
    // the future before answering INIT would block both sides.
    auto fut = asio::co_spawn(runtime().executor(), SftpClient::start(std::make_unique<ScriptTransport>(pipe)),
                              asio::use_future);
    std::string init = pipe->next_request();
    ASSERT_EQ(init, std::string("\x01") + be32(3));
    std::string body = be32(3);
    bool limits = false;
    for (auto& [n, v] : exts) {
      body += sstr(n) + sstr(v);
      // A limits request is expected only for version "1". Waiting for one after any other
      // announcement would run into next_request's timeout.
      limits |= n == "limits@openssh.com" && v == "1";
    }
    pipe->push_reply(packet(fx::VERSION, body));
    if (limits) {
      std::string req = pipe->next_request();
      ASSERT_EQ(uint8_t(req[0]), fx::EXTENDED);
      ASSERT_EQ(req.substr(5), sstr("limits@openssh.com"));
      // Not ready before the limits came: the start-up is still waiting.
      EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
      // The four numbers are, in order, the longest packet, the longest read, the longest write
      // and the number of open handles. They all differ, so a client that mixes them up is
      // noticed.
      pipe->push_reply(packet(fx::EXTENDED_REPLY, be32(id_of(req)) + be64(65536) + be64(20000) + be64(10000) + be64(64)));
    }
    client = fut.get();
  }
};

// OpenSSH's statvfs extension is version 2 and its hardlink extension version 1. Both are
// announced here with the wrong number and must be ignored, while the other four carry the right
// one.
TEST(SftpClientScripted, ExtensionsAreTakenOnlyWithTheirVersionAndLimitsComeFirst) {
  Scripted s;
  s.start({{"statvfs@openssh.com", "1"},
           {"fsync@openssh.com", "1"},
           {"hardlink@openssh.com", "2"},
           {"limits@openssh.com", "1"},
           {"expand-path@openssh.com", "1"},
           {"posix-rename@openssh.com", "1"}});
  ASSERT_TRUE(s.client);
  const auto& e = s.client->extensions();
  EXPECT_FALSE(e.statvfs);
  EXPECT_FALSE(e.hardlink);
  EXPECT_TRUE(e.fsync);
  EXPECT_TRUE(e.limits);
  EXPECT_TRUE(e.expand_path);
  EXPECT_TRUE(e.posix_rename);
  EXPECT_EQ(s.client->max_read(), 20000u);
  EXPECT_EQ(s.client->max_write(), 10000u);

  // A write larger than the server's limit goes out as several requests.
  std::vector<std::byte> data(25000, std::byte{7});
  // With max_write at 10000, 25000 bytes become requests of 10000, 10000 and 5000. `data` has to
  // live until fut.get(), as the write runs in the background.
  auto fut = asio::co_spawn(runtime().executor(), s.client->write("h", 0, data), asio::use_future);
  std::vector<std::string> reqs;
  // All three are collected before any is answered, so this also requires the client to send them
  // without waiting for a reply in between.
  for (int i = 0; i < 3; ++i) reqs.push_back(s.pipe->next_request());
  for (auto& r : reqs) {
    ASSERT_EQ(uint8_t(r[0]), fx::WRITE);
    s.pipe->push_reply(packet(fx::STATUS, be32(id_of(r)) + be32(fx::OK) + sstr("") + sstr("")));
  }
  fut.get();
}

TEST(SftpClientScripted, RepliesInAnyOrderReachTheirRequests) {
  Scripted s;
  s.start({});
  EXPECT_FALSE(s.client->extensions().limits);
  EXPECT_EQ(s.client->max_write(), SftpClient::kFallbackIo);
  auto c = s.client;
  std::vector<std::future<FileAttrs>> futs;
  std::vector<std::string> paths = {"/f0", "/f1", "/f2", "/f3", "/f4"};  // outlive the requests
  for (int i = 0; i < 5; ++i) futs.push_back(asio::co_spawn(runtime().executor(), c->stat(paths[i]), asio::use_future));
  std::vector<std::string> reqs;
  // Holding back the replies until all five requests are in keeps them in flight together;
  // answering one by one would not test the matching by id.
  for (int i = 0; i < 5; ++i) reqs.push_back(s.pipe->next_request());
  // Reply last to first, each with the size of the number in its path; all in one write.
  std::string replies;
  for (int i = 4; i >= 0; --i) {
    const std::string& r = reqs[i];
    // The path starts after the type (1 byte), the id (4) and the path's length (4). It is read
    // from the request because the five coroutines may send in any order: "/f3" gets size 103
    // wherever it stands in `reqs`.
    std::string path = r.substr(9);
    uint64_t n = uint64_t(path.back() - '0');
    replies += packet(fx::ATTRS, be32(id_of(r)) + be32(fx::ATTR_SIZE) + be64(100 + n));
  }
  // One push can put several packets into a single read, so the client has to split them itself.
  s.pipe->push_reply(replies);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(futs[i].get().size.value_or(0), 100u + i);

  // A failing status carries the server's text; a lost stream fails what is still in flight.
  auto failing = asio::co_spawn(runtime().executor(), c->stat("/nope"), asio::use_future);
  auto r = s.pipe->next_request();
  s.pipe->push_reply(packet(fx::STATUS, be32(id_of(r)) + be32(fx::NO_SUCH_FILE) + sstr("No such file") + sstr("")));
  try {
    failing.get();
    FAIL();
  } catch (const CoreError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Sftp);
    EXPECT_EQ(e.message(), "SFTP error: No such file");
  }
  auto lost = asio::co_spawn(runtime().executor(), c->stat("/later"), asio::use_future);
  // Waits until the request has really been sent. Otherwise the hang-up could come first, and the
  // test would cover a request made on a dead client, which is the last check below.
  s.pipe->next_request();
  s.pipe->hang_up();
  EXPECT_THROW(lost.get(), CoreError);
  EXPECT_FALSE(c->alive());
  EXPECT_THROW(run(c->stat("/after")), CoreError);
}

TEST(SftpClientScripted, ServerThatHangsUpBeforeItsVersionFailsTheStart) {
  auto pipe = std::make_shared<ScriptPipe>();
  runtime();
  auto fut = asio::co_spawn(runtime().executor(), SftpClient::start(std::make_unique<ScriptTransport>(pipe)),
                            asio::use_future);
  // Takes INIT off the pipe, so the hang-up reaches a client that has sent its greeting and is
  // owed a VERSION.
  pipe->next_request();
  pipe->hang_up();
  try {
    fut.get();
    FAIL();
  } catch (const CoreError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Sftp);
  }
}

// ---- Malformed replies: each fails its request or the whole client, never a crash or a hang ----

constexpr auto kDeadline = std::chrono::seconds(5);

// Each request says what it came to in words; a failure is its CoreError.
Task<std::string> stat_of(std::shared_ptr<SftpClient> c) {
  auto a = co_await c->stat("/f");
  co_return "size " + std::to_string(a.size.value_or(0));
}
Task<std::string> readdir_of(std::shared_ptr<SftpClient> c) {
  // "h" is a made-up handle. The scripted server never looks at it, so no OPEN has to come first.
  auto names = co_await c->readdir("h");
  co_return std::to_string(names.size()) + " names";
}
Task<std::string> realpath_of(std::shared_ptr<SftpClient> c) { co_return co_await c->realpath("."); }
Task<std::string> read_of(std::shared_ptr<SftpClient> c) {
  // The 16 bytes asked for here are what the cases with 32 bytes of DATA exceed.
  auto d = co_await c->read("h", 0, 16);
  co_return std::to_string(d.size()) + " bytes";
}
// The copies' way of reading: one request of 16 bytes in flight.
Task<std::string> stream_of(std::shared_ptr<SftpClient> c) {
  FileReader reader(c, "h", 0, uint64_t(16), 1, 16);
  // Larger than the 16 bytes requested, so a reply of 32 bytes would fit the buffer and has to be
  // refused for exceeding the request.
  std::vector<std::byte> buf(64);
  size_t n = co_await reader.read(buf);
  co_return std::to_string(n) + " bytes";
}
Task<std::string> open_of(std::shared_ptr<SftpClient> c) {
  auto h = co_await c->open("/f", fx::READ_);
  co_return "handle " + h;
}

// With `done` set, the outcome is an error, a foreign exception or, when neither is there,
// `value`.
struct Result {
  bool done = false;  // false: still waiting at the deadline
  std::string value;
  std::optional<CoreError> error;
  std::string other;  // an exception that is not a CoreError
};

Result wait_for_result(std::future<std::string>& fut) {
  Result r;
  // On a timeout the future is left untouched, since get() would block for good. The caller can
  // still hang up the pipe to release the request.
  if (fut.wait_for(kDeadline) != std::future_status::ready) return r;
  r.done = true;
  try {
    r.value = fut.get();
  } catch (const CoreError& e) {
    r.error = e;
  } catch (const std::exception& e) {
    r.other = e.what();
  }
  return r;
}

// Polls because hang_up signals only `readable`, which is for coroutines. The lock is dropped
// before sleeping, or the client's close could not set the flag.
bool closed_within(ScriptPipe& pipe, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lk(pipe.mu);
      if (pipe.closed) return true;
    }
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Runs one request per table row against a fresh client, answers it with the row's bytes and then
// sends a second request to see whether the client survived.
TEST(SftpClientScripted, MalformedRepliesFailTheRequestOrTheClient) {
  struct Case {
    const char* name;
    Task<std::string> (*request)(std::shared_ptr<SftpClient>);
    // A function and not a fixed string, because the id is known only after the request has been
    // read.
    std::string (*reply)(uint32_t id);  // the server's bytes, given the request's id
    const char* answer;                 // what the request comes to; nullptr: it fails
    bool kills;                         // the client is dead afterwards and its stream closed
    // The default matches any message, as an empty string is found in every string.
    const char* says = "";              // text the failure carries
  };
  using namespace std::string_literals;
  // The s suffix on literals such as "\0\0"s keeps their zero bytes, which a plain C string would
  // end at. The row with length 3 holds a type and two bytes: a whole packet by its framing, but
  // one byte pair short of a 4-byte id.
  const Case cases[] = {
      {"a well-formed ATTRS", stat_of,
       [](uint32_t id) { return packet(fx::ATTRS, be32(id) + be32(fx::ATTR_SIZE) + be64(5)); }, "size 5", false},
      // Framing: the stream can no longer be read.
      {"a packet length of 0", stat_of, [](uint32_t) { return be32(0); }, nullptr, true, "reply of 0 bytes"},
      {"a length past the client's limit", stat_of,
       [](uint32_t id) { return be32((8u << 20) + 1) + char(fx::ATTRS) + be32(id); }, nullptr, true,
       "reply of 8388609 bytes"},
      {"a length of 4 GiB", stat_of, [](uint32_t) { return be32(0xffffffffu) + "x"s; }, nullptr, true},
      {"a reply too short for its id", stat_of, [](uint32_t) { return be32(3) + char(fx::ATTRS) + "\0\0"s; },
       nullptr, true},
      {"a reply for an unknown request", stat_of,
       [](uint32_t id) { return packet(fx::ATTRS, be32(id + 1000) + be32(fx::ATTR_SIZE) + be64(5)); }, nullptr, true,
       "unknown request"},
      {"a second reply to the same request", stat_of,
       [](uint32_t id) {
         // The first copy settles the request, so the second finds nobody waiting for its id. That
         // is why this row expects both an answer and a dead client.
         std::string ok = packet(fx::ATTRS, be32(id) + be32(fx::ATTR_SIZE) + be64(5));
         return ok + ok;
       },
       "size 5", true},
      // Bodies: the request fails, the stream stays in step.
      {"ATTRS cut inside uid and gid", stat_of,
       [](uint32_t id) { return packet(fx::ATTRS, be32(id) + be32(fx::ATTR_SIZE | fx::ATTR_UIDGID) + be64(5) + be32(1)); },
       nullptr, false, "Bad message"},
      {"ATTRS with more extended pairs than bytes", stat_of,
       [](uint32_t id) { return packet(fx::ATTRS, be32(id) + be32(fx::ATTR_EXTENDED) + be32(0xffffffffu) + sstr("a")); },
       nullptr, false, "Bad message"},
      {"ATTRS without flags", stat_of, [](uint32_t id) { return packet(fx::ATTRS, be32(id)); }, nullptr, false},
      {"NAME whose attributes are cut", readdir_of,
       [](uint32_t id) {
         // The flags promise an 8-byte size and only 4 bytes follow.
         return packet(fx::NAME, be32(id) + be32(1) + sstr("f") + sstr("-rw-r--r-- f") + be32(fx::ATTR_SIZE) + be32(0));
       },
       nullptr, false, "Bad message"},
      {"NAME with a count past the end of the packet", readdir_of,
       [](uint32_t id) { return packet(fx::NAME, be32(id) + be32(0xffffffffu) + sstr("f") + sstr("f") + be32(0)); },
       nullptr, false, "Bad message"},
      {"NAME with one entry short", readdir_of,
       [](uint32_t id) { return packet(fx::NAME, be32(id) + be32(2) + sstr("f") + sstr("f") + be32(0)); }, nullptr,
       false},
      {"NAME from REALPATH with its only entry missing", realpath_of,
       [](uint32_t id) { return packet(fx::NAME, be32(id) + be32(1)); }, nullptr, false},
      {"a STATUS other than EOF in answer to READ", read_of,
       [](uint32_t id) { return packet(fx::STATUS, be32(id) + be32(fx::FAILURE) + sstr("disk on fire") + sstr("")); },
       nullptr, false, "disk on fire"},
      {"STATUS EOF in answer to READ", read_of,
       [](uint32_t id) { return packet(fx::STATUS, be32(id) + be32(fx::EOF_) + sstr("") + sstr("")); }, "0 bytes",
       false},
      {"STATUS EOF in answer to a stream's READ", stream_of,
       [](uint32_t id) { return packet(fx::STATUS, be32(id) + be32(fx::EOF_)); }, "0 bytes", false},
      {"a STATUS without its code", read_of, [](uint32_t id) { return packet(fx::STATUS, be32(id)); }, nullptr, false},
      {"a STATUS whose text runs past the packet", read_of,
       [](uint32_t id) { return packet(fx::STATUS, be32(id) + be32(fx::FAILURE) + be32(1000) + "abc"); }, nullptr,
       false},
      {"DATA longer than asked", read_of, [](uint32_t id) { return packet(fx::DATA, be32(id) + sstr(std::string(32, 'x'))); },
       nullptr, false, "more data than requested"},
      {"DATA longer than a stream asked", stream_of,
       [](uint32_t id) { return packet(fx::DATA, be32(id) + sstr(std::string(32, 'x'))); }, nullptr, false,
       "more data than requested"},
      {"DATA whose length runs past the packet", read_of,
       [](uint32_t id) { return packet(fx::DATA, be32(id) + be32(100) + "abc"); }, nullptr, false},
      {"DATA in answer to STAT", stat_of, [](uint32_t id) { return packet(fx::DATA, be32(id) + sstr("x")); }, nullptr,
       false, "Unexpected packet"},
      {"a HANDLE with an empty body", open_of, [](uint32_t id) { return packet(fx::HANDLE, be32(id)); }, nullptr,
       false, "Bad message"},
      {"a HANDLE whose string is cut", open_of, [](uint32_t id) { return packet(fx::HANDLE, be32(id) + be32(10) + "ab"); },
       nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    s.start({});
    ASSERT_TRUE(s.client);
    auto fut = asio::co_spawn(runtime().executor(), c.request(s.client), asio::use_future);
    std::string req = s.pipe->next_request();
    ASSERT_FALSE(req.empty()) << "no request came";
    s.pipe->push_reply(c.reply(id_of(req)));
    Result r = wait_for_result(fut);
    if (!r.done) {
      ADD_FAILURE() << "the request was still waiting after " << kDeadline.count() << " s";
      s.pipe->hang_up();  // lets it go
      continue;
    }
    EXPECT_EQ(r.other, "") << "failed with an exception that is not a CoreError";
    if (c.answer) {
      // The message after << is evaluated only when the check fails, which is when `error` holds a
      // value.
      EXPECT_FALSE(r.error) << r.error->message();
      EXPECT_EQ(r.value, c.answer);
    } else if (r.error) {
      EXPECT_TRUE(r.error->kind() == ErrorKind::Sftp || r.error->kind() == ErrorKind::Io) << r.error->message();
      EXPECT_NE(r.error->message().find(c.says), std::string::npos) << r.error->message();
    } else if (r.other.empty()) {
      ADD_FAILURE() << "the request succeeded with " << r.value;
    }

    // Either the stream is still in step and the next request gets its own reply, or the client
    // has given up: it closes its stream and fails what comes later at once.
    auto next = asio::co_spawn(runtime().executor(), stat_of(s.client), asio::use_future);
    if (c.kills) {
      EXPECT_TRUE(closed_within(*s.pipe, kDeadline)) << "the broken stream was left open";
      // It makes no difference whether this request went out before the client gave up or was made
      // afterwards: both must end in an error and not in a wait.
      Result later = wait_for_result(next);
      EXPECT_TRUE(later.done && later.error) << later.value;
      EXPECT_FALSE(s.client->alive());
    } else {
      std::string again = s.pipe->next_request();
      ASSERT_FALSE(again.empty()) << "the next request did not come";
      // Size 7 differs from the 5 in the table's replies, so a leftover reply cannot pass for this
      // one.
      s.pipe->push_reply(packet(fx::ATTRS, be32(id_of(again)) + be32(fx::ATTR_SIZE) + be64(7)));
      Result later = wait_for_result(next);
      EXPECT_TRUE(later.done && !later.error) << (later.error ? later.error->message() : "still waiting");
      EXPECT_EQ(later.value, "size 7");
      EXPECT_TRUE(s.client->alive());
    }
    s.pipe->hang_up();
  }
}

// The start-up reads VERSION (and the limits when announced) with the same care.
TEST(SftpClientScripted, MalformedStartUpRepliesFailTheStart) {
  // Fixed strings are enough here: INIT carries no id, and the limits reply gets its id put in
  // front when it is sent. An empty `limits` means that no limits request is awaited.
  struct Case {
    const char* name;
    std::string version;  // the reply to INIT
    std::string limits;   // the limits reply's body after its id, when VERSION announces them
  };
  const std::string with_limits = packet(fx::VERSION, be32(3) + sstr("limits@openssh.com") + sstr("1"));
  const Case cases[] = {
      {"version 2", packet(fx::VERSION, be32(2)), ""},
      {"a VERSION without its number", packet(fx::VERSION, ""), ""},
      {"an extension pair cut", packet(fx::VERSION, be32(3) + sstr("fsync@openssh.com") + be32(5) + "1"), ""},
      {"a STATUS instead of VERSION", packet(fx::STATUS, be32(0) + be32(fx::OK)), ""},
      {"a packet length of 0", be32(0), ""},
      {"limits cut short", with_limits, be64(65536) + be64(20000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pipe = std::make_shared<ScriptPipe>();
    runtime();
    auto fut = asio::co_spawn(runtime().executor(), SftpClient::start(std::make_unique<ScriptTransport>(pipe)),
                              asio::use_future);
    ASSERT_FALSE(pipe->next_request().empty());
    pipe->push_reply(c.version);
    if (!c.limits.empty()) {
      std::string req = pipe->next_request();
      ASSERT_FALSE(req.empty()) << "no limits request came";
      // The row supplies 16 bytes where four 8-byte numbers belong, so the reply is well framed
      // but ends after the second number.
      pipe->push_reply(packet(fx::EXTENDED_REPLY, be32(id_of(req)) + c.limits));
    }
    if (fut.wait_for(kDeadline) != std::future_status::ready) {
      ADD_FAILURE() << "the start-up was still waiting after " << kDeadline.count() << " s";
      pipe->hang_up();
      continue;
    }
    try {
      fut.get();
      ADD_FAILURE() << "the client started";
    } catch (const CoreError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Sftp) << e.message();
    }
    pipe->hang_up();
  }
}

// ---- Against OpenSSH's sftp-server ---------------------------------------------------------------

Task<void> basic_requests(ServerSource& src, fs::path root) {
  auto c = co_await src.sftp();
  // EXPECT and not ASSERT throughout: a failing ASSERT uses a plain return, which a coroutine does
  // not allow.
  EXPECT_TRUE(c->extensions().limits);
  EXPECT_TRUE(c->extensions().statvfs);
  EXPECT_TRUE(c->extensions().fsync);
  EXPECT_TRUE(c->extensions().hardlink);
  EXPECT_TRUE(c->extensions().posix_rename);
  EXPECT_TRUE(c->extensions().expand_path);
  EXPECT_EQ(c->max_write(), 261120u);  // OpenSSH's own limit, announced through limits@openssh.com

  // The server was started with `root` as its directory, so "." resolves to it, and so do the
  // relative paths below.
  std::string home = co_await c->realpath(".");
  EXPECT_EQ(home, root.string());
  co_await c->mkdir("d");
  auto a = co_await c->stat("d");
  // The mask keeps the file type bits of the mode: 0040000 is a directory and, further down,
  // 0120000 a symbolic link.
  EXPECT_EQ(*a.permissions & 0170000, 0040000u);

  std::string h = co_await c->open("d/f", fx::WRITE_ | fx::CREAT | fx::TRUNC);
  std::string text = "hello, server";
  co_await c->write(h, 0, std::as_bytes(std::span(text.data(), text.size())));
  co_await c->fsync(h);
  co_await c->close_handle(h);
  h = co_await c->open("d/f", fx::READ_);
  // Offset 7 skips "hello, ". Of the 100 bytes asked for, the 6 up to the end of the file come
  // back; a short read is no error.
  auto got = co_await c->read(h, 7, 100);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()), got.size()), "server");
  auto past_end = co_await c->read(h, 100, 10);
  EXPECT_TRUE(past_end.empty());
  co_await c->close_handle(h);

  // The target comes first and is stored as written. It is resolved from the link's own directory,
  // so "f" means d/f.
  co_await c->symlink("f", "d/link");
  std::string target = co_await c->readlink("d/link");
  EXPECT_EQ(target, "f");
  // lstat describes the link itself; stat would follow it and report a regular file.
  auto la = co_await c->lstat("d/link");
  EXPECT_EQ(*la.permissions & 0170000, 0120000u);
  co_await c->hardlink("d/f", "d/hard");
  std::string other = co_await c->open("d/other", fx::WRITE_ | fx::CREAT);
  co_await c->close_handle(other);
  // d/hard and d/f are two names of one file. The rename takes over the name d/hard only, so d/f
  // stays, and d/other is gone from the listing below.
  co_await c->posix_rename("d/other", "d/hard");  // replaces the target
  auto v = co_await c->statvfs(".");
  EXPECT_GT(v.bsize, 0u);
  auto names = co_await c->read_dir("d");
  EXPECT_EQ(names.size(), 5u);  // ., .., f, link, hard
  // The directory has to be emptied before rmdir can remove it.
  co_await c->remove("d/link");
  co_await c->remove("d/hard");
  co_await c->remove("d/f");
  co_await c->rmdir("d");
  bool failed = false;
  try {
    co_await c->stat("d");
  } catch (const CoreError& e) {
    failed = e.kind() == ErrorKind::Sftp && e.message() == "SFTP error: No such file";
  }
  EXPECT_TRUE(failed);
}

TEST(SftpClientServer, RequestsAgainstOpensshSftpServer) {
  TempDir td;
  fs::create_directories(td / "remote");
  ServerSource src(td / "remote");
  // The server reports its directory with symbolic links resolved, so the expected path is made
  // canonical too. `src` is declared after `td` and destroyed before it, while the pid files its
  // destructor reads are still there.
  run(basic_requests(src, fs::canonical(td / "remote")));
}

// Counts acknowledged bytes through a pointer, so copies of the callable add to one total, which
// has to outlive the writer.
struct AddTo {
  uint64_t* total;
  void operator()(uint64_t n) const { *total += n; }
};

// Many concurrent users of one client, each with a pipelined stream: every byte lands where it belongs.
Task<void> one_stream(std::shared_ptr<SftpClient> c, std::string name, std::string data) {
  std::string h = co_await c->open(name, fx::WRITE_ | fx::CREAT | fx::TRUNC);
  uint64_t acked = 0;
  {
    FileWriter w(c, h, 8, AddTo{&acked});
    for (size_t at = 0; at < data.size(); at += 65536) {
      // The last piece is shorter: 700000 bytes are ten pieces of 65536 and one of 44640.
      size_t n = std::min<size_t>(65536, data.size() - at);
      co_await w.write(at, std::as_bytes(std::span(data.data() + at, n)));
    }
    // Writes may still be unanswered when the loop ends, so the total is compared only after
    // finish().
    co_await w.finish();
  }
  EXPECT_EQ(acked, data.size());
  co_await c->close_handle(h);
  h = co_await c->open(name, fx::READ_);
  FileReader r(c, h, 0, std::nullopt, 8);
  std::string back;
  std::vector<std::byte> buf(65536);
  for (;;) {
    size_t n = co_await r.read(buf);
    if (n == 0) break;
    // A read may return less than the buffer holds, so just the first n bytes count.
    back.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  co_await c->close_handle(h);
  // Compared inside EXPECT_TRUE so that a mismatch prints the file name and not two strings of
  // some 700000 bytes.
  EXPECT_TRUE(back == data) << name;
}

TEST(SftpClientServer, ConcurrentPipelinedStreamsShareOneClient) {
  TempDir td;
  fs::create_directories(td / "remote");
  ServerSource src(td / "remote");
  auto c = run(src.sftp());
  std::vector<std::future<void>> futs;
  for (int i = 0; i < 6; ++i) {
    // Each stream has its own length and seed, so bytes that stray into another stream's file show
    // up. The arguments are taken by value and live in the coroutine, beyond this loop iteration.
    futs.push_back(asio::co_spawn(runtime().executor(),
                                  one_stream(c, "s" + std::to_string(i), pattern(700000 + i * 12345, i + 1)),
                                  asio::use_future));
  }
  for (auto& f : futs) f.get();
  // No request may stay registered once all the streams have finished.
  EXPECT_EQ(c->in_flight(), 0u);
}

TEST(SftpClientServer, CachedClientIsSharedAndReopenedAfterItsServerDies) {
  TempDir td;
  fs::create_directories(td / "remote");
  ServerSource src(td / "remote");
  // Two users arriving together get one client.
  auto f1 = asio::co_spawn(runtime().executor(), src.sftp(), asio::use_future);
  auto f2 = asio::co_spawn(runtime().executor(), src.sftp(), asio::use_future);
  auto c1 = f1.get(), c2 = f2.get();
  EXPECT_EQ(c1, c2);
  EXPECT_EQ(src.opened.load(), 1);

  auto pids = src.pids();
  // The shell writes its own pid and then execs the server, which keeps that pid, so the signal
  // hits the server itself. The file is complete by now, since the client is ready only after the
  // server has answered.
  ASSERT_EQ(pids.size(), 1u);
  ::kill(pids[0], SIGKILL);
  EXPECT_THROW(run(c1->stat(".")), CoreError);  // the holder of the dead client sees the failure
  auto c3 = run(src.sftp());                     // the next user gets a fresh one
  // c1 is still held, so the new client cannot have been given the old one's address.
  EXPECT_NE(c3, c1);
  EXPECT_NO_THROW(run(c3->stat(".")));
  EXPECT_EQ(src.opened.load(), 2);

  // After the session's close the slot hands out nothing.
  run(src.slot().close());
  // Closing the slot also ends a client that was already handed out, even though c3 still refers
  // to it.
  EXPECT_FALSE(c3->alive());
  EXPECT_THROW(run(src.sftp()), CoreError);
}

TEST(SftpClientServer, FailedFirstOpeningLeavesNothingBehind) {
  TempDir td;
  fs::create_directories(td / "remote");
  ServerSource src(td / "remote");
  // start_one now runs `false`, which exits without writing anything, so the client meets the end
  // of the stream where VERSION should be.
  src.broken = true;
  try {
    run(src.sftp());
    FAIL();
  } catch (const CoreError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Sftp);
  }
  // A failed opening must not be cached, or later users would be handed the failure again.
  EXPECT_EQ(src.slot().peek(), nullptr);
  src.broken = false;
  EXPECT_NO_THROW(run(src.sftp()));
  // The count is 2 because start_one counts an attempt before it looks at `broken`.
  EXPECT_EQ(src.opened.load(), 2);
}

}  // namespace
}  // namespace kavrin::testing
