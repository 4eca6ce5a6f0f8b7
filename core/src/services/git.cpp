/*
 * Reads repository addresses, prepares deploy keys, and clones, pulls and inspects working copies
 * on a server over SSH. Pure functions check the input, build shell scripts and parse what those
 * print; the coroutines below them run the scripts as the login user, except for the installation
 * of git, which needs root. The two halves share small text protocols, so a script and its parser
 * must change together. A private clone first prepares a key and then uses the host alias written
 * to the SSH configuration. Clone and pull both finish by reading the working copy, so their
 * result shows the state after the change.
 */
#include "services/git.hpp"

#include "base/error.hpp"
#include "remote/step.hpp"
#include "services/systemd.hpp"
#include "util/ascii.hpp"
#include "util/format.hpp"
#include "util/shell_quote.hpp"
#include "util/split.hpp"
#include "util/utf8.hpp"

namespace kavrin::git {

namespace {

constexpr std::string_view kNoGit = "git is not installed on this server. Install it from the GitHub service first.";
constexpr std::string_view kNotAbsolute = "Destination must be an absolute path.";
constexpr std::string_view kRootFolder = "Destination cannot be the root folder \"/\": choose a folder inside it.";
// What the preparation script puts before each host key it added, and what the inspect script
// prints for a folder that is not a working copy.
constexpr std::string_view kHostKeyMark = "kavrin-host-key ";
constexpr std::string_view kNoWorkTree = "kavrin-no-work-tree";
// Checked together with the marker text, so another command that happens to exit with 3 is not
// mistaken for this answer.
constexpr int kNoWorkTreeExit = 3;


// No colon or "@" passes, so a host with a port or a user name still attached is refused by
// parse_repo_url.
bool host_char(char c) { return ascii_letter(c) || ascii_digit(c) || c == '.' || c == '-'; }
bool name_char(char c) { return host_char(c) || c == '_'; }

template <typename Pred>
bool only(std::string_view s, Pred p) {
  // Empty text passes, so callers that need at least one character must test for that themselves.
  for (char c : s)
    if (!p(c)) return false;
  return true;
}

// Empty segments are dropped: "/a//b/" gives "a" and "b". The results are views into the argument
// and must not outlive it.
std::vector<std::string_view> path_segments(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) slash = s.size();
    if (slash > start) out.push_back(s.substr(start, slash - start));
    // When no slash is left this becomes one more than the size, which ends the loop.
    start = slash + 1;
  }
  return out;
}

// Raw pieces as cut from the address; parse_repo_url checks their characters before they are used.
struct Parts {
  std::string host, owner, repo;
};

// The owner and repository segments of a path; the first failing rule throws.
void take_owner_repo(const std::vector<std::string_view>& segs, size_t from, Parts& p) {
  // The value of from is 1 when the host is the first segment and 0 when it was cut off earlier.
  // Segments after the repository are ignored, so "github.com/acme/app/tree/main" still gives acme
  // and app.
  if (segs.size() <= from) throw CoreError::invalid("URL is missing an owner.");
  if (segs.size() <= from + 1) throw CoreError::invalid("URL is missing a repository name.");
  p.owner = std::string(segs[from]);
  p.repo = std::string(segs[from + 1]);
}

// The text after an https, http or ssh scheme.
Parts split_url_path(std::string_view rest) {
  // Without a "?" the find gives npos and substr keeps the whole text; the same holds for "#"
  // below.
  rest = rest.substr(0, rest.find('?'));
  rest = rest.substr(0, rest.find('#'));
  auto segs = path_segments(rest);
  if (segs.empty()) throw CoreError::invalid("URL is missing a host.");
  Parts p;
  p.host = std::string(segs[0]);
  take_owner_repo(segs, 1, p);
  return p;
}

Parts split_scp_like(std::string_view t) {
  auto colon = t.find(':');
  if (colon == std::string_view::npos)
    throw CoreError::invalid(format("Use an https://{}/owner/repo or git@{}:owner/repo.git URL.", kGitHubHost, kGitHubHost));
  std::string_view before = t.substr(0, colon);
  Parts p;
  if (before.size() >= 4 && before.starts_with("git@"))
    p.host = std::string(before.substr(4));
  else if (auto at = before.rfind('@'); at != std::string_view::npos)
    p.host = std::string(before.substr(at + 1));
  else
    p.host = std::string(before);
  // Going through path_segments makes "host:/acme/app" and "host:acme/app" equal.
  take_owner_repo(path_segments(unicode_trim(t.substr(colon + 1))), 0, p);
  return p;
}

std::string trimmed(std::string_view s) { return std::string(trim(s)); }


}  // namespace

// ---- records -------------------------------------------------------------------------------------

namespace {
// An absent value becomes JSON null, so the key is present either way.
Json opt_text_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

Json Remote::to_json() const {
  Json j = Json::object();
  j["host"] = host;
  j["owner"] = owner;
  j["repo"] = repo;
  j["httpsUrl"] = https_url;
  j["sshUrl"] = ssh_url;
  j["deployKeyUrl"] = opt_text_json(deploy_key_url);
  return j;
}

Json HostKey::to_json() const {
  Json j = Json::object();
  j["host"] = host;
  j["keyType"] = key_type;
  j["fingerprint"] = fingerprint;
  return j;
}

Json DeployKey::to_json() const {
  Json j = Json::object();
  j["alias"] = alias;
  j["hostAlias"] = host_alias;
  j["publicKey"] = public_key;
  j["cloneUrl"] = clone_url;
  j["deployKeyUrl"] = opt_text_json(deploy_key_url);
  j["remote"] = remote.to_json();
  // Starts as an array, so hostKeys is an empty list when the script added no host key.
  Json keys = Json::array();
  for (auto& k : host_keys) keys.push_back(k.to_json());
  j["hostKeys"] = std::move(keys);
  return j;
}

Json Probe::to_json() const {
  Json j = Json::object();
  j["installed"] = installed;
  j["version"] = opt_text_json(version);
  return j;
}

CloneRequest CloneRequest::from_json(const Json& v) {
  json::expect_object(v, "struct GitCloneRequest");
  CloneRequest r;
  r.repo_url = json::as_string(json::field(v, "repoUrl"));
  r.destination = json::as_string(json::field(v, "destination"));
  // From here on the fields are optional, and one that is not given keeps the value the struct
  // starts with.
  if (auto* f = json::opt_field(v, "branch")) r.branch = json::as_string(*f);
  if (auto* f = json::opt_field(v, "privateRepo")) r.private_repo = json::as_bool(*f);
  if (auto* f = json::opt_field(v, "alias")) r.alias = json::as_string(*f);
  return r;
}

Json Inspect::to_json() const {
  Json j = Json::object();
  j["path"] = path;
  j["branch"] = branch;
  j["commit"] = commit;
  j["subject"] = subject;
  j["dirty"] = dirty;
  j["ahead"] = ahead;
  j["behind"] = behind;
  return j;
}

Json PullResult::to_json() const {
  Json j = Json::object();
  j["inspect"] = inspect.to_json();
  j["log"] = log;
  return j;
}

UnitBinding UnitBinding::from_json(const Json& v) {
  json::expect_object(v, "struct GitUnitBinding");
  UnitBinding b;
  b.unit = json::as_string(json::field(v, "unit"));
  // A scope that is left out stays absent, which needs_sudo and restart_units both read as the
  // system scope.
  if (auto* f = json::opt_field(v, "scope")) b.scope = json::as_string(*f);
  return b;
}

// ---- pure parts ----------------------------------------------------------------------------------

Remote parse_repo_url(std::string_view url) {
  // Cuts the address by its form, strips ".git", checks the characters and only then builds the
  // URLs. The order matters because the URLs and the later scripts are made from the checked
  // parts.
  std::string_view t = unicode_trim(url);
  if (t.empty()) throw CoreError::invalid("Repository URL is empty.");
  Parts p;
  if (t.starts_with("https://")) {
    p = split_url_path(t.substr(8));
  } else if (t.starts_with("http://")) {
    p = split_url_path(t.substr(7));
  } else if (t.starts_with("ssh://")) {
    std::string_view rest = t.substr(6);
    if (rest.starts_with("git@")) rest.remove_prefix(4);
    p = split_url_path(rest);
  } else {
    p = split_scp_like(t);
  }
  while (p.repo.ends_with(".git")) p.repo.resize(p.repo.size() - 4);
  // A repository segment of just ".git" is empty by now and stops here. The test also has to
  // precede the look at the first character of the host below, which needs a non-empty text.
  if (p.repo.empty() || p.owner.empty() || p.host.empty())
    throw CoreError::invalid("Could not read owner/repo from that URL.");
  // The parts reach ~/.ssh/config and the command lines of ssh-keyscan and ssh-keygen: a newline
  // would add configuration lines, a leading "-" would read as an option.
  if (!only(p.host, host_char) || p.host.front() == '-')
    throw CoreError::invalid("The repository host may hold only letters, digits, dots and hyphens, and may not "
                             "begin with a hyphen.");
  // A leading hyphen is allowed here, because owner and name stand behind the host in every URL
  // built below.
  if (!only(p.owner, name_char) || !only(p.repo, name_char))
    throw CoreError::invalid("The repository owner and name may hold only letters, digits, dots, hyphens and "
                             "underscores.");

  Remote r;
  r.host = p.host;
  r.owner = p.owner;
  r.repo = p.repo;
  // Rebuilt from the parts, so an http or ssh address also yields an https URL, without any query
  // or extra path.
  r.https_url = format("https://{}/{}/{}.git", r.host, r.owner, r.repo);
  r.ssh_url = format("git@{}:{}/{}.git", r.host, r.owner, r.repo);
  // For other hosts the link stays absent, as the place of their key settings is not known.
  if (r.host == kGitHubHost)
    r.deploy_key_url = format("https://{}/{}/{}/settings/keys", kGitHubHost, r.owner, r.repo);
  else if (r.host == kGitLabHost)
    r.deploy_key_url = format("https://{}/{}/{}/-/settings/repository", kGitLabHost, r.owner, r.repo);
  return r;
}

// Lowers ASCII letters, keeps digits and turns each run of other characters into one hyphen, then
// trims hyphens at both ends. "My.Repo_" first becomes "my-repo-" and is returned as "my-repo".
std::string slug_alias_part(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (ascii_letter(c))
      out += ascii_lower(c);
    else if (ascii_digit(c))
      out += c;
    else if (static_cast<unsigned char>(c) >= 0x80 && (static_cast<unsigned char>(c) & 0xC0) == 0x80)
      continue;  // the rest of a multi-byte character, which its first byte already counted
    else if (out.empty() || out.back() != '-')
      out += '-';
  }
  size_t b = out.find_first_not_of('-');
  // Text without a single ASCII letter or digit gives an empty slug.
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

bool is_valid_key_alias(std::string_view text) {
  // The alias becomes a file name, part of a host alias and a marker line in the SSH
  // configuration, so it must be neither empty nor long.
  if (text.empty() || text.size() > 64) return false;
  // Dots and slashes are refused, so an alias cannot name a path outside the key folder.
  return only(text, [](char c) { return ascii_letter(c) || ascii_digit(c) || c == '-' || c == '_'; });
}

std::string default_alias(const Remote& remote) {
  // For github.com, acme and My_App this gives "github-com-acme-my-app". The same remote gives the
  // same alias each time, which lets a later clone find a key prepared earlier.
  std::string a = format("{}-{}-{}", slug_alias_part(remote.host), slug_alias_part(remote.owner),
                         slug_alias_part(remote.repo));
  // The cut keeps the default below the limit of 64 in is_valid_key_alias. A slug is pure ASCII,
  // so it cannot split a character.
  if (a.size() > 48) {
    a.resize(48);
    while (!a.empty() && a.back() == '-') a.pop_back();
  }
  return a.empty() ? "repo" : a;
}

std::string join_git_output(std::string_view out, std::string_view err) {
  // The outer trim removes the joining line feed when one side is empty, so "" and "x" give just
  // "x".
  std::string joined = trimmed(format("{}\n{}", trim(out), trim(err)));
  return joined.empty() ? "unknown error" : joined;
}

// Gives "/srv/app" for " /srv/app// ". Parent_dir relies on the missing trailing slash, and the
// scripts rely on a path that is absolute and not empty.
std::string normalize_checkout_path(std::string_view path) {
  std::string p(unicode_trim(path));
  if (p.empty() || p[0] != '/') throw CoreError::invalid(std::string(kNotAbsolute));
  while (!p.empty() && p.back() == '/') p.pop_back();
  // "/" (or "//") would be the empty text, and `cd ''` stays in the login folder.
  if (p.empty()) throw CoreError::invalid(std::string(kRootFolder));
  return p;
}

// Reads "+3" as 3, and gives 0 for empty text, for any non-digit and for values above the 32-bit
// range.
uint32_t parse_count(std::string_view text) {
  std::string_view t = trim(text);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return 0;
  uint64_t v = 0;
  for (char c : t) {
    if (!ascii_digit(c)) return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value stays far from overflow however long the text
    // is: it is at most 4294967295 before the next multiplication.
    if (v > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(v);
}

// "/srv/app" gives "/srv" and "/app" gives "/". With a trailing slash it would return the folder
// itself, so the path has to be normalised first.
std::string parent_dir(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string checked_branch(std::string_view branch) {
  std::string b(unicode_trim(branch));
  // An empty branch passes and means the remote's default. Inner spaces and ".." are refused, the
  // latter because it would denote a range and not one ref.
  if (!b.empty() && (has_unicode_space(b) || b.find("..") != std::string::npos))
    throw CoreError::invalid("Branch must be a single git ref.");
  return b;
}

// The script can be run again for the same alias. An existing private key is kept, and a lost
// public half is derived from it. Host keys are scanned only when known_hosts has no entry for the
// host, and a scan that finds nothing is no error: the SSH block then accepts a new host key on
// first contact.
std::string deploy_key_script(const std::string& alias, const std::string& host, const std::string& host_alias) {
  std::string s;
  // A failing command or an unset variable ends the script. The public key is printed last, so a
  // run that stopped early does not print it.
  s += "set -eu\n";
  // Values enter as quoted assignments only. The long text below is fixed and refers to them as
  // variables, so it needs no escaping of its own.
  s += "ALIAS=" + shell_quote(alias) + "\n";
  s += "HOST=" + shell_quote(host) + "\n";
  s += "HOST_ALIAS=" + shell_quote(host_alias) + "\n";
  // The SSH configuration is rewritten into a temporary file beside it and then renamed over it,
  // so a reader sees the old or the new text whole. A symbolic link is resolved first, so the link
  // itself survives. In awk, lines after the begin marker are held back and dropped once the end
  // marker comes. If the end is missing, keep prints the held lines again from index 2, without
  // the marker, so user lines are not lost. The new block goes at the end.
  s += R"SH(SSH_DIR="$HOME/.ssh"
KEY_DIR="$SSH_DIR/kavrin"
KEY="$KEY_DIR/$ALIAS"
SCAN=""
TMP=""
trap 'rm -f -- "$SCAN" "$TMP"' EXIT
mkdir -p "$KEY_DIR"
chmod 700 "$SSH_DIR" "$KEY_DIR"
if [ ! -f "$KEY" ]; then
  ssh-keygen -t ed25519 -N "" -f "$KEY" -C "kavrin-deploy-$ALIAS" -q
fi
chmod 600 "$KEY"
if [ ! -f "$KEY.pub" ]; then
  ssh-keygen -y -f "$KEY" > "$KEY.pub.new"
  mv -f "$KEY.pub.new" "$KEY.pub"
fi
chmod 644 "$KEY.pub"
KNOWN="$SSH_DIR/known_hosts"
touch "$KNOWN"
if ! ssh-keygen -F "$HOST" -f "$KNOWN" >/dev/null 2>&1; then
  SCAN=$(mktemp)
  ssh-keyscan -T 8 -t ed25519,ecdsa -- "$HOST" > "$SCAN" 2>/dev/null || true
  if [ -s "$SCAN" ]; then
    cat "$SCAN" >> "$KNOWN"
    ssh-keygen -l -f "$SCAN" | sed 's/^/kavrin-host-key /'
  fi
  chmod 644 "$KNOWN"
fi
CONFIG="$SSH_DIR/config"
if [ -L "$CONFIG" ]; then CONFIG=$(readlink -f -- "$CONFIG"); fi
BEGIN="# kavrin-begin $ALIAS"
END="# kavrin-end $ALIAS"
TMP=$(mktemp "$CONFIG.kavrin.XXXXXX")
if [ -e "$CONFIG" ]; then chmod --reference="$CONFIG" -- "$TMP"; else chmod 600 -- "$TMP"; fi
{
  if [ -e "$CONFIG" ]; then
    awk -v begin="$BEGIN" -v end="$END" '
      function keep(  i) { for (i = 2; i <= n; i++) print held[i]; n = 0 }
      { line = $0; sub(/\r$/, "", line) }
      line == begin { keep(); n = 1; next }
      n && line == end { n = 0; next }
      n { held[++n] = $0; next }
      line == end { next }
      { print }
      END { keep() }
    ' "$CONFIG"
  fi
  printf '%s\n' "$BEGIN"
  printf 'Host %s\n' "$HOST_ALIAS"
  printf '  HostName %s\n' "$HOST"
  printf '  User git\n'
  printf '  IdentityFile %s\n' "$KEY"
  printf '  IdentitiesOnly yes\n'
  printf '  StrictHostKeyChecking accept-new\n'
  printf '%s\n' "$END"
} > "$TMP"
mv -f -- "$TMP" "$CONFIG"
cat "$KEY.pub"
)SH";
  // Standard output now holds the marked host key lines, if any, followed by the public key, which
  // is what parse_prepared_output takes apart.
  return s;
}

std::string inspect_script(const std::string& path) {
  std::string q = shell_quote(path);
  std::string s;
  s += "set -eu\n";
  // The work-tree check rides in the same script: one round trip instead of two, and nothing else
  // runs in a folder that is not a working copy.
  s += "if ! cd " + q + " 2>/dev/null || [ \"$(git rev-parse --is-inside-work-tree 2>/dev/null)\" != true ]; then\n";
  // Marker and code come from the constants that inspect_normalized compares with.
  s += format("  echo {}; exit {}\n", kNoWorkTree, kNoWorkTreeExit);
  s += "fi\n";
  // Prints six fields joined by tabs: branch, hash, subject, dirty or clean, and two counts. The
  // fallback for the branch serves a git that does not know --show-current. The counts have the
  // upstream side on the left, so behind comes before ahead; without an upstream branch both are
  // 0.
  s += R"SH(printf '%s\t' "$(git branch --show-current 2>/dev/null || git rev-parse --abbrev-ref HEAD)"
printf '%s\t' "$(git log -1 --format=%H)"
printf '%s\t' "$(git log -1 --format=%s)"
if [ -n "$(git status --porcelain)" ]; then printf 'dirty\t'; else printf 'clean\t'; fi
if git rev-parse --abbrev-ref '@{u}' >/dev/null 2>&1; then
  git rev-list --left-right --count '@{u}...HEAD'
else
  printf '0\t0\n'
fi
)SH";
  return s;
}

std::optional<Inspect> parse_inspect_output(std::string_view out, const std::string& path) {
  // Only the final newline goes: an empty branch (detached HEAD) or a tab in the subject must not
  // move the fields after it.
  if (out.ends_with('\n')) out.remove_suffix(1);
  std::vector<std::string_view> f;
  size_t start = 0;
  while (true) {
    size_t tab = out.find('\t', start);
    if (tab == std::string_view::npos) {
      f.push_back(out.substr(start));
      break;
    }
    f.push_back(out.substr(start, tab - start));
    start = tab + 1;
  }
  // An empty or cut-off output has fewer fields and is reported as unreadable instead of being
  // filled with defaults.
  if (f.size() < 6) return std::nullopt;
  size_t n = f.size();
  // Counted from the end, because tabs in the subject shift positions counted from the front. For
  // main, abc, fix, bug, clean, 2, 1 there are seven fields, and index 4 is "clean".
  std::string_view state = f[n - 3];
  if (state != "dirty" && state != "clean") return std::nullopt;
  Inspect i;
  i.path = path;
  i.branch = std::string(f[0]);
  i.commit = std::string(f[1]);
  // The subject is what lies between the hash and the state, tabs and all.
  size_t from = f[0].size() + 1 + f[1].size() + 1;
  // Valid because state is a view into out; the 1 taken off is the tab before it. With branch
  // "main", hash "abc" and subject "fix\tbug", from is 9 and to is 16, which gives the seven
  // characters of the subject.
  size_t to = static_cast<size_t>(state.data() - out.data()) - 1;
  i.subject = std::string(out.substr(from, to - from));
  i.dirty = state == "dirty";
  // The left count of the script is what only the upstream has, so it is the number of commits
  // behind.
  i.behind = parse_count(f[n - 2]);
  i.ahead = parse_count(f[n - 1]);
  return i;
}

// Marked lines become host keys and all other lines together form the public key, so any extra
// output from the script would end up in the key.
PreparedOutput parse_prepared_output(std::string_view out, const std::string& host) {
  PreparedOutput p;
  std::string rest;
  for (auto line : split_lines(out)) {
    if (!line.starts_with(kHostKeyMark)) {
      rest.append(line).push_back('\n');
      continue;
    }
    // "256 SHA256:… host (ED25519)"
    auto words = split_blanks(line.substr(kHostKeyMark.size()));
    // Too few words to hold a fingerprint; the line is dropped and not taken as part of the key.
    if (words.size() < 2) continue;
    std::string type(words.back());
    // "(ED25519)" becomes "ED25519"; a last word without brackets is kept as it is.
    if (type.size() > 2 && type.front() == '(' && type.back() == ')') type = type.substr(1, type.size() - 2);
    p.host_keys.push_back(HostKey{host, type, std::string(words[1])});
  }
  p.public_key = trimmed(rest);
  return p;
}

// ---- on the server -------------------------------------------------------------------------------

namespace {
// A step as the login user; its output whatever its end (the callers judge it with exited_zero).
Task<ExecOutput> user_step(SshSession& s, std::string text, const char* name) {
  remote::StepOptions o;
  o.name = name;
  auto r = co_await remote::run_step(s, std::move(text), std::move(o));
  co_return std::move(r.out);
}
}  // namespace

Task<Probe> probe_git(SshSession& s) {
  // Without git the first command fails and the version is not asked for, so a zero exit means
  // installed.
  std::string command = "command -v git >/dev/null && git --version";
  auto out = co_await user_step(s, std::move(command), "look for git");
  Probe p;
  if (remote::exited_zero(out)) {
    p.installed = true;
    std::string v = trimmed(out.stdout_text);
    if (!v.empty()) p.version = std::move(v);
  }
  co_return p;
}

Task<void> require_git(SshSession& s) {
  auto p = co_await probe_git(s);
  if (!p.installed) throw CoreError::invalid(std::string(kNoGit));
}

Task<DeployKey> prepare_deploy_key(SshSession& s, std::string repo_url, std::optional<std::string> alias_in) {
  co_await require_git(s);
  Remote remote = parse_repo_url(repo_url);
  // A missing alias and one of blanks only both lead to the default.
  std::string alias = alias_in ? std::string(unicode_trim(*alias_in)) : std::string();
  if (alias.empty()) alias = default_alias(remote);
  if (!is_valid_key_alias(alias))
    throw CoreError::invalid("Key alias must be letters, digits, hyphen or underscore.");
  // With github.com and the alias app this is "github.com-kavrin-app". It is a name for SSH only,
  // and the block in the configuration maps it to the real host and the key.
  std::string host_alias = format("{}-kavrin-{}", remote.host, alias);
  std::string script = deploy_key_script(alias, remote.host, host_alias);
  auto out = co_await user_step(s, std::move(script), "create a deploy key");
  if (!remote::exited_zero(out))
    throw CoreError::invalid("Could not create a deploy key: " + join_git_output(out.stdout_text, out.stderr_text));
  PreparedOutput prepared = parse_prepared_output(out.stdout_text, remote.host);
  // The script may exit with zero and still print something else, so the text itself is checked
  // before it is handed out as a key.
  if (prepared.public_key.size() < 4 || !prepared.public_key.starts_with("ssh-"))
    throw CoreError::invalid("ssh-keygen did not return a public key. Is openssh-client installed?");
  DeployKey k;
  k.alias = alias;
  k.host_alias = host_alias;
  k.public_key = std::move(prepared.public_key);
  // Uses the host alias instead of the host, which makes SSH pick this key and no other.
  k.clone_url = format("git@{}:{}/{}.git", host_alias, remote.owner, remote.repo);
  k.deploy_key_url = remote.deploy_key_url;
  // Moved only after owner, repo and the key link have been read from it.
  k.remote = std::move(remote);
  k.host_keys = std::move(prepared.host_keys);
  co_return k;
}

Task<std::string> public_key(SshSession& s, std::string alias) {
  // Must come before the command is built, since the alias is placed inside double quotes, where a
  // quote or a dollar sign would be read by the shell.
  if (!is_valid_key_alias(alias)) throw CoreError::invalid("Invalid key alias.");
  // Unquoted: a valid alias holds only letters, digits, "-" and "_".
  std::string command = format("cat -- \"$HOME/.ssh/kavrin/{}.pub\"", alias);
  auto out = co_await user_step(s, std::move(command), "read the deploy key");
  if (!remote::exited_zero(out)) throw CoreError::invalid(format("No deploy key named {} on this server.", alias));
  co_return trimmed(out.stdout_text);
}

Task<void> install(SshSession& s) {
  // A root step: each exec channel is a new login without sudo's cached proof, so the remembered
  // password goes to sudo through the step's askpass shape.
  std::string command = "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y git";
  auto out = (co_await remote::run_root(s, std::move(command), "install git")).out;
  if (!remote::exited_zero(out))
    throw CoreError::invalid("Could not install git: " + join_git_output(out.stdout_text, out.stderr_text));
}

namespace {

Task<void> require_work_tree(SshSession& s, const std::string& path) {
  std::string command = format("cd {} && git rev-parse --is-inside-work-tree", shell_quote(path));
  auto out = co_await user_step(s, std::move(command), "check the working copy");
  // The exit code alone is not enough: inside a .git folder git prints "false" and still exits
  // with zero.
  if (!remote::exited_zero(out) || trim(out.stdout_text) != "true")
    throw CoreError::invalid(format("{} is not a git working copy.", path));
}

// `path` is normalised.
Task<Inspect> inspect_normalized(SshSession& s, const std::string& path) {
  std::string script = inspect_script(path);
  auto out = co_await user_step(s, std::move(script), "read the working copy");
  // Tested before the general failure below, because this exit is also non-zero and would
  // otherwise get the vaguer message.
  if (out.ended_known && out.exit_code == kNoWorkTreeExit && trim(out.stdout_text) == kNoWorkTree)
    throw CoreError::invalid(format("{} is not a git working copy.", path));
  if (!remote::exited_zero(out))
    throw CoreError::invalid(format("Could not read {}: {}", path, join_git_output(out.stdout_text, out.stderr_text)));
  auto parsed = parse_inspect_output(out.stdout_text, path);
  if (!parsed) throw CoreError::invalid(format("Unexpected git status from {}.", path));
  co_return std::move(*parsed);
}

}  // namespace

Task<Inspect> inspect(SshSession& s, std::string path_in) {
  std::string path = normalize_checkout_path(path_in);
  co_return co_await inspect_normalized(s, path);
}

// Checks git, the path, the working copy and its changes before anything is altered, so a refused
// pull leaves the files as they were.
Task<PullResult> pull(SshSession& s, std::string path_in) {
  co_await require_git(s);
  std::string path = normalize_checkout_path(path_in);
  co_await require_work_tree(s, path);
  std::string q = shell_quote(path);
  std::string status_cmd = format("cd {} && git status --porcelain", q);
  auto status = co_await user_step(s, std::move(status_cmd), "read the working copy's changes");
  if (!remote::exited_zero(status))
    throw CoreError::invalid(
        format("Could not read {}: {}", path, join_git_output(status.stdout_text, status.stderr_text)));
  // Any line of status output counts as a change, untracked files included.
  if (!trim(status.stdout_text).empty())
    throw CoreError::invalid(format("{} has local changes. Commit or stash them on the server before pulling.", path));
  // With --ff-only a branch that has diverged fails instead of creating a merge commit. The prompt
  // setting makes git fail where it would otherwise wait for a user name or password.
  std::string pull_cmd = format("cd {} && GIT_TERMINAL_PROMPT=0 git pull --ff-only --stat", q);
  auto pulled = co_await user_step(s, std::move(pull_cmd), "pull");
  if (!remote::exited_zero(pulled))
    throw CoreError::invalid("git pull --ff-only failed: " + join_git_output(pulled.stdout_text, pulled.stderr_text));
  PullResult r;
  // Read after the pull, so commit and counts describe the new state.
  r.inspect = co_await inspect_normalized(s, path);
  r.log = join_git_output(pulled.stdout_text, pulled.stderr_text);
  co_return r;
}

Task<Inspect> clone(SshSession& s, CloneRequest req) {
  co_await require_git(s);
  // Destination and branch are checked before a key may be created, so bad input leaves no key or
  // configuration block on the server.
  std::string dest = normalize_checkout_path(req.destination);
  std::string branch = checked_branch(req.branch);
  std::string url;
  if (req.private_repo) {
    std::string repo_url = req.repo_url;  // gcc12-coro: named arguments
    std::optional<std::string> alias = req.alias;
    // An existing key under the same alias is reused, so a key registered with the host beforehand
    // works here. The alias has to be the one used then, or be left out both times.
    auto key = co_await prepare_deploy_key(s, std::move(repo_url), std::move(alias));
    url = key.clone_url;
  } else {
    url = parse_repo_url(req.repo_url).https_url;
  }

  std::string q = shell_quote(dest);
  // Answers in one word: a missing path, an empty folder, or taken for everything else, such as a
  // plain file. The listing includes hidden entries, so a folder with only a dot file is taken.
  std::string probe = "if [ -e " + q + " ]; then if [ -d " + q + " ] && [ -z \"$(ls -A " + q +
                      " 2>/dev/null)\" ]; then echo empty; else echo taken; fi; else echo missing; fi";
  auto probed = co_await user_step(s, std::move(probe), "check the destination");
  std::string answer = trimmed(probed.stdout_text);
  if (answer == "taken") throw CoreError::invalid(format("{} already exists and is not empty.", dest));
  if (answer.empty())
    throw CoreError::invalid(format("Could not check {}: {}", dest, join_git_output(probed.stdout_text, probed.stderr_text)));
  // Only the two known good words let the clone go on; any other output is shown in the error.
  if (answer != "missing" && answer != "empty") throw CoreError::invalid(format("Could not check {}: {}", dest, answer));

  // Ends in a space because the command below puts "--" directly after it; with no branch the part
  // vanishes.
  std::string branch_part = branch.empty() ? "" : "--branch " + shell_quote(branch) + " ";
  // For /srv/app and branch dev this makes /srv and then clones with --branch dev. The "--" keeps
  // the URL and the path from being read as options.
  std::string clone_cmd = format("mkdir -p {} && GIT_TERMINAL_PROMPT=0 git clone {}-- {} {}",
                                 shell_quote(parent_dir(dest)), branch_part, shell_quote(url), q);
  auto cloned = co_await user_step(s, std::move(clone_cmd), "clone");
  if (!remote::exited_zero(cloned))
    throw CoreError::invalid("git clone failed: " + join_git_output(cloned.stdout_text, cloned.stderr_text));
  co_return co_await inspect_normalized(s, dest);
}

// One unit outside the user scope is enough, and a missing scope counts as system. The test must
// stay the same as the one in restart_units, and an empty list needs no sudo.
bool needs_sudo(const std::vector<UnitBinding>& units) {
  for (auto& u : units)
    if (!u.scope || unicode_trim(*u.scope) != "user") return true;
  return false;
}

Task<std::vector<std::string>> restart_units(SshSession& s, std::vector<UnitBinding> units) {
  std::vector<std::string> done;
  for (auto& b : units) {
    std::string unit(unicode_trim(b.unit));
    // Blank names are skipped and do not appear in the result.
    if (unit.empty()) continue;
    bool user = b.scope && unicode_trim(*b.scope) == "user";
    std::string action = "restart", name = unit;  // gcc12-coro: named arguments
    std::optional<systemd::Scope> scope = user ? systemd::Scope::User : systemd::Scope::System;
    // Units are restarted one after another in the given order. If this throws, the later ones are
    // not touched and the earlier ones stay restarted.
    co_await systemd::systemctl_action(s, std::move(action), std::move(name), scope);
    done.push_back(std::move(unit));
  }
  co_return done;
}

}  // namespace kavrin::git
