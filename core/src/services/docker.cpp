#include "services/docker.hpp"

#include "base/error.hpp"
#include "services/sudo.hpp"
#include "util/format.hpp"
#include "util/shell_quote.hpp"
#include "util/split.hpp"
#include "util/utf8.hpp"

namespace kavrin::docker {

const char* const kPsFormat = "{{.ID}}\t{{.Names}}\t{{.Image}}\t{{.Status}}\t{{.State}}\t{{.Ports}}";

namespace {
constexpr std::string_view kDirect = "docker";
constexpr std::string_view kSudo = "sudo -n docker";

bool blank(std::string_view s) { return trim(s).empty(); }

// Runs `docker <rest>` (or a line holding it) with the session's prefix.
Task<ExecOutput> run(SshSession& s, const std::string& prefix, std::string command) {
  if (prefix == kDirect) co_return co_await s.exec(std::move(command));
  co_return co_await sudo_exec(s, std::move(command));
}

std::string action_word(Action a) {
  switch (a) {
    case Action::Start: return "start";
    case Action::Stop: return "stop";
    case Action::Restart: return "restart";
    case Action::Remove: return "rm -f";
  }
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
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string> parts;
    size_t at = 0;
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
  return Action::Start;
}

Task<std::string> prefix(SshSession& s) {
  if (auto known = co_await docker_prefix(s)) co_return *known;
  auto lock = co_await lock_docker_detection(s);
  if (auto known = co_await docker_prefix(s)) co_return *known;  // found by a caller we waited for

  auto plain = co_await s.exec("docker info >/dev/null 2>&1 && echo plain");
  std::string found;
  if (trim(plain.stdout_text) == "plain") {
    found = kDirect;
  } else {
    bool root = co_await can_sudo(s);
    if (root) {
      auto priv = co_await sudo_exec(s, "docker info >/dev/null 2>&1 && echo sudo");
      bool password = co_await has_sudo_password(s);
      if (trim(priv.stdout_text) == "sudo" || password) found = kSudo;
    }
  }
  if (found.empty())
    throw CoreError::invalid(
        "Docker needs root on this server. Add a sudo password to the server profile (Authentication → sudo "
        "password), or add this user to the docker group.");
  co_await set_docker_prefix(s, found);
  co_return found;
}

Task<std::vector<Container>> ps(SshSession& s) {
  std::string p = co_await prefix(s);
  std::string command = "docker ps -a --format " + shell_quote(kPsFormat);
  auto out = co_await run(s, p, std::move(command));
  if (out.exit_code != 0) throw CoreError::invalid(format("docker ps failed: {}", trim(out.stderr_text)));
  co_return parse_ps(out.stdout_text);
}

Task<std::string> logs(SshSession& s, std::string container, uint32_t tail) {
  std::string p = co_await prefix(s);
  std::string command = format("docker logs --tail {} -- {}", tail == 0 ? 1 : tail, shell_quote(container));
  auto out = co_await run(s, p, std::move(command));
  std::string text = log_text(out.stdout_text, out.stderr_text);
  if (out.exit_code != 0 && blank(text)) throw CoreError::invalid(format("docker logs failed (exit {})", out.exit_code));
  co_return text;
}

Task<void> act(SshSession& s, std::string container, Action action) {
  std::string p = co_await prefix(s);
  std::string command = format("docker {} -- {}", action_word(action), shell_quote(container));
  auto out = co_await run(s, p, std::move(command));
  if (out.exit_code != 0)
    throw CoreError::invalid(format("docker {} failed: {}", action_name(action), trim(out.stderr_text)));
}

Task<std::string> compose(SshSession& s, std::string directory, bool up) {
  std::string p = co_await prefix(s);
  std::string command = format("cd {} && docker compose {}", shell_quote(directory), up ? "up -d" : "down");
  auto out = co_await run(s, p, std::move(command));
  std::string text = join_docker_output(out.stdout_text, out.stderr_text);
  if (out.exit_code != 0)
    throw CoreError::invalid(format(up ? "compose up failed: {}" : "compose down failed: {}", trim(text)));
  co_return text;
}

Task<std::string> prune(SshSession& s) {
  std::string p = co_await prefix(s);
  auto out = co_await run(s, p, "docker system prune -f");
  std::string text = join_docker_output(out.stdout_text, out.stderr_text);
  if (out.exit_code != 0) throw CoreError::invalid(format("docker prune failed: {}", trim(text)));
  co_return text;
}

}  // namespace kavrin::docker
