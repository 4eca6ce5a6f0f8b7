/*
 * Lists, searches, reads, writes, creates and controls systemd units on a server over SSH. The
 * first half is pure text work: it names units, parses what systemctl and grep print, renders unit
 * files and checks paths. The second half builds commands, runs them as remote steps and hands
 * their output to the first half, throwing CoreError when a needed step fails. The scope decides
 * both the systemctl flag and the account: the user scope works as the login user, while the
 * system scope uses root where a step calls for it. Nothing is kept between calls, so each answer
 * reflects the server at that moment, and a changed unit file counts for systemd only after a
 * daemon-reload.
 */
#include "services/systemd.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/error.hpp"
#include "remote/replace.hpp"
#include "remote/script.hpp"
#include "remote/step.hpp"
#include "util/ascii.hpp"
#include "util/format.hpp"
#include "util/shell_quote.hpp"
#include "util/split.hpp"
#include "util/utf8.hpp"

namespace kavrin::systemd {

namespace {

// Printed between the two listings of listing_command; parse_listing cuts the output at its first
// occurrence.
constexpr std::string_view kFilesMarker = "__KAVRIN_FILES__";

// A string equal to the suffix counts as ending with it, which is why new_unit_name also compares
// the sizes.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The trailing blank belongs to the flag, so the result can be pasted straight before the
// systemctl verb and vanishes entirely in the system scope.
std::string user_flag(bool user) { return user ? "--user " : ""; }

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

// The text before the last slash, so "/etc/systemd/system/a.service.d/x.conf" gives
// "/etc/systemd/system/a.service.d". A path without a slash comes back whole.
std::string parent_of_path(std::string_view path) { return std::string(path.substr(0, path.rfind('/'))); }


}  // namespace

// Absent text stays absent, but an unrecognised word becomes System without an error. A caller
// that must refuse unknown words has to check them first, as UnitTemplate::from_json does.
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
  j["invalidUtf8"] = invalid_utf8;
  return j;
}

// Name, description and execStart must be present. A missing optional field leaves the member as
// the struct initialises it, so the defaults for restart, enable and the like live in the struct
// and not here.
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
    // Checked before parse_scope, which would quietly turn a misspelt scope into the system scope
    // and so aim the new unit at /etc.
    if (s != "system" && s != "user" && s != "all")
      throw DecodeError("unknown variant `" + s + "`, expected one of `system`, `user`, `all`");
    t.scope = parse_scope(s);
  }
  return t;
}

// ---- pure parts ----------------------------------------------------------------------------------

std::string normalize_unit_name(std::string_view name) {
  // Any dot counts as a suffix: "nginx" becomes "nginx.service", but "my.app" stays "my.app". This
  // suits names that came from a listing; for names a user makes up, see new_unit_name.
  std::string t(unicode_trim(name));
  if (t.find('.') != std::string::npos) return t;
  return t + ".service";
}

// Stricter than normalize_unit_name: only a real unit type counts as a suffix, so "my.app" becomes
// "my.app.service" and "backup.timer" is kept. A bare ".service" has no name before the suffix and
// gets another one appended.
std::string new_unit_name(std::string_view trimmed_name) {
  static constexpr std::string_view kSuffixes[] = {".service", ".socket", ".device", ".mount", ".automount", ".swap",
                                                   ".target",  ".path",   ".timer",  ".slice", ".scope"};
  for (auto s : kSuffixes)
    if (ends_with(trimmed_name, s) && trimmed_name.size() > s.size()) return std::string(trimmed_name);
  return std::string(trimmed_name) + ".service";
}

// A cheap test that a token is a file name with an extension: it rejects table words such as
// "loaded", hidden names, "..", and anything holding a slash or a blank. The path check in
// inside_unit_folders relies on the dot and slash rules.
bool looks_like_unit_file_name(std::string_view token) {
  return token.find('.') != std::string_view::npos && !token.starts_with('.') &&
         token.find('/') == std::string_view::npos && token.find(' ') == std::string_view::npos;
}

// The filter must already be lower case, as sort_and_filter makes it; an upper-case letter in it
// would never match. Folding covers ASCII only.
bool unit_matches_filter(const Unit& unit, std::string_view lower_filter) {
  if (lower_ascii(unit.name).find(lower_filter) != std::string::npos) return true;
  return lower_ascii(unit.description).find(lower_filter) != std::string::npos;
}

// Merges the two listings of listing_command: loaded units come from the first, and the second
// adds each one's enablement state plus the units that are installed but not loaded. Without the
// marker the whole text is read as the first listing. The result is unsorted, since part of it
// comes from a hash map.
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
    // The second column is the state, such as "enabled". A line with a name alone still enters the
    // map with an empty state, so its unit is listed.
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
    // Name, load, active and sub state are required; a shorter line is dropped. With a leading
    // mark (at = 1) that means at least five words.
    if (w.size() < at + 4) continue;
    Unit u;
    u.name = std::string(w[at]);
    u.load_state = std::string(w[at + 1]);
    u.active_state = std::string(w[at + 2]);
    u.sub_state = std::string(w[at + 3]);
    // The description was split at blanks with the rest of the line, so it is joined again with
    // single blanks; runs of blanks inside it are not preserved.
    for (size_t i = at + 4; i < w.size(); ++i) {
      if (!u.description.empty()) u.description += ' ';
      u.description += w[i];
    }
    u.scope = scope;
    if (auto f = file_state.find(u.name); f != file_state.end()) u.unit_file_state = f->second;
    listed.insert(u.name);
    units.push_back(std::move(u));
  }
  // Unit files systemd has not loaded are missing from list-units, so they are added here with the
  // states such a unit would show. Templates like "getty@.service" are left out, because they need
  // an instance name before they can run.
  for (auto& [name, state] : file_state) {
    if (name.find("@.") != std::string::npos || listed.count(name)) continue;
    units.push_back(Unit{name, "loaded", "inactive", "dead", "", scope, state});
  }
  return units;
}

// Sorts by scope, then name, which puts "system" before "user". A filter that is absent or blank
// after trimming keeps every unit; otherwise name or description must contain it.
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

// Turns the matching paths into unit names. The same unit is often found in several folders or
// through a ".wants" link, so each name is kept once, at the place of its first hit.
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

// Drops blank lines at the end and gives each remaining line a line feed; blank lines further up
// stay. Text made only of blank lines becomes empty, without even a line feed, so the writers add
// the last one themselves.
std::string normalize_unit_text(std::string_view text) {
  auto lines = split_lines(text);
  while (!lines.empty()) {
    auto t = trim(lines.back());
    if (!t.empty()) break;
    lines.pop_back();
  }
  std::string out;
  for (auto l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

// Renders the sections in order, leaving out optional settings that are absent or blank. User and
// Group are skipped in the user scope, where the service already runs as the account that owns the
// systemd instance.
std::string render_unit_text(const UnitTemplate& t, bool user) {
  auto given = [](const std::optional<std::string>& v) { return v && !trim(*v).empty(); };
  std::string wanted = trimmed(t.wanted_by), type = trimmed(t.service_type), after = trimmed(t.after);
  // Blank values fall back here, after trimming. The default target differs by scope because a
  // user's systemd instance has no multi-user.target; its usual start target is default.target.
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
    // An entry without "=" is no assignment and is left out without an error.
    if (!v.empty() && v.find('=') != std::string_view::npos) line("Environment=" + std::string(v));
  }
  line("ExecStart=" + trimmed(t.exec_start));
  // Left out for oneshot, as systemd refuses such a unit with values like "always". The comparison
  // uses the trimmed type, so "oneshot " counts too.
  if (type != "oneshot") line("Restart=" + trimmed(t.restart));
  for (auto raw : split_lines(t.extra_service)) {
    auto l = raw;
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.remove_suffix(1);
    // Extra lines land inside [Service] because they are added before [Install]. Leading blanks
    // are kept, which matters for continued lines; empty lines are dropped.
    if (!l.empty()) line(l);
  }
  line("");
  line("[Install]");
  line("WantedBy=" + wanted);
  return out;
}

// Appends the unit to each step except daemon-reload, which takes none: the steps "systemctl
// daemon-reload" and "systemctl enable" give "systemctl daemon-reload && systemctl enable --
// <unit>". The && stops the chain at the first failure, whose exit code is then the result. The
// steps themselves are pasted as shell text; only the unit is quoted.
std::string join_systemctl_steps(const std::vector<std::string>& steps, const std::string& unit) {
  std::string out;
  for (auto& step : steps) {
    if (!out.empty()) out += " && ";
    out += step;
    if (!ends_with(step, "daemon-reload")) out += " -- " + shell_quote(unit);
  }
  return out;
}

// The order matters: create_unit writes to the first folder. For the user scope, trailing slashes
// of the home are removed so paths compare cleanly: "/home/app/" gives
// "/home/app/.config/systemd/user", and a home of "/" gives "/.config/systemd/user".
std::vector<std::string> unit_folders(bool user, const std::string& home) {
  if (user) {
    std::string h = home;
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    return {(h == "/" ? "" : h) + "/.config/systemd/user"};
  }
  return {"/etc/systemd/system", "/run/systemd/system", "/usr/lib/systemd/system", "/lib/systemd/system"};
}

// Accepts a file directly in one of the folders or in one drop-in folder below it. The check is on
// text alone and does not resolve links on the server.
bool inside_unit_folders(std::string_view path, const std::vector<std::string>& folders) {
  for (auto& f : folders) {
    // The character after the folder must be a slash, or "/etc/systemd/system-old/a.service" would
    // pass as being inside "/etc/systemd/system". The folder itself, with or without a final
    // slash, is refused as well.
    if (!path.starts_with(f) || path.size() <= f.size() + 1 || path[f.size()] != '/') continue;
    auto rest = path.substr(f.size() + 1);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return looks_like_unit_file_name(rest);
    // The name takes everything after the first slash, so a deeper path leaves a slash in it and
    // fails the name test. A step upwards fails too, since ".." does not end with ".d".
    auto dir = rest.substr(0, slash), name = rest.substr(slash + 1);
    // One drop-in level: "<unit>.d/<name>.conf".
    return ends_with(dir, ".d") && looks_like_unit_file_name(dir) && looks_like_unit_file_name(name);
  }
  return false;
}

// ---- on the server -------------------------------------------------------------------------------

namespace {

using remote::Privilege;
using remote::StepOptions;

StepOptions step(std::string name, Privilege privilege) {
  StepOptions o;
  o.name = std::move(name);
  o.privilege = privilege;
  return o;
}

// systemctl's own words, with its scope flag.
std::vector<std::string> systemctl(bool user, std::vector<std::string> rest) {
  std::vector<std::string> argv{"systemctl"};
  if (user) argv.push_back("--user");
  argv.insert(argv.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return argv;
}

// A step of the user scope runs as the login user; one of the system scope as root when sudo may
// work, else as the user. systemctl goes through sudo as the one program it is, so a rule that
// names only systemctl lets it run.
Task<remote::StepResult> run_systemctl(SshSession& s, bool user, std::vector<std::string> rest, std::string name,
                                       Privilege system = Privilege::RootIfAvailable) {
  // The privilege passed in counts for the system scope only; the user scope overrides it, because
  // root's systemctl --user would not reach the login user's instance.
  auto o = step(std::move(name), user ? Privilege::User : system);
  auto argv = systemctl(user, std::move(rest));  // gcc12-coro: named arguments
  co_return co_await remote::run_program(s, std::move(argv), std::move(o));
}

// journalctl exits 0 when it finds nothing, so the text must be looked at as well as the exit
// code.
bool no_entries(std::string_view out) {
  auto t = trim(out);
  return t.empty() || t == "-- No entries --";
}

std::string text_of(const remote::StepResult& r) { return join_command_output(r.out.stdout_text, r.out.stderr_text); }

}  // namespace

// The action is placed before "--" and the unit after it, so a unit name beginning with "-" is not
// taken for an option. The action gets no such cover and must be a plain systemctl verb.
Task<void> systemctl_action(SshSession& s, std::string action, std::string unit, std::optional<Scope> scope) {
  bool user = is_user(scope);
  auto rest = remote::words(action, "--", normalize_unit_name(unit));  // gcc12-coro: named arguments
  std::string name = "run systemctl " + action;
  auto r = co_await run_systemctl(s, user, std::move(rest), std::move(name));
  if (!r.ok()) throw CoreError::invalid(format("systemctl {} failed: {}", action, r.detail()));
}

// Reads as the login user first and turns to root only in the system scope, when that read failed
// or showed no entries. If root cannot be had, the first answer still counts, so a quiet unit
// yields empty text or "-- No entries --" and not an error.
Task<std::string> journal_tail_command(SshSession& s, std::string unit, uint32_t lines, std::optional<Scope> scope) {
  bool user = is_user(scope);
  std::vector<std::string> argv = remote::words("journalctl");
  if (user) argv.push_back("--user");
  // A request for 0 lines is raised to 1, so the command always asks for at least one entry.
  auto rest = remote::words("-u", normalize_unit_name(unit), "-n", std::to_string(lines == 0 ? 1 : lines), "--no-pager",
                            "-o", "short-iso");
  argv.insert(argv.end(), rest.begin(), rest.end());
  auto as_user = step("read the journal", Privilege::User);  // gcc12-coro: named arguments
  auto plain = co_await remote::run_program(s, argv, std::move(as_user));
  std::string plain_text = trimmed(plain.out.stdout_text);
  // A read without rights answers nothing or only "-- No entries --" and exits 0: try it as root. The
  // user scope's journal is the login user's own and is never read as root, where the same words
  // without --user would show a system unit's journal.
  bool plain_good = plain.ok() && !no_entries(plain.out.stdout_text);
  if (!plain_good && !user) {
    auto as_root = step("read the journal", Privilege::Root);
    auto root = co_await remote::run_program(s, argv, std::move(as_root));
    std::string text = text_of(root);
    if (root.ok()) co_return text;
    // A refused sudo says nothing about the journal, so it falls through to the first read's
    // result. If root ran and failed otherwise, the first read's text is preferred, then whatever
    // root printed, and the error comes last.
    if (!remote::sudo_refused(root.out)) {
      if (!plain_text.empty()) co_return plain_text;
      if (!text.empty()) co_return text;
      throw CoreError::invalid("Could not read journal (permissions?).");
    }
  }
  if (plain.ok() || !plain_text.empty()) co_return plain_text;
  throw CoreError::invalid("Could not read journal (permissions?).");
}

// The calls are joined with ";" so the second runs even if the first fails. The exit code is
// therefore that of list-unit-files, and a failure of list-units shows only as missing lines.
std::string listing_command(bool user) {
  std::string p = user_flag(user);
  // The second call's standard error is kept: it says why an unreachable systemd listed nothing.
  return format(
      "systemctl {}list-units --type=service --all --no-pager --plain --no-legend 2>/dev/null; echo {}; "
      "systemctl {}list-unit-files --type=service --no-pager --plain --no-legend",
      p, kFilesMarker, p);
}

// An unknown ending or an exit code above 1 is an error. Exit code 1 is tolerated while some units
// were parsed, but with none it is reported, so an unreachable systemd does not look like a server
// without services. Exit code 0 with no units is a true empty list.
Task<std::vector<Unit>> list_units_in_scope(SshSession& s, bool user) {
  std::string text = listing_command(user);  // gcc12-coro: named arguments
  auto o = step("list the units", Privilege::User);
  auto r = co_await remote::run_step(s, std::move(text), std::move(o));
  if (!r.out.ended_known) throw CoreError::invalid(format("systemctl list-units failed: {}", r.detail()));
  std::string err = trimmed(r.out.stderr_text);
  if (r.out.exit_code > 1) throw CoreError::invalid(format("systemctl list-units failed: {}", err));
  auto units = parse_listing(r.out.stdout_text, user);
  if (r.out.exit_code != 0 && units.empty()) throw CoreError::invalid(format("systemctl list-units failed: {}", err));
  co_return units;
}

Task<std::vector<Unit>> list_units(SshSession& s, std::optional<std::string> filter, std::optional<Scope> scope) {
  std::vector<Unit> all;
  // No scope means the system scope, so this test is also true for an absent value. For All, both
  // listings must succeed: an error in the user listing discards the system units already read.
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
  // grep -F takes each line of its pattern as a separate one, so a line feed would widen the
  // search to either part; a NUL cannot be carried in a shell argument.
  if (q.find('\n') != std::string::npos || q.find('\0') != std::string::npos)
    throw CoreError::invalid("Search text cannot span lines.");
  remote::Script sc;
  sc.bind("Q", q).bind("SCOPE", is_user(scope) ? "user" : "system");
  // -e: a query that begins with "-" is searched for, not read as an option.
  sc.body(R"SH(if [ "$SCOPE" = user ]; then
  set -- "$HOME/.config/systemd/user" /usr/lib/systemd/user /lib/systemd/user
else
  set -- /etc/systemd/system /run/systemd/system /usr/lib/systemd/system /lib/systemd/system
fi
grep -RIl --include='*.service' -i -F -e "$Q" "$@" 2>/dev/null | head -n 200)SH");
  std::string text = sc.text();  // gcc12-coro: named arguments
  auto o = step("search the unit files", Privilege::User);
  auto r = co_await remote::run_step(s, std::move(text), std::move(o));
  // The exit code is not consulted: the pipeline ends in head, and no match is simply an empty
  // list. The limit of 200 applies to paths before duplicates are merged, so fewer names may come
  // back.
  co_return parse_search_output(r.out.stdout_text);
}

namespace {
// Asks systemd which file a unit was loaded from. This needs no root, so it runs as the login user
// in both scopes. The exit code is left aside: an empty answer means there is no file, and callers
// test for that.
Task<std::string> fragment_path(SshSession& s, const std::string& unit, bool user) {
  auto rest = remote::words("show", "-p", "FragmentPath", "--value", "--", normalize_unit_name(unit));
  std::string name = "find the unit file";  // gcc12-coro: named arguments
  auto r = co_await run_systemctl(s, user, std::move(rest), std::move(name), Privilege::User);
  co_return trimmed(r.out.stdout_text);
}
}  // namespace

Task<UnitFile> unit_file(SshSession& s, std::string unit, std::optional<Scope> scope) {
  std::string path = co_await fragment_path(s, unit, is_user(scope));
  if (path.empty() || path == "/") throw CoreError::invalid("Could not resolve unit file path.");
  // The bytes, then whether they are UTF-8 (iconv decides on the server, where the bytes are whole).
  remote::Script sc;
  sc.bind("P", path);
  // The output is a marker line, the file's bytes, a second marker line and the verdict. The line
  // feed before the second marker keeps it at the start of a line when the file does not end with
  // one. If cat fails, the script exits with cat's code, so a read error is not mistaken for an
  // empty file.
  sc.body(R"SH(printf '%s body\n' "$KV_MARK"
cat -- "$P" || exit
printf '\n%s utf8\n' "$KV_MARK"
if command -v iconv >/dev/null 2>&1; then
  if iconv -f UTF-8 -t UTF-8 -- "$P" >/dev/null 2>&1; then echo valid; else echo invalid; fi
else
  echo unknown
fi)SH");
  auto o = step("read " + path, is_user(scope) ? Privilege::User : Privilege::UserThenRoot);
  std::string text = sc.text();  // gcc12-coro: named arguments
  auto r = co_await remote::run_step(s, std::move(text), std::move(o));
  if (!r.ok()) {
    std::string why = trimmed(r.out.stderr_text);
    throw CoreError::invalid(format("Could not read {}: {}", path, why.empty() ? r.detail() : why));
  }
  auto sections = remote::parse_sections(r.out.stdout_text, sc.marker());
  std::string body = sections["body"];
  if (!body.empty() && body.back() == '\n') body.pop_back();  // the line feed before the second marker
  std::string check = trimmed(sections["utf8"]);
  // The contents are normalised, so blank lines at the end of the file are not shown and the text
  // may differ from the bytes on disk there.
  UnitFile f{path, normalize_unit_text(body)};
  // Without a verdict from iconv, the replacement character U+FFFD in the received text is taken
  // as the sign of bad bytes. A file that really contains that character is then flagged too; with
  // the verdict "valid" it is not.
  f.invalid_utf8 = check == "invalid" || (check != "valid" && body.find("\xef\xbf\xbd") != std::string::npos);
  co_return f;
}

namespace {
// Replaces `path` (a checked unit path) with `body`: as root in the system scope, as the login user
// in the user scope; a missing drop-in folder is made first.
Task<remote::StepResult> replace_unit(SshSession& s, const std::string& path, std::string body, bool user,
                                      std::string failure_prefix) {
  remote::Replacement rp;
  rp.path = path;
  rp.contents = std::move(body);
  // A drop-in folder such as "nginx.service.d" may not exist yet, and neither may
  // ~/.config/systemd/user on a fresh account. The system unit folders themselves are expected to
  // be there.
  rp.make_dir = ends_with(parent_of_path(path), ".d") || user;
  rp.failure_prefix = std::move(failure_prefix);
  auto o = step("write " + path, user ? Privilege::User : Privilege::Root);  // gcc12-coro: named arguments
  co_return co_await remote::replace_file(s, std::move(rp), std::move(o));
}
}  // namespace

// The path is checked fully before anything is written. With reload false, systemd goes on using
// the old definition until daemon_reload is called.
Task<void> write_unit(SshSession& s, std::string path_in, std::string contents, std::optional<Scope> scope,
                      bool reload) {
  std::string path = trimmed(path_in);
  if (path.empty() || path[0] != '/') throw CoreError::invalid("Unit path must be absolute.");
  // Blanks around the path were trimmed already, so this refuses those inside it, along with line
  // feeds and single quotes.
  if (path.find_first_of(" \n'") != std::string::npos) throw CoreError::invalid("Unit path looks unsafe.");
  std::string text = normalize_unit_text(contents);
  bool user = is_user(scope);
  std::string home = co_await s.home_dir();
  if (!inside_unit_folders(path, unit_folders(user, home))) {
    // Elsewhere only the fragment file systemd itself names for that unit.
    auto slash = path.rfind('/');
    std::string name = path.substr(slash + 1);
    bool fragment = false;
    if (looks_like_unit_file_name(name)) {
      std::string named = co_await fragment_path(s, name, user);
      // The comparison is exact text. "/usr/local/lib/systemd/system/app.service" is in none of
      // the listed folders, yet passes if systemd names that very path for app.service; another
      // spelling of the same file does not.
      fragment = named == path;
    }
    if (!fragment) throw CoreError::invalid("Unit files can only be written inside the systemd unit folders.");
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // The file ends with exactly one line feed; empty contents are written as a single empty line.
  std::string body = text + "\n";  // gcc12-coro: named arguments
  std::string prefix = "Could not write unit file";
  auto wrote = co_await replace_unit(s, path, std::move(body), user, std::move(prefix));
  if (!wrote.ok()) throw CoreError::invalid(format("Could not write unit file: {}", text_of(wrote)));
  if (!reload) co_return;
  auto rest = remote::words("daemon-reload");  // gcc12-coro: named arguments
  std::string name = "reload systemd";
  // The new file is already in place here, so an error means that the reload failed, not that the
  // old contents were kept.
  auto r = co_await run_systemctl(s, user, std::move(rest), std::move(name), Privilege::Root);
  if (!r.ok()) throw CoreError::invalid(format("Could not write unit file: {}", r.detail()));
}

Task<void> daemon_reload(SshSession& s, std::optional<Scope> scope) {
  auto rest = remote::words("daemon-reload");  // gcc12-coro: named arguments
  std::string name = "reload systemd";
  auto r = co_await run_systemctl(s, is_user(scope), std::move(rest), std::move(name));
  if (!r.ok()) throw CoreError::invalid(format("daemon-reload failed: {}", r.detail()));
}

// Writes the file, reloads, enables and starts, in that order. A failure throws at once and undoes
// nothing, so after an error the unit file may exist or the unit may already be enabled.
Task<std::string> create_unit(SshSession& s, UnitTemplate t) {
  std::string name = std::string(unicode_trim(t.name));
  // A slash would let the name leave the unit folder once it is joined to the path below.
  if (name.empty() || name.find('/') != std::string::npos || name.find(' ') != std::string::npos)
    throw CoreError::invalid("Unit name must be a simple identifier (e.g. myapp).");
  if (trim(t.exec_start).empty()) throw CoreError::invalid("ExecStart is required.");
  std::string unit = new_unit_name(name);
  bool user = is_user(t.scope);
  std::string text = render_unit_text(t, user);
  while (!text.empty() && text.back() == '\n') text.pop_back();

  std::string hint = user ? "" : " (need passwordless sudo?)";
  std::string home = co_await s.home_dir();
  std::string path = unit_folders(user, home)[0] + "/" + unit;
  std::string body = text + "\n";  // gcc12-coro: named arguments
  std::string prefix = "Could not install unit" + hint;
  auto wrote = co_await replace_unit(s, path, std::move(body), user, std::move(prefix));
  if (!wrote.ok()) throw CoreError::invalid(format("Could not install unit{}: {}", hint, text_of(wrote)));

  std::vector<std::string> steps;
  // The reload comes first so that enable works from the file just written. Without t.enable the
  // chain is the reload alone.
  steps.push_back(user ? "systemctl --user daemon-reload" : "systemctl daemon-reload");
  if (t.enable) steps.push_back(user ? "systemctl --user enable" : "systemctl enable");
  std::string joined = join_systemctl_steps(steps, unit);
  auto install = step("install " + unit, user ? Privilege::User : Privilege::Root);  // gcc12-coro: named
  auto done = co_await remote::run_step(s, std::move(joined), std::move(install));
  if (!done.ok()) throw CoreError::invalid(format("Could not install unit{}: {}", hint, done.detail()));

  // Starting is a step of its own so its error can say that the unit is installed and only the
  // start failed.
  if (t.start) {
    auto rest = remote::words("start", "--", unit);  // gcc12-coro: named arguments
    std::string what = "start " + unit;
    auto started = co_await run_systemctl(s, user, std::move(rest), std::move(what), Privilege::Root);
    if (!started.ok()) throw CoreError::invalid(format("Installed {} but start failed: {}", unit, started.detail()));
  }
  // The full name with its suffix, "myapp.service" for "myapp", which the other functions here
  // take unchanged.
  co_return unit;
}

}  // namespace kavrin::systemd
