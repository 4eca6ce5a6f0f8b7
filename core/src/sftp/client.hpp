// Our SFTP version 3 client. It runs over any byte stream (an SSH channel carrying the "sftp"
// subsystem, or a child process's pipes): request ids, replies in any order, many requests in flight.
// libssh's own client sends oversized writes, blocks its thread and fails on non-blocking sessions,
// so the protocol lives here.
#pragma once
#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace kavrin::sftp {

// The byte stream under the client, as the client drives it: the link delivers incoming bytes and
// collects outgoing ones on a thread of its own choosing (the session's reactor thread for an SSH
// channel, so a packet costs no thread hop), and the client's protocol work runs right there.
class SftpLink {
 public:
  // The client, as a link sees it. Calls come from the link's thread, one at a time.
  class Peer {
   public:
    virtual ~Peer() = default;
    // Incoming bytes; answers how many it consumed (whole packets). The rest is offered again,
    // followed by what arrives next.
    virtual size_t received(std::span<const std::byte> bytes) = 0;
    // Moves the bytes waiting to be sent into `out` (which comes back empty or with what it had).
    virtual void take_output(std::string& out) = 0;
    // The stream has ended or failed.
    virtual void ended(const std::string& why) = 0;
  };
  virtual ~SftpLink() = default;
  // Starts delivering to `peer`, held weakly (a link that needs it alive while it reads may hold it).
  virtual void start(std::weak_ptr<Peer> peer) = 0;
  // Any thread: output is waiting; the link calls take_output soon.
  virtual void output_ready() = 0;
  // Ends the stream; the peer then hears ended().
  virtual Task<void> close() = 0;
};

// A link over a byte stream that runtime tasks read and write (a child process's pipes, a test's
// script). One read and one write may be in flight at the same time; never two of the same kind.
class SftpTransport : public SftpLink {
 public:
  // Some bytes into `buf`; 0 means the stream has ended.
  virtual Task<size_t> read_some(std::span<std::byte> buf) = 0;
  virtual Task<void> write_all(std::span<const std::byte> data) = 0;

  void start(std::weak_ptr<Peer> peer) final;
  void output_ready() final;

 private:
  static Task<void> read_loop(SftpTransport* self, std::shared_ptr<Peer> peer);
  static Task<void> write_loop(SftpTransport* self, std::shared_ptr<Peer> peer);
  std::weak_ptr<Peer> peer_;
  std::mutex mu_;
  bool writing_ = false, again_ = false;
};

// Protocol numbers of SFTP version 3 (draft-ietf-secsh-filexfer-02).
namespace fx {
inline constexpr uint8_t INIT = 1, VERSION = 2, OPEN = 3, CLOSE = 4, READ = 5, WRITE = 6, LSTAT = 7,
                         FSTAT = 8, SETSTAT = 9, FSETSTAT = 10, OPENDIR = 11, READDIR = 12, REMOVE = 13,
                         MKDIR = 14, RMDIR = 15, REALPATH = 16, STAT = 17, RENAME = 18, READLINK = 19,
                         SYMLINK = 20, STATUS = 101, HANDLE = 102, DATA = 103, NAME = 104, ATTRS = 105,
                         EXTENDED = 200, EXTENDED_REPLY = 201;
inline constexpr uint32_t OK = 0, EOF_ = 1, NO_SUCH_FILE = 2, PERMISSION_DENIED = 3, FAILURE = 4,
                          BAD_MESSAGE = 5, NO_CONNECTION = 6, CONNECTION_LOST = 7, OP_UNSUPPORTED = 8;
inline constexpr uint32_t READ_ = 0x01, WRITE_ = 0x02, APPEND = 0x04, CREAT = 0x08, TRUNC = 0x10,
                          EXCL = 0x20;
inline constexpr uint32_t ATTR_SIZE = 0x1, ATTR_UIDGID = 0x2, ATTR_PERMISSIONS = 0x4, ATTR_ACMODTIME = 0x8,
                          ATTR_EXTENDED = 0x80000000u;
}  // namespace fx

// What a path is, by the file-type bits of its permissions (mode & 0170000, laid out as POSIX st_mode).
enum class FileType : uint8_t { Unknown, Regular, Directory, Symlink, Other };

struct FileAttrs {
  std::optional<uint64_t> size;
  std::optional<uint32_t> uid, gid;
  std::optional<uint32_t> permissions;
  std::optional<uint32_t> atime, mtime;  // set together on the wire

  // Unknown when the server sent no permissions, or no type bits in them; Other for pipes, sockets
  // and devices.
  FileType type() const {
    if (!permissions) return FileType::Unknown;
    switch (*permissions & 0170000u) {
      case 0: return FileType::Unknown;
      case 0100000u: return FileType::Regular;
      case 0040000u: return FileType::Directory;
      case 0120000u: return FileType::Symlink;
      default: return FileType::Other;
    }
  }
  bool is_dir() const { return type() == FileType::Directory; }
  bool is_symlink() const { return type() == FileType::Symlink; }
  bool is_regular() const { return type() == FileType::Regular; }
};

struct NameEntry {
  std::string filename;
  std::string longname;
  FileAttrs attrs;
};

// What the server announced in its version packet, each only with the version text we speak.
struct Extensions {
  bool posix_rename = false;  // posix-rename@openssh.com "1"
  bool hardlink = false;      // hardlink@openssh.com "1"
  bool fsync = false;         // fsync@openssh.com "1"
  bool statvfs = false;       // statvfs@openssh.com "2"
  bool expand_path = false;   // expand-path@openssh.com "1"
  bool limits = false;        // limits@openssh.com "1"
};

struct Limits {
  uint64_t max_packet = 0;  // 0: not announced
  uint64_t max_read = 0;
  uint64_t max_write = 0;
  uint64_t max_open_handles = 0;
};

struct StatVfs {
  uint64_t bsize, frsize, blocks, bfree, bavail, files, ffree, favail, fsid, flag, namemax;
};

// One decoded reply: its type and the bytes after the request id.
struct Reply {
  uint8_t type = 0;
  std::vector<std::byte> body;
};

// A status reply other than OK (EOF included where a caller does not expect it).
class StatusError : public std::exception {
 public:
  StatusError(uint32_t code, std::string text) : code_(code), text_(std::move(text)) {}
  uint32_t code() const { return code_; }
  const std::string& text() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  uint32_t code_;
  std::string text_;
};

class SftpClient;

// A reply that will arrive later. Dropping it leaves the request running; its reply is discarded.
class PendingReply {
 public:
  struct State;
  PendingReply() = default;
  explicit PendingReply(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // Waits for the reply; throws CoreError sftp when the channel is lost first.
  Task<Reply> get();
  bool valid() const { return s_ != nullptr; }

 private:
  std::shared_ptr<State> s_;
};

class SftpClient : public std::enable_shared_from_this<SftpClient> {
 public:
  // The default packet sizes when the server announces no limits.
  static constexpr uint64_t kFallbackIo = 32 * 1024;

  // Sends INIT (version 3, no extension pairs), reads VERSION, and when limits@openssh.com "1" is
  // announced asks for the limits before answering. Failures are CoreError sftp.
  static Task<std::shared_ptr<SftpClient>> start(std::unique_ptr<SftpLink> link);
  ~SftpClient();

  const Extensions& extensions() const;
  const Limits& limits() const;
  uint32_t server_version() const;
  // Largest data length of one READ or WRITE request we send.
  uint32_t max_read() const;
  uint32_t max_write() const;
  // False once the stream has ended or failed; every later request fails at once.
  bool alive() const;
  // Closes the stream; requests in flight fail with the sftp error.
  Task<void> close();

  // ---- Requests. A non-OK status is thrown as CoreError sftp with the server's text. ----
  // Texts are views: await each call in the expression that makes it (the views must outlive it).
  Task<std::string> realpath(std::string_view path);
  Task<FileAttrs> stat(std::string_view path);
  Task<FileAttrs> lstat(std::string_view path);
  Task<FileAttrs> fstat(std::string_view handle);
  Task<void> setstat(std::string_view path, FileAttrs attrs);
  Task<void> fsetstat(std::string_view handle, FileAttrs attrs);
  Task<std::string> open(std::string_view path, uint32_t pflags, FileAttrs attrs = {});
  Task<std::string> opendir(std::string_view path);
  Task<void> close_handle(std::string_view handle);
  // One READDIR: the next batch, empty at the end of the directory.
  Task<std::vector<NameEntry>> readdir(std::string_view handle);
  // OPENDIR, READDIR until EOF, CLOSE.
  Task<std::vector<NameEntry>> read_dir(std::string_view path);
  // Data at `offset`, empty at end of file; may be shorter than asked.
  Task<std::vector<std::byte>> read(std::string_view handle, uint64_t offset, uint32_t len);
  Task<void> write(std::string_view handle, uint64_t offset, std::span<const std::byte> data);
  Task<void> mkdir(std::string_view path, FileAttrs attrs = {});
  Task<void> rmdir(std::string_view path);
  Task<void> remove(std::string_view path);
  Task<void> rename(std::string_view from, std::string_view to);
  // posix-rename@openssh.com: replaces an existing target. Falls back to RENAME when not offered.
  Task<void> posix_rename(std::string_view from, std::string_view to);
  Task<std::string> readlink(std::string_view path);
  // Creates `link` pointing at `target` (OpenSSH's sftp-server reads the target first).
  Task<void> symlink(std::string_view target, std::string_view link);
  Task<void> hardlink(std::string_view from, std::string_view to);
  Task<void> fsync(std::string_view handle);
  Task<StatVfs> statvfs(std::string_view path);
  // expand-path@openssh.com when offered ("~" and "~user" prefixes), else REALPATH.
  Task<std::string> expand_path(std::string_view path);

  // ---- Raw access for pipelining: send now, await the reply later. ----
  PendingReply send_read(std::string_view handle, uint64_t offset, uint32_t len);
  PendingReply send_write(std::string_view handle, uint64_t offset, std::span<const std::byte> data);
  // `data` as WRITE requests of `piece` bytes (at most max_write()), sent as one batch.
  std::vector<PendingReply> send_writes(std::string_view handle, uint64_t offset, std::span<const std::byte> data,
                                        size_t piece);
  // Sends one request of `type` whose body (after the id) is `payload`.
  PendingReply send_raw(uint8_t type, std::span<const std::byte> payload);
  // Requests sent together and answered later, read with the decoders below: a small file's open
  // and stat, or its attributes and close behind its writes, cost one round trip instead of two.
  PendingReply send_stat(std::string_view path, bool follow_links = true);
  PendingReply send_open(std::string_view path, uint32_t pflags, FileAttrs attrs = {});
  PendingReply send_setstat(std::string_view path, FileAttrs attrs);
  PendingReply send_close(std::string_view handle);
  // Each throws as the awaiting requests do: CoreError sftp with the server's text.
  static FileAttrs attrs_reply(const Reply& r);
  static std::string handle_reply(const Reply& r);
  static void ok_reply(const Reply& r);

  // Requests sent and not yet answered.
  size_t in_flight() const;

  struct Core;

 private:
  explicit SftpClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// Throws the reply's status as StatusError unless it is OK.
void expect_ok(const Reply& r);
// The text of a status code when the server sends none.
std::string status_name(uint32_t code);

// Writes one stream of data to an open handle with several requests in flight. Each `write`
// copies its bytes into requests at once and returns as soon as the window has room again;
// `on_ack` hears every write call's byte count once all its requests are acknowledged, in order.
class FileWriter {
 public:
  FileWriter(std::shared_ptr<SftpClient> client, std::string handle, size_t depth,
             std::function<void(uint64_t)> on_ack);
  Task<void> write(uint64_t offset, std::span<const std::byte> data);
  // A larger block as requests of `piece` bytes sent in one batch; each piece is acknowledged (and
  // counted towards the depth) on its own.
  Task<void> write_pieces(uint64_t offset, std::span<const std::byte> data, size_t piece);
  // Waits for every request in flight.
  Task<void> finish();
  // Bytes whose writes were acknowledged so far.
  uint64_t acknowledged() const { return acked_; }
  // How many groups may be unacknowledged; takes effect at the next write.
  void set_depth(size_t depth) { depth_ = std::max<size_t>(1, depth); }
  // The shortest time from sending a group to finding it acknowledged: an upper bound of the round
  // trip (a reply may have waited before it was looked at). max() until one was acknowledged.
  std::chrono::steady_clock::duration min_latency() const { return min_latency_; }

 private:
  Task<void> settle_front();
  struct Group {
    std::vector<PendingReply> replies;
    uint64_t bytes;
    std::chrono::steady_clock::time_point sent;
  };
  std::shared_ptr<SftpClient> client_;
  std::string handle_;
  size_t depth_;
  std::function<void(uint64_t)> on_ack_;
  std::deque<Group> groups_;
  uint64_t acked_ = 0;
  std::chrono::steady_clock::duration min_latency_ = std::chrono::steady_clock::duration::max();
};

// Reads one stream from an open handle in order, keeping reads ahead in flight. Without an end it
// reads until the server reports end of file, opening its window gradually so a small file costs
// few requests.
class FileReader {
 public:
  FileReader(std::shared_ptr<SftpClient> client, std::string handle, uint64_t offset,
             std::optional<uint64_t> end, size_t depth, uint32_t request_len = 64 * 1024);
  // Up to buf.size() bytes at the stream's position; 0 at the end.
  Task<size_t> read(std::span<std::byte> buf);
  uint64_t position() const { return pos_; }
  // Sends the first requests now rather than at the first read, so a stream can be under way
  // while the one before it drains.
  void start() { fill(); }
  // Every request up to the end has been sent (a stream with an end only).
  bool all_sent() const { return end_ && next_ >= *end_; }

 private:
  void fill();
  struct Req {
    uint64_t offset;
    uint32_t len;
    PendingReply reply;
  };
  std::shared_ptr<SftpClient> client_;
  std::string handle_;
  uint64_t pos_;
  uint64_t next_;
  std::optional<uint64_t> end_;
  size_t depth_;
  size_t window_;
  uint32_t req_len_;
  std::deque<Req> queue_;
  std::vector<std::byte> spill_;  // bytes of a reply larger than the caller's buffer
  size_t spill_at_ = 0;
  bool eof_ = false;
};

// Where file operations get their SFTP clients: the session's shared one, or a new one of the
// caller's own on a channel of its own (the range workers of a large copy).
class SftpSource {
 public:
  virtual ~SftpSource() = default;
  virtual Task<std::shared_ptr<SftpClient>> sftp() = 0;
  virtual Task<std::shared_ptr<SftpClient>> open_sftp() = 0;
};

// The session's cached client. Callers that arrive during the first opening wait for it and share
// it; a client whose stream has died is dropped and a new one opened on the next use, so one server
// hiccup does not fail every later file operation of the session.
class SftpSlot {
 public:
  using Opener = std::function<Task<std::shared_ptr<SftpClient>>()>;
  Task<std::shared_ptr<SftpClient>> get(Opener open);
  // Closes the cached client (the session is closing); later gets fail with the sftp error.
  Task<void> close();
  // The cached client, if any (no opening).
  std::shared_ptr<SftpClient> peek();

 private:
  AsyncMutex mu_;
  std::mutex value_mu_;
  std::shared_ptr<SftpClient> client_;
  bool closed_ = false;
};

}  // namespace kavrin::sftp
