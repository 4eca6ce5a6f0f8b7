// A source of SFTP clients on the scripted server of scripted_sftp.py: every path is a directory
// listing the given names, so a test can hand a client names no honest server sends.
#pragma once
#include <string>
#include <vector>

#include "../../../testenv/sftp_process.hpp"
#include "sftp/client.hpp"

namespace kavrin::testing {

class ScriptedSource final : public sftp::SftpSource {
 public:
  explicit ScriptedSource(std::vector<std::string> names) : names_(std::move(names)) {}
  Task<std::shared_ptr<sftp::SftpClient>> sftp() override { return slot_.get(Opener{this}); }
  Task<std::shared_ptr<sftp::SftpClient>> open_sftp() override { return start(this); }

 private:
  struct Opener {
    ScriptedSource* self;
    Task<std::shared_ptr<sftp::SftpClient>> operator()() const { return start(self); }
  };
  static Task<std::shared_ptr<sftp::SftpClient>> start(ScriptedSource* self) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(KAVRIN_SOURCE_DIR) + "/core/tests/files/scripted_sftp.py"};
    for (auto& n : self->names_) argv.push_back(n);
    co_return co_await sftp::SftpClient::start(sftp::spawn_process_transport(argv));
  }
  std::vector<std::string> names_;
  sftp::SftpSlot slot_;
};

}  // namespace kavrin::testing
