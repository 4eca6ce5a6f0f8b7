// SFTP on a live session: clients on channels of the session's connection, and the session's cached
// client.
//
//   co_await open_sftp(session)      a new client on a channel of its own (subsystem "sftp"), owned by
//                                    the caller; CoreError ssh when the channel cannot be opened,
//                                    sftp when the SFTP start-up fails. With `wait_for_slot` false a
//                                    server at its channel limit fails the open at once (see
//                                    SshSession::open_channel).
//   co_await session_sftp(session)   the session's shared client, opened on first use; a client whose
//                                    channel has died is dropped and a new one opened. Closed with
//                                    the session (its Sftp attachment); once the session has begun
//                                    to close, CoreError session_not_found.
//   SessionSftpSource                both, as the file copies take them; its open_sftp (the range
//                                    workers) never waits for a channel slot.
#pragma once
#include <memory>

#include "ssh/session.hpp"
#include "sftp/client.hpp"

namespace kavrin {

Task<std::shared_ptr<sftp::SftpClient>> open_sftp(std::shared_ptr<SshSession> session, bool wait_for_slot = true);
Task<std::shared_ptr<sftp::SftpClient>> session_sftp(std::shared_ptr<SshSession> session);

class SessionSftpSource final : public sftp::SftpSource {
 public:
  explicit SessionSftpSource(std::shared_ptr<SshSession> session) : session_(std::move(session)) {}
  Task<std::shared_ptr<sftp::SftpClient>> sftp() override;
  Task<std::shared_ptr<sftp::SftpClient>> open_sftp() override;
  const std::shared_ptr<SshSession>& session() const { return session_; }

 private:
  std::shared_ptr<SshSession> session_;
};

}  // namespace kavrin
