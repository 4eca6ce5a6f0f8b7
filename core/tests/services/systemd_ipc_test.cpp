// The systemd commands through kavrin-ipc against a loopback sshd whose systemctl and journalctl are
// the harness's fakes, for the bash and the dash user with their password rule; the secret watcher
// runs through every test.
#include <gtest/gtest.h>

#include "services_support.hpp"

using namespace kavrin;
using namespace kavrin::testing;
using Json = nlohmann::ordered_json;

namespace {

class SystemdIpc : public FakeServerSuite {
 protected:
  void SetUp() override {
    FakeServerSuite::SetUp();
    fakes().scenario("systemctl", systemctl_scenario());
    fakes().scenario("journalctl", {{"rootOnly", true},
                                    {"journal", {{"nginx.service", {"2026-01-01T00:00:00+0000 host nginx[1]: one",
                                                                    "2026-01-01T00:00:01+0000 host nginx[1]: two"}}}}});
  }
  static Json systemctl_scenario() {
    auto unit = [](const char* name, const char* active, const char* desc, const char* file) {
      return Json{{"name", name}, {"load", "loaded"}, {"active", active}, {"sub", "running"}, {"description", desc},
                  {"fileState", file}};
    };
    return {{"units",
             {{"system",
               {unit("nginx.service", "active", "A high  performance web server", "enabled"),
                unit("it's.service", "inactive", "Quoted", "disabled"),
                {{"name", "idle.service"}, {"fileState", "disabled"}, {"listed", false}}}},
              {"user", {unit("agent.service", "active", "User agent", "enabled")}}}}};
  }
  std::vector<std::string> systemctl_calls() { return calls_of("systemctl"); }
};

}  // namespace

TEST_P(SystemdIpc, ActionsAndJournalKeepTheSudoOrder) {
  const auto& u = GetParam();
  ServicesIpc ipc(home_, *server_->sshd);
  std::string id = ipc.connect(u);
  Json base = {{"sessionId", id}};
  auto with = [&](Json extra) {
    Json j = base;
    j.update(extra);
    return j;
  };

  // No password: root is not available, so the action runs once as the login user and keeps its
  // own error; nothing is tried with sudo.
  auto msg = ipc.fails("systemd_action", with({{"unit", "nginx"}, {"action", "restart"}}));
  EXPECT_EQ(msg, "systemctl restart failed: Failed to restart nginx.service: Interactive authentication required.\n"
                 "See system logs and 'systemctl status nginx.service' for details.");
  EXPECT_EQ(systemctl_calls(), (std::vector<std::string>{me() + " restart -- nginx.service"}));

  // A wrong password is refused before any systemctl runs.
  fakes().clear_log();
  EXPECT_EQ(ipc.fails("systemd_action", with({{"unit", "nginx"}, {"action", "stop"}, {"sudoPassword", "wrong"}})),
            "Could not cache sudo credentials. Check the sudo password.");
  EXPECT_TRUE(systemctl_calls().empty());

  // With the password: once, as root, the unit as one argument after "--".
  ipc.ok("systemd_action", with({{"unit", " it's "}, {"action", "start"}, {"sudoPassword", u.password}}));
  ipc.ok("systemd_action", with({{"unit", "nginx"}, {"action", "disable"}, {"scope", "all"}}));
  ipc.ok("systemd_action", with({{"unit", "agent"}, {"action", "stop"}, {"scope", "user"}}));
  EXPECT_EQ(systemctl_calls(), (std::vector<std::string>{root() + " start -- it's.service",
                                                         root() + " disable -- nginx.service",
                                                         me() + " --user stop -- agent.service"}));
  auto state = fakes().state("systemctl");
  EXPECT_EQ(state["units"]["system"][1]["active"], "active");
  EXPECT_EQ(state["units"]["system"][0]["fileState"], "disabled");

  EXPECT_EQ(ipc.fails("systemd_action", with({{"unit", "nope"}, {"action", "restart"}})),
            "systemctl restart failed: Failed to restart nope.service: Unit nope.service not found.");

  // The journal: an unprivileged read sees only "-- No entries --", so it is read again as root.
  fakes().clear_log();
  auto text = ipc.ok("systemd_journal", with({{"unit", "nginx"}}));
  EXPECT_EQ(text, "2026-01-01T00:00:00+0000 host nginx[1]: one\n2026-01-01T00:00:01+0000 host nginx[1]: two");
  EXPECT_EQ(ipc.ok("systemd_journal", with({{"unit", "nginx"}, {"lines", 0}})), "2026-01-01T00:00:01+0000 host nginx[1]: two");
  ipc.ok("systemd_journal", with({{"unit", "nginx"}, {"lines", 5000}, {"scope", "user"}}));
  std::vector<std::string> got;
  for (auto& c : fakes().calls("journalctl")) {
    std::string line = std::to_string(c.uid);
    for (auto& a : c.argv) line += " " + a;
    got.push_back(line);
  }
  std::string uid = std::to_string(uid_of(u.name));
  EXPECT_EQ(got, (std::vector<std::string>{
                     uid + " -u nginx.service -n 100 --no-pager -o short-iso",
                     "0 -u nginx.service -n 100 --no-pager -o short-iso",
                     uid + " -u nginx.service -n 1 --no-pager -o short-iso",
                     "0 -u nginx.service -n 1 --no-pager -o short-iso",
                     // The user's own journal only: never read again as root without --user, which
                     // would be the system unit's.
                     uid + " --user -u nginx.service -n 5000 --no-pager -o short-iso",
                 }));
  // A journal with no entries even for root answers that line.
  EXPECT_EQ(ipc.ok("systemd_journal", with({{"unit", "quiet"}})), "-- No entries --");
}

TEST_P(SystemdIpc, ListingSearchAndAnUnreachableSystemd) {
  const auto& u = GetParam();
  SystemUnitGuard units;
  ServicesIpc ipc(home_, *server_->sshd);
  std::string id = ipc.connect(u);

  auto all = ipc.ok("systemd_list", {{"sessionId", id}, {"scope", "all"}, {"sudoPassword", u.password}});
  std::vector<std::string> names;
  for (auto& r : all) names.push_back(std::string(r["scope"]) + ":" + std::string(r["name"]));
  EXPECT_EQ(names, (std::vector<std::string>{"system:idle.service", "system:it's.service", "system:nginx.service",
                                             "user:agent.service"}));
  EXPECT_EQ(all[2], Json({{"name", "nginx.service"},
                          {"loadState", "loaded"},
                          {"activeState", "active"},
                          {"subState", "running"},
                          {"description", "A high performance web server"},
                          {"scope", "system"},
                          {"unitFileState", "enabled"}}));
  auto filtered = ipc.ok("systemd_list", {{"sessionId", id}, {"filter", " PERFORMANCE "}});
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered[0]["name"], "nginx.service");
  // One systemctl pair per scope, never through sudo.
  for (auto& c : fakes().calls("systemctl")) EXPECT_EQ(c.uid, uid_of(u.name)) << c.argv[0];

  // Search: a query starting with "-" is searched for; names once, templates left out.
  // The needle names this process: another test process may search the same folders at once.
  std::string needle = "-needle-" + std::to_string(::getpid());
  te::spit(units.path("a.service"), "[Service]\nExecStart=/bin/app --port=" + needle + "\n");
  te::spit(units.path("b@.service"), "ExecStart=/bin/app " + needle + "\n");
  te::spit(units.path("c.service"), "nothing here\n");
  std::string upper = needle;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto found = ipc.ok("systemd_search_files", {{"sessionId", id}, {"query", "  " + upper + " "}});
  EXPECT_EQ(found, Json::array({units.prefix() + "a.service"}));
  EXPECT_EQ(ipc.ok("systemd_search_files", {{"sessionId", id}, {"query", "   "}}), Json::array());
  EXPECT_EQ(ipc.fails("systemd_search_files", {{"sessionId", id}, {"query", "a\nb"}}), "Search text cannot span lines.");

  // systemd not running: exit 1 and nothing listed is a failure naming systemctl's complaint.
  fakes().scenario("systemctl", {{"offline", true}});
  EXPECT_EQ(ipc.fails("systemd_list", {{"sessionId", id}}),
            "systemctl list-units failed: System has not been booted with systemd as init system (PID 1). Can't "
            "operate.\nFailed to connect to bus: Host is down");
  // Exit 1 with units listed stays accepted.
  fakes().scenario("systemctl",
                   {{"rules", {{{"match", "^list-unit-files"}, {"stdout", "x.service enabled\n"}, {"exit", 1}}}}});
  auto partial = ipc.ok("systemd_list", {{"sessionId", id}});
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0]["name"], "x.service");
}

TEST_P(SystemdIpc, UnitFilesWritesAndNewUnits) {
  const auto& u = GetParam();
  SystemUnitGuard units;
  ServicesIpc ipc(home_, *server_->sshd);
  std::string id = ipc.connect(u);
  std::string p = units.prefix();

  // A root-only fragment is read through sudo once the password is primed.
  auto frag = units.path("secret.service");
  te::spit(frag, "[Unit]\nDescription=Secret\n\n\nKAVRIN_UNIT\n", 0600);
  fakes().scenario("systemctl", {{"units", {{"system", {{{"name", p + "secret.service"}, {"fragment", frag.string()}}}}}}});
  EXPECT_NE(ipc.fails("systemd_unit_file", {{"sessionId", id}, {"unit", p + "secret"}})
                .find("Could not read " + frag.string() + ": cat: "),
            std::string::npos);
  EXPECT_EQ(ipc.fails("systemd_unit_file", {{"sessionId", id}, {"unit", "missing"}}), "Could not resolve unit file path.");
  auto file = ipc.ok("systemd_unit_file", {{"sessionId", id}, {"unit", p + "secret"}, {"sudoPassword", u.password}});
  // Blank lines at the end go; every other line is the file's own.
  EXPECT_EQ(file, Json({{"path", frag.string()}, {"contents", "[Unit]\nDescription=Secret\n\n\nKAVRIN_UNIT\n"},
                        {"invalidUtf8", false}}));

  // Bytes that are not UTF-8 are flagged, so the interface can ask before saving over them.
  auto latin = units.path("latin.service");
  te::spit(latin, "[Unit]\nDescription=Caf\xe9\n", 0644);
  fakes().scenario("systemctl", {{"units", {{"system", {{{"name", p + "latin.service"}, {"fragment", latin.string()}}}}}}});
  EXPECT_EQ(ipc.ok("systemd_unit_file", {{"sessionId", id}, {"unit", p + "latin"}}),
            Json({{"path", latin.string()}, {"contents", "[Unit]\nDescription=Caf\xef\xbf\xbd\n"}, {"invalidUtf8", true}}));

  // Writes: refused outside the unit folders (the assistant can call this), refused when unsafe.
  Json w = {{"sessionId", id}, {"contents", "[Unit]\n"}};
  auto write = [&](std::string path, Json extra = Json::object()) {
    Json j = w;
    j["path"] = path;
    j.update(extra);
    return j;
  };
  EXPECT_EQ(ipc.fails("systemd_write_unit", write("/etc/passwd")),
            "Unit files can only be written inside the systemd unit folders.");
  EXPECT_EQ(ipc.fails("systemd_write_unit", write("/etc/systemd/system/../passwd.x")),
            "Unit files can only be written inside the systemd unit folders.");
  EXPECT_EQ(ipc.fails("systemd_write_unit", write("relative.service")), "Unit path must be absolute.");
  EXPECT_EQ(ipc.fails("systemd_write_unit", write("/etc/systemd/system/a b.service")), "Unit path looks unsafe.");
  // No line of the user's text is reserved.
  ipc.ok("systemd_write_unit", write(units.path("m.service").string(), {{"contents", "A\nKAVRIN_UNIT x\nB"}, {"reload", false}}));
  EXPECT_EQ(te::slurp(units.path("m.service")), "A\nKAVRIN_UNIT x\nB\n");

  // Into a drop-in folder that does not exist yet, as root, then one reload.
  fakes().clear_log();
  auto drop = units.path("web.service.d") / "override.conf";
  ipc.ok("systemd_write_unit", write(drop.string(), {{"contents", "[Service]\nNice=5\n\n"}}));
  EXPECT_EQ(te::slurp(drop), "[Service]\nNice=5\n");
  struct stat st {};
  ::stat(drop.c_str(), &st);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(systemctl_calls(), (std::vector<std::string>{root() + " daemon-reload"}));

  // A failed write is reported although a reload would succeed: a new session without a password.
  std::string other = ipc.connect(u);
  fakes().clear_log();
  auto msg = ipc.fails("systemd_write_unit", {{"sessionId", other}, {"path", units.path("n.service").string()}, {"contents", "x"}});
  EXPECT_NE(msg.find("Could not write unit file: "), std::string::npos) << msg;
  EXPECT_NE(msg.find("password is required"), std::string::npos) << msg;
  EXPECT_TRUE(systemctl_calls().empty());
  EXPECT_FALSE(std::filesystem::exists(units.path("n.service")));

  // Text over the command-line limit travels on standard input.
  std::string big = "[Service]\n";
  while (big.size() < 200 * 1024) big += "Environment=PADDING=" + std::string(100, 'p') + "\n";
  ::chmod(drop.c_str(), 0640);
  struct stat was {};
  ::stat(drop.c_str(), &was);
  ipc.ok("systemd_write_unit", write(drop.string(), {{"contents", big}, {"reload", false}}));
  EXPECT_EQ(te::slurp(drop), big);
  // Replaced by a rename, never written over in place: a new file, with the old one's mode and
  // owner, and no sibling left behind.
  ::stat(drop.c_str(), &st);
  EXPECT_NE(st.st_ino, was.st_ino);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_uid, 0u);
  for (auto& e : std::filesystem::directory_iterator(drop.parent_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".kavrin-new.")) << e.path();

  // Outside the folders only the fragment systemd names for that very unit.
  TempDir elsewhere;
  ::chmod(elsewhere.path().c_str(), 0755);
  auto own = elsewhere / (p + "own.service");
  fakes().scenario("systemctl", {{"units", {{"system", {{{"name", p + "own.service"}, {"fragment", own.string()}}}}}}});
  ipc.ok("systemd_write_unit", write(own.string(), {{"reload", false}}));
  EXPECT_EQ(te::slurp(own), "[Unit]\n");
  EXPECT_EQ(ipc.fails("systemd_write_unit", write((elsewhere / (p + "other.service")).string())),
            "Unit files can only be written inside the systemd unit folders.");

  // A new system unit: "api.v2" gets ".service"; written as root, reloaded, enabled, started.
  fakes().scenario("systemctl", Json::object());
  fakes().clear_log();
  Json t = {{"name", " " + p + "api.v2 "}, {"description", "API"}, {"execStart", "/usr/bin/api"}, {"user", "www-data"}};
  EXPECT_EQ(ipc.ok("systemd_create_unit", {{"sessionId", id}, {"template", t}}), p + "api.v2.service");
  EXPECT_EQ(te::slurp(units.path("api.v2.service")),
            "[Unit]\nDescription=API\nAfter=network.target\n\n[Service]\nType=simple\nUser=www-data\n"
            "ExecStart=/usr/bin/api\nRestart=on-failure\n\n[Install]\nWantedBy=multi-user.target\n");
  EXPECT_EQ(systemctl_calls(),
            (std::vector<std::string>{root() + " daemon-reload", root() + " enable -- " + p + "api.v2.service",
                                      root() + " start -- " + p + "api.v2.service"}));
  EXPECT_EQ(fakes().state("systemctl")["units"]["system"][0]["active"], "active");

  // Refusals before anything is sent.
  fakes().clear_log();
  Json bad = t;
  bad["name"] = "a/b";
  EXPECT_EQ(ipc.fails("systemd_create_unit", {{"sessionId", id}, {"template", bad}}),
            "Unit name must be a simple identifier (e.g. myapp).");
  bad = t;
  bad["execStart"] = "  ";
  EXPECT_EQ(ipc.fails("systemd_create_unit", {{"sessionId", id}, {"template", bad}}), "ExecStart is required.");
  EXPECT_TRUE(systemctl_calls().empty());

  // A user unit: under the home folder, as the login user, no sudo at all; no User line.
  fakes().clear_log();
  Json ut = {{"name", p + "mine"}, {"description", "Mine"}, {"execStart", "/bin/true"}, {"user", "root"},
             {"scope", "user"}, {"start", false}};
  EXPECT_EQ(ipc.ok("systemd_create_unit", {{"sessionId", other}, {"template", ut}}), p + "mine.service");
  auto user_file = std::filesystem::path("/home") / u.name / ".config/systemd/user" / (p + "mine.service");
  EXPECT_EQ(te::slurp(user_file).find("User="), std::string::npos);
  ::stat(user_file.c_str(), &st);
  EXPECT_EQ(st.st_uid, uid_of(u.name));
  EXPECT_EQ(systemctl_calls(), (std::vector<std::string>{me() + " --user daemon-reload",
                                                         me() + " --user enable -- " + p + "mine.service"}));
  // And written back through the user scope, also as the login user.
  ipc.ok("systemd_write_unit", {{"sessionId", other}, {"path", user_file.string()}, {"contents", "[Unit]\n"}, {"scope", "user"}, {"reload", false}});
  EXPECT_EQ(te::slurp(user_file), "[Unit]\n");
  std::filesystem::remove(user_file);

  // Installing without root fails with the hint; a unit that does not start stays installed.
  Json sys = {{"name", p + "boom"}, {"description", "Boom"}, {"execStart", "/bin/false"}};
  auto install = ipc.fails("systemd_create_unit", {{"sessionId", other}, {"template", sys}});
  EXPECT_TRUE(install.starts_with("Could not install unit (need passwordless sudo?): ")) << install;
  fakes().scenario("systemctl", {{"rules", {{{"match", "^start -- .*boom"}, {"stderr", "Job failed.\n"}, {"exit", 1}}}}});
  EXPECT_EQ(ipc.fails("systemd_create_unit", {{"sessionId", id}, {"template", sys}}),
            "Installed " + p + "boom.service but start failed: Job failed.");
  EXPECT_TRUE(std::filesystem::exists(units.path("boom.service")));

  // The reload command on its own.
  fakes().clear_log();
  ipc.ok("systemd_daemon_reload", {{"sessionId", id}});
  EXPECT_NE(ipc.fails("systemd_daemon_reload", {{"sessionId", other}}).find("daemon-reload failed: Failed to reload"),
            std::string::npos);
  EXPECT_EQ(systemctl_calls(), (std::vector<std::string>{root() + " daemon-reload", me() + " daemon-reload"}));
}

INSTANTIATE_TEST_SUITE_P(Users, SystemdIpc, ::testing::Values(kBash, kDash), user_name);
