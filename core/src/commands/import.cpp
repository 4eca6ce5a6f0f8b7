// Connection import: the OpenSSH, PuTTY and MobaXterm readers and the .ppk conversion. They only
// read files and run puttygen, so each body runs on the blocking pool, off the worker threads.
#include <functional>
#include <optional>

#include "base/runtime.hpp"
#include "commands/dispatch.hpp"
#include "import/mobaxterm.hpp"
#include "import/putty.hpp"
#include "import/ssh_config.hpp"

namespace kavrin::commands {

namespace {

// The reader the pool runs: the call's argument stays in the suspended command frame until the job
// is done, so the job holds a pointer to it (gcc12-coro: it is made before the co_await).
struct ReadJob {
  imports::SessionImport (*read)(const std::string&);
  const std::string* path;
  imports::SessionImport operator()() const { return read(*path); }
};

imports::SessionImport read_putty(const std::string& path) { return imports::putty_import(path); }

Task<Json> run_reader(imports::SessionImport (*read)(const std::string&), const std::string& path) {
  ReadJob job{read, &path};
  auto found = co_await Runtime::get().run_blocking(job);
  co_return found.to_json();
}

struct SshConfigJob {
  const std::optional<std::string>* path;
  imports::SessionImport operator()() const { return imports::ssh_config_import(*path); }
};

Task<Json> ssh_config_import(CallContext& c) {
  const std::optional<std::string> path = c.args.opt_text("path");
  SshConfigJob job{&path};
  auto found = co_await Runtime::get().run_blocking(job);
  co_return found.to_json();
}

Task<Json> putty_import(CallContext& c) { co_return co_await run_reader(&read_putty, c.args.text("path")); }

Task<Json> mobaxterm_import(CallContext& c) { co_return co_await run_reader(&imports::mobaxterm_import, c.args.text("path")); }

struct ConvertJob {
  const std::string* path;
  std::string operator()() const { return imports::convert_ppk(*path); }
};

Task<Json> putty_convert_ppk(CallContext& c) {
  ConvertJob job{&c.args.text("path")};
  std::string key = co_await Runtime::get().run_blocking(job);
  co_return key;
}

}  // namespace

void bind_import(Binder& b) {
  b.async("ssh_config_import", ssh_config_import);
  b.async("putty_import", putty_import);
  b.async("putty_convert_ppk", putty_convert_ppk);
  b.async("mobaxterm_import", mobaxterm_import);
}

}  // namespace kavrin::commands
