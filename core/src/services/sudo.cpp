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
  AsyncMutex docker_detection;  // held while the Docker prefix is found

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

namespace {
// What sudo is told to run; with a password it is read from the first line of standard input.
std::string sudo_line(const std::optional<std::string>& pw, const std::string& command) {
  // -k: always read the password, so the line we send is consumed by sudo and never reaches the
  // command's own standard input.
  return (pw ? "sudo -S -k -p '' -- sh -c " : "sudo -n -- sh -c ") + shell_quote(command);
}

// The wrapper of sudo_script (see sudo.hpp). POSIX sh, so bash and dash login shells both run it;
// printf and read are builtins there, so the password is in no process's argv.
constexpr const char* kScriptHead = R"(umask 077
kv_d=$(mktemp -d) || exit 125
trap 'rm -rf "$kv_d"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 141' PIPE
trap 'exit 143' TERM
IFS= read -r kv_pw || exit 125
printf '%s\n' "$kv_pw" > "$kv_d/pw"
kv_pw=
printf '#!/bin/sh\nexec cat "$(dirname "$0")/pw"\n' > "$kv_d/askpass"
chmod 700 "$kv_d/askpass"
SUDO_ASKPASS="$kv_d/askpass"
export SUDO_ASKPASS
sudo() {
  kv_opts=1 kv_val=0
  for kv_a do
    shift
    if [ "$kv_opts" = 1 ]; then
      if [ "$kv_val" = 1 ]; then
        kv_val=0
      else
        case $kv_a in
          -n) continue ;;
          --) kv_opts=0 ;;
          -u|-g|-h|-p|-C|-D|-r|-t|-U|-T) kv_val=1 ;;
          -*) ;;
          *) kv_opts=0 ;;
        esac
      fi
    fi
    set -- "$@" "$kv_a"
  done
  command sudo -A "$@"
}
(
)";
constexpr const char* kScriptTail = "\n)\nkv_rc=$?\nexit $kv_rc\n";
}  // namespace

Task<ExecOutput> sudo_exec(SshSession& session, std::string command, std::shared_ptr<JobControl> job) {
  co_return co_await sudo_exec_input(session, std::move(command), std::string(), std::move(job));
}

Task<ExecOutput> sudo_exec_input(SshSession& session, std::string command, std::string input,
                                 std::shared_ptr<JobControl> job) {
  auto pw = co_await remembered(session);
  SshSession::ExecOptions o;
  o.input = pw ? *pw + "\n" + input : std::move(input);
  o.job = std::move(job);
  co_return co_await session.exec_with(sudo_line(pw, command), std::move(o));
}

Task<int32_t> sudo_exec_streaming(SshSession& session, std::string command, std::shared_ptr<JobControl> job,
                                  std::function<void(std::string)> sink) {
  auto pw = co_await remembered(session);
  SshSession::ExecOptions o;
  if (pw) o.input = *pw + "\n";
  o.job = std::move(job);
  o.line_sink = std::move(sink);
  auto out = co_await session.exec_with(sudo_line(pw, command), std::move(o));
  co_return out.exit_code;
}

Task<ExecOutput> sudo_script(SshSession& session, std::string script, std::shared_ptr<JobControl> job,
                             std::function<void(std::string)> sink) {
  auto pw = co_await remembered(session);
  SshSession::ExecOptions o;
  o.job = std::move(job);
  o.line_sink = std::move(sink);
  if (!pw) co_return co_await session.exec_with(std::move(script), std::move(o));
  o.input = *pw + "\n";
  co_return co_await session.exec_with(kScriptHead + script + kScriptTail, std::move(o));
}

Task<bool> has_sudo_password(SshSession& session) {
  auto pw = co_await remembered(session);
  co_return pw.has_value();
}

Task<bool> can_sudo(SshSession& session) {
  if (co_await has_sudo_password(session)) co_return true;
  auto out = co_await session.exec("sudo -n true");
  co_return out.exit_code == 0 && out.ended_known;
}

Task<std::optional<std::string>> docker_prefix(SshSession& session) {
  auto cache = co_await existing_cache(session);
  if (!cache) co_return std::nullopt;
  auto g = co_await cache->values.lock().read();
  co_return cache->values.value().docker_command;
}

Task<void> set_docker_prefix(SshSession& session, std::string prefix) {
  auto cache = co_await cache_of(session);
  auto g = co_await cache->values.lock().write();
  cache->values.value().docker_command = std::move(prefix);
}

Task<DetectionLock> lock_docker_detection(SshSession& session) {
  auto cache = co_await cache_of(session);
  DetectionLock l;
  l.guard = co_await cache->docker_detection.lock();
  l.owner = cache;
  co_return l;
}

}  // namespace kavrin
