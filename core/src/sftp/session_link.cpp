#include "sftp/session_link.hpp"

#include <atomic>
#include <cstring>

#include "ssh/channel_sink.hpp"

namespace kavrin {

namespace {

// A session channel carrying the "sftp" subsystem, driven on the session's reactor thread: replies
// are taken apart in the channel's data callback, straight from libssh's buffer, and requests are
// handed to libssh in batches there, so a packet costs no thread hop.
class ChannelPipe final : public ssh::ChannelSink, public std::enable_shared_from_this<ChannelPipe> {
 public:
  ChannelPipe(std::shared_ptr<ssh::Channel> ch, std::shared_ptr<ssh::ConnState> conn)
      : ch_(std::move(ch)), conn_(std::move(conn)) {}

  ssh::Reactor& reactor() const { return ch_->reactor(); }
  const std::shared_ptr<ssh::Channel>& channel() const { return ch_; }

  // Reactor thread.
  void attach(std::weak_ptr<sftp::SftpLink::Peer> peer) {
    peer_ = std::move(peer);
    core_ = ssh::channel_core(*conn_, ch_->raw());
    if (!core_) {
      on_end("Channel closed");
      return;
    }
    // Far more than the reads one client keeps in flight, so that on a long link the requests, not
    // libssh's window, set how much is under way.
    ssh::widen_window(*core_, kWindow);
    // The server sends nothing before our first request (which goes out after this), but the
    // channel may already have ended: a connection lost, or a server without SFTP closing it.
    for (auto& e : ssh::attach_sink(*core_, weak_from_this())) {
      using K = ssh::ChannelEvent::Kind;
      if (e.kind == K::Closed) on_end("Channel closed");
      if (e.kind == K::Lost) on_end("the connection to the server was lost");
    }
  }

  size_t on_data(const char* data, size_t len) override {
    auto p = peer_.lock();
    if (!p) return len;
    return p->received(std::as_bytes(std::span(data, len)));
  }

  void on_end(const std::string& why) override {
    ended_ = true;
    if (auto p = peer_.lock()) p->ended(why);
  }

  // Reactor thread: hands what the client has queued to the channel.
  void drain() {
    posted_.store(false);
    auto p = peer_.lock();
    if (!p || ended_) return;
    p->take_output(spare_);
    if (spare_.empty()) return;
    if (!core_ || !ssh::send_now(*core_, spare_)) {
      spare_.clear();
      ended_ = true;
      p->ended("Channel closed");
    }
  }

  // The reactor's loop has ended (its session closed): nothing will be sent or answered. No reactor
  // thread runs any more, so this may touch its state.
  void stopped(const std::weak_ptr<sftp::SftpLink::Peer>& peer) {
    ended_ = true;
    if (auto p = peer.lock()) p->ended("the connection's reactor has stopped");
  }

  // Any thread.
  void output_ready() {
    if (reactor().on_thread()) {
      drain();
      return;
    }
    if (posted_.exchange(true)) return;  // a drain is on its way and takes this batch too
    if (!reactor().post([self = shared_from_this()] { self->drain(); })) stopped(peer_);
  }

 private:
  static constexpr uint32_t kWindow = 4 * 1024 * 1024;
  std::shared_ptr<ssh::Channel> ch_;
  std::shared_ptr<ssh::ConnState> conn_;
  std::shared_ptr<ssh::ChannelCore> core_;    // reactor thread
  std::weak_ptr<sftp::SftpLink::Peer> peer_;  // reactor thread
  std::string spare_;                         // reactor thread
  bool ended_ = false;                        // reactor thread
  std::atomic<bool> posted_{false};
};

class ChannelLink final : public sftp::SftpLink {
 public:
  ChannelLink(std::shared_ptr<ssh::Channel> ch, std::shared_ptr<ssh::ConnState> conn)
      : pipe_(std::make_shared<ChannelPipe>(std::move(ch), std::move(conn))) {}

  void start(std::weak_ptr<Peer> peer) override {
    if (!pipe_->reactor().post([pipe = pipe_, peer]() mutable { pipe->attach(std::move(peer)); })) pipe_->stopped(peer);
  }
  void output_ready() override { pipe_->output_ready(); }
  Task<void> close() override { co_await pipe_->channel()->close(); }

 private:
  std::shared_ptr<ChannelPipe> pipe_;
};

// The subsystem request goes out with want-reply set; its answer is not awaited: a server without
// SFTP closes the channel, which the client's start-up reports as the sftp error.
struct SubsystemRequest {
  int operator()(ssh_channel c) const {
    int rc = ssh_channel_request_subsystem(c, "sftp");
    return rc == SSH_AGAIN ? SSH_OK : rc;
  }
};

// What the session keeps in its SFTP slot.
class SessionSftp final : public SessionAttachment {
 public:
  sftp::SftpSlot slot;
  Task<void> close() override { co_await slot.close(); }
};

struct SlotOpener {
  std::shared_ptr<SshSession> session;
  Task<std::shared_ptr<sftp::SftpClient>> operator()() const { return open_sftp(session); }
};

std::shared_ptr<SessionAttachment> new_session_sftp() { return std::make_shared<SessionSftp>(); }

// Once the session has begun to close it refuses a new slot: CoreError session_not_found.
Task<std::shared_ptr<SessionSftp>> attachment_of(SshSession& s) {
  AttachmentKey key{AttachmentKind::Sftp, {}};  // gcc12-coro: a named argument
  auto a = co_await s.attachments().find_or_attach(std::move(key), &new_session_sftp);
  co_return std::static_pointer_cast<SessionSftp>(a);
}

}  // namespace

Task<std::shared_ptr<sftp::SftpClient>> open_sftp(std::shared_ptr<SshSession> session, bool wait_for_slot) {
  auto ch = co_await session->open_channel(wait_for_slot);
  std::function<int(ssh_channel)> request = SubsystemRequest{};
  co_await ch->request(std::move(request));
  std::unique_ptr<sftp::SftpLink> link = std::make_unique<ChannelLink>(std::move(ch), session->target());
  co_return co_await sftp::SftpClient::start(std::move(link));
}

Task<std::shared_ptr<sftp::SftpClient>> session_sftp(std::shared_ptr<SshSession> session) {
  auto a = co_await attachment_of(*session);
  sftp::SftpSlot::Opener opener = SlotOpener{session};
  co_return co_await a->slot.get(std::move(opener));
}

Task<std::shared_ptr<sftp::SftpClient>> SessionSftpSource::sftp() { return session_sftp(session_); }

// A range worker that gets no channel leaves its ranges to the others instead of waiting.
Task<std::shared_ptr<sftp::SftpClient>> SessionSftpSource::open_sftp() { return kavrin::open_sftp(session_, false); }

}  // namespace kavrin
