#include "services/sudo.hpp"

#include "base/error.hpp"
#include "util/shell_quote.hpp"
#include "util/utf8.hpp"

namespace kavrin {

namespace {
constexpr auto kFresh = std::chrono::seconds(60);

// What a session remembers for sudo; emptied when the session closes.
class SudoCache final : public SessionAttachment {
 public:
  struct Values {
    std::optional<std::string> password;
    std::optional<std::chrono::steady_clock::time_point> validated_at;
    std::optional<std::string> docker_command;
  };
  AsyncShared<Values> values;

  Task<void> close() override {
    auto g = co_await values.lock().write();
    values.value() = Values{};
  }
};

std::shared_ptr<SessionAttachment> new_sudo_cache() { return std::make_shared<SudoCache>(); }

const AttachmentKey kCacheKey{AttachmentKind::SudoCache, {}};

// The session's cache, made on first use.
Task<std::shared_ptr<SudoCache>> cache_of(SshSession& s) {
  auto key = kCacheKey;  // gcc12-coro: a named argument
  auto a = co_await s.attachments().find_or_attach(std::move(key), &new_sudo_cache);
  co_return std::static_pointer_cast<SudoCache>(a);
}

// The session's cache if it has one; looking makes none.
Task<std::shared_ptr<SudoCache>> existing_cache(SshSession& s) {
  auto key = kCacheKey;  // gcc12-coro: a named argument
  auto found = co_await s.attachments().find(std::move(key));
  co_return std::static_pointer_cast<SudoCache>(found);
}

Task<std::optional<std::string>> remembered(SshSession& s) {
  auto cache = co_await existing_cache(s);
  if (!cache) co_return std::nullopt;
  auto g = co_await cache->values.lock().read();
  co_return cache->values.value().password;
}
}  // namespace

Task<void> ensure_sudo(SshSession& session, std::optional<std::string> password) {
  std::string given(password ? trim(*password) : std::string_view());
  std::shared_ptr<SudoCache> cache;
  if (!given.empty()) {
    cache = co_await cache_of(session);
    auto g = co_await cache->values.lock().write();
    auto& c = cache->values.value();
    if (!c.password || *c.password != given) c.validated_at.reset();
    c.password = std::move(given);
  } else {
    cache = co_await existing_cache(session);
    if (!cache) co_return;
  }
  std::optional<std::string> pw;
  {
    auto g = co_await cache->values.lock().read();
    const auto& c = cache->values.value();
    if (!c.password) co_return;
    if (c.validated_at && std::chrono::steady_clock::now() - *c.validated_at < kFresh) co_return;
    pw = c.password;
  }
  // The password travels on standard input, never in the command line.
  auto out = co_await session.exec_input("sudo -S -p '' -v", *pw + "\n");
  if (out.exit_code != 0) throw CoreError::invalid("Could not cache sudo credentials. Check the sudo password.");
  auto now = std::chrono::steady_clock::now();
  auto g = co_await cache->values.lock().write();
  cache->values.value().validated_at = now;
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
