// The operations that run the server's own tools (cp, find, grep, tar, zip, unzip) over a real session
// of the dash user on a loopback sshd; SFTP steps (realpath, STAT) go to sftp-server on the same tree.
#include <gtest/gtest.h>

#include "../sftp/server.hpp"
#include "files/archives.hpp"
#include "files_support.hpp"
#include "files/remote_search.hpp"

namespace kavrin::testing {
namespace {

namespace fs = std::filesystem;
using remote::SearchHit;
using remote::SearchOptions;

// Makes everything below `p` writable by the test users.
void open_up(const fs::path& p) {
  // Links are passed over in the loop because fs::permissions follows them: it would change the
  // target, perhaps outside the tree, and throw on a dangling link.
  fs::permissions(p, fs::perms::all);
  for (auto& e : fs::recursive_directory_iterator(p))
    if (!e.is_symlink()) fs::permissions(e.path(), fs::perms::all);
}

// Sorted because find and grep report in directory order, which a test cannot predict. Duplicates
// stay, so a content search can be checked for its number of hits per file.
std::vector<std::string> paths_of(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (auto& h : hits) out.push_back(h.path);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RemoteTools, RunOutcomes) {
  // Builds a finished run by hand, so that the choice between success, the tool's own words, the
  // exit code text and the no-status text is tested without a server.
  auto out = [](bool known, int32_t code, std::string err) {
    ExecOutput o;
    o.ended_known = known;
    o.exit_code = code;
    o.stderr_text = std::move(err);
    return remote::run_failure(o, "cp failed with exit code {}.", "no status");
  };
  // Exit code 0 decides: text on stderr alone does not turn a run into a failure.
  EXPECT_EQ(out(true, 0, "warning\n"), std::nullopt);
  EXPECT_EQ(out(true, 1, ""), "cp failed with exit code 1.");
  // The trimming takes the no-break space U+00A0 as well as ASCII blanks and line breaks. What is
  // left replaces the exit code text, which is used when stderr is empty.
  EXPECT_EQ(out(true, 1, " \u00a0cp: oops\n\n"), "cp: oops");
  EXPECT_EQ(out(true, 137, ""), "cp failed with exit code 137.");  // ended by SIGKILL
  EXPECT_EQ(out(false, 0, ""), "no status");                       // no exit status at all

  // A command killed by a signal reports it; that run is never a success.
  LiveSession live;
  remote::SessionShell shell(live.session);
  // $$ is the shell's own process id, so the shell running the command kills itself. Signal 9 is
  // then reported as 128 + 9 = 137.
  ExecOutput killed = run(shell.run("kill -9 $$"));
  EXPECT_TRUE(killed.ended_known);
  EXPECT_EQ(killed.exit_code, 137);
  EXPECT_TRUE(remote::run_failure(killed, "{}", "none").has_value());
}

TEST(RemoteTools, CopiesWithAwkwardNames) {
  LiveSession live;
  remote::SessionShell shell(live.session);
  SharedDir dir;
  // Each name serves as a folder, as a file inside it and as the start of sibling names, so both
  // the source and the destination of a copy have to be quoted correctly.
  for (const std::string& name : awkward_names()) {
    SCOPED_TRACE(name);
    fs::path tree = dir / name;
    fs::create_directories(tree / "sub");
    write_file(tree / "sub" / name, "inner");
    // The target is relative, so the link also resolves inside the copied tree. A copy that
    // followed links would leave a real folder here and fail the check below.
    fs::create_symlink("sub", tree / "link");
    write_file(dir / (name + ".file"), "plain");
    // Must come after the files are made and before the copies: the test process creates them, but
    // cp runs as the session's user, who has to write into this folder.
    open_up(dir.path());

    run(remote::copy_path(shell, (dir / (name + ".file")).string(), (dir / (name + ".copy")).string()));
    EXPECT_EQ(read_file(dir / (name + ".copy")), "plain");
    // The destination does not exist yet. With an existing folder there, cp would put the tree
    // inside it and the paths checked below would be one level too high.
    run(remote::copy_path(shell, tree.string(), (dir / (name + ".tree")).string()));
    EXPECT_EQ(read_file(dir / (name + ".tree") / "sub" / name), "inner");
    EXPECT_TRUE(fs::is_symlink(dir / (name + ".tree") / "link"));  // links stay links
  }
  // The first check covers the test's own working directory, the second the home folder, where a
  // command sent over the session starts.
  EXPECT_FALSE(fs::exists("pwned")) << "a name was run as a command";
  EXPECT_FALSE(fs::exists(fs::path("/home") / testenv::kDashUser / "pwned"));

  // Uses a file left by the loop, so awkward_names() must keep the entry "with space". Without it
  // cp would complain of a missing file instead.
  auto self = error_of_task(remote::copy_path(shell, (dir / "with space.file").string(), (dir / "with space.file").string()));
  EXPECT_EQ(self.kind(), ErrorKind::Ssh);
  EXPECT_NE(self.message().find("same file"), std::string::npos) << self.message();
  EXPECT_EQ(self.message().back(), 'e');  // trimmed: no line break at the end
}

TEST(RemoteSearch, CommandLinesAndOutputReading) {
  SearchOptions plain;
  // Pruned folders come first: -prune is true for them, so the part after -o is skipped and
  // nothing below them is visited. The -printf format of type letter, tab and path is what
  // parse_find_output reads back.
  EXPECT_EQ(remote::name_search_command("/srv", "conf", plain),
            "find '/srv' 2>/dev/null \\( -path '*/node_modules' -o -path '*/.git' -o -path '*/.svn' -o -path '*/.hg' "
            "-o -path '*/.venv' -o -path '*/venv' -o -path '*/__pycache__' -o -path '*/dist' -o -path '*/build' -o "
            "-path '*/target' -o -path '*/.mypy_cache' -o -path '*/.DS_Store' \\) -prune -o \\( -type f -o -type d -o "
            "-type l \\) -iname '*conf*' -printf '%y\\t%p\\n' | head -n 500");

  // Entries are trimmed, empty ones dropped and repeats merged. "logs/" and ".cache" become
  // folders, the others file patterns. The 12 built-in folders follow the caller's own;
  // node_modules is in both lists and counts once, so 2 + 12 = 14.
  auto ex = remote::search_excludes({" *.log ", "logs/", "package-lock.json", ".cache", "", "node_modules", "*.log"});
  EXPECT_EQ(ex.patterns, (std::vector<std::string>{"*.log", "package-lock.json"}));
  ASSERT_EQ(ex.dirs.size(), 14u);
  EXPECT_EQ(ex.dirs[0], "logs");
  EXPECT_EQ(ex.dirs[1], ".cache");
  EXPECT_EQ(ex.dirs[2], "node_modules");
  // A closing bracket needs no escape, since it has no special meaning once its opening bracket is
  // escaped.
  EXPECT_EQ(remote::escape_glob("a*b?[c]\\d"), "a\\*b\\?\\[c]\\\\d");

  // Lines are split at the first two colons, so later colons stay in the snippet. The empty line
  // and "nocolon" are dropped, while "abc" costs the hit its line number but not its place in the
  // list.
  auto hits = remote::parse_grep_output("src/a.txt:12:  hello  \nnotes.txt:abc:x\n\nnocolon\nb:+7:x:y\n");
  ASSERT_EQ(hits.size(), 3u);
  // Trailing blanks are cut from the snippet, but the indentation is kept.
  EXPECT_EQ(hits[0], (SearchHit{"src/a.txt", "a.txt", "file", "content", 12u, "  hello"}));
  EXPECT_EQ(hits[1].line, std::nullopt);
  EXPECT_EQ(hits[1].snippet, "x");
  EXPECT_EQ(hits[2].line, 7u);
  EXPECT_EQ(hits[2].snippet, "x:y");
  std::string long_line = "f:1:" + std::string(150, 'a') + std::string(100, 'e') ;
  // The text after the second colon has 150 + 100 = 250 characters and is cut to 200.
  EXPECT_EQ(remote::parse_grep_output(long_line)[0].snippet->size(), 200u);

  // Six lines give four hits: "no-tab" has no separator and "f\t" has no path. A line with an
  // empty type letter is kept and counts as a file.
  auto names = remote::parse_find_output("d\t/srv/app\nl\t/srv/ln\nf\t/srv/a b\nno-tab\nf\t\n\tbare\n");
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], (SearchHit{"/srv/app", "app", "directory", "name", std::nullopt, std::nullopt}));
  EXPECT_EQ(names[1].kind, "symlink");
  EXPECT_EQ(names[2].name, "a b");
  EXPECT_EQ(names[3].kind, "file");
  EXPECT_EQ(names[0].to_json().dump(),
            R"({"path":"/srv/app","name":"app","kind":"directory","matchKind":"name","line":null,"snippet":null})");

  // U+3000, the ideographic space, is trimmed like an ASCII blank, so a query made of it is empty.
  for (auto q : {"", "   ", "\u3000"}) EXPECT_EQ(error_of([&] { remote::checked_query(q); }).message(), "Enter something to search for.");
  // The length 3 is needed to get the NUL into the string; without it the text would end at "a"
  // and be a valid query.
  for (auto q : {std::string("a\nb"), std::string("a\0b", 3)})
    EXPECT_EQ(error_of([&] { remote::checked_query(q); }).message(), "Search text cannot span lines.");
  EXPECT_EQ(remote::checked_query("  conf \t"), "conf");
}

TEST(RemoteSearch, ByNameAndContentOnTheServer) {
  LiveSession live;
  remote::SessionShell shell(live.session);
  SharedDir dir;
  fs::path root = dir / "tree";
  fs::create_directories(root / "etc" / "nginx");
  // Both this folder and .git hold names and lines that match the searches below, so a search that
  // failed to prune them would show extra hits.
  fs::create_directories(root / "node_modules" / "conf-pkg");
  fs::create_directories(root / ".git");
  write_file(root / "etc" / "nginx" / "nginx.conf", "server {\n  listen 80;\n}\n");
  // Four matching lines, one more than a content search returns per file. The upper-case name
  // tells the two case modes apart.
  write_file(root / "etc" / "App.CONF", "listen 8080\nlisten 8081\nlisten 8082\nlisten 8083\n");
  write_file(root / "node_modules" / "conf-pkg" / "x.conf", "listen 1\n");
  write_file(root / ".git" / "config", "listen 2\n");
  // As an unescaped glob, a*b would match axxb too, so the pair shows whether the query is taken
  // literally.
  write_file(root / "a*b", "literal");
  write_file(root / "axxb", "not literal");
  write_file(root / "skip.log", "listen 3\n");
  // The length 9 keeps the NUL and the two bytes after it. The NUL is what makes grep treat the
  // file as binary.
  write_file(root / "bin.dat", std::string("listen\0\x01\x02", 9));
  write_file(root / "it's here.txt", "it's listen");
  // Matches "conf" by its own name, and gives a second path to the files in etc for the content
  // search.
  fs::create_symlink("etc", root / "conf-link");
  ServerSource src(dir.path());
  std::string r = root.string();
  auto search = [&](std::string q, SearchOptions o) { return run(remote::search(src, shell, r, q, o)); };

  SearchOptions names;
  // The blanks around the query are trimmed. Nothing below conf-link is listed, because find
  // reports the link without entering it.
  auto conf = search(" conf ", names);
  EXPECT_EQ(paths_of(conf), (std::vector<std::string>{r + "/conf-link", r + "/etc/App.CONF", r + "/etc/nginx/nginx.conf"}));
  for (auto& h : conf) {
    if (h.name == "conf-link") {
      EXPECT_EQ(h.kind, "symlink");
    }
  }
  names.case_sensitive = true;
  EXPECT_EQ(paths_of(search("CONF", names)), (std::vector<std::string>{r + "/etc/App.CONF"}));
  EXPECT_EQ(paths_of(search("a*b", SearchOptions{})), (std::vector<std::string>{r + "/a*b"}));
  EXPECT_EQ(paths_of(search("it's", SearchOptions{})), (std::vector<std::string>{r + "/it's here.txt"}));

  SearchOptions regex;
  regex.regex = true;
  EXPECT_TRUE(search("^conf", regex).empty());  // each tested line begins with the type letter
  // The end anchor works as expected, because the path is the last thing on the tested line.
  EXPECT_EQ(paths_of(search("nginx\\.conf$", regex)), (std::vector<std::string>{r + "/etc/nginx/nginx.conf"}));
  // An unclosed group and a reversed range are reported as invalid input, not as a failed command.
  for (auto bad : {"a(", "[z-a]"}) {
    auto e = error_of_task(remote::search(src, shell, r, bad, regex));
    EXPECT_EQ(e.kind(), ErrorKind::Invalid);
    EXPECT_EQ(e.message(), "Invalid regular expression.");
  }

  SearchOptions contents;
  contents.contents = true;
  contents.excludes = {"*.log"};
  auto hits = search("LISTEN", contents);
  // Three lines at most per file; binary files, pruned folders and excluded patterns skipped; grep -R
  // follows the link to etc.
  std::vector<std::string> expected;
  // Already in the order paths_of gives. Each of the two paths to etc yields 3 + 1 hits and the
  // text file one more, nine in all.
  for (auto top : {"/conf-link", "/etc"}) {
    for (int i = 0; i < 3; ++i) expected.push_back(r + top + "/App.CONF");
    expected.push_back(r + top + "/nginx/nginx.conf");
  }
  expected.push_back(r + "/it's here.txt");
  EXPECT_EQ(paths_of(hits), expected);
  for (auto& h : hits) {
    EXPECT_EQ(h.match_kind, "content");
    ASSERT_TRUE(h.line.has_value());
  }
  // The files hold the word in lower case, so the same query finds nothing once case counts.
  contents.case_sensitive = true;
  EXPECT_TRUE(search("LISTEN", contents).empty());
  contents.regex = true;
  // The four-digit ports are in App.CONF alone: three lines at most, reached by two paths, make 6.
  // "listen 80" has too few digits.
  EXPECT_EQ(search("listen [0-9]{4}", contents).size(), 6u);
  EXPECT_EQ(error_of_task(remote::search(src, shell, r, "a(", contents)).message(), "Invalid regular expression.");
}

TEST(RemoteSearch, StopsAtFiveHundredLines) {
  LiveSession live;
  remote::SessionShell shell(live.session);
  SharedDir dir;
  fs::path root = dir / "many";
  fs::create_directories(root);
  // Both searches exceed the limit: 520 names, and 520 files with three counted lines each, 1560
  // in all.
  for (int i = 0; i < 520; ++i) write_file(root / ("match-" + std::to_string(i)), "needle\nneedle\nneedle\nneedle\n");
  ServerSource src(dir.path());
  EXPECT_EQ(run(remote::search(src, shell, root.string(), "match", SearchOptions{})).size(), 500u);
  SearchOptions contents;
  contents.contents = true;
  EXPECT_EQ(run(remote::search(src, shell, root.string(), "needle", contents)).size(), 500u);
}

TEST(RemoteArchives, KindsParentsAndQuoting) {
  using K = remote::ArchiveKind;
  // The ending is compared without regard to case and needs its dot, so "tgz" is no archive.
  // Nothing has to stand before it: ".tar.gz" is accepted.
  struct {
    const char* name;
    std::optional<K> kind;
  } kinds[] = {{"A.TAR.GZ", K::TarGz}, {"x.TgZ", K::TarGz}, {"y.ZIP", K::Zip}, {".tar.gz", K::TarGz},
               {"/srv/a.tar", K::Tar}, {"tgz", std::nullopt},   {"backup.tar.bz2", std::nullopt},
               {"notes.gz", std::nullopt}, {".gz", std::nullopt}};
  for (auto& k : kinds) EXPECT_EQ(remote::archive_kind(k.name), k.kind) << k.name;
  // A trailing slash is ignored. The root stays "/", which create_archive refuses further down.
  EXPECT_EQ(remote::selection_basenames({"/a/b/c", "/a/b/d/", "/"}), (std::vector<std::string>{"c", "d", "/"}));
  // The command enters the parent folder first, so the archive stores bare names instead of full
  // server paths. With && nothing is packed if cd fails.
  EXPECT_EQ(remote::archive_create_command(K::TarGz, "/home/deploy/site", "/home/deploy/site/site.tar.gz",
                                           {"index.html", "img"}),
            "cd '/home/deploy/site' && tar czf '/home/deploy/site/site.tar.gz' 'index.html' 'img'");
  // A leading dash gets "./" in front, or the tools would read the name as an option. An
  // apostrophe closes the quotes, is escaped, and reopens them.
  EXPECT_EQ(remote::archive_create_command(K::Zip, "-d", "-a.zip", {"it's here.txt", "-x"}),
            "cd './-d' && zip -r './-a.zip' 'it'\\''s here.txt' './-x'");
  EXPECT_EQ(remote::archive_extract_command(K::Tar, "/a/x.tar", "/a/out"), "mkdir -p '/a/out' && tar xf '/a/x.tar' -C '/a/out'");
}

TEST(RemoteArchives, MadeAndExtractedOnTheServer) {
  LiveSession live;
  remote::SessionShell shell(live.session);
  SharedDir dir;
  fs::path site = dir / "site";
  fs::create_directories(site / "img");
  write_file(site / "img" / "logo.png", "png");
  write_file(site / "it's here.txt", "quoted");
  write_file(site / "-leading", "dash");
  open_up(dir.path());
  ServerSource src(dir.path());
  // The slash after img must not change its parent, or the three sources would be refused as
  // coming from different directories.
  std::vector<std::string> sources = {(site / "img").string() + "/", (site / "it's here.txt").string(),
                                      (site / "-leading").string()};
  for (auto name : {"pack.tar.gz", "pack.tgz", "pack.tar", "pack.zip"}) {
    SCOPED_TRACE(name);
    std::string archive = (site / name).string();
    run(remote::create_archive(src, shell, sources, archive));
    ASSERT_TRUE(fs::exists(archive));
    auto again = error_of_task(remote::create_archive(src, shell, sources, archive));
    EXPECT_EQ(again.message(), archive + " already exists.");
    // None of these three levels exists yet, so extracting has to create the whole path.
    fs::path out = dir / (std::string("out-") + name) / "new" / "deeper";
    run(remote::extract_archive(shell, archive, out.string()));
    EXPECT_EQ(read_file(out / "img" / "logo.png"), "png");
    EXPECT_EQ(read_file(out / "it's here.txt"), "quoted");
    EXPECT_EQ(read_file(out / "-leading"), "dash");
    // Extracting again overwrites without asking.
    write_file(out / "-leading", "changed");
    open_up(out);
    run(remote::extract_archive(shell, archive, out.string()));
    EXPECT_EQ(read_file(out / "-leading"), "dash");
  }

  // The test makes none of these sources on the server. The refusals depend on the text of the
  // paths alone; in the third row the parents are /a and /a/y.
  struct {
    std::vector<std::string> sources;
    std::string archive, message;
  } refusals[] = {
      {{}, "/x.tar", "Nothing selected to archive."},
      {{"/a/b"}, "/a/b.rar", "Use a .tar.gz, .tgz, .tar or .zip name."},
      {{"/a/x", "/a/y/z"}, "/a/p.tar", "Select items from the same directory to archive them together."},
      {{"/"}, "/p.tar", "Could not derive basenames for the selection."},
  };
  for (auto& r : refusals) {
    auto e = error_of_task(remote::create_archive(src, shell, r.sources, r.archive));
    EXPECT_EQ(e.kind(), ErrorKind::Invalid);
    EXPECT_EQ(e.message(), r.message);
  }
  EXPECT_EQ(error_of_task(remote::extract_archive(shell, "/a/x.rar", "/a")).message(),
            "Not a recognised archive (.tar.gz, .tar, .zip).");
  // The tool's own complaint, one line, without its line break.
  auto missing = error_of_task(remote::extract_archive(shell, (dir / "none.tar").string(), (dir / "o").string()));
  // mkdir succeeds here and tar then fails, so the error is that of a command that ran, unlike the
  // unknown ending above.
  EXPECT_EQ(missing.kind(), ErrorKind::Ssh);
  EXPECT_NE(missing.message().find("none.tar"), std::string::npos) << missing.message();
  EXPECT_NE(missing.message().back(), '\n');
}

}  // namespace
}  // namespace kavrin::testing
