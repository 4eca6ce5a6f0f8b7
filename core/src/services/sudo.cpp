#include "services/sudo.hpp"

#include "util/shell_quote.hpp"
#include "util/utf8.hpp"

namespace kavrin {

namespace {
constexpr auto kFresh = std::chrono::seconds(60);

Task<std::optional<std::string>> remembered(SshSession& s) {
  auto g = co_await s.sudo.lock().read();
  co_return s.sudo.value().password;
}
}  // namespace

Task<void> ensure_sudo(SshSession& session, std::optional<std::string> password) {
  if (password) {
    std::string p(trim(*password));
    if (!p.empty()) {
      auto g = co_await session.sudo.lock().write();
      auto& c = session.sudo.value();
      if (!c.password || *c.password != p) c.validated_at.reset();
      c.password = std::move(p);
    }
  }
  std::optional<std::string> pw;
  {
    auto g = co_await session.sudo.lock().read();
    const auto& c = session.sudo.value();
    if (!c.password) co_return;
    if (c.validated_at && std::chrono::steady_clock::now() - *c.validated_at < kFresh) co_return;
    pw = c.password;
  }
  // The password travels on standard input, never in the command line.
  auto out = co_await session.exec_input("sudo -S -p '' -v", *pw + "\n");
  if (out.exit_code != 0) throw CoreError::invalid("Could not cache sudo credentials. Check the sudo password.");
  auto now = std::chrono::steady_clock::now();
  auto g = co_await session.sudo.lock().write();
  session.sudo.value().validated_at = now;
}

Task<ExecOutput> sudo_exec(SshSession& session, std::string command, std::shared_ptr<JobControl> job) {
  auto pw = co_await remembered(session);
  if (!pw) co_return co_await session.exec("sudo -n -- sh -c " + shell_quote(command), std::move(job));
  // -k: always read the password, so the line we send is consumed by sudo and never reaches the
  // command's own standard input.
  co_return co_await session.exec_input("sudo -S -k -p '' -- sh -c " + shell_quote(command), *pw + "\n",
                                        std::move(job));
}

}  // namespace kavrin
