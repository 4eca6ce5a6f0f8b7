#include "ssh/session_sftp.hpp"

#include <cstring>

#include "sftp.hpp"
#include "state.hpp"

namespace kavrin {

namespace {

// A session channel carrying the "sftp" subsystem, as the client's byte stream.
class ChannelTransport final : public sftp::SftpTransport {
 public:
  explicit ChannelTransport(std::shared_ptr<ssh::Channel> ch) : ch_(std::move(ch)) {}

  Task<size_t> read_some(std::span<std::byte> buf) override {
    while (at_ >= pending_.size()) {
      if (ended_) co_return 0;
      auto ev = co_await ch_->next();
      using K = ssh::ChannelEvent::Kind;
      switch (ev.kind) {
        case K::Data:
          pending_ = std::move(ev.bytes);
          at_ = 0;
          break;
        case K::Lost:
          ended_ = true;
          throw CoreError::ssh("the connection to the server was lost");
        case K::Closed:
        case K::Eof:
        case K::Interrupted:
          ended_ = true;
          co_return 0;
        default:
          break;  // the server's diagnostics on stderr, exit status: not part of the stream
      }
    }
    size_t n = std::min(buf.size(), pending_.size() - at_);
    std::memcpy(buf.data(), pending_.data() + at_, n);
    at_ += n;
    co_return n;
  }

  Task<void> write_all(std::span<const std::byte> data) override {
    std::string bytes(reinterpret_cast<const char*>(data.data()), data.size());
    co_await ch_->write(std::move(bytes));
  }

  Task<void> close() override {
    ch_->interrupt();
    co_await ch_->close();
  }

 private:
  std::shared_ptr<ssh::Channel> ch_;
  std::string pending_;
  size_t at_ = 0;
  bool ended_ = false;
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

Task<std::shared_ptr<SessionSftp>> attachment_of(SshSession& s) {
  auto g = co_await s.sftp_lock.lock();
  auto a = std::dynamic_pointer_cast<SessionSftp>(s.sftp_slot);
  if (!a) {
    a = std::make_shared<SessionSftp>();
    s.sftp_slot = a;
  }
  co_return a;
}

}  // namespace

Task<std::shared_ptr<sftp::SftpClient>> open_sftp(std::shared_ptr<SshSession> session, bool wait_for_slot) {
  auto ch = co_await session->open_channel(wait_for_slot);
  std::function<int(ssh_channel)> request = SubsystemRequest{};
  co_await ch->request(std::move(request));
  std::unique_ptr<sftp::SftpTransport> transport = std::make_unique<ChannelTransport>(std::move(ch));
  co_return co_await sftp::SftpClient::start(std::move(transport));
}

Task<std::shared_ptr<sftp::SftpClient>> session_sftp(std::shared_ptr<SshSession> session) {
  auto a = co_await attachment_of(*session);
  sftp::SftpSlot::Opener opener = SlotOpener{session};
  co_return co_await a->slot.get(std::move(opener));
}

Task<std::shared_ptr<sftp::SftpClient>> SessionSftpSource::sftp() { return session_sftp(session_); }

// A range worker that gets no channel leaves its ranges to the others instead of waiting.
Task<std::shared_ptr<sftp::SftpClient>> SessionSftpSource::open_sftp() { return kavrin::open_sftp(session_, false); }

Task<std::shared_ptr<sftp::SftpSource>> sftp::session_source(AppState& state, const std::string& session_id) {
  auto session = co_await lookup_session(state, session_id);
  co_return std::make_shared<SessionSftpSource>(std::move(session));
}

}  // namespace kavrin
