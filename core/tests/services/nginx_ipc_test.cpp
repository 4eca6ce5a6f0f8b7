// The nginx commands through kavrin-ipc against the machine's real nginx and /etc/nginx, over a
// loopback sshd, for the bash and the dash user with their password rule. The harness's fake
// systemctl logs "reload nginx"; the tests then reload the real daemon themselves where they look at
// what it serves. The secret watcher runs through every test.
#include <gtest/gtest.h>

#include "../../../testenv/tcp_env.hpp"
#include "services/nginx.hpp"
#include "web_support.hpp"

using namespace kavrin;
using namespace kavrin::testing;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

class NginxIpc : public FakeServerSuite {
 protected:
  void SetUp() override {
    FakeServerSuite::SetUp();
    nginx_ = std::make_unique<NginxHost>();
    fakes().scenario("systemctl", {{"rules", {{{"argv", {"reload", "nginx"}}}}}});
  }
  void TearDown() override {
    nginx_.reset();
    FakeServerSuite::TearDown();
  }
  // The reloads the commands asked systemctl for, each as root.
  size_t reloads() {
    size_t n = 0;
    for (auto& c : calls_of("systemctl")) {
      EXPECT_EQ(c, root() + " reload nginx");
      ++n;
    }
    return n;
  }
  Json args(const std::string& id, Json extra) {
    Json j = {{"sessionId", id}, {"sudoPassword", GetParam().password}};
    if (extra.is_object()) j.update(extra);
    return j;
  }
  std::unique_ptr<NginxHost> nginx_;
};

}  // namespace

TEST_P(NginxIpc, FilesAreWrittenAndReadBackByteForByte) {
  ServicesIpc ipc(home_, *server_->sshd);
  std::string id = ipc.connect(GetParam());
  // Outside nginx's includes, so any text passes the test that follows the write.
  std::string path = "/etc/nginx/" + nginx_->prefix() + "notes.txt";
  std::string trap = "/tmp/" + nginx_->prefix() + "executed";
  std::string body = "# $(touch " + trap + ") `touch " + trap + "` ${HOME} $HOME\n"
                     "'single' \"double\" back\\slash \\n \\\n"
                     "KAVRIN_NGINX\n"
                     "KAVRIN_NGINX_1\n"
                     "EOF\n"
                     "KAVRIN_NGINX_2 in the middle\n"
                     "caf\xc3\xa9 \t tab\n";
  ipc.ok("nginx_write_file", args(id, {{"path", path}, {"contents", body + "\n\n\n"}}));
  EXPECT_EQ(te::slurp(path), body);
  EXPECT_FALSE(fs::exists(trap));
  EXPECT_EQ(ipc.ok("nginx_read_file", args(id, {{"path", path}})), body);
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(reloads(), 1u);

  // Bare line feeds, a final one only; empty text writes one line feed; the trimmed path is used.
  ipc.ok("nginx_write_file", args(id, {{"path", " " + path + " "}, {"contents", "a\r\nb\r\n\r\n"}}));
  EXPECT_EQ(te::slurp(path), "a\nb\n");
  ipc.ok("nginx_write_file", args(id, {{"path", path}, {"contents", " \n\t"}}));
  EXPECT_EQ(te::slurp(path), "\n");
  // A file read with CRLF endings and blank lines at its end comes back normalised.
  te::spit(path, "x {\r\n}\r\n\r\n\r\n");
  EXPECT_EQ(ipc.ok("nginx_read_file", args(id, {{"path", path}})), "x {\n}\n");

  // The user's own last lines stay, whatever they say (no line is the writer's), and a text holding
  // every would-be marker is written whole.
  std::string tail = "keep\nKAVRIN_NGINX\nsudo -n nginx -t && sudo -n systemctl reload nginx\n";
  ipc.ok("nginx_write_file", args(id, {{"path", path}, {"contents", "KAVRIN_NGINX\nsudo -n nginx -t\n" + tail}}));
  EXPECT_EQ(te::slurp(path), "KAVRIN_NGINX\nsudo -n nginx -t\n" + tail);
  std::string all = "KAVRIN_NGINX\n";
  for (int i = 1; i <= 32; ++i) all += "KAVRIN_NGINX_" + std::to_string(i) + "\n";
  all += "end\n";
  ipc.ok("nginx_write_file", args(id, {{"path", path}, {"contents", all}}));
  EXPECT_EQ(te::slurp(path), all);
  // Replaced, not written over: the file keeps its mode, and no sibling is left in the folder.
  ::chmod(path.c_str(), 0640);
  ipc.ok("nginx_write_file", args(id, {{"path", path}, {"contents", "x\n"}}));
  struct stat kept {};
  ::stat(path.c_str(), &kept);
  EXPECT_EQ(kept.st_mode & 0777, 0640u);
  for (auto& e : fs::directory_iterator("/etc/nginx"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".kavrin-new.")) << e.path();
  EXPECT_EQ(ipc.fails("nginx_write_file", args(id, {{"path", path}, {"contents", std::string("a\0b", 3)}})),
            "Config contains a NUL byte.");

  // The path rule, before anything runs; the failure message shows the path as received.
  fakes().clear_log();
  std::string nul = std::string("/etc/nginx/a") + '\0';
  for (std::string bad : {std::string("/etc/nginx"), std::string("/etc/nginx-extra/a.conf"),
                          std::string("/etc/nginx/../shadow"), nul}) {
    EXPECT_EQ(ipc.fails("nginx_read_file", args(id, {{"path", bad}})), "Path must be a file under /etc/nginx/.");
    EXPECT_EQ(ipc.fails("nginx_write_file", args(id, {{"path", bad}, {"contents", "x"}})),
              "Path must be a file under /etc/nginx/.");
  }
  EXPECT_FALSE(fs::exists("/etc/nginx-extra"));
  EXPECT_EQ(reloads(), 0u);
  std::string missing = " /etc/nginx/" + nginx_->prefix() + "missing ";
  EXPECT_EQ(ipc.fails("nginx_read_file", args(id, {{"path", missing}})),
            "Could not read " + missing + ": cat: /etc/nginx/" + nginx_->prefix() + "missing: No such file or directory");

  // Large texts are written whole: they travel on standard input, where no command-line cap applies.
  std::string big;
  while (big.size() < 300 * 1024) big += "# padding line of a large configuration file\n";
  ipc.ok("nginx_write_file", args(id, {{"path", path}, {"contents", big}}));
  EXPECT_EQ(te::slurp(path), big);
  std::string quotes(140 * 1024, '\'');
  ipc.ok("nginx_write_file", args(id, {{"path", path}, {"contents", quotes}}));
  EXPECT_EQ(te::slurp(path), quotes + "\n");
}

TEST_P(NginxIpc, TestReloadAndWritesThatFail) {
  const auto& u = GetParam();
  ServicesIpc ipc(home_, *server_->sshd);
  std::string id = ipc.connect(u);

  auto report = ipc.ok("nginx_test", args(id, {})).get<std::string>();
  EXPECT_NE(report.find("syntax is ok"), std::string::npos) << report;
  EXPECT_NE(report.find("test is successful"), std::string::npos) << report;
  ipc.ok("nginx_reload", args(id, {}));
  EXPECT_EQ(reloads(), 1u);

  // A write into a folder that does not exist: the server's error, and neither the test nor the reload runs.
  fakes().clear_log();
  std::string lost = "/etc/nginx/" + nginx_->prefix() + "nowhere/a.conf";
  auto msg = ipc.fails("nginx_write_file", args(id, {{"path", lost}, {"contents", "events {}\n"}}));
  EXPECT_TRUE(msg.starts_with("Could not write " + lost + ": mktemp: ")) << msg;
  EXPECT_NE(msg.find("No such file or directory"), std::string::npos) << msg;
  EXPECT_EQ(reloads(), 0u);

  // A broken file that nginx includes: the write reports nginx's test and leaves the file; the test
  // and the reload fail with nginx's report, and nothing is reloaded.
  std::string broken = "/etc/nginx/conf.d/" + nginx_->prefix() + "broken.conf";
  msg = ipc.fails("nginx_write_file", args(id, {{"path", broken}, {"contents", "this is not nginx;\n"}}));
  // nginx writes its report with or without its time stamp, as its error log is set up.
  EXPECT_TRUE(msg.starts_with("Could not write " + broken + ": ")) << msg;
  EXPECT_NE(msg.find("unknown directive \"this\""), std::string::npos) << msg;
  EXPECT_EQ(te::slurp(broken), "this is not nginx;\n");
  msg = ipc.fails("nginx_test", args(id, {}));
  EXPECT_TRUE(msg.starts_with("nginx -t failed: ")) << msg;
  EXPECT_NE(msg.find("unknown directive \"this\""), std::string::npos) << msg;
  EXPECT_NE(msg.find("test failed"), std::string::npos) << msg;
  msg = ipc.fails("nginx_reload", args(id, {}));
  EXPECT_TRUE(msg.starts_with("nginx reload failed: ")) << msg;
  EXPECT_NE(msg.find("unknown directive \"this\""), std::string::npos) << msg;
  EXPECT_EQ(reloads(), 0u);
  fs::remove(broken);

  // Without a primed password every step is sudo's refusal, and nothing waits for input.
  std::string bare = ipc.connect(u);
  Json none = {{"sessionId", bare}};
  for (auto cmd : {"nginx_test", "nginx_reload"})
    EXPECT_NE(ipc.fails(cmd, none).find("a password is required"), std::string::npos) << cmd;
  Json read = none;
  read["path"] = "/etc/nginx/nginx.conf";
  EXPECT_NE(ipc.fails("nginx_read_file", read).find("a password is required"), std::string::npos);
  // A wrong password is refused by the priming.
  read["sudoPassword"] = "not the password";
  EXPECT_EQ(ipc.fails("nginx_read_file", read), "Could not cache sudo credentials. Check the sudo password.");
}

TEST_P(NginxIpc, SitesAreListedEnabledDisabledAndRemoved) {
  ServicesIpc ipc(home_, *server_->sshd);
  std::string id = ipc.connect(GetParam());
  std::string a = nginx_->site("a"), b = nginx_->site("b"), reg = nginx_->site("regular");
  std::string avail = "/etc/nginx/sites-available/", enab = "/etc/nginx/sites-enabled/";
  auto conf = [](const std::string& n) { return "server { listen 127.0.0.1:80; server_name " + n + "; return 204; }\n"; };
  te::spit(avail + a, conf(a));
  te::spit(avail + b, conf(b));
  te::spit(avail + reg, conf(reg));
  te::spit(enab + reg, "# a file of its own\n");

  // Ours only: the machine's own sites (default) are listed too.
  auto ours = [&] {
    std::vector<Json> out;
    for (auto& s : ipc.ok("nginx_sites", {{"sessionId", id}}))
      if (std::string(s["name"]).starts_with(nginx_->prefix())) out.push_back(s);
    return out;
  };
  auto listed = ours();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0], Json({{"name", a}, {"enabled", false}, {"availablePath", avail + a}, {"enabledPath", nullptr}}));
  EXPECT_EQ(listed[2]["name"], reg);
  EXPECT_EQ(listed[2]["enabled"], true);
  EXPECT_TRUE(fakes().calls("systemctl").empty());  // the listing changes nothing

  // Enable: a link, then test and reload; again: the link is replaced.
  ipc.ok("nginx_set_enabled", args(id, {{"name", " " + a + " "}, {"enabled", true}}));
  EXPECT_TRUE(fs::is_symlink(enab + a));
  EXPECT_EQ(fs::read_symlink(enab + a), avail + a);
  ipc.ok("nginx_set_enabled", args(id, {{"name", a}, {"enabled", true}}));
  EXPECT_EQ(reloads(), 2u);
  EXPECT_EQ(ours()[0]["enabledPath"], enab + a);

  // A broken link still counts as enabled; disabling removes it.
  fs::remove(enab + b);
  fs::create_symlink("/nonexistent/" + b, enab + b);
  EXPECT_EQ(ours()[1]["enabled"], true);
  ipc.ok("nginx_set_enabled", args(id, {{"name", b}, {"enabled", false}}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(enab + b)));
  // Disabling a site that is not enabled still tests and reloads.
  fakes().clear_log();
  ipc.ok("nginx_set_enabled", args(id, {{"name", b}, {"enabled", false}}));
  EXPECT_EQ(reloads(), 1u);

  // A regular file in sites-enabled is neither replaced nor deleted.
  fakes().clear_log();
  for (bool on : {true, false})
    EXPECT_EQ(ipc.fails("nginx_set_enabled", args(id, {{"name", reg}, {"enabled", on}})),
              "Could not update site: " + enab + reg + " is not a symbolic link; it was left untouched.");
  EXPECT_FALSE(fs::is_symlink(enab + reg));
  EXPECT_EQ(te::slurp(enab + reg), "# a file of its own\n");
  EXPECT_EQ(reloads(), 0u);

  EXPECT_EQ(ipc.fails("nginx_set_enabled", args(id, {{"name", nginx_->site("missing")}, {"enabled", true}})),
            "Could not update site: site not found");
  EXPECT_FALSE(fs::exists(fs::symlink_status(enab + nginx_->site("missing"))));

  // The name rule, before anything runs.
  for (const char* bad : {"", "  ", "a b", "../x", "a/b", "x..y", "caf\xc3\xa9"}) {
    const char* text = "Site name must be a simple identifier (letters, digits, .-_).";
    EXPECT_EQ(ipc.fails("nginx_set_enabled", args(id, {{"name", bad}, {"enabled", true}})), text) << bad;
    EXPECT_EQ(ipc.fails("nginx_remove_site", args(id, {{"name", bad}})), text) << bad;
  }
  EXPECT_EQ(ipc.fails("nginx_remove_site", args(id, {{"name", " default "}})), "Refusing to remove the default site.");
  EXPECT_EQ(reloads(), 0u);

  // Removing takes the link and the file.
  ipc.ok("nginx_remove_site", args(id, {{"name", a}}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(enab + a)));
  EXPECT_FALSE(fs::exists(avail + a));
  EXPECT_EQ(reloads(), 1u);
}

TEST_P(NginxIpc, CreatedSitesServeTrafficAndHandOverToCertbot) {
  ServicesIpc ipc(home_, *server_->sshd);
  std::string id = ipc.connect(GetParam());
  te::TcpServer upstream(te::HttpResponder{"hello from the upstream\n"});
  ASSERT_TRUE(upstream.ok());
  std::string name = nginx_->site("proxy"), avail = "/etc/nginx/sites-available/", enab = "/etc/nginx/sites-enabled/";
  std::string target = "http://127.0.0.1:" + std::to_string(upstream.port());

  Json req = {{"name", "  " + name + " "}, {"serverName", ""}, {"proxyPass", " " + target + " "}, {"unknownKey", 1}};
  auto site = ipc.ok("nginx_create_site", args(id, {{"request", req}}));
  EXPECT_EQ(site, Json({{"name", name}, {"enabled", true}, {"availablePath", avail + name}, {"enabledPath", enab + name}}));
  EXPECT_EQ(te::slurp(avail + name), nginx::proxy_template(name, target));
  EXPECT_EQ(fs::read_symlink(enab + name), avail + name);
  EXPECT_EQ(reloads(), 1u);
  NginxHost::reload();
  EXPECT_TRUE(serves(name, "hello from the upstream\n"));

  // A static site, not linked: written, tested and reloaded, but not served.
  fakes().clear_log();
  std::string stat_name = nginx_->site("static");
  Json st = {{"name", stat_name}, {"serverName", stat_name + " www." + stat_name}, {"root", "/var/www/x"}, {"enable", false}};
  EXPECT_EQ(ipc.ok("nginx_create_site", args(id, {{"request", st}})),
            Json({{"name", stat_name}, {"enabled", false}, {"availablePath", avail + stat_name}, {"enabledPath", nullptr}}));
  EXPECT_EQ(te::slurp(avail + stat_name), nginx::static_template(stat_name + " www." + stat_name, "/var/www/x"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(enab + stat_name)));
  EXPECT_EQ(reloads(), 1u);

  // Refusals before the server is touched: nothing written, nothing reloaded.
  fakes().clear_log();
  std::string bad = nginx_->site("bad");
  struct Case {
    Json request;
    std::string message;
  } cases[] = {
      {{{"name", " Default "}, {"serverName", ""}}, "Refusing to replace the default site."},
      {{{"name", "intranet"}, {"serverName", ""}}, "Site name must be a domain such as example.com."},
      {{{"name", bad}, {"serverName", "ok.example intranet"}}, "Invalid domain in server_name: intranet"},
      {{{"name", bad}, {"serverName", ""}, {"proxyPass", target + ";\n}\nserver { listen 80; root /etc"}},
       "Proxy target must be http(s)://host[:port][/path] or unix:/path, without blanks or any of ; { } # ' \" $ \\."},
      {{{"name", bad}, {"serverName", ""}, {"root", "/var/www; autoindex on"}},
       "Document root must be an absolute path, without blanks or any of ; { } # ' \" $ \\."},
      {{{"name", bad}, {"serverName", " "}, {"advancedConfig", "server {\n listen 80;\n}\n"}},
       "server_name is required — set it in the config or the site name."},
  };
  for (auto& c : cases) EXPECT_EQ(ipc.fails("nginx_create_site", args(id, {{"request", c.request}})), c.message);
  auto decode = ipc.call("nginx_create_site", args(id, {{"request", {{"name", bad}}}}));
  EXPECT_NE(decode.dump().find("missing field `serverName`"), std::string::npos) << decode.dump();
  EXPECT_FALSE(fs::exists(avail + bad));
  EXPECT_EQ(reloads(), 0u);

  // A regular file where the link would go: refused, and the new file is not written either.
  te::spit(enab + bad, "# not ours\n");
  EXPECT_EQ(ipc.fails("nginx_create_site", args(id, {{"request", {{"name", bad}, {"serverName", ""}}}})),
            "Could not create Nginx site (need passwordless sudo?): " + enab + bad +
                " is not a symbolic link; it was left untouched.");
  EXPECT_FALSE(fs::exists(avail + bad));
  EXPECT_EQ(te::slurp(enab + bad), "# not ours\n");
  fs::remove(enab + bad);

  // A site that fails nginx's test: the status is the test's, the file stays, nothing is reloaded.
  std::string adv = nginx_->site("adv");
  {
    auto msg = ipc.fails("nginx_create_site",
                         args(id, {{"request", {{"name", adv}, {"serverName", ""}, {"advancedConfig", "server {\n\tbogus;\n\tserver_name x.example;\n}"}}}}));
    EXPECT_TRUE(msg.starts_with("Could not create Nginx site (need passwordless sudo?): ")) << msg;
    EXPECT_NE(msg.find("unknown directive \"bogus\""), std::string::npos) << msg;
    EXPECT_EQ(te::slurp(avail + adv), "server {\n\tbogus;\n\tserver_name x.example;\n}\n");
    EXPECT_EQ(reloads(), 0u);
    fs::remove(enab + adv);
  }

  // HTTPS: the site is live first, then certbot gets the names; a blank e-mail stops after the site.
  fakes().scenario("certbot", Json::object());
  std::string tls = nginx_->site("tls");
  Json https = {{"name", tls}, {"serverName", "_"}, {"enable", false}, {"issueTls", true}, {"tlsEmail", "  "}};
  EXPECT_EQ(ipc.fails("nginx_create_site", args(id, {{"request", https}})), "Email is required to issue a certificate.");
  EXPECT_TRUE(fs::is_symlink(enab + tls));
  EXPECT_TRUE(fakes().calls("certbot").empty());
  https["tlsEmail"] = " ops@example.com ";
  https["serverName"] = "*." + tls + " _ " + tls;
  auto made = ipc.ok("nginx_create_site", args(id, {{"request", https}}));
  EXPECT_EQ(made["enabled"], true);
  auto certbot = fakes().calls("certbot");
  ASSERT_EQ(certbot.size(), 1u);
  EXPECT_EQ(certbot[0].uid, 0u);
  EXPECT_EQ(certbot[0].argv, (std::vector<std::string>{"--nginx", "--non-interactive", "--agree-tos", "--redirect",
                                                       "--cert-name", tls, "-m", "ops@example.com", "-d", tls}));
  // certbot's refusal is the command's, after the site is live.
  fakes().scenario("certbot", {{"rules", {{{"match", "--nginx"}, {"stderr", "Some challenges have failed.\n"}, {"exit", 1}}}}});
  EXPECT_EQ(ipc.fails("nginx_create_site", args(id, {{"request", https}})), "certbot issue failed: Some challenges have failed.");
}

INSTANTIATE_TEST_SUITE_P(Users, NginxIpc, ::testing::Values(kBash, kDash), user_name);
