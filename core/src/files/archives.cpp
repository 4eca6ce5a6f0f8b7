/*
 * Builds command lines for the server's tar, zip and unzip and runs them through a RemoteShell,
 * turning a failed run into a CoreError. The tool is chosen from the archive's name alone, so
 * packing and unpacking both start with archive_kind and refuse a name it does not recognise.
 * Packing checks the selection before it contacts the server, then looks for an existing file over
 * SFTP, and runs the tool last. Unpacking goes straight from the name to the command.
 */
#include "files/archives.hpp"

#include "base/error.hpp"
#include "util/format.hpp"
#include "util/shell_quote.hpp"
#include "util/utf8.hpp"

namespace kavrin::remote {

namespace {

// The placeholders are filled by position: create takes parent, archive and members, extract takes
// destination, archive and destination again. A new kind must keep that order.
struct Templates {
  std::string_view create, extract;
};

Templates templates_of(ArchiveKind kind) {
  switch (kind) {
    // The cd makes the member names relative to the parent folder, and && keeps tar from running
    // in the wrong folder when the cd fails.
    case ArchiveKind::TarGz: return {"cd {} && tar czf {} {}", "mkdir -p {} && tar xzf {} -C {}"};
    case ArchiveKind::Tar: return {"cd {} && tar cf {} {}", "mkdir -p {} && tar xf {} -C {}"};
    // zip needs -r to descend into folders, which tar does unasked. Without -o, unzip would stop
    // to ask before overwriting a file.
    case ArchiveKind::Zip: return {"cd {} && zip -r {} {}", "mkdir -p {} && unzip -o {} -d {}"};
  }
  return {};
}

Task<void> run_labelled_command(RemoteShell& shell, const std::string& command, std::string_view label) {
  ExecOutput out = co_await shell.run(command);
  // Passing "{}" as an argument leaves one placeholder in the result for the exit status, as in
  // "Could not create the archive (exit {}).".
  std::string exit_template = format("{} (exit {}).", label, "{}");
  std::string no_status = format("{} (the tool ended without an exit status).", label);
  if (auto failure = run_failure(out, exit_template, no_status)) throw CoreError::ssh(*failure);
}

}  // namespace

std::optional<ArchiveKind> archive_kind(std::string_view name) {
  std::string lower(name);
  // Only ASCII letters are folded, which is enough for the endings: "Site.TAR.GZ" becomes
  // "site.tar.gz" and gives TarGz.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (lower.size() > 6 && lower.ends_with(".tar.gz")) return ArchiveKind::TarGz;
  if (lower.size() < 4) return std::nullopt;
  if (lower.ends_with(".tgz")) return ArchiveKind::TarGz;
  if (lower.ends_with(".tar")) return ArchiveKind::Tar;
  if (lower.ends_with(".zip")) return ArchiveKind::Zip;
  return std::nullopt;
}

std::vector<std::string> selection_basenames(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(remote_basename(p));
  return out;
}

std::string quote_operand(std::string_view value) {
  // The prefix goes inside the quotes, because the shell strips quotes and the tool would still
  // see a leading dash.
  if (value.starts_with('-')) return shell_quote("./" + std::string(value));
  return shell_quote(value);
}

std::string archive_create_command(ArchiveKind kind, std::string_view parent, std::string_view archive,
                                   const std::vector<std::string>& names) {
  std::string members;
  // Each name is quoted on its own before joining, so a name with a space stays one operand while
  // the separating spaces still split the list.
  for (const auto& n : names) {
    if (!members.empty()) members += ' ';
    members += quote_operand(n);
  }
  return format(templates_of(kind).create, quote_operand(parent), quote_operand(archive), members);
}

std::string archive_extract_command(ArchiveKind kind, std::string_view archive, std::string_view destination) {
  std::string dest = quote_operand(destination);
  return format(templates_of(kind).extract, dest, quote_operand(archive), dest);
}

Task<void> create_archive(sftp::SftpSource& source, RemoteShell& shell, const std::vector<std::string>& sources,
                          const std::string& archive) {
  if (sources.empty()) throw CoreError::invalid("Nothing selected to archive.");
  auto kind = archive_kind(archive);
  if (!kind) throw CoreError::invalid("Use a .tar.gz, .tgz, .tar or .zip name.");
  // The first source sets the parent that the others must match, because the command changes into
  // one folder only.
  std::string parent = remote_parent(sources.front());
  for (const auto& s : sources)
    if (remote_parent(s) != parent)
      throw CoreError::invalid("Select items from the same directory to archive them together.");
  // The root's basename is "/", so selecting the root is refused by the slash test below.
  std::vector<std::string> names = selection_basenames(sources);
  for (const auto& n : names)
    if (n.empty() || n.find('/') != std::string::npos)
      throw CoreError::invalid("Could not derive basenames for the selection.");

  // Any refusal of the STAT counts as absence; the tool then reports what really stands in the way.
  auto client = co_await source.sftp();
  // Without this check tar would overwrite an existing archive, and zip would add to it.
  if (co_await remote_exists(*client, archive)) throw CoreError::invalid(format("{} already exists.", utf8_lossy(archive)));

  std::string command = archive_create_command(*kind, parent, archive, names);
  co_await run_labelled_command(shell, command, "Could not create the archive");
}

Task<void> extract_archive(RemoteShell& shell, const std::string& archive, const std::string& destination) {
  auto kind = archive_kind(archive);
  if (!kind) throw CoreError::invalid("Not a recognised archive (.tar.gz, .tar, .zip).");
  std::string command = archive_extract_command(*kind, archive, destination);
  co_await run_labelled_command(shell, command, "Could not extract the archive");
}

}  // namespace kavrin::remote
