// The Git service's text rules: repository URLs (with the hostile parts they refuse), key aliases,
// checkout paths and branches, the inspect script's fields and the preparation script's output.
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "services/git.hpp"

using namespace kavrin;

namespace {

// The message of the CoreError that `f` throws, or "" when it returns.
template <typename F>
std::string refusal(F f) {
  // Only CoreError is caught, so an exception of another type leaves the helper and fails the
  // calling test. An accepted input gives "", which can't equal the non-empty messages the tests
  // expect, so wrongly accepting a value fails the comparison too.
  try {
    f();
  } catch (const CoreError& e) {
    return e.message();
  }
  return "";
}

}  // namespace

TEST(GitText, UrlFormsGiveTheSameRemote) {
  for (const char* url : {"git@git.example:owner/repo.git", "https://git.example/owner/repo",
                          "https://git.example/owner/repo.git/", "http://git.example/owner/repo",
                          "ssh://git@git.example/owner/repo.git", "  https://git.example//owner///repo.git.git \n",
                          "https://git.example/owner/repo/tree/main?tab=readme#top",
                          "https://git.example/owner/repo?x=/a/b", "https://git.example/owner/repo#frag/x",
                          "git.example:owner/repo", "deploy@git.example:owner/repo", "me@x@git.example: owner/repo/extra"}) {
    auto r = git::parse_repo_url(url);
    EXPECT_EQ(r.host, "git.example") << url;
    EXPECT_EQ(r.owner, "owner") << url;
    EXPECT_EQ(r.repo, "repo") << url;
    EXPECT_EQ(r.https_url, "https://git.example/owner/repo.git") << url;
    EXPECT_EQ(r.ssh_url, "git@git.example:owner/repo.git") << url;
    EXPECT_EQ(r.deploy_key_url, std::nullopt) << url;
  }
  // Owner and repository keep their case, here and in the page address; only the alias made from
  // them is lowered.
  auto gh = git::parse_repo_url("git@github.com:Org/App.git");
  EXPECT_EQ(gh.repo, "App");
  EXPECT_EQ(gh.deploy_key_url, "https://github.com/Org/App/settings/keys");
  EXPECT_EQ(git::parse_repo_url("https://gitlab.com/group/app").deploy_key_url,
            "https://gitlab.com/group/app/-/settings/repository");
  // Only the exact host names have a page.
  EXPECT_EQ(git::parse_repo_url("https://GitHub.com/o/r").deploy_key_url, std::nullopt);
  // Scheme prefixes are case-sensitive: this one is read in the scp-like form.
  auto caps = git::parse_repo_url("HTTPS://host/owner/repo");
  // The split is at the first colon: "HTTPS" becomes the host and "//host/owner/repo" the path.
  // Its first two non-empty segments are taken, so "host" is the owner, "owner" the repository,
  // and "repo" is dropped.
  EXPECT_EQ(caps.host, "HTTPS");
  EXPECT_EQ(caps.owner, "host");
  EXPECT_EQ(caps.repo, "owner");
  // The dump is compared as text, so field order counts, and a missing page must appear as null
  // instead of the field being left out.
  EXPECT_EQ(git::parse_repo_url("git@h:o/r").to_json().dump(),
            R"({"host":"h","owner":"o","repo":"r","httpsUrl":"https://h/o/r.git","sshUrl":"git@h:o/r.git",)"
            R"("deployKeyUrl":null})");
}

TEST(GitText, UrlRefusals) {
  const std::string host_rule =
      "The repository host may hold only letters, digits, dots and hyphens, and may not begin with a hyphen.";
  const std::string name_rule =
      "The repository owner and name may hold only letters, digits, dots, hyphens and underscores.";
  // Each row reaches a different check. "owner/repo" has neither scheme nor colon, so no form
  // matches. "owner/.git" has a segment there, but it is empty once the suffix is gone, hence
  // "Could not read" and not "missing". A port stays part of the host, as does a user in an https
  // address, so the colon or "@" breaks the host rule.
  for (auto [url, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "Repository URL is empty."},
           {" \t\n", "Repository URL is empty."},
           {"https://", "URL is missing a host."},
           {"https://host", "URL is missing an owner."},
           {"https://host/owner", "URL is missing a repository name."},
           {"https://host/owner?/repo", "URL is missing a repository name."},
           {"git@host:", "URL is missing an owner."},
           {"git@host:owner", "URL is missing a repository name."},
           {"owner/repo", "Use an https://github.com/owner/repo or git@github.com:owner/repo.git URL."},
           {"git@host:owner/.git", "Could not read owner/repo from that URL."},
           {"git@:owner/repo", "Could not read owner/repo from that URL."},
           // Hostile parts: new lines for ~/.ssh/config, options for ssh-keyscan and grep.
           {"git@host\nProxyCommand touch /tmp/x:o/r", host_rule},
           {"git@-oProxyCommand=x:o/r", host_rule},
           {"https://-host/o/r", host_rule},
           {"https://host:8443/o/r", host_rule},
           {"https://user@host/o/r", host_rule},
           {"ssh://git@host:22/o/r", host_rule},
           {"https://hôst/o/r", host_rule},
           {"git@host:o/r\nProxyCommand x", name_rule},
           {"git@host:o/r x", name_rule},
           {"git@host:o;rm -rf ~/r", name_rule},
           {"https://host/o'/r", name_rule},
           {"https://host/o/r$(id)", name_rule},
       })
    EXPECT_EQ(refusal([&] { git::parse_repo_url(url); }), want) << url;
}

TEST(GitText, AliasRules) {
  // Each run of bytes other than ASCII letters and digits becomes one hyphen, and hyphens at the
  // ends are dropped. The two UTF-8 bytes of "ü" therefore give a single hyphen, and "___" leaves
  // nothing, so callers must expect an empty part.
  for (auto [in, want] : std::vector<std::pair<const char*, const char*>>{
           {"My.Org", "my-org"}, {"Web_App", "web-app"}, {"Git.Example", "git-example"}, {"___", ""},
           {"..a..b..", "a-b"}, {"Zürich", "z-rich"}, {"A1", "a1"}})
    EXPECT_EQ(git::slug_alias_part(in), want) << in;

  EXPECT_EQ(git::default_alias(git::parse_repo_url("git@Git.Example:My.Org/Web_App.git")), "git-example-my-org-web-app");
  // Cut to 48 bytes, without the hyphen the cut leaves at its end.
  std::string long_owner(45, 'o');  // "h-", 45 bytes, then the cut falls after a "-"
  // "h-" and 45 letters make 47 bytes, so byte 48 is the hyphen before "repo". The cut keeps it,
  // then the trim removes it, leaving 47.
  auto cut = git::default_alias(git::parse_repo_url("git@h:" + long_owner + "/repo"));
  EXPECT_EQ(cut, "h-" + long_owner);
  // One letter more fills all 48 bytes, so the cut falls just before the hyphen and nothing is
  // trimmed.
  EXPECT_EQ(git::default_alias(git::parse_repo_url("git@h:" + long_owner + "x/repo")), "h-" + long_owner + "x");
  EXPECT_EQ(git::default_alias(git::parse_repo_url("git@h:" + std::string(60, 'o') + "/repo")).size(), 48u);

  // The check neither trims nor repairs: " a" is refused, not read as "a". The alias becomes a
  // file name and part of ssh config lines, so a slash or a line break must not pass.
  for (auto [alias, ok] : std::vector<std::pair<std::string, bool>>{{"a", true},
                                                                   {"Deploy_key-1", true},
                                                                   {std::string(64, 'a'), true},
                                                                   {std::string(65, 'a'), false},
                                                                   {"", false},
                                                                   {" a", false},
                                                                   {"a.b", false},
                                                                   {"a/b", false},
                                                                   {"a\nb", false}})
    EXPECT_EQ(git::is_valid_key_alias(alias), ok) << alias;
}

TEST(GitText, PathsCountsAndBranches) {
  for (auto [in, want] : std::vector<std::pair<const char*, const char*>>{
           {"/srv/app/", "/srv/app"}, {" /srv/app ", "/srv/app"}, {"/srv//", "/srv"}, {"/a b", "/a b"}})
    EXPECT_EQ(git::normalize_checkout_path(in), want) << in;
  // "/" normalises to nothing: refused with its own reason, or `cd ''` would act on the login folder.
  for (auto [in, why] : std::vector<std::pair<const char*, const char*>>{
           {"", "Destination must be an absolute path."},
           {"  ", "Destination must be an absolute path."},
           {"srv/app", "Destination must be an absolute path."},
           {"~/app", "Destination must be an absolute path."},
           {"/", "Destination cannot be the root folder \"/\": choose a folder inside it."},
           {"//", "Destination cannot be the root folder \"/\": choose a folder inside it."},
           {" / ", "Destination cannot be the root folder \"/\": choose a folder inside it."}})
    EXPECT_EQ(refusal([&] { git::normalize_checkout_path(in); }), why) << in;

  // Zero stands for unreadable text as well as a real zero. The whole trimmed text must be a
  // number, with at most a leading plus; one past the 32-bit maximum gives 0 and neither wraps nor
  // clamps.
  for (auto [in, want] : std::vector<std::pair<const char*, uint32_t>>{{"0", 0},
                                                                       {" 12\n", 12},
                                                                       {"+7", 7},
                                                                       {"4294967295", 4294967295u},
                                                                       {"4294967296", 0},
                                                                       {"", 0},
                                                                       {"+", 0},
                                                                       {"-1", 0},
                                                                       {"1x", 0},
                                                                       {"99999999999999999999999", 0}})
    EXPECT_EQ(git::parse_count(in), want) << in;

  // A top-level folder and a name without a slash both give "/", never an empty string.
  for (auto [in, want] : std::vector<std::pair<const char*, const char*>>{
           {"/srv/app", "/srv"}, {"/srv", "/"}, {"app", "/"}, {"/a/b/c", "/a/b"}})
    EXPECT_EQ(git::parent_dir(in), want) << in;

  EXPECT_EQ(git::checked_branch("main "), "main");
  EXPECT_EQ(git::checked_branch("feature/x"), "feature/x");
  EXPECT_EQ(git::checked_branch(""), "");
  // The blanks sit inside the name, where trimming can't remove them. The last two are the
  // no-break and the ideographic space, several bytes each in UTF-8, which a bytewise ASCII check
  // would miss.
  for (const char* b : {"a..b", "a b", "a\tb", "a\u00a0b", "a\u3000b"})
    EXPECT_EQ(refusal([&] { git::checked_branch(b); }), "Branch must be a single git ref.") << b;

  // Each stream is trimmed first, and the line break is added only when both have text. The fixed
  // fallback keeps an error message from ending in nothing.
  EXPECT_EQ(git::join_git_output(" out \n", "\nerr "), "out\nerr");
  EXPECT_EQ(git::join_git_output("", " err"), "err");
  EXPECT_EQ(git::join_git_output("out", ""), "out");
  EXPECT_EQ(git::join_git_output(" ", "\n"), "unknown error");
}

TEST(GitText, InspectFieldsAsPrinted) {
  const std::string hash = "0123456789abcdef0123456789abcdef01234567";
  auto read = [&](const std::string& out) { return git::parse_inspect_output(out, "/srv/app"); };

  // The script prints behind before ahead, while Inspect holds ahead first: "2\t1" must read as
  // behind 2, ahead 1. The counts differ so that a swap shows.
  auto plain = read("main\t" + hash + "\tFix the thing\tclean\t2\t1\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (git::Inspect{"/srv/app", "main", hash, "Fix the thing", false, 1, 2}));
  EXPECT_EQ(plain->to_json().dump(),
            R"({"path":"/srv/app","branch":"main","commit":")" + hash +
                R"(","subject":"Fix the thing","dirty":false,"ahead":1,"behind":2})");

  // A detached HEAD prints an empty branch; a subject may hold tabs or be empty. Nothing shifts.
  auto detached = read("\t" + hash + "\tsubject\tdirty\t0\t0\n");
  // The leading tab is the empty branch. Trimming the output at the front would move the hash into
  // the branch field.
  ASSERT_TRUE(detached);
  EXPECT_EQ(*detached, (git::Inspect{"/srv/app", "", hash, "subject", true, 0, 0}));
  // Branch and hash are taken from the left, state and counts from the right; whatever lies
  // between is the subject, its double tab included.
  auto tabs = read("main\t" + hash + "\ta\tb\t\tc\tclean\t3\t4\n");
  ASSERT_TRUE(tabs);
  EXPECT_EQ(tabs->subject, "a\tb\t\tc");
  EXPECT_EQ(tabs->behind, 3u);
  EXPECT_EQ(tabs->ahead, 4u);
  auto empty_subject = read("main\t" + hash + "\t\tclean\t0\t0\n");
  ASSERT_TRUE(empty_subject);
  EXPECT_EQ(empty_subject->subject, "");

  // The third has five fields instead of six, and the fourth a state that is neither "clean" nor
  // "dirty". Both give no result, not a partly filled one.
  for (const std::string& bad : std::vector<std::string>{"", "\n", "main\t" + hash + "\tsubject\tclean\t0\n",
                                                       "main\t" + hash + "\tsubject\tmaybe\t0\t0\n"})
    EXPECT_FALSE(read(bad)) << bad;
}

TEST(GitText, PreparedOutput) {
  // Marked lines become host keys, with the parentheses around the type removed; the unmarked line
  // is the public key, kept with its comment but without the line break.
  auto p = git::parse_prepared_output(
      "kavrin-host-key 256 SHA256:abcDEF+/0 127.0.0.1 (ED25519)\n"
      "kavrin-host-key 256 SHA256:xyz 127.0.0.1 (ECDSA)\n"
      "ssh-ed25519 AAAAC3Nza kavrin-deploy-app\n",
      "127.0.0.1");
  EXPECT_EQ(p.public_key, "ssh-ed25519 AAAAC3Nza kavrin-deploy-app");
  ASSERT_EQ(p.host_keys.size(), 2u);
  EXPECT_EQ(p.host_keys[0].to_json().dump(), R"({"host":"127.0.0.1","keyType":"ED25519","fingerprint":"SHA256:abcDEF+/0"})");
  EXPECT_EQ(p.host_keys[1].key_type, "ECDSA");
  // No marked lines means an empty list, not an error: a repeated preparation adds no host key.
  EXPECT_EQ(git::parse_prepared_output("ssh-ed25519 K c\n", "h").host_keys.size(), 0u);
}

TEST(GitText, ScriptsQuoteTheirValues) {
  // The values are checked before they get here; the scripts quote them all the same.
  auto s = git::deploy_key_script("app", "host", "host-kavrin-app");
  EXPECT_NE(s.find("ALIAS='app'\nHOST='host'\nHOST_ALIAS='host-kavrin-app'\n"), std::string::npos);
  // "set -eu" ends the script at a failed command or unset variable, so the closing cat prints a
  // key only after the earlier steps went through.
  EXPECT_TRUE(s.starts_with("set -eu\n"));
  EXPECT_TRUE(s.ends_with("cat \"$KEY.pub\"\n"));
  auto i = git::inspect_script("/srv/it's");
  // A single quote can't be escaped inside single quotes, so the string is closed, an escaped
  // quote added, and the string opened again.
  EXPECT_NE(i.find("cd '/srv/it'\\''s'"), std::string::npos);
}
