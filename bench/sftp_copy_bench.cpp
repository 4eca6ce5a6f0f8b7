// One timed SFTP operation of ours, for bench/sftp_bench.sh, which runs OpenSSH's sftp beside it.
//
//   sftp_copy_bench up|down|down1|list <local> <remote> -- <command that speaks SFTP on stdin/stdout...>
//
// The command is started once for the session's client and once more for each range worker of a
// large copy (the script points it at one multiplexed ssh connection, so every stream shares one
// connection's cipher, as the channels of a session do). Prints one JSON line: connect and
// operation seconds, bytes, and the growth of peak memory during the operation.
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "control.hpp"
#include "runtime.hpp"
#include "sftp.hpp"
#include "ssh/sftp_client.hpp"

using namespace kavrin;

namespace {

long peak_rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

class CommandSource : public sftp::SftpSource {
 public:
  explicit CommandSource(std::vector<std::string> argv) : argv_(std::move(argv)) {}
  Task<std::shared_ptr<sftp::SftpClient>> sftp() override { return slot_.get(Opener{this}); }
  Task<std::shared_ptr<sftp::SftpClient>> open_sftp() override { return start(this); }

 private:
  struct Opener {
    CommandSource* self;
    Task<std::shared_ptr<sftp::SftpClient>> operator()() const { return start(self); }
  };
  static Task<std::shared_ptr<sftp::SftpClient>> start(CommandSource* self) {
    auto transport = sftp::spawn_process_transport(self->argv_);
    co_return co_await sftp::SftpClient::start(std::move(transport));
  }
  std::vector<std::string> argv_;
  sftp::SftpSlot slot_;
};

struct Ignore {
  void operator()(uint64_t) const {}
};

struct Result {
  double connect_s = 0, op_s = 0;
  uint64_t bytes = 0;
  long rss_growth_kb = 0;
};

Task<Result> bench(std::string mode, std::string local, std::string remote, CommandSource& src) {
  Result r;
  auto t0 = std::chrono::steady_clock::now();
  auto client = co_await src.sftp();
  auto t1 = std::chrono::steady_clock::now();
  long rss0 = peak_rss_kb();
  auto control = JobControl::create();
  Progress progress = Ignore{};
  if (mode == "up") {
    r.bytes = co_await upload_file(src, local, remote, *control, progress);
  } else if (mode == "down" || mode == "down1") {
    // down1: one stream over the session's client only (no range workers).
    r.bytes = co_await download_file(src, remote, local, 0, *control, progress, mode == "down");
  } else {
    auto listing = co_await list_remote_dir(*client, remote);
    r.bytes = listing.entries.size();
  }
  auto t2 = std::chrono::steady_clock::now();
  r.connect_s = std::chrono::duration<double>(t1 - t0).count();
  r.op_s = std::chrono::duration<double>(t2 - t1).count();
  r.rss_growth_kb = peak_rss_kb() - rss0;
  co_await client->close();
  co_return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto dash = std::find(args.begin(), args.end(), "--");
  if (args.size() < 5 || dash == args.end() || dash - args.begin() != 3) {
    std::cout << "sftp_copy_bench: run bench/sftp_bench.sh for the SFTP benchmarks\n";
    return 0;
  }
  std::vector<std::string> cmd(dash + 1, args.end());
  Runtime rt(4, 8);
  Runtime::install(&rt);
  CommandSource src(cmd);
  try {
    Result r = rt.block_on(bench(args[0], args[1], args[2], src));
    std::cout << "{\"connect_s\":" << r.connect_s << ",\"op_s\":" << r.op_s << ",\"bytes\":" << r.bytes
              << ",\"rss_growth_kb\":" << r.rss_growth_kb << "}\n";
  } catch (const CoreError& e) {
    std::cerr << "sftp_copy_bench: " << e.message() << "\n";
    return 1;
  }
  rt.stop();
  return 0;
}
