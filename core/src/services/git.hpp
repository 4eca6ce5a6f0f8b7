// Git on a server: repository URLs, one deploy key per repository with its own SSH host alias,
// clones, working-copy state, fast-forward pulls and the restart of the units a checkout serves.
// Everything on the server is a shell command or script over an exec channel of the session, as the
// login user (only the install uses sudo); the core keeps nothing between calls.
//
// The lasting state is the login user's: key pairs in ~/.ssh/kavrin, host keys appended to
// ~/.ssh/known_hosts, and one managed block per alias in ~/.ssh/config, between the lines
// "# kavrin-begin <alias>" and "# kavrin-end <alias>".
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "ssh/session.hpp"

namespace kavrin::git {

// The hosts whose deploy-key settings page is known (exact, case-sensitive match).
inline constexpr std::string_view kGitHubHost = "github.com";
inline constexpr std::string_view kGitLabHost = "gitlab.com";

struct Remote {
  std::string host, owner, repo, https_url, ssh_url;
  std::optional<std::string> deploy_key_url;
  Json to_json() const;
};

// A host key that a preparation added to ~/.ssh/known_hosts on first use.
struct HostKey {
  std::string host, key_type, fingerprint;  // fingerprint as "SHA256:…"
  Json to_json() const;
};

struct DeployKey {
  std::string alias, host_alias, public_key, clone_url;
  std::optional<std::string> deploy_key_url;
  Remote remote;
  std::vector<HostKey> host_keys;  // empty when the host was known already or did not answer
  Json to_json() const;
};

struct Probe {
  bool installed = false;
  std::optional<std::string> version;
  Json to_json() const;
};

struct CloneRequest {
  std::string repo_url, destination, branch;
  bool private_repo = false;
  std::optional<std::string> alias;
  // Unknown keys are ignored; a missing repoUrl or destination is a DecodeError.
  static CloneRequest from_json(const Json& v);
};

struct Inspect {
  std::string path, branch, commit, subject;  // branch is empty on a detached HEAD
  bool dirty = false;
  uint32_t ahead = 0, behind = 0;
  Json to_json() const;
  bool operator==(const Inspect&) const = default;
};

struct PullResult {
  Inspect inspect;
  std::string log;
  Json to_json() const;
};

struct UnitBinding {
  std::string unit;
  std::optional<std::string> scope;
  static UnitBinding from_json(const Json& v);
};

// ---- pure parts ----------------------------------------------------------------------------------

// Any accepted repository URL (https, http, ssh, scp-like) to its parts; CoreError invalid with the
// sentence of the first rule it breaks. Host, owner and repository must keep to safe character sets,
// so none of them can add lines to ~/.ssh/config or read as a tool's option.
Remote parse_repo_url(std::string_view url);

std::string slug_alias_part(std::string_view text);
bool is_valid_key_alias(std::string_view text);
std::string default_alias(const Remote& remote);

// Both outputs trimmed and joined by a newline; "unknown error" when both are empty.
std::string join_git_output(std::string_view out, std::string_view err);

// Trimmed, absolute, without trailing "/"; "/" alone (and any path that normalises to nothing) is
// refused like a relative one.
std::string normalize_checkout_path(std::string_view path);
uint32_t parse_count(std::string_view text);
std::string parent_dir(std::string_view path);
// The trimmed branch, or CoreError invalid when it holds white space or "..".
std::string checked_branch(std::string_view branch);

// The scripts, with their values quoted in.
std::string deploy_key_script(const std::string& alias, const std::string& host, const std::string& host_alias);
std::string inspect_script(const std::string& path);
// The inspect script's output read field by field; nullopt when it is not the six fields it prints.
std::optional<Inspect> parse_inspect_output(std::string_view out, const std::string& path);
// What the preparation script printed: the public key line and the host keys it added.
struct PreparedOutput {
  std::string public_key;
  std::vector<HostKey> host_keys;
};
PreparedOutput parse_prepared_output(std::string_view out, const std::string& host);

// ---- on the server -------------------------------------------------------------------------------

Task<Probe> probe_git(SshSession& s);
Task<void> require_git(SshSession& s);
Task<DeployKey> prepare_deploy_key(SshSession& s, std::string repo_url, std::optional<std::string> alias);
Task<std::string> public_key(SshSession& s, std::string alias);
// Callers prime sudo first (ensure_sudo).
Task<void> install(SshSession& s);
Task<Inspect> inspect(SshSession& s, std::string path);
Task<PullResult> pull(SshSession& s, std::string path);
Task<Inspect> clone(SshSession& s, CloneRequest request);
// Whether the bindings need sudo primed (any of them not in the user scope).
bool needs_sudo(const std::vector<UnitBinding>& units);
// Answers the trimmed names of the units restarted, in order.
Task<std::vector<std::string>> restart_units(SshSession& s, std::vector<UnitBinding> units);

}  // namespace kavrin::git
