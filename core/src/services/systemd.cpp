#include "services/systemd.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/error.hpp"
#include "services/sudo.hpp"
#include "util/format.hpp"
#include "util/shell_quote.hpp"
#include "util/split.hpp"
#include "util/utf8.hpp"

namespace kavrin::systemd {

namespace {

constexpr std::string_view kFilesMarker = "__KAVRIN_FILES__";
constexpr std::string_view kUnitMarker = "KAVRIN_UNIT";

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string user_flag(bool user) { return user ? "--user " : ""; }

std::string trimmed(std::string_view s) { return std::string(trim(s)); }


}  // namespace

std::optional<Scope> parse_scope(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (*text == "user") return Scope::User;
  if (*text == "all") return Scope::All;
  return Scope::System;
}

Json Unit::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["loadState"] = load_state;
  j["activeState"] = active_state;
  j["subState"] = sub_state;
  j["description"] = description;
  j["scope"] = scope;
  j["unitFileState"] = unit_file_state;
  return j;
}

Json UnitFile::to_json() const {
  Json j = Json::object();
  j["path"] = path;
  j["contents"] = contents;
  return j;
}

UnitTemplate UnitTemplate::from_json(const Json& v) {
  json::expect_object(v, "struct UnitTemplate");
  UnitTemplate t;
  auto opt_string = [&](std::string_view key) -> std::optional<std::string> {
    if (auto* f = json::opt_field(v, key)) return json::as_string(*f);
    return std::nullopt;
  };
  t.name = json::as_string(json::field(v, "name"));
  t.description = json::as_string(json::field(v, "description"));
  t.working_directory = opt_string("workingDirectory");
  t.exec_start = json::as_string(json::field(v, "execStart"));
  t.user = opt_string("user");
  t.environment_file = opt_string("environmentFile");
  if (auto r = opt_string("restart")) t.restart = *r;
  if (auto r = opt_string("wantedBy")) t.wanted_by = *r;
  if (auto r = opt_string("serviceType")) t.service_type = *r;
  t.group = opt_string("group");
  if (auto* e = json::opt_field(v, "environment")) {
    if (!e->is_array()) json::invalid_type(*e, "a sequence");
    for (auto& item : *e) t.environment.push_back(json::as_string(item));
  }
  if (auto r = opt_string("after")) t.after = *r;
  if (auto r = opt_string("extraService")) t.extra_service = *r;
  if (auto* f = json::opt_field(v, "enable")) t.enable = json::as_bool(*f);
  if (auto* f = json::opt_field(v, "start")) t.start = json::as_bool(*f);
  if (auto* f = json::opt_field(v, "scope")) {
    std::string s = json::as_string(*f);
    if (s != "system" && s != "user" && s != "all")
      throw DecodeError("unknown variant `" + s + "`, expected one of `system`, `user`, `all`");
    t.scope = parse_scope(s);
  }
  return t;
}

// ---- pure parts ----------------------------------------------------------------------------------

std::string normalize_unit_name(std::string_view name) {
  std::string t(unicode_trim(name));
  if (t.find('.') != std::string::npos) return t;
  return t + ".service";
}

std::string new_unit_name(std::string_view trimmed_name) {
  static constexpr std::string_view kSuffixes[] = {".service", ".socket", ".device", ".mount", ".automount", ".swap",
                                                   ".target",  ".path",   ".timer",  ".slice", ".scope"};
  for (auto s : kSuffixes)
    if (ends_with(trimmed_name, s) && trimmed_name.size() > s.size()) return std::string(trimmed_name);
  return std::string(trimmed_name) + ".service";
}

bool looks_like_unit_file_name(std::string_view token) {
  return token.find('.') != std::string_view::npos && !token.starts_with('.') &&
         token.find('/') == std::string_view::npos && token.find(' ') == std::string_view::npos;
}

bool unit_matches_filter(const Unit& unit, std::string_view lower_filter) {
  if (lower_ascii(unit.name).find(lower_filter) != std::string::npos) return true;
  return lower_ascii(unit.description).find(lower_filter) != std::string::npos;
}

std::vector<Unit> parse_listing(std::string_view out, bool user) {
  std::string scope = user ? "user" : "system";
  std::string_view units_text = out, files_text;
  if (auto at = out.find(kFilesMarker); at != std::string_view::npos) {
    units_text = out.substr(0, at);
    files_text = out.substr(at + kFilesMarker.size());
  }
  std::unordered_map<std::string, std::string> file_state;
  for (auto raw : split_lines(files_text)) {
    auto w = split_blanks(trim(raw));
    if (w.empty() || !looks_like_unit_file_name(w[0])) continue;
    file_state[std::string(w[0])] = w.size() > 1 ? std::string(w[1]) : std::string();
  }
  std::vector<Unit> units;
  std::unordered_set<std::string> listed;
  for (auto raw : split_lines(units_text)) {
    auto w = split_blanks(trim(raw));
    size_t at;
    if (!w.empty() && looks_like_unit_file_name(w[0]))
      at = 0;
    else if (w.size() > 1 && looks_like_unit_file_name(w[1]))
      at = 1;  // a leading status mark such as "●"
    else
      continue;
    if (w.size() < at + 4) continue;
    Unit u;
    u.name = std::string(w[at]);
    u.load_state = std::string(w[at + 1]);
    u.active_state = std::string(w[at + 2]);
    u.sub_state = std::string(w[at + 3]);
    for (size_t i = at + 4; i < w.size(); ++i) {
      if (!u.description.empty()) u.description += ' ';
      u.description += w[i];
    }
    u.scope = scope;
    if (auto f = file_state.find(u.name); f != file_state.end()) u.unit_file_state = f->second;
    listed.insert(u.name);
    units.push_back(std::move(u));
  }
  for (auto& [name, state] : file_state) {
    if (name.find("@.") != std::string::npos || listed.count(name)) continue;
    units.push_back(Unit{name, "loaded", "inactive", "dead", "", scope, state});
  }
  return units;
}

void sort_and_filter(std::vector<Unit>& units, const std::optional<std::string>& filter) {
  std::stable_sort(units.begin(), units.end(), [](const Unit& a, const Unit& b) {
    if (a.scope != b.scope) return a.scope < b.scope;
    return a.name < b.name;
  });
  if (!filter) return;
  std::string f = lower_ascii(trim(*filter));
  if (f.empty()) return;
  std::erase_if(units, [&](const Unit& u) { return !unit_matches_filter(u, f); });
}

std::vector<std::string> parse_search_output(std::string_view out) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (auto raw : split_lines(out)) {
    auto line = trim(raw);
    if (line.empty()) continue;
    auto slash = line.rfind('/');
    auto name = slash == std::string_view::npos ? line : line.substr(slash + 1);
    if (!looks_like_unit_file_name(name) || name.find("@.") != std::string_view::npos) continue;
    if (seen.insert(std::string(name)).second) names.emplace_back(name);
  }
  return names;
}

std::string normalize_unit_text(std::string_view text) {
  auto lines = split_lines(text);
  while (!lines.empty()) {
    auto t = trim(lines.back());
    if (!t.empty() && !t.starts_with(kUnitMarker)) break;
    lines.pop_back();
  }
  std::string out;
  for (auto l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

std::string render_unit_text(const UnitTemplate& t, bool user) {
  auto given = [](const std::optional<std::string>& v) { return v && !trim(*v).empty(); };
  std::string wanted = trimmed(t.wanted_by), type = trimmed(t.service_type), after = trimmed(t.after);
  if (wanted.empty()) wanted = user ? "default.target" : "multi-user.target";
  if (type.empty()) type = "simple";
  if (after.empty()) after = "network.target";
  std::string out;
  auto line = [&](std::string_view l) {
    out += l;
    out += '\n';
  };
  line("[Unit]");
  line("Description=" + trimmed(t.description));
  line("After=" + after);
  line("");
  line("[Service]");
  line("Type=" + type);
  if (given(t.working_directory)) line("WorkingDirectory=" + trimmed(*t.working_directory));
  if (!user && given(t.user)) line("User=" + trimmed(*t.user));
  if (!user && given(t.group)) line("Group=" + trimmed(*t.group));
  if (given(t.environment_file)) line("EnvironmentFile=" + trimmed(*t.environment_file));
  for (auto& e : t.environment) {
    auto v = trim(e);
    if (!v.empty() && v.find('=') != std::string_view::npos) line("Environment=" + std::string(v));
  }
  line("ExecStart=" + trimmed(t.exec_start));
  if (type != "oneshot") line("Restart=" + trimmed(t.restart));
  for (auto raw : split_lines(t.extra_service)) {
    auto l = raw;
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.remove_suffix(1);
    if (!l.empty()) line(l);
  }
  line("");
  line("[Install]");
  line("WantedBy=" + wanted);
  return out;
}

std::string join_systemctl_steps(const std::vector<std::string>& steps, const std::string& unit) {
  std::string out;
  for (auto& step : steps) {
    if (!out.empty()) out += " && ";
    out += step;
    if (!ends_with(step, "daemon-reload")) out += " -- " + shell_quote(unit);
  }
  return out;
}

std::vector<std::string> unit_folders(bool user, const std::string& home) {
  if (user) {
    std::string h = home;
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    return {(h == "/" ? "" : h) + "/.config/systemd/user"};
  }
  return {"/etc/systemd/system", "/run/systemd/system", "/usr/lib/systemd/system", "/lib/systemd/system"};
}

bool inside_unit_folders(std::string_view path, const std::vector<std::string>& folders) {
  for (auto& f : folders) {
    if (!path.starts_with(f) || path.size() <= f.size() + 1 || path[f.size()] != '/') continue;
    auto rest = path.substr(f.size() + 1);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return looks_like_unit_file_name(rest);
    auto dir = rest.substr(0, slash), name = rest.substr(slash + 1);
    // One drop-in level: "<unit>.d/<name>.conf".
    return ends_with(dir, ".d") && looks_like_unit_file_name(dir) && looks_like_unit_file_name(name);
  }
  return false;
}

// ---- on the server -------------------------------------------------------------------------------

namespace {

// Runs a system-scope step once: as root when root is available, else as the login user.
Task<ExecOutput> run_once_privileged(SshSession& s, std::string command) {
  bool as_root = co_await can_sudo(s);
  if (as_root) co_return co_await sudo_exec(s, std::move(command));
  co_return co_await s.exec(std::move(command));
}

// A step of the user scope runs as the login user, one of the system scope as root.
Task<ExecOutput> run_in_scope(SshSession& s, bool user, std::string command) {
  if (user) co_return co_await s.exec(std::move(command));
  co_return co_await sudo_exec(s, std::move(command));
}

bool no_entries(std::string_view out) {
  auto t = trim(out);
  return t.empty() || t == "-- No entries --";
}

}  // namespace

Task<void> systemctl_action(SshSession& s, std::string action, std::string unit, std::optional<Scope> scope) {
  std::string quoted = shell_quote(normalize_unit_name(unit));
  std::string command = format("systemctl {}{} -- {}", user_flag(is_user(scope)), action, quoted);
  ExecOutput out;
  if (is_user(scope))
    out = co_await s.exec(std::move(command));
  else
    out = co_await run_once_privileged(s, std::move(command));
  if (out.exit_code != 0)
    throw CoreError::invalid(format("systemctl {} failed: {}", action, join_command_output(out.stdout_text, out.stderr_text)));
}

Task<std::string> journal_tail_command(SshSession& s, std::string unit, uint32_t lines, std::optional<Scope> scope) {
  std::string quoted = shell_quote(normalize_unit_name(unit));
  uint32_t n = lines == 0 ? 1 : lines;
  std::string plain_cmd =
      format("journalctl {}-u {} -n {} --no-pager -o short-iso 2>/dev/null", user_flag(is_user(scope)), quoted, n);
  auto plain = co_await s.exec(std::move(plain_cmd));
  // A read without rights answers nothing or only "-- No entries --" and exits 0: try it as root.
  bool plain_good = plain.exit_code == 0 && !no_entries(plain.stdout_text);
  bool as_root = false;
  if (!plain_good) as_root = co_await can_sudo(s);
  if (as_root) {
    std::string root_cmd = format("journalctl -u {} -n {} --no-pager -o short-iso", quoted, n);
    auto root = co_await sudo_exec(s, std::move(root_cmd));
    std::string text = join_command_output(root.stdout_text, root.stderr_text);
    if (root.exit_code == 0) co_return text;
    std::string plain_text = join_command_output(plain.stdout_text, plain.stderr_text);
    if (!plain_text.empty()) co_return plain_text;
    if (!text.empty()) co_return text;
    throw CoreError::invalid("Could not read journal (permissions?).");
  }
  std::string text = join_command_output(plain.stdout_text, plain.stderr_text);
  if (plain.exit_code == 0 || !text.empty()) co_return text;
  throw CoreError::invalid("Could not read journal (permissions?).");
}

std::string listing_command(bool user) {
  std::string p = user_flag(user);
  // The second call's standard error is kept: it says why an unreachable systemd listed nothing.
  return format(
      "systemctl {}list-units --type=service --all --no-pager --plain --no-legend 2>/dev/null; echo {}; "
      "systemctl {}list-unit-files --type=service --no-pager --plain --no-legend",
      p, kFilesMarker, p);
}

Task<std::vector<Unit>> list_units_in_scope(SshSession& s, bool user) {
  std::string command = listing_command(user);
  auto out = co_await s.exec(std::move(command));
  std::string err = trimmed(out.stderr_text);
  if (out.exit_code > 1) throw CoreError::invalid(format("systemctl list-units failed: {}", err));
  auto units = parse_listing(out.stdout_text, user);
  if (out.exit_code != 0 && units.empty()) throw CoreError::invalid(format("systemctl list-units failed: {}", err));
  co_return units;
}

Task<std::vector<Unit>> list_units(SshSession& s, std::optional<std::string> filter, std::optional<Scope> scope) {
  std::vector<Unit> all;
  if (scope != Scope::User) {
    auto sys = co_await list_units_in_scope(s, false);
    all.insert(all.end(), std::make_move_iterator(sys.begin()), std::make_move_iterator(sys.end()));
  }
  if (scope == Scope::User || scope == Scope::All) {
    auto usr = co_await list_units_in_scope(s, true);
    all.insert(all.end(), std::make_move_iterator(usr.begin()), std::make_move_iterator(usr.end()));
  }
  sort_and_filter(all, filter);
  co_return all;
}

Task<std::vector<std::string>> search_unit_files(SshSession& s, std::string query, std::optional<Scope> scope) {
  std::string q = trimmed(query);
  if (q.empty()) co_return std::vector<std::string>{};
  if (q.find('\n') != std::string::npos || q.find('\0') != std::string::npos)
    throw CoreError::invalid("Search text cannot span lines.");
  std::string folders = is_user(scope) ? "$HOME/.config/systemd/user /usr/lib/systemd/user /lib/systemd/user"
                                       : "/etc/systemd/system /run/systemd/system /usr/lib/systemd/system /lib/systemd/system";
  // -e: a query that begins with "-" is searched for, not read as an option.
  std::string command =
      format("grep -RIl --include='*.service' -i -F -e {} {} 2>/dev/null | head -n 200", shell_quote(q), folders);
  auto out = co_await s.exec(std::move(command));
  co_return parse_search_output(out.stdout_text);
}

namespace {
Task<std::string> fragment_path(SshSession& s, const std::string& unit, bool user) {
  std::string command = format("systemctl {}show -p FragmentPath --value -- {} 2>/dev/null", user_flag(user),
                               shell_quote(normalize_unit_name(unit)));
  auto out = co_await s.exec(std::move(command));
  co_return trimmed(out.stdout_text);
}
}  // namespace

Task<UnitFile> unit_file(SshSession& s, std::string unit, std::optional<Scope> scope) {
  std::string path = co_await fragment_path(s, unit, is_user(scope));
  if (path.empty() || path == "/") throw CoreError::invalid("Could not resolve unit file path.");
  std::string command = "cat -- " + shell_quote(path);
  auto out = co_await s.exec(command);
  if (out.exit_code != 0) {
    bool as_root = co_await can_sudo(s);
    if (as_root) out = co_await sudo_exec(s, command);
  }
  if (out.exit_code != 0)
    throw CoreError::invalid(format("Could not read {}: {}", path, join_command_output(out.stdout_text, out.stderr_text)));
  co_return UnitFile{path, normalize_unit_text(out.stdout_text)};
}

namespace {
std::string parent_of(std::string_view path) { return std::string(path.substr(0, path.rfind('/'))); }

// Writes `body` to `path` (a checked unit path): as root in the system scope, as the login user in
// the user scope; a missing drop-in folder is made first. The text travels on standard input.
Task<ExecOutput> write_file(SshSession& s, const std::string& path, std::string body, bool user) {
  std::string parent = parent_of(path);
  std::string mkdir = ends_with(parent, ".d") || user ? "mkdir -p -- " + shell_quote(parent) + " && " : "";
  if (user) {
    std::string command = mkdir + "cat > " + shell_quote(path);
    co_return co_await s.exec_input(std::move(command), std::move(body));
  }
  std::string command = mkdir + "tee -- " + shell_quote(path) + " >/dev/null";
  co_return co_await sudo_exec_input(s, std::move(command), std::move(body));
}
}  // namespace

Task<void> write_unit(SshSession& s, std::string path_in, std::string contents, std::optional<Scope> scope,
                      bool reload) {
  std::string path = trimmed(path_in);
  if (path.empty() || path[0] != '/') throw CoreError::invalid("Unit path must be absolute.");
  if (path.find_first_of(" \n'") != std::string::npos) throw CoreError::invalid("Unit path looks unsafe.");
  std::string text = normalize_unit_text(contents);
  if (text.find(kUnitMarker) != std::string::npos) throw CoreError::invalid("Unit contents contain a reserved marker.");
  bool user = is_user(scope);
  std::string home = co_await s.home_dir();
  if (!inside_unit_folders(path, unit_folders(user, home))) {
    // Elsewhere only the fragment file systemd itself names for that unit.
    auto slash = path.rfind('/');
    std::string name = path.substr(slash + 1);
    bool fragment = false;
    if (looks_like_unit_file_name(name)) {
      std::string named = co_await fragment_path(s, name, user);
      fragment = named == path;
    }
    if (!fragment) throw CoreError::invalid("Unit files can only be written inside the systemd unit folders.");
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  auto wrote = co_await write_file(s, path, text + "\n", user);
  if (wrote.exit_code != 0)
    throw CoreError::invalid(
        format("Could not write unit file: {}", join_command_output(wrote.stdout_text, wrote.stderr_text)));
  if (!reload) co_return;
  std::string reload_cmd = user ? "systemctl --user daemon-reload" : "systemctl daemon-reload";
  auto r = co_await run_in_scope(s, user, std::move(reload_cmd));
  if (r.exit_code != 0)
    throw CoreError::invalid(format("Could not write unit file: {}", join_command_output(r.stdout_text, r.stderr_text)));
}

Task<void> daemon_reload(SshSession& s, std::optional<Scope> scope) {
  ExecOutput out;
  if (is_user(scope))
    out = co_await s.exec("systemctl --user daemon-reload");
  else
    out = co_await run_once_privileged(s, "systemctl daemon-reload");
  if (out.exit_code != 0)
    throw CoreError::invalid(format("daemon-reload failed: {}", join_command_output(out.stdout_text, out.stderr_text)));
}

Task<std::string> create_unit(SshSession& s, UnitTemplate t) {
  std::string name = std::string(unicode_trim(t.name));
  if (name.empty() || name.find('/') != std::string::npos || name.find(' ') != std::string::npos)
    throw CoreError::invalid("Unit name must be a simple identifier (e.g. myapp).");
  if (trim(t.exec_start).empty()) throw CoreError::invalid("ExecStart is required.");
  std::string unit = new_unit_name(name);
  bool user = is_user(t.scope);
  std::string text = render_unit_text(t, user);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.find(kUnitMarker) != std::string::npos) throw CoreError::invalid("Unit contents contain a reserved marker.");

  std::string hint = user ? "" : " (need passwordless sudo?)";
  std::string home = co_await s.home_dir();
  std::string path = unit_folders(user, home)[0] + "/" + unit;
  auto wrote = co_await write_file(s, path, text + "\n", user);
  if (wrote.exit_code != 0)
    throw CoreError::invalid(
        format("Could not install unit{}: {}", hint, join_command_output(wrote.stdout_text, wrote.stderr_text)));

  std::vector<std::string> steps;
  steps.push_back(user ? "systemctl --user daemon-reload" : "systemctl daemon-reload");
  if (t.enable) steps.push_back(user ? "systemctl --user enable" : "systemctl enable");
  std::string joined = join_systemctl_steps(steps, unit);
  auto done = co_await run_in_scope(s, user, std::move(joined));
  if (done.exit_code != 0)
    throw CoreError::invalid(
        format("Could not install unit{}: {}", hint, join_command_output(done.stdout_text, done.stderr_text)));

  if (t.start) {
    std::string start = format("systemctl {}start -- {}", user_flag(user), shell_quote(unit));
    auto started = co_await run_in_scope(s, user, std::move(start));
    if (started.exit_code != 0)
      throw CoreError::invalid(format("Installed {} but start failed: {}", unit,
                                      join_command_output(started.stdout_text, started.stderr_text)));
  }
  co_return unit;
}

}  // namespace kavrin::systemd
