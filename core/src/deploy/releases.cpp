/*
 * Lists the releases on the remote host and moves `current` back to one of them. Each operation
 * sends a single shell command through run_step and reads its exit code, where 3 is reserved for a
 * missing folder. Listing parses the output into records, and rollback swaps a link without
 * running hooks or restarting units. The session is held by reference across the awaits, so it
 * must outlive the task.
 */
#include "deploy/releases.hpp"

#include <algorithm>
#include <ctime>

#include "base/error.hpp"
#include "deploy/pipeline.hpp"
#include "deploy/runs.hpp"
#include "remote/step.hpp"
#include "util/format.hpp"
#include "util/shell_quote.hpp"
#include "util/split.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace kavrin::deploy {

// The live name takes the first line even without a usable link: basename then prints an empty
// line or "current", and parse_releases relies on that position. -printf needs GNU find.
std::string releases_command(const std::string& root) {
  // The live release's name, then one folder name a line; names that are not release names are
  // left out when read, so an odd name cannot pass for one.
  return "cd " + shell_quote(root + "/releases") + " 2>/dev/null || exit 3; basename \"$(readlink -f " +
         shell_quote(root + "/current") + " 2>/dev/null)\" 2>/dev/null; find . -mindepth 1 -maxdepth 1 -type d "
         "-printf '%f\\n'";
}

// Reads fixed columns, so the name check must come first to make stoi and substr valid.
// "20240131T120000Z" gives 2024, 01, 31, 12, 00, 00, and a "-2" suffix is ignored.
std::optional<std::string> release_time(std::string_view name) {
  if (!is_release_name(name)) return std::nullopt;
  std::tm tm{};
  auto num = [&](size_t at, size_t n) { return std::stoi(std::string(name.substr(at, n))); };
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(9, 2);
  tm.tm_min = num(11, 2);
  tm.tm_sec = num(13, 2);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return std::nullopt;
  std::tm check = tm;
  time_t t = ::timegm(&check);
  // timegm normalises instead of failing: February 30 becomes a day in March, and month 00 becomes
  // December of the year before. Comparing day and month with the input rejects both.
  if (t == time_t(-1) || check.tm_mday != tm.tm_mday || check.tm_mon != tm.tm_mon) return std::nullopt;
  return timefmt::rfc3339_seconds(std::chrono::system_clock::from_time_t(t));
}

std::vector<DeployRelease> parse_releases(std::string_view out, const std::string& root) {
  auto lines = split_lines(out);
  std::vector<DeployRelease> list;
  if (lines.empty()) return list;
  std::string live(trim(lines[0]));
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view name = lines[i];
    if (!is_release_name(name)) continue;
    DeployRelease r;
    r.name = std::string(name);
    r.path = root + "/releases/" + r.name;
    r.created_at = release_time(name);
    r.is_current = r.name == live;
    list.push_back(std::move(r));
  }
  // Names start with fixed-width UTC digits, largest unit first, so descending text order puts
  // later times first.
  std::sort(list.begin(), list.end(), [](const DeployRelease& a, const DeployRelease& b) { return a.name > b.name; });
  return list;
}

Task<std::vector<DeployRelease>> list_releases(SshSession& session, std::string remote_path) {
  std::string root = deploy_root(remote_path);
  std::string cmd = releases_command(root);
  remote::StepOptions o;
  o.name = "list the releases";
  // Other exit codes still go on to parsing. The options are not moved into run_step because
  // failure_text needs them here.
  auto r = co_await remote::run_step(session, std::move(cmd), o);
  // A folder find could not read leaves the others listed; a lost channel lists nothing.
  if (!r.out.ended_known) throw CoreError::invalid(remote::failure_text(o, r));
  if (r.out.exit_code == 3) co_return std::vector<DeployRelease>{};
  co_return parse_releases(r.out.stdout_text, root);
}

Task<void> rollback(SshSession& session, std::string remote_path, std::string release) {
  // The name is checked before it becomes part of a path.
  if (!is_release_name(release)) throw CoreError::invalid(format("{} is not a release name.", release));
  std::string root = deploy_root(remote_path);
  if (root.empty()) throw CoreError::invalid("The deploy root is empty.");
  std::string target = root + "/releases/" + release;
  std::string pending = shell_quote(root + "/.current.pending");
  // The new link is made beside `current` and then renamed over it, so readers see the old target
  // or the new one. -n replaces a leftover pending link instead of following it, and -T stops mv
  // from moving the link into the folder that `current` points to.
  std::string cmd = "[ -d " + shell_quote(target) + " ] || exit 3; ln -sfn " + shell_quote(target) + " " + pending +
                    " && mv -Tf " + pending + " " + shell_quote(root + "/current");
  remote::StepOptions o;
  o.name = "roll back";
  auto r = co_await remote::run_step(session, std::move(cmd), std::move(o));
  const auto& out = r.out;
  if (r.ok()) co_return;
  // The exit code means something just when the command's end is known.
  if (out.ended_known && out.exit_code == 3) throw CoreError::invalid(format("Release {} is gone.", release));
  throw CoreError::invalid(format("Rollback failed: {}", trim(out.stderr_text)));
}

}  // namespace kavrin::deploy
