/*
 * Manages nginx sites and configuration files on a server through shell commands. The upper half
 * touches no server: it checks names, paths, upstreams and roots, renders configuration and
 * command text, and reads command output back into values. The lower half holds the coroutines
 * that run those commands over the session and turn a failed step into a CoreError. Values go
 * unescaped into the nginx templates, so a value has to pass its check before it reaches one.
 * Creating a site runs from plan_site through replace_config to an optional certificate, and
 * changes end with the configuration test and the reload.
 */
#include "services/nginx.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "services/certbot.hpp"
#include "remote/replace.hpp"
#include "remote/step.hpp"
#include "util/ascii.hpp"
#include "util/format.hpp"
#include "util/shell_quote.hpp"
#include "util/split.hpp"
#include "util/utf8.hpp"

namespace kavrin::nginx {

namespace {

constexpr std::string_view kRoot = "/etc/nginx/";
constexpr std::string_view kAvailable = "/etc/nginx/sites-available/";
constexpr std::string_view kEnabled = "/etc/nginx/sites-enabled/";

// Lines as the normaliser reads them: a carriage return before a line feed belongs to the ending.
std::vector<std::string_view> config_lines(std::string_view text) {
  // The views point into the given text, which must outlive them. Text after the last line feed
  // counts as a line of its own, so "a\r\nb" gives "a" and "b", while "a\n" gives just "a". A
  // carriage return at the very end, with no line feed after it, stays in the line.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    auto line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = lf + 1;
  }
  return lines;
}


// Folds the 26 ASCII letters without asking the locale; other bytes have to match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The lead must end with its own blank, because the example domain follows it directly.
std::string needs_domain(std::string_view lead) { return format("{}{}.", lead, kExampleDomain); }

// The characters that would let a value end its directive or open a new one.
bool unsafe_in_directive(char c) {
  // Where char is signed, bytes from 0x80 up are negative and would count as control characters
  // below; the cast lets UTF-8 text in paths through.
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return true;  // white space and control characters
  return std::string_view(";{}#'\"$\\").find(c) != std::string_view::npos;
}

bool has_unsafe(std::string_view v) { return std::any_of(v.begin(), v.end(), unsafe_in_directive); }

// An empty text fails, which is how valid_upstream_host refuses a colon without a port, as in
// "host:".
bool all_digits(std::string_view v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// host[:port] of an http(s) upstream: a name or address, or a bracketed IPv6 address.
bool valid_upstream_host(std::string_view hp) {
  std::string_view host = hp, port;
  // In "[::1]:8080" the bracket closes at index 4, so the host is "::1", the rest is ":8080" and
  // the port "8080". A close at index 1 means empty brackets. After the bracket, nothing but a
  // colon and digits may follow.
  if (hp.starts_with('[')) {
    auto close = hp.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    host = hp.substr(1, close - 1);
    auto rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
      if (!all_digits(port)) return false;
    }
    return std::all_of(host.begin(), host.end(), [](char c) { return ascii_alnum(c) || c == ':' || c == '.'; });
  }
  // Splitting at the first colon also refuses an IPv6 address without brackets: "::1" would leave
  // an empty host and the port ":1", which is not all digits.
  if (auto colon = hp.find(':'); colon != std::string_view::npos) {
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
    if (!all_digits(port)) return false;
  }
  return !host.empty() &&
         std::all_of(host.begin(), host.end(), [](char c) { return ascii_alnum(c) || c == '.' || c == '-' || c == '_'; });
}

std::string guard_sentence(std::string_view trimmed_name) {
  return format("{}{} is not a symbolic link; it was left untouched.", kEnabled, trimmed_name);
}

}  // namespace

Json Site::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["enabled"] = enabled;
  j["availablePath"] = available_path;
  // The key stays in the object as null when there is no enabled path, so a reader need not tell a
  // missing key from an unset one.
  j["enabledPath"] = enabled_path ? Json(*enabled_path) : Json(nullptr);
  return j;
}

SiteRequest SiteRequest::from_json(const Json& v) {
  json::expect_object(v, "struct NginxSiteRequest");
  auto opt_string = [&](std::string_view key) -> std::optional<std::string> {
    if (auto* f = json::opt_field(v, key)) return json::as_string(*f);
    return std::nullopt;
  };
  SiteRequest r;
  r.name = json::as_string(json::field(v, "name"));
  r.server_name = json::as_string(json::field(v, "serverName"));
  r.proxy_pass = opt_string("proxyPass");
  r.root = opt_string("root");
  // Without these two keys the defaults of SiteRequest stand: enable is true and issueTls is
  // false.
  if (auto* f = json::opt_field(v, "enable")) r.enable = json::as_bool(*f);
  if (auto* f = json::opt_field(v, "issueTls")) r.issue_tls = json::as_bool(*f);
  r.tls_email = opt_string("tlsEmail");
  r.advanced_config = opt_string("advancedConfig");
  return r;
}

// ---- pure parts ----------------------------------------------------------------------------------

void path_check(std::string_view path) {
  // The check looks at the trimmed path but does not hand it back, so callers trim again before
  // they use it. Two dots are refused anywhere, even inside a file name, which keeps a path from
  // climbing out of the folder.
  auto p = trim(path);
  if (!p.starts_with(kRoot) || p.find("..") != std::string_view::npos || p.find('\0') != std::string_view::npos)
    throw CoreError::invalid("Path must be a file under /etc/nginx/.");
}

std::string normalize_config_text(std::string_view text) {
  // Works on whole lines, so CRLF endings become bare line feeds on the way: "a\r\n\n \n" yields
  // the lines "a", "" and " ", loses the last two and comes back as "a\n". A text of blank lines
  // alone gives an empty string, which callers handle themselves.
  auto lines = config_lines(text);
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  std::string out;
  for (auto l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

// Looser than is_valid_domain, which plan_site asks of new sites: a file such as "my_site" that is
// already on the server can still be switched or removed. With no slash allowed, the name stays a
// single path component.
void site_name_check(std::string_view name) {
  auto n = trim(name);
  bool good = !n.empty() && n.find("..") == std::string_view::npos &&
              std::all_of(n.begin(), n.end(), [](char c) { return ascii_alnum(c) || c == '.' || c == '-' || c == '_'; });
  if (!good) throw CoreError::invalid("Site name must be a simple identifier (letters, digits, .-_).");
}

// Accepts "localhost" or a dotted name of at least two labels. The limits of 253 characters for
// the name and 63 for a label are those of DNS. Surrounding blanks are tolerated but not removed
// for the caller.
bool is_valid_domain(std::string_view value) {
  auto v = trim(value);
  if (v.empty()) return false;
  if (iequals_ascii(v, "localhost")) return true;
  if (v.size() > 253) return false;
  if (v.find("..") != std::string_view::npos || v.front() == '.' || v.back() == '.') return false;
  size_t labels = 0, start = 0;
  while (start <= v.size()) {
    auto dot = v.find('.', start);
    auto label = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return ascii_alnum(c) || c == '-'; })) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

std::string available_path(std::string_view trimmed_name) { return std::string(kAvailable) + std::string(trimmed_name); }
std::string enabled_path(std::string_view trimmed_name) { return std::string(kEnabled) + std::string(trimmed_name); }

// Prints one line per site with four fields parted by tabs: name, 0 or 1, available path, enabled
// path or nothing. With an empty folder the pattern stays literal and the -e test skips it. The -L
// test is needed beside -e because -e follows links and misses one whose target is gone.
std::string listing_script() {
  return "\n"
         "export LC_ALL=C\n"
         "AVAIL=/etc/nginx/sites-available\n"
         "ENAB=/etc/nginx/sites-enabled\n"
         "if [ ! -d \"$AVAIL\" ]; then\n"
         "  echo '@@missing'\n"
         "  exit 0\n"
         "fi\n"
         "for path in \"$AVAIL\"/*; do\n"
         "  [ -e \"$path\" ] || continue\n"
         "  name=$(basename \"$path\")\n"
         "  enabled=0\n"
         "  link=\"\"\n"
         "  if [ -L \"$ENAB/$name\" ] || [ -e \"$ENAB/$name\" ]; then\n"
         "    enabled=1\n"
         "    link=\"$ENAB/$name\"\n"
         "  fi\n"
         "  printf '%s\\t%d\\t%s\\t%s\\n' \"$name\" \"$enabled\" \"$path\" \"$link\"\n"
         "done\n";
}

std::vector<Site> parse_listing(const ExecOutput& out) {
  // The script exits with 0 after printing this marker, so it has to be recognised before the
  // status is looked at.
  if (trim(out.stdout_text) == "@@missing")
    throw CoreError::invalid("Nginx sites-available directory not found. Is Nginx installed?");
  if (!remote::exited_zero(out))
    throw CoreError::invalid(format("Could not list Nginx sites: {}", join_command_output(out.stdout_text, out.stderr_text)));
  std::vector<Site> sites;
  for (auto line : config_lines(out.stdout_text)) {
    std::string_view f[4];
    size_t n = 0, start = 0;
    while (n < 4) {
      // Once three fields are read, the search for tabs stops and the fourth takes the rest of the
      // line. A disabled site's line ends in a tab, which still yields a fourth field, an empty
      // one.
      auto tab = n < 3 ? line.find('\t', start) : std::string_view::npos;
      if (tab == std::string_view::npos) {
        f[n++] = line.substr(start);
        break;
      }
      f[n++] = line.substr(start, tab - start);
      start = tab + 1;
    }
    // Lines with fewer than three fields are not site records and are passed over without an
    // error.
    if (n < 3) continue;
    Site s;
    s.name = std::string(f[0]);
    s.enabled = f[1] == "1";
    s.available_path = std::string(f[2]);
    if (n == 4 && !f[3].empty()) s.enabled_path = std::string(f[3]);
    sites.push_back(std::move(s));
  }
  std::stable_sort(sites.begin(), sites.end(), [](const Site& a, const Site& b) { return a.name < b.name; });
  return sites;
}

// Text to be put in front of another command: it ends with a line feed, and its exit stops the
// whole shell before that command runs. A missing path and a dangling link both pass, since -e is
// false for them.
std::string only_link_guard(std::string_view trimmed_name) {
  std::string e = shell_quote(enabled_path(trimmed_name));
  return format("if [ -e {} ] && [ ! -L {} ]; then echo {} >&2; exit 1; fi\n", e, e,
                shell_quote(guard_sentence(trimmed_name)));
}

// The file test comes first because ln would happily create a link to nothing. With -f an existing
// link is replaced, and -n treats a link to a folder as the thing to replace instead of placing
// the new link inside that folder.
std::string enable_command(std::string_view trimmed_name) {
  std::string a = shell_quote(available_path(trimmed_name)), e = shell_quote(enabled_path(trimmed_name));
  return format("test -f {} || { echo 'site not found' >&2; exit 1; }\n{}ln -sfn {} {} && {}", a,
                only_link_guard(trimmed_name), a, e, kApplyLine);
}

// The file in sites-available stays, so the site can be enabled again. Since rm -f accepts a
// missing link, disabling a disabled site succeeds as far as the test and the reload do.
std::string disable_command(std::string_view trimmed_name) {
  return format("{}rm -f {} && {}", only_link_guard(trimmed_name), shell_quote(enabled_path(trimmed_name)), kApplyLine);
}

// One rm takes both paths, and -f accepts either being absent, so a site that was not enabled goes
// the same way.
std::string remove_command(std::string_view trimmed_name) {
  return format("rm -f {} {} && {}", shell_quote(enabled_path(trimmed_name)), shell_quote(available_path(trimmed_name)),
                kApplyLine);
}

// Guards the text that the templates place after server_name: each word must be "_", a domain, or
// "*." before a domain. Regular-expression names and words carrying a semicolon or brace are
// therefore refused.
void check_server_names(std::string_view value) {
  auto words = split_blanks(value);
  if (words.empty()) throw CoreError::invalid(needs_domain("server_name must list at least one domain such as "));
  for (auto w : words) {
    if (w == "_") continue;
    // The wildcard is cut off before the domain check, which allows no asterisk: "*.example.com"
    // is tested as "example.com", and "*.com" fails because "com" has a single label.
    if (w.starts_with("*.") && is_valid_domain(w.substr(2))) continue;
    if (is_valid_domain(w)) continue;
    throw CoreError::invalid(format("Invalid domain in server_name: {}", w));
  }
}

std::vector<std::string> server_names_from_config(std::string_view text) {
  constexpr std::string_view kKey = "server_name";
  for (auto line : config_lines(text)) {
    auto t = trim(line);
    if (!t.starts_with(kKey)) continue;
    auto rest = trim(t.substr(kKey.size()));
    while (!rest.empty() && rest.back() == ';') rest.remove_suffix(1);
    std::vector<std::string> names;
    for (auto w : split_blanks(rest))
      if (w != "_" && w != "*") names.emplace_back(w);
    // The first directive with a usable name wins. One that holds just "_" leaves the list empty,
    // and the search goes on.
    if (!names.empty()) return names;
  }
  return {};
}

// A missing address and a blank one are refused alike.
std::string require_tls_email(const std::optional<std::string>& email) {
  std::string e = email ? std::string(trim(*email)) : std::string();
  if (e.empty()) throw CoreError::invalid("Email is required to issue a certificate.");
  return e;
}

// Tries three sources in turn and moves on when the one before gave nothing: the server names, the
// names in the advanced text, then the site name. Wildcards drop out because is_valid_domain takes
// no asterisk, so "*.example.com" on the site "example.com" yields "example.com". An empty result
// is left to the caller.
std::vector<std::string> certificate_domains(std::string_view server_name, std::string_view site,
                                             const std::optional<std::string>& advanced) {
  std::vector<std::string> out;
  for (auto w : split_blanks(server_name))
    if (w != "_" && is_valid_domain(w)) out.emplace_back(w);
  if (out.empty() && advanced)
    for (auto& n : server_names_from_config(*advanced))
      if (is_valid_domain(n)) out.push_back(n);
  if (out.empty() && is_valid_domain(site)) out.emplace_back(site);
  return out;
}

void check_proxy_pass(std::string_view p) {
  bool good = false;
  if (!has_unsafe(p)) {
    if (p.starts_with("unix:/")) {
      good = p.size() > 6;
    } else {
      std::string_view rest;
      if (p.starts_with("http://")) rest = p.substr(7);
      else if (p.starts_with("https://")) rest = p.substr(8);
      if (!rest.empty()) good = valid_upstream_host(rest.substr(0, rest.find('/')));
    }
  }
  if (!good)
    throw CoreError::invalid(
        "Proxy target must be http(s)://host[:port][/path] or unix:/path, without blanks or any of ; { } # ' \" $ \\.");
}

// Expects a trimmed value, since a leading blank would fail the slash test.
void check_root(std::string_view r) {
  if (!r.starts_with('/') || has_unsafe(r))
    throw CoreError::invalid("Document root must be an absolute path, without blanks or any of ; { } # ' \" $ \\.");
}

// Both values are inserted as they are, so check_server_names and check_proxy_pass must have run.
// The dollar names are nginx variables, filled in for each request. HTTP/1.1 with the Upgrade and
// Connection headers is what lets WebSocket connections pass through the proxy.
std::string proxy_template(std::string_view server_name, std::string_view proxy_pass) {
  return format(
      "server {\n"
      "\tlisten 80;\n"
      "\tlisten [::]:80;\n"
      "\tserver_name {};\n"
      "\n"
      "\tlocation / {\n"
      "\t\tproxy_pass {};\n"
      "\t\tproxy_http_version 1.1;\n"
      "\t\tproxy_set_header Host $host;\n"
      "\t\tproxy_set_header X-Real-IP $remote_addr;\n"
      "\t\tproxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
      "\t\tproxy_set_header X-Forwarded-Proto $scheme;\n"
      "\t\tproxy_set_header Upgrade $http_upgrade;\n"
      "\t\tproxy_set_header Connection \"upgrade\";\n"
      "\t}\n"
      "}\n",
      server_name, proxy_pass);
}

// Inserts its values unchanged as well, after check_server_names and check_root. A request is
// answered by the file, then by the folder, and otherwise with 404.
std::string static_template(std::string_view server_name, std::string_view root) {
  return format(
      "server {\n"
      "\tlisten 80;\n"
      "\tlisten [::]:80;\n"
      "\tserver_name {};\n"
      "\troot {};\n"
      "\tindex index.html index.htm;\n"
      "\n"
      "\tlocation / {\n"
      "\t\ttry_files $uri $uri/ =404;\n"
      "\t}\n"
      "}\n",
      server_name, root);
}

// Makes every decision about a new site without a server, so a request refused here has changed
// nothing. It settles the name first, then the advanced text, then the server names, because each
// step depends on the ones before.
CreatePlan plan_site(const SiteRequest& r) {
  CreatePlan p;
  p.name = std::string(trim(r.name));
  // "default" would fail the domain check too, having one label; testing it first gives the
  // clearer sentence, and in any letter case.
  if (iequals_ascii(p.name, "default")) throw CoreError::invalid("Refusing to replace the default site.");
  if (!is_valid_domain(p.name)) throw CoreError::invalid(needs_domain("Site name must be a domain such as "));
  if (r.advanced_config) {
    auto t = trim(*r.advanced_config);
    // A blank advanced text counts as none, and the site then comes from a template.
    if (!t.empty()) p.advanced = std::string(t);
  }
  auto given_server = trim(r.server_name);
  if (!given_server.empty()) {
    p.server_name = std::string(given_server);
  } else if (!p.advanced) {
    p.server_name = p.name;
  } else {
    // Names found in the advanced text are joined with blanks, the form certificate_domains splits
    // again. They are not written anywhere: the file takes the advanced text itself.
    for (auto& n : server_names_from_config(*p.advanced)) {
      if (!p.server_name.empty()) p.server_name += ' ';
      p.server_name += n;
    }
  }
  auto given = [](const std::optional<std::string>& v) -> std::string {
    return v ? std::string(trim(*v)) : std::string();
  };
  if (!p.advanced) {
    check_server_names(p.server_name);
    std::string proxy = given(r.proxy_pass), root = given(r.root);
    // A proxy target wins over a root when both are given. With neither, the site "example.com" is
    // served from "/var/www/example.com".
    if (!proxy.empty()) {
      check_proxy_pass(proxy);
      p.file_text = proxy_template(p.server_name, proxy);
    } else {
      if (!root.empty()) check_root(root);
      p.file_text = static_template(p.server_name, root.empty() ? "/var/www/" + p.name : root);
    }
  } else {
    if (p.server_name.empty()) throw CoreError::invalid("server_name is required — set it in the config or the site name.");
    p.file_text = normalize_config_text(*p.advanced);
    if (p.file_text.empty()) p.file_text = "\n";
  }
  // Asking for a certificate links the site even if enable is false.
  p.link = r.enable || r.issue_tls;
  std::string a = shell_quote(available_path(p.name)), e = shell_quote(enabled_path(p.name));
  // A site that is not linked still goes through the test and the reload, so both kinds of
  // creation report a broken configuration.
  p.then = p.link ? format("ln -sfn {} {} && {}\n", a, e, kApplyLine) : std::string(kApplyLine) + "\n";
  // The link guard comes first, so a refused link leaves the new file unwritten too.
  if (p.link) p.before = only_link_guard(p.name);
  return p;
}

// ---- on the server -------------------------------------------------------------------------------

namespace {
remote::StepOptions root_step(std::string name) {
  remote::StepOptions o;
  o.name = std::move(name);
  o.privilege = remote::Privilege::Root;
  return o;
}

// Replaces a file under /etc/nginx/ with `text` sent on standard input, byte for byte (see
// remote/replace.hpp), then runs `then` (the test and the reload).
Task<remote::StepResult> replace_config(SshSession& s, std::string path, std::string text, std::string before,
                                std::string then) {
  // Runs before any step is built, so a refused text sends nothing to the server.
  if (text.find('\0') != std::string::npos) throw CoreError::invalid("Config contains a NUL byte.");
  remote::Replacement rp;
  // Copied, not moved, because the failure prefix and the step name below still need the path.
  rp.path = path;
  rp.contents = std::move(text);
  rp.failure_prefix = "Could not write " + path;
  rp.before = std::move(before);
  rp.then = std::move(then);
  auto o = root_step("write " + path);  // gcc12-coro: named arguments
  co_return co_await remote::replace_file(s, std::move(rp), std::move(o));
}
}  // namespace

Task<std::string> read_file(SshSession& s, std::string path) {
  path_check(path);
  std::string command = "cat " + shell_quote(trim(path));
  std::string name = "read " + path;  // gcc12-coro: named arguments
  auto out = co_await remote::run_root(s, std::move(command), std::move(name));
  if (!out.ok()) throw CoreError::invalid(format("Could not read {}: {}", path, out.output()));
  // The caller gets normalised text, not the file's exact bytes: a file with CRLF endings is
  // returned with bare line feeds, and saving it back stores it that way.
  co_return normalize_config_text(out.out.stdout_text);
}

Task<void> write_file(SshSession& s, std::string path, std::string contents) {
  path_check(path);
  std::string body = normalize_config_text(contents);
  // A blank text is stored as a single line feed, so the contents sent are not empty.
  if (body.empty()) body = "\n";
  std::string where(trim(path));  // gcc12-coro: named arguments
  std::string then = std::string(kApplyLine) + "\n";
  // Left empty on purpose: the link guard belongs to enabling a site, while this path may be any
  // file under the nginx folder.
  std::string before;
  auto out = co_await replace_config(s, std::move(where), std::move(body), std::move(before), std::move(then));
  if (!out.ok()) throw CoreError::invalid(format("Could not write {}: {}", path, out.output()));
}

Task<std::string> test_config(SshSession& s) {
  // nginx writes the verdict of -t to standard error even on success; the redirection puts it in
  // the text that is returned.
  auto out = co_await remote::run_root(s, "nginx -t 2>&1", "test the Nginx configuration");
  std::string text = out.output();
  if (!out.ok()) throw CoreError::invalid(format("nginx -t failed: {}", trim(text)));
  co_return text;
}

Task<void> reload(SshSession& s) {
  // The test runs ahead of the reload, so a broken configuration ends in an error while nginx
  // keeps running with the one it has loaded.
  std::string command(kApplyLine);
  auto out = co_await remote::run_root(s, std::move(command), "reload Nginx");
  if (!out.ok()) throw CoreError::invalid(format("nginx reload failed: {}", out.output()));
}

Task<std::vector<Site>> sites(SshSession& s) {
  remote::StepOptions o;
  o.name = "list the Nginx sites";
  std::string text = listing_script();  // gcc12-coro: named arguments
  auto r = co_await remote::run_step(s, std::move(text), std::move(o));
  // The step's status is not looked at here; parse_listing does that, after it has looked for the
  // marker of a missing folder.
  co_return parse_listing(r.out);
}

Task<void> set_enabled(SshSession& s, std::string name, bool enabled) {
  site_name_check(name);
  // A view into the parameter, which the coroutine holds by value, so it stays valid while the
  // command is built.
  auto n = trim(name);
  std::string command = enabled ? enable_command(n) : disable_command(n);
  auto out = co_await remote::run_root(s, std::move(command), "update the site");
  if (!out.ok()) throw CoreError::invalid(format("Could not update site: {}", out.output()));
}

Task<void> remove_site(SshSession& s, std::string name) {
  site_name_check(name);
  auto n = trim(name);
  // The name rule lets "default" through as a simple identifier, so it needs a refusal of its own.
  if (n == "default") throw CoreError::invalid("Refusing to remove the default site.");
  std::string command = remove_command(n);
  auto out = co_await remote::run_root(s, std::move(command), "remove the site");
  if (!out.ok()) throw CoreError::invalid(format("Could not remove site: {}", out.output()));
}

Task<Site> create_site(SshSession& s, SiteRequest request) {
  // Throws before the first await when the request is bad, so the server is still untouched then.
  CreatePlan plan = plan_site(request);
  std::string where = available_path(plan.name);  // gcc12-coro: named arguments
  // The plan's texts are copied because the plan is read again below for the certificate and the
  // answer.
  auto out = co_await replace_config(s, std::move(where), plan.file_text, plan.before, plan.then);
  if (!out.ok())
    throw CoreError::invalid(format("Could not create Nginx site (need passwordless sudo?): {}", out.output()));
  // The site is already written, tested and loaded at this point. An error from here on, such as a
  // missing domain, leaves it in place, as the message says.
  if (request.issue_tls) {
    std::string email = require_tls_email(request.tls_email);
    auto domains = certificate_domains(plan.server_name, plan.name, plan.advanced);
    if (domains.empty()) throw CoreError::invalid(needs_domain("Site was saved but HTTPS needs a domain such as "));
    co_await certbot::issue_certificate(s, std::move(domains), std::move(email));
  }
  // The answer is put together from the plan and not read back from the server.
  Site site;
  site.name = plan.name;
  site.enabled = plan.link;
  site.available_path = available_path(plan.name);
  if (plan.link) site.enabled_path = enabled_path(plan.name);
  co_return site;
}

}  // namespace kavrin::nginx
