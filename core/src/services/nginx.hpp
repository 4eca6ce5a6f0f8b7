// nginx on a server: configuration files under /etc/nginx/, the sites-available/sites-enabled layout
// and new sites from a template or a full text.
//
// Every privileged step runs as root through the remote layer. A file is replaced with its text sent
// on standard input, byte for byte and without a size cap (remote/replace.hpp: a sibling renamed over
// it), and each change is chained with "&&" to the test and the reload, so a failed write or link is
// never hidden behind the status of a later step. The site listing runs as the login user. Callers
// prime sudo first (ensure_sudo).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "ssh/session.hpp"

namespace kavrin::nginx {

// The test and the reload, the reload only when the test passes (run as root).
inline constexpr std::string_view kApplyLine = "nginx -t && systemctl reload nginx";
// The domain that the messages asking for a domain show as their example.
inline constexpr std::string_view kExampleDomain = "example.com";

struct Site {
  std::string name;
  bool enabled = false;
  std::string available_path;
  std::optional<std::string> enabled_path;
  Json to_json() const;
  bool operator==(const Site&) const = default;
};

struct SiteRequest {
  std::string name, server_name;
  std::optional<std::string> proxy_pass, root;
  bool enable = true, issue_tls = false;
  std::optional<std::string> tls_email, advanced_config;
  // Unknown keys are ignored; a missing name or serverName is a DecodeError ("missing field `…`").
  static SiteRequest from_json(const Json& v);
};

// ---- pure parts ----------------------------------------------------------------------------------

// The path rule: trimmed, under "/etc/nginx/", no "..", no NUL. CoreError invalid otherwise.
void path_check(std::string_view path);
// Trailing blank lines are dropped (every other line is the user's own); bare line feeds, one at the
// end of a non-empty result.
std::string normalize_config_text(std::string_view text);

void site_name_check(std::string_view name);
bool is_valid_domain(std::string_view value);
std::string available_path(std::string_view trimmed_name);
std::string enabled_path(std::string_view trimmed_name);

// The listing script, run as the login user; and its output read into sorted sites.
std::string listing_script();
std::vector<Site> parse_listing(const ExecOutput& out);

// Root shell text that refuses (exit 1, a sentence on standard error) when the enabled path exists
// and is not a symbolic link, so that only links are ever replaced or removed there.
std::string only_link_guard(std::string_view trimmed_name);
std::string enable_command(std::string_view trimmed_name);
std::string disable_command(std::string_view trimmed_name);
std::string remove_command(std::string_view trimmed_name);

void check_server_names(std::string_view value);
std::vector<std::string> server_names_from_config(std::string_view text);
std::string require_tls_email(const std::optional<std::string>& email);
std::vector<std::string> certificate_domains(std::string_view server_name, std::string_view site,
                                             const std::optional<std::string>& advanced);
// The upstream and the document root go into a root-owned configuration: only a plain address or
// an absolute path, with nothing that could end the directive.
void check_proxy_pass(std::string_view trimmed);
void check_root(std::string_view trimmed);
std::string proxy_template(std::string_view server_name, std::string_view proxy_pass);
std::string static_template(std::string_view server_name, std::string_view root);

// What creation will write and run, after every check that comes before the server is touched.
struct CreatePlan {
  std::string name;  // trimmed
  std::string server_name;
  std::string file_text;
  std::optional<std::string> advanced;  // the trimmed advanced text
  bool link = false;
  std::string before;  // root shell text run before the file is written (the link guard)
  std::string then;    // root shell text run once it is in place (the link, the test, the reload)
};
CreatePlan plan_site(const SiteRequest& request);

// ---- on the server (callers prime sudo first) ------------------------------------------------------

Task<std::string> read_file(SshSession& s, std::string path);
Task<void> write_file(SshSession& s, std::string path, std::string contents);
Task<std::string> test_config(SshSession& s);
Task<void> reload(SshSession& s);
Task<std::vector<Site>> sites(SshSession& s);
Task<void> set_enabled(SshSession& s, std::string name, bool enabled);
Task<void> remove_site(SshSession& s, std::string name);
Task<Site> create_site(SshSession& s, SiteRequest request);

}  // namespace kavrin::nginx
