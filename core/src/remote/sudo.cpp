#include "remote/sudo.hpp"

#include "base/error.hpp"
#include "util/shell_quote.hpp"
#include "util/utf8.hpp"

namespace kavrin {

const char* const kLineBreakRefusal = "The sudo password cannot contain a line break.";

namespace {
constexpr auto kFresh = std::chrono::seconds(60);

// What a session remembers for sudo; emptied when the session closes.
class SudoCache final : public SessionAttachment {
 public:
  struct Values {
    std::optional<std::string> password;
    std::optional<std::chrono::steady_clock::time_point> validated_at;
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
  // A line break would end the password where sudo reads it, and the rest would become input.
  if (given.find_first_of("\r\n") != std::string::npos) throw CoreError::invalid(kLineBreakRefusal);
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
// The head of every shape that has a password to give (see sudo.hpp). The password is the first line
// of standard input, read by the shell's builtin into a variable; a writer in the background hands it
// out through a FIFO in a fresh 0700 folder, to the askpass helper that sudo starts only when a rule
// wants a password; the helper takes one line and prints it. A FIFO holds nothing on disk, so a step killed or a dropped connection leaves no
// password behind; the writer is in the step's process group and goes with it. Folders an earlier
// version left behind with the password in a regular file are removed.
constexpr const char* kAskpassHead = R"(IFS= read -r kv_pw || exit 125
for kv_o in /tmp/tmp.*/pw; do
  [ -f "$kv_o" ] && [ -O "$kv_o" ] && [ -f "${kv_o%/pw}/askpass" ] && rm -rf -- "${kv_o%/pw}"
done
kv_d=$(mktemp -d) || exit 125
trap 'kill $kv_w 2>/dev/null; rm -rf "$kv_d"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 141' PIPE
trap 'exit 143' TERM
mkfifo -m 600 "$kv_d/pw" || exit 125
(
  trap 'exit 0' TERM
  trap '' PIPE
  while [ -p "$kv_d/pw" ]; do printf '%s\n' "$kv_pw" 2>/dev/null > "$kv_d/pw" || sleep 0.05; done
) &
kv_w=$!
kv_pw=
printf '#!/bin/sh\nexec 2>/dev/null\nIFS= read -r l < "$(dirname "$0")/pw"\nprintf "%%s\\n" "$l"\n' > "$kv_d/askpass"
chmod 700 "$kv_d/askpass"
SUDO_ASKPASS="$kv_d/askpass"
export SUDO_ASKPASS
)";

// The `sudo` of sudo_script: any "-n" dropped (the helper prompts no one), "-A" added.
constexpr const char* kScriptSudo = R"(sudo() {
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

std::string sudo_words(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += " " + shell_quote(a);
  return s;
}
}  // namespace

std::string root_text(bool with_password, const std::vector<std::string>& argv) {
  if (!with_password) return "sudo -n --" + sudo_words(argv);
  // Appended piece by piece: g++ 12 warns falsely (-Warray-bounds) on a chain of + from a literal.
  std::string s(kAskpassHead);
  s += "sudo -A -p '' --";
  s += sudo_words(argv);
  s += '\n';
  return s;
}

std::string root_shell_text(bool with_password, const std::string& command) {
  return root_text(with_password, {"sh", "-c", command});
}

std::string script_text(bool with_password, const std::string& script) {
  if (!with_password) return script;
  std::string s(kAskpassHead);
  s += kScriptSudo;
  s += script;
  s += kScriptTail;
  return s;
}

Task<std::optional<std::string>> sudo_password(SshSession& session) { co_return co_await remembered(session); }

Task<ExecOutput> sudo_exec(SshSession& session, std::string command, std::shared_ptr<JobControl> job) {
  co_return co_await sudo_exec_input(session, std::move(command), std::string(), std::move(job));
}

Task<ExecOutput> sudo_exec_input(SshSession& session, std::string command, std::string input,
                                 std::shared_ptr<JobControl> job) {
  auto pw = co_await remembered(session);
  SshSession::ExecOptions o;
  o.input = pw ? *pw + "\n" + input : std::move(input);
  o.job = std::move(job);
  co_return co_await session.exec_with(root_shell_text(pw.has_value(), command), std::move(o));
}

Task<int32_t> sudo_exec_streaming(SshSession& session, std::string command, std::shared_ptr<JobControl> job,
                                  std::function<void(std::string)> sink) {
  auto pw = co_await remembered(session);
  SshSession::ExecOptions o;
  if (pw) o.input = *pw + "\n";
  o.job = std::move(job);
  o.line_sink = std::move(sink);
  auto out = co_await session.exec_with(root_shell_text(pw.has_value(), command), std::move(o));
  co_return out.exit_code;
}

Task<ExecOutput> sudo_script(SshSession& session, std::string script, std::shared_ptr<JobControl> job,
                             std::function<void(std::string)> sink) {
  auto pw = co_await remembered(session);
  SshSession::ExecOptions o;
  o.job = std::move(job);
  o.line_sink = std::move(sink);
  if (pw) o.input = *pw + "\n";
  co_return co_await session.exec_with(script_text(pw.has_value(), script), std::move(o));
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

}  // namespace kavrin
