/*
 * Drives the ufw firewall by composing shell commands as text and reading ufw's printed status
 * back into structs. The text builders and parsers touch no session, and the builders throw on bad
 * input before anything is sent. The coroutines below take such a command, run it as a root step
 * and turn a failed step into a CoreError carrying the command's output. Nothing is remembered
 * between calls. Turning the firewall on takes one more step first, which learns the session's own
 * port so that the script can allow it before enabling.
 */
#include "services/ufw.hpp"

#include <algorithm>
#include <charconv>

#include "base/error.hpp"
#include "remote/step.hpp"
#include "util/ascii.hpp"
#include "util/format.hpp"
#include "util/shell_quote.hpp"
#include "util/split.hpp"
#include "util/utf8.hpp"

namespace kavrin::ufw {

namespace {


// True for an empty text as well, so callers test for emptiness first.
bool only(std::string_view v, std::string_view extra) {
  return std::all_of(v.begin(), v.end(), [&](char c) { return ascii_alnum(c) || extra.find(c) != std::string_view::npos; });
}

// Accepts one leading "+" and otherwise plain digits that fill the whole text: "+12" gives 12,
// while "12a", "-1", an empty text and a number beyond 32 bits give nullopt.
std::optional<uint32_t> rule_number(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint32_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return n;
}

// The upper bound is clipped to the word count and a start past the end gives an empty string, so
// rule_line may ask for words that a short line does not have.
std::string join(const std::vector<std::string_view>& words, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

bool is_action_word(std::string_view w) { return w == "ALLOW" || w == "DENY" || w == "REJECT" || w == "LIMIT"; }

// Erases five characters, the blank included, so "22/tcp (v6)" becomes "22/tcp" with no blank left
// behind.
void drop_v6(std::string& s) {
  for (auto at = s.find(" (v6)"); at != std::string::npos; at = s.find(" (v6)")) s.erase(at, 5);
}

// The words after "]": To (one or more words, up to ufw's action word), the action and its
// direction, then From with anything after it.
std::optional<Rule> rule_line(std::string_view line) {
  // For "[ 1] 22/tcp ALLOW IN Anywhere" the number is 1, To is "22/tcp", the action is "ALLOW IN"
  // and From is "Anywhere".
  auto close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  // The caller has checked that the line starts with "[", so the bracket found is at index 1 or
  // later and the length cannot wrap.
  auto number = rule_number(trim(line.substr(1, close - 1)));
  if (!number) return std::nullopt;
  auto words = split_blanks(trim(line.substr(close + 1)));
  if (words.size() < 2) return std::nullopt;
  // To takes at least one word, so the search starts at the second. In "OpenSSH (v6) ALLOW IN
  // Anywhere (v6)" the action is found at index 2; without any action word the second word is
  // taken.
  size_t act = 1;
  for (size_t i = 1; i < words.size(); ++i)
    if (is_action_word(words[i])) {
      act = i;
      break;
    }
  Rule r;
  r.number = *number;
  r.to = join(words, 0, act);
  // A line that ends at its action word is read as an incoming rule.
  r.action = std::string(words[act]) + " " + (act + 1 < words.size() ? std::string(words[act + 1]) : std::string("IN"));
  r.from = join(words, act + 2, words.size());
  // The mark has to be read before drop_v6 removes it, because afterwards only this flag tells the
  // IPv6 twin of a rule from its IPv4 one.
  r.ipv6 = r.to.find("(v6)") != std::string::npos || r.from.find("(v6)") != std::string::npos;
  if (r.ipv6) {
    drop_v6(r.to);
    drop_v6(r.from);
  }
  return r;
}

std::string no_ssh_sentence(std::optional<uint16_t> port) {
  if (port && *port != 22)
    return format("Port {}/tcp of this SSH session could not be allowed, so the firewall was not enabled.", *port);
  return "SSH could not be allowed, so the firewall was not enabled.";
}

}  // namespace

Json Rule::to_json() const {
  Json j = Json::object();
  j["number"] = number;
  j["to"] = to;
  j["action"] = action;
  j["from"] = from;
  j["ipv6"] = ipv6;
  return j;
}

Json Status::to_json() const {
  Json j = Json::object();
  j["active"] = active;
  j["defaultIncoming"] = default_incoming;
  j["defaultOutgoing"] = default_outgoing;
  j["logging"] = logging;
  // Set even without rules, so that the reader gets an empty list and not a missing key.
  j["rules"] = Json::array();
  for (auto& r : rules) j["rules"].push_back(r.to_json());
  return j;
}

RuleRequest RuleRequest::from_json(const Json& v) {
  json::expect_object(v, "struct UfwRuleRequest");
  auto opt_string = [&](std::string_view key) -> std::optional<std::string> {
    if (auto* f = json::opt_field(v, key)) return json::as_string(*f);
    return std::nullopt;
  };
  RuleRequest r;
  r.action = json::as_string(json::field(v, "action"));
  r.port = json::as_string(json::field(v, "port"));
  r.from = opt_string("from");
  r.comment = opt_string("comment");
  return r;
}

// ---- pure parts ----------------------------------------------------------------------------------

Status parse_ufw_status(std::string_view text) {
  // Lines that match none of the prefixes are skipped, and an empty text gives an inactive status
  // without rules.
  Status st;
  for (auto raw : split_lines(text)) {
    auto line = unicode_trim(raw);
    std::string low = lower_ascii(line);
    if (low.size() >= 7 && low.starts_with("status:")) {
      // "inactive" contains "active", so both tests are needed to tell the two apart.
      st.active = low.find("active") != std::string::npos && low.find("inactive") == std::string::npos;
    } else if (low.size() >= 8 && low.starts_with("default:")) {
      st.default_incoming = std::string(line);
    } else if (low.size() >= 8 && low.starts_with("logging:")) {
      // Cut from the original line and not from the lower-cased copy, which serves only for
      // matching.
      st.logging = std::string(unicode_trim(line.substr(line.find(':') + 1)));
    } else if (line.starts_with('[')) {
      // A bracketed line whose number or words do not parse is dropped without failing the whole
      // status.
      if (auto r = rule_line(line)) st.rules.push_back(std::move(*r));
    }
  }
  return st;
}

std::string add_rule_command(const RuleRequest& r) {
  std::string action = lower_ascii(trim(r.action));
  if (action != "allow" && action != "deny") throw CoreError::invalid("Action must be allow or deny.");
  auto port = trim(r.port);
  if (port.empty()) throw CoreError::invalid("Port / application is required.");
  // Port and source go into a root command line unquoted, so the permitted characters leave out
  // blanks, quotes and shell operators. Extending either set needs that in mind; the comment is
  // free text and is quoted instead.
  if (!only(port, "+-./:_")) throw CoreError::invalid("Port / application contains invalid characters.");
  // ufw would read a leading "-" as one of its options.
  if (port.starts_with('-')) throw CoreError::invalid("Port / application cannot begin with \"-\".");
  std::optional<std::string_view> from;
  // A blank source counts as none and selects the short form of the rule.
  if (r.from && !trim(*r.from).empty()) from = trim(*r.from);
  if (from && !only(*from, "-./:")) throw CoreError::invalid("From address contains invalid characters.");
  if (from && from->starts_with('-')) throw CoreError::invalid("From address cannot begin with \"-\".");
  std::string suffix;
  if (r.comment && !trim(*r.comment).empty()) suffix = " comment " + shell_quote(trim(*r.comment));
  if (!from) return format("ufw {} {}{}", action, port, suffix);
  // With a source, ufw wants port and protocol as separate words: "5432/tcp" becomes "to any port
  // 5432 proto tcp". Without a slash the whole text is the port and no protocol is added.
  auto slash = port.find('/');
  std::string out = format("ufw {} from {} to any port {}", action, *from, port.substr(0, slash));
  if (slash != std::string_view::npos) out += format(" proto {}", port.substr(slash + 1));
  return out + suffix;
}

// ufw asks before it deletes, and the piped "y" answers. Numbers are positions in the list, so
// deleting rule 2 turns rule 3 into rule 2; a caller deleting several must read the status again
// or go from the highest down.
std::string delete_command(uint32_t number) {
  if (number == 0) throw CoreError::invalid("Invalid rule number.");
  return format("printf 'y\\n' | ufw delete {}", number);
}

std::string allow_port_command(uint16_t port) {
  return format("ufw allow {}/tcp comment {}", port, shell_quote("kavrin-forward"));
}

// Anything but a whole number from 1 to 65535 in the fourth field gives nullopt. Parsing into a
// wider type lets 70000 be refused by the range test, not cut to 16 bits.
std::optional<uint16_t> session_port(std::string_view ssh_connection) {
  auto words = split_blanks(trim(ssh_connection));
  if (words.size() < 4) return std::nullopt;
  auto w = words[3];
  unsigned v = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || p != w.data() + w.size() || v == 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

std::string enable_command(std::optional<uint16_t> port) {
  // Braces run in the current shell, so the exit ends the whole script and the enable line after
  // it is never reached. A subshell would end only itself.
  std::string refuse = format("{ echo {} >&2; exit 1; }", shell_quote(no_ssh_sentence(port)));
  std::string ssh = "ufw allow OpenSSH 2>/dev/null || ufw allow 22/tcp";
  // With port 2222 the outcome of the general SSH allowance is not tested; the allowance of 2222
  // alone decides whether the script goes on. For 22 or an unknown port the SSH allowance decides.
  // The --force flag suppresses ufw's question.
  if (port && *port != 22) return format("{}\nufw allow {}/tcp || {}\nufw --force enable", ssh, *port, refuse);
  return format("{} || {}\nufw --force enable", ssh, refuse);
}

// ---- on the server -------------------------------------------------------------------------------

Task<Status> status(SshSession& s) {
  std::string command(kStatusCommand);
  auto out = co_await remote::run_root(s, std::move(command), "read the firewall status");
  std::string text = out.output();
  if (!out.ok()) throw CoreError::invalid(format("ufw status failed (need passwordless sudo?): {}", text));
  co_return parse_ufw_status(text);
}

Task<void> set_enabled(SshSession& s, bool enabled) {
  std::string command = "ufw --force disable";
  if (enabled) {
    // Read as the login user: sudo's env_reset removes SSH_CONNECTION from the root step.
    remote::StepOptions o;
    o.name = "read the session's port";
    std::string text = "printf '%s\\n' \"$SSH_CONNECTION\"";  // gcc12-coro: named arguments
    auto env = co_await remote::run_step(s, std::move(text), std::move(o));
    // Output without a usable port gives nullopt, and enable_command then relies on the SSH
    // allowance alone.
    command = enable_command(session_port(env.out.stdout_text));
  }
  auto out = co_await remote::run_root(s, std::move(command), "switch the firewall");
  if (!out.ok()) throw CoreError::invalid(format("ufw enable/disable failed: {}", out.output()));
}

Task<void> add_rule(SshSession& s, RuleRequest r) {
  // Throws on a bad request before the server is contacted.
  std::string command = add_rule_command(r);
  auto out = co_await remote::run_root(s, std::move(command), "add the firewall rule");
  if (!out.ok()) throw CoreError::invalid(format("ufw rule failed: {}", out.output()));
}

Task<void> delete_rule(SshSession& s, uint32_t number) {
  std::string command = delete_command(number);
  auto out = co_await remote::run_root(s, std::move(command), "delete the firewall rule");
  if (!out.ok()) throw CoreError::invalid(format("ufw delete failed: {}", out.output()));
}

// Each port is its own root step. The first failure ends the loop, and the ports before it stay
// allowed; zero entries are skipped.
Task<void> allow_ports(SshSession& s, std::vector<uint16_t> ports) {
  for (uint16_t port : ports) {
    if (port == 0) continue;
    std::string command = allow_port_command(port);
    auto out = co_await remote::run_root(s, std::move(command), "allow the port");
    if (!out.ok())
      throw CoreError::invalid(format("ufw allow {}/tcp failed: {}", port, out.output()));
  }
}

}  // namespace kavrin::ufw
