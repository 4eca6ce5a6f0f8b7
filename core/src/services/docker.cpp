/*
 * Runs Docker commands on a server over an SSH session and turns their output into rows, text or
 * errors. Each remote operation first awaits prefix, which settles once per session whether docker
 * runs as the login user or through sudo, and then hands that answer to run, or to a shell step
 * for Compose. What was found lives in a cache attached to the session, guarded by its own lock. A
 * command whose end is unknown throws at once, while an exit code is judged by the operation
 * itself, since logs treats a failure differently from the others.
 */
#include "services/docker.hpp"

#include "base/error.hpp"
#include "remote/script.hpp"
#include "remote/step.hpp"
#include "remote/sudo.hpp"
#include "util/format.hpp"
#include "util/shell_quote.hpp"
#include "util/split.hpp"
#include "util/utf8.hpp"

namespace kavrin::docker {

// The order here must match the order in which parse_ps fills a Container. Ports stand last, so
// they may be empty or take whatever remains of the line.
const char* const kPsFormat = "{{.ID}}\t{{.Names}}\t{{.Image}}\t{{.Status}}\t{{.State}}\t{{.Ports}}";

namespace {
// The session's Docker prefix once found. Detection runs under the cache's lock, so first calls that
// race detect once. Kept beside the sudo cache (closed with it).
class DockerCache final : public SessionAttachment {
 public:
  // Held across remote calls, hence a lock that coroutines can await.
  AsyncMutex detection;
  std::optional<std::string> prefix;  // under `detection`
  Task<void> close() override { co_return; }
};

std::shared_ptr<SessionAttachment> new_docker_cache() { return std::make_shared<DockerCache>(); }

Task<std::shared_ptr<DockerCache>> docker_cache(SshSession& s) {
  // The cast below holds only as long as nothing but a DockerCache is attached under this kind and
  // name.
  AttachmentKey key{AttachmentKind::SudoCache, "docker"};
  auto a = co_await s.attachments().find_or_attach(std::move(key), &new_docker_cache);
  co_return std::static_pointer_cast<DockerCache>(a);
}

// Within these functions the two texts serve as markers: run and compose compare the prefix with
// kDirect to choose the privilege, and kSudo is not pasted into a command line.
constexpr std::string_view kDirect = "docker";
constexpr std::string_view kSudo = "sudo -n docker";

bool blank(std::string_view s) { return trim(s).empty(); }

remote::StepOptions step(std::string name, bool root) {
  remote::StepOptions o;
  o.name = std::move(name);
  o.privilege = root ? remote::Privilege::Root : remote::Privilege::User;
  return o;
}

// Runs docker with the session's prefix: as the user, or through sudo as the one program it is, so
// a rule that names only docker (`NOPASSWD: /usr/bin/docker`) lets it run.
Task<ExecOutput> run(SshSession& s, const std::string& prefix, std::vector<std::string> argv) {
  argv.insert(argv.begin(), "docker");
  auto o = step("run docker", prefix != kDirect);  // gcc12-coro: named arguments
  auto r = co_await remote::run_program(s, std::move(argv), std::move(o));
  // Only an unknown end throws here. A non-zero exit goes back to the caller, which words its own
  // error.
  if (!r.out.ended_known) throw CoreError::invalid("docker: " + r.detail());
  co_return std::move(r.out);
}

std::string action_word(Action a) {
  switch (a) {
    case Action::Start: return "start";
    case Action::Stop: return "stop";
    case Action::Restart: return "restart";
    case Action::Remove: return "rm -f";
  }
  // Reached only by a value outside the enum.
  return "start";
}

std::string action_name(Action a) {
  switch (a) {
    case Action::Start: return "Start";
    case Action::Stop: return "Stop";
    case Action::Restart: return "Restart";
    case Action::Remove: return "Remove";
  }
  return "Start";
}
}  // namespace

Json Container::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["image"] = image;
  j["status"] = status;
  j["state"] = state;
  j["ports"] = ports;
  return j;
}

std::vector<Container> parse_ps(std::string_view out) {
  std::vector<Container> rows;
  for (auto line : split_lines(out)) {
    // A carriage return left in place would become part of the last field.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string> parts;
    size_t at = 0;
    // Stops after five parts so that a further tab stays in the sixth. With four tabs the loop
    // breaks at four parts and the rest makes five; with five tabs the rest is the ports.
    while (parts.size() < 5) {
      size_t tab = line.find('\t', at);
      if (tab == std::string_view::npos) break;
      parts.emplace_back(line.substr(at, tab - at));
      at = tab + 1;
    }
    parts.emplace_back(line.substr(at));  // the fifth or sixth part: the rest of the line
    if (parts.size() < 5) continue;
    if (parts.size() == 5) parts.emplace_back();
    rows.push_back(Container{parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]});
  }
  return rows;
}

// Adds its line feed even when the first text already ends in one: "a\n" and "b" give "a\n\nb",
// where log_text gives "a\nb".
std::string join_docker_output(std::string_view out, std::string_view err) {
  bool o = !blank(out), e = !blank(err);
  if (o && e) return std::string(out) + "\n" + std::string(err);
  if (o) return std::string(out);
  if (e) return std::string(err);
  return "";
}

std::string log_text(std::string_view out, std::string_view err) {
  std::string text(out);
  if (!blank(err)) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += err;
  }
  return text;
}

Action parse_action(std::string_view t) {
  if (t == "stop") return Action::Stop;
  if (t == "restart") return Action::Restart;
  if (t == "remove") return Action::Remove;
  // Any text not matched above, "start" included, ends here.
  return Action::Start;
}

Task<std::string> prefix(SshSession& s) {
  auto cache = co_await docker_cache(s);
  auto lock = co_await cache->detection.lock();
  // Must be read under the lock, or two first callers would both run the detection.
  if (cache->prefix) co_return *cache->prefix;  // found before, or by a caller we waited for

  // As the user, then through sudo as docker itself (never gated on `sudo -n true`, which a rule
  // naming only docker refuses).
  auto info = remote::words("docker", "info");  // gcc12-coro: named arguments
  auto as_user = step("ask docker", false);
  auto plain = co_await remote::run_program(s, info, std::move(as_user));
  std::string found;
  if (plain.ok()) {
    found = kDirect;
  } else {
    auto as_root = step("ask docker", true);
    auto priv = co_await remote::run_program(s, info, std::move(as_root));
    bool password = co_await has_sudo_password(s);
    // With a remembered password, docker itself may fail under sudo and the prefix still counts as
    // found, because only a refusal by sudo rules it out. Without a password, the command has to
    // succeed.
    if (priv.ok() || (password && !remote::sudo_refused(priv.out))) found = kSudo;
  }
  if (found.empty())
    throw CoreError::invalid(
        "Docker needs root on this server. Add a sudo password to the server profile (Authentication → sudo "
        "password), or add this user to the docker group.");
  // Stored only after the throw above, so a refused detection is tried again on the next call, for
  // example once a password has been added.
  cache->prefix = found;
  co_return found;
}

Task<std::vector<Container>> ps(SshSession& s) {
  std::string p = co_await prefix(s);
  auto argv = remote::words("ps", "-a", "--format", kPsFormat);  // gcc12-coro: named arguments
  auto out = co_await run(s, p, std::move(argv));
  if (out.exit_code != 0) throw CoreError::invalid(format("docker ps failed: {}", trim(out.stderr_text)));
  co_return parse_ps(out.stdout_text);
}

Task<std::string> logs(SshSession& s, std::string container, uint32_t tail) {
  std::string p = co_await prefix(s);
  // A tail of 0 becomes 1, so at least one line is asked for.
  auto argv = remote::words("logs", "--tail", std::to_string(tail == 0 ? 1 : tail), "--", container);
  auto out = co_await run(s, p, std::move(argv));  // gcc12-coro: named arguments
  std::string text = log_text(out.stdout_text, out.stderr_text);
  // A failed command throws only when it printed nothing. Otherwise its message is returned as the
  // log text.
  if (out.exit_code != 0 && blank(text)) throw CoreError::invalid(format("docker logs failed (exit {})", out.exit_code));
  co_return text;
}

Task<void> act(SshSession& s, std::string container, Action action) {
  std::string p = co_await prefix(s);
  // Remove is built from two words, since "rm -f" as one element would reach docker as a single
  // argument.
  std::vector<std::string> argv = action == Action::Remove ? remote::words("rm", "-f") : remote::words(action_word(action));
  argv.push_back("--");
  argv.push_back(container);
  auto out = co_await run(s, p, std::move(argv));
  if (out.exit_code != 0)
    throw CoreError::invalid(format("docker {} failed: {}", action_name(action), trim(out.stderr_text)));
}

Task<std::string> compose(SshSession& s, std::string directory, bool up) {
  std::string p = co_await prefix(s);
  // A shell step: compose runs in the project's folder.
  remote::Script sc;
  // The folder is bound as a variable and quoted in the body, so its text is not read as shell
  // code.
  sc.bind("DIR", directory).bind("UP", up ? "1" : "0");
  // A failed cd ends the script with its own status, so Compose does not run in the wrong folder.
  sc.body(R"SH(cd -- "$DIR" || exit
if [ "$UP" = 1 ]; then docker compose up -d; else docker compose down; fi)SH");
  std::string script = sc.text();  // gcc12-coro: named arguments
  auto o = step(up ? "start the compose project" : "stop the compose project", p != kDirect);
  auto r = co_await remote::run_step(s, std::move(script), std::move(o));
  if (!r.out.ended_known) throw CoreError::invalid("docker compose: " + r.detail());
  ExecOutput out = std::move(r.out);
  std::string text = join_docker_output(out.stdout_text, out.stderr_text);
  if (out.exit_code != 0)
    throw CoreError::invalid(format(up ? "compose up failed: {}" : "compose down failed: {}", trim(text)));
  co_return text;
}

Task<std::string> prune(SshSession& s) {
  std::string p = co_await prefix(s);
  auto argv = remote::words("system", "prune", "-f");  // gcc12-coro: named arguments
  auto out = co_await run(s, p, std::move(argv));
  std::string text = join_docker_output(out.stdout_text, out.stderr_text);
  if (out.exit_code != 0) throw CoreError::invalid(format("docker prune failed: {}", trim(text)));
  co_return text;
}

}  // namespace kavrin::docker
