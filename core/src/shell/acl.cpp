/*
 * Decides which shell commands a page may run and which web addresses or file paths it may pass to
 * them. check_acl looks a service and command up in a fixed grant table and returns a decision
 * that carries the scopes of the matching grants. url_in_scope and path_in_scope then test an
 * actual argument against such a scope set, the first through glob_match and the second through
 * normalize_absolute. The tables are function-local statics that are built on first use and only
 * read afterwards.
 */
#include "shell/acl.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>

namespace kavrin::shell {

namespace {

// What the main window is granted, per service. Every grant names the window "main" and local
// content only; scoped grants say which scope set they add.
struct Grant {
  // A view, not a copy: the text must outlive the static table, which the string literals used
  // there do.
  std::string_view command;
  int scope = 0;  // 0 none, 1 paths in the home folder, 2 the code-hosting sites
};

// A service may list the same command more than once with different scopes; check_acl adds up the
// scopes of all matching entries.
struct ServiceGrants {
  std::string_view service;
  std::vector<Grant> grants;
};

// Names are compared exactly, with no wildcards, so a command missing here is refused. The
// services here are also listed by hand in is_known_service, so a new one belongs in both places.
const std::vector<ServiceGrants>& grant_table() {
  static const std::vector<ServiceGrants> table = {
      {"app",
       {{"bundle_type"}, {"identifier"}, {"name"}, {"register_listener"}, {"remove_listener"},
        {"supports_multiple_windows"}, {"version"}, {"shell_version"}}},
      {"event", {{"emit"}, {"emit_to"}, {"listen"}, {"unlisten"}}},
      {"image", {{"from_bytes"}, {"from_path"}, {"new"}, {"rgba"}, {"size"}}},
      {"menu",
       {{"append"}, {"create_default"}, {"get"}, {"insert"}, {"is_checked"}, {"is_enabled"}, {"items"}, {"new"},
        {"popup"}, {"prepend"}, {"remove"}, {"remove_at"}, {"set_accelerator"}, {"set_as_app_menu"},
        {"set_as_help_menu_for_nsapp"}, {"set_as_window_menu"}, {"set_as_windows_menu_for_nsapp"},
        {"set_checked"}, {"set_enabled"}, {"set_icon"}, {"set_text"}, {"text"}}},
      {"path",
       {{"basename"}, {"dirname"}, {"extname"}, {"is_absolute"}, {"join"}, {"normalize"}, {"resolve"},
        {"resolve_directory"}}},
      {"resources", {{"close"}}},
      {"tray",
       {{"get_by_id"}, {"new"}, {"remove_by_id"}, {"set_icon"}, {"set_icon_as_template"},
        {"set_icon_with_as_template"}, {"set_menu"}, {"set_show_menu_on_left_click"}, {"set_temp_dir_path"},
        {"set_title"}, {"set_tooltip"}, {"set_visible"}}},
      {"webview", {{"get_all_webviews"}, {"internal_toggle_devtools"}, {"webview_position"}, {"webview_size"}}},
      {"window",
       {{"activity_name"}, {"available_monitors"}, {"current_monitor"}, {"cursor_position"}, {"get_all_windows"},
        {"inner_position"}, {"inner_size"}, {"internal_toggle_maximize"}, {"is_always_on_top"}, {"is_closable"},
        {"is_decorated"}, {"is_enabled"}, {"is_focused"}, {"is_fullscreen"}, {"is_maximizable"},
        {"is_maximized"}, {"is_minimizable"}, {"is_minimized"}, {"is_resizable"}, {"is_visible"},
        {"monitor_from_point"}, {"outer_position"}, {"outer_size"}, {"primary_monitor"}, {"scale_factor"},
        {"scene_identifier"}, {"theme"}, {"title"},
        // beyond the default set
        {"close"}, {"destroy"}, {"minimize"}, {"start_dragging"}, {"toggle_maximize"},
        // the interface's quit guard: whether a close request goes to the page first, and its answer
        // that it took one (a page that does not answer in time cannot keep the window open)
        {"set_close_guard"}, {"ack_close_request"},
        // the page's hover taken again where the pointer rests, when what was under it went away
        {"refresh_hover"}}},
      {"dialog", {{"message"}, {"ask"}, {"confirm"}, {"open"}, {"save"}}},
      {"log", {{"log"}}},
      {"notification",
       {{"batch"}, {"cancel"}, {"check_permissions"}, {"create_channel"}, {"delete_channel"}, {"get_active"},
        {"get_pending"}, {"is_permission_granted"}, {"list_channels"}, {"notify"}, {"permission_state"},
        {"register_action_types"}, {"register_listener"}, {"remove_active"}, {"request_permission"}, {"show"}}},
      {"opener", {{"open_url"}, {"open_url", 2}, {"reveal_item_in_dir"}, {"open_path", 1}}},
      {"os", {{"arch"}, {"exe_extension"}, {"family"}, {"locale"}, {"os_type"}, {"platform"}, {"version"}}},
      {"process", {{"restart"}}},
      {"store",
       {{"clear"}, {"delete"}, {"entries"}, {"get"}, {"get_store"}, {"has"}, {"keys"}, {"length"}, {"load"},
        {"reload"}, {"reset"}, {"save"}, {"set"}, {"set_part"}, {"values"}}},
      {"updater", {{"check"}, {"download"}, {"download_and_install"}, {"install"}}},
      // the vendor's cloud service, reached only through the shell at the build's address
      {"cloud", {{"config"}, {"request"}}},
      {"window-state", {{"filename"}, {"restore_state"}, {"save_window_state"}}},
  };
  return table;
}

const ScopeSet& scope_entry(int n) {
  static const ScopeSet home{{}, {"$HOME/**"}};
  static const ScopeSet hosting{{"https://github.com/*", "https://gitlab.com/*"}, {}};
  static const ScopeSet none{};
  return n == 1 ? home : n == 2 ? hosting : none;
}

void append(ScopeSet& into, const ScopeSet& from) {
  into.url_patterns.insert(into.url_patterns.end(), from.url_patterns.begin(), from.url_patterns.end());
  into.path_patterns.insert(into.path_patterns.end(), from.path_patterns.begin(), from.path_patterns.end());
}

}  // namespace

// Says only that the service exists, not that any command of it is granted: "single-instance" is
// known here but has no row in the grant table, so check_acl allows none of its commands.
bool is_known_service(std::string_view service) {
  static const std::set<std::string_view> services = {
      "app", "event", "image", "menu", "path", "resources", "tray", "webview", "window", "dialog", "log",
      "notification", "opener", "os", "process", "store", "updater", "window-state", "single-instance", "cloud"};
  return services.count(service) > 0;
}

AclDecision check_acl(std::string_view service, std::string_view command, std::string_view window_label,
                      bool local_origin) {
  AclDecision d;
  if (window_label != "main" || !local_origin) return d;
  for (const auto& sg : grant_table()) {
    if (sg.service != service) continue;
    // No early exit after a match: "open_url" appears twice, once plain and once with scope 2, and
    // the second entry must still add its patterns.
    for (const auto& g : sg.grants) {
      if (g.command != command) continue;
      d.allowed = true;
      append(d.scopes, scope_entry(g.scope));
    }
  }
  if (d.allowed && service == "opener") {
    // The opener's default set: mail, telephone and web addresses for every caller it admits.
    append(d.scopes, ScopeSet{{"mailto:*", "tel:*", "http://*", "https://*"}, {}});
  }
  return d;
}

std::string acl_refusal(std::string_view full_name) {
  return "Command " + std::string(full_name) + " not allowed by ACL";
}

std::string plugin_not_found(std::string_view service) { return "plugin " + std::string(service) + " not found"; }

// Matches the whole text, case-sensitively; "*" stands for any run of characters, including none
// and including "/". Only the latest star is ever retried, which avoids recursion. With "*ab"
// against "aab", the star first takes nothing, "a" matches, then "b" fails on the second "a"; the
// star grows to one character and "ab" matches the rest.
bool glob_match(std::string_view p, std::string_view t) {
  size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && p[pi] == t[ti]) {
      ++pi;
      ++ti;
    } else if (star != std::string_view::npos) {
      // Let the latest star swallow one more character and try the pattern after it again from
      // there.
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

// False for an empty address, one without a scheme, or an empty pattern list.
bool url_in_scope(std::string_view url, const ScopeSet& scopes) {
  // A scheme of letters, digits, "+", "-", "." before the first ":", and no white space or control bytes.
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  // The cast matters: the character functions are undefined for negative values, which a plain
  // char may hold for bytes above 0x7f.
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  std::string lowered(url);
  std::transform(lowered.begin(), lowered.begin() + static_cast<long>(colon), lowered.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // A web address needs a host after "//".
  if ((lowered.starts_with("http:") || lowered.starts_with("https:"))) {
    size_t rest = colon + 1;
    if (lowered.compare(rest, 2, "//") != 0 || lowered.size() <= rest + 2 || lowered[rest + 2] == '/') return false;
  }
  return std::any_of(scopes.url_patterns.begin(), scopes.url_patterns.end(),
                     [&](const std::string& p) { return glob_match(p, lowered); });
}

// Works on the text alone, without touching the disk: "/a/./b//../c" becomes "/a/c". A ".." at the
// root is dropped, a trailing slash is lost, and "/" stays "/". Relative and empty paths give
// nullopt.
std::optional<std::filesystem::path> normalize_absolute(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
    // When no slash is left, j is the path's length, so this steps past the end and stops the
    // loop.
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  if (out.empty()) out = "/";
  return std::filesystem::path(out);
}

// The path must lie below the home folder both as written and after links are resolved. A home of
// "/" is refused, since every absolute path would be below it.
bool path_in_scope(std::string_view path, const ScopeSet& scopes, const std::filesystem::path& home) {
  if (path.find('\0') != std::string_view::npos) return false;
  auto norm = normalize_absolute(path);
  auto home_norm = normalize_absolute(home.string());
  if (!norm || !home_norm || *home_norm == "/") return false;
  std::error_code ec;
  // Symbolic links inside the home folder must not lead the opener out of it.
  std::filesystem::path real = std::filesystem::weakly_canonical(*norm, ec);
  if (ec) real = *norm;
  // The home folder may itself be reached through a link, so the resolved path has to be compared
  // with the resolved home.
  std::filesystem::path real_home = std::filesystem::weakly_canonical(*home_norm, ec);
  if (ec) real_home = *home_norm;
  // Strictly below: for root "/home/u", "/home/u/a" passes, while "/home/u" itself is too short
  // and "/home/ux/a" has no slash where the root ends.
  auto inside = [](const std::filesystem::path& p, const std::filesystem::path& root) {
    std::string ps = p.string(), rs = root.string();
    if (!rs.empty() && rs.back() == '/') rs.pop_back();
    return ps.size() > rs.size() + 1 && ps.compare(0, rs.size(), rs) == 0 && ps[rs.size()] == '/';
  };
  for (const auto& pat : scopes.path_patterns) {
    if (pat == "$HOME/**" && inside(*norm, *home_norm) && inside(real, real_home)) return true;
  }
  return false;
}

}  // namespace kavrin::shell
