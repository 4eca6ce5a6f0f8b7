// One running instance per user: a lock file and a Unix socket in the runtime folder. A second launch
// hands its arguments and working directory to the running one and exits.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kavrin::shell {

class SingleInstance {
 public:
  using OnSecond = std::function<void(std::vector<std::string> args, std::string cwd)>;

  enum class Role { Primary, HandedOver, Failed };

  // $XDG_RUNTIME_DIR when set, else a private folder of this user under the temporary folder.
  static std::filesystem::path default_folder();

  // Takes the lock under `folder` (`name`.lock, `name`.sock). When another instance holds it, sends it
  // `args` and `cwd` and answers HandedOver with a null object. `on_second` runs on the listener's
  // thread for every later launch.
  static std::pair<Role, std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& folder,
                                                                  const std::string& name,
                                                                  const std::vector<std::string>& args,
                                                                  const std::string& cwd, OnSecond on_second);
  ~SingleInstance();

 private:
  SingleInstance() = default;
  void serve();

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path sock_path_;
  OnSecond on_second_;
  std::thread thread_;
};

}  // namespace kavrin::shell
