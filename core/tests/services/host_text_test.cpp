// The host services' text rules: unit names, the listing tables, unit texts and their golden
// renderings, unit paths, docker ps lines and ps rows.
#include <gtest/gtest.h>

#include "services/docker.hpp"
#include "services/process.hpp"
#include "services/systemd.hpp"

using namespace kavrin;
namespace sd = kavrin::systemd;

// Two rules are kept apart here. For an existing unit any dot counts as a suffix, so "a.b" stays
// and only a dotless name gains ".service"; even empty input does, giving ".service". A new name
// must end in a real unit type, so "api.v2" still gets ".service" appended.
TEST(SystemdText, UnitNames) {
  for (auto [in, want] : std::vector<std::pair<const char*, const char*>>{{"nginx", "nginx.service"},
                                                                         {"  nginx \t", "nginx.service"},
                                                                         {"cron.timer", "cron.timer"},
                                                                         {"a.b", "a.b"},
                                                                         {"", ".service"}})
    EXPECT_EQ(sd::normalize_unit_name(in), want) << in;
  // New units: a dot alone is not a unit type.
  for (auto [in, want] : std::vector<std::pair<const char*, const char*>>{{"myapp", "myapp.service"},
                                                                         {"myapp.service", "myapp.service"},
                                                                         {"api.v2", "api.v2.service"},
                                                                         {"web.socket", "web.socket"},
                                                                         {"nightly.timer", "nightly.timer"},
                                                                         {".service", ".service.service"}})
    EXPECT_EQ(sd::new_unit_name(in), want) << in;
  // A token passes only as a bare file name with an extension: a leading dot, a slash, a missing
  // suffix or the status bullet each rule it out.
  for (auto [token, ok] : std::vector<std::pair<const char*, bool>>{
           {"nginx.service", true}, {".hidden.service", false}, {"a/b.service", false}, {"noext", false}, {"●", false}})
    EXPECT_EQ(sd::looks_like_unit_file_name(token), ok) << token;
}

TEST(SystemdText, ListingTables) {
  // The text before the marker is the unit table, the text after it the unit-file table. Both hold
  // rows that must be dropped: three-word lines, a blank line and the "2 unit files listed."
  // footer.
  std::string out =
      "nginx.service loaded active running A   web\t server\n"
      "● broken.service not-found failed failed broken.service\n"
      "  cron.service   loaded   active   running\n"
      "short.service loaded active\n"
      "getty@tty1.service loaded active running Getty on tty1\n"
      "garbage line here\n"
      "\n"
      "__KAVRIN_FILES__\n"
      "nginx.service enabled enabled\n"
      "cron.service enabled\n"
      "idle.service disabled enabled\n"
      "getty@.service static -\n"
      "lonely.service\n"
      "nginx.service masked enabled\n"
      "2 unit files listed.\n";
  auto units = sd::parse_listing(out, false);
  sd::sort_and_filter(units, std::nullopt);
  // The tables are joined by name. idle.service and lonely.service exist only as files, so they
  // become loaded, inactive, dead; lonely.service has no state and keeps "". The template
  // getty@.service is skipped, the later nginx.service row (masked) replaces the earlier one
  // (enabled), and blank runs in a description shrink to one space.
  std::vector<sd::Unit> want = {
      {"broken.service", "not-found", "failed", "failed", "broken.service", "system", ""},
      {"cron.service", "loaded", "active", "running", "", "system", "enabled"},
      {"getty@tty1.service", "loaded", "active", "running", "Getty on tty1", "system", ""},
      {"idle.service", "loaded", "inactive", "dead", "", "system", "disabled"},
      {"lonely.service", "loaded", "inactive", "dead", "", "system", ""},
      {"nginx.service", "loaded", "active", "running", "A web server", "system", "masked"},
  };
  EXPECT_EQ(units, want);

  // Without the marker everything is the unit table; user scope marks the records.
  auto plain = sd::parse_listing("a.service loaded active running Thing\n", true);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].scope, "user");
  EXPECT_EQ(plain[0].unit_file_state, "");

  // Filters: blanks keep all, case folds, descriptions match; sort by scope then bytes.
  std::vector<sd::Unit> mixed = {{"b.service", "", "", "", "", "user", ""},
                                 {"Z.service", "", "", "", "", "system", ""},
                                 {"nginx.service", "", "", "", "Web", "system", ""},
                                 {"a.service", "", "", "", "NGINX proxy", "user", ""}};
  // Work on a copy, since sort_and_filter changes its vector in place and the same four records
  // are filtered again below.
  auto all = mixed;
  sd::sort_and_filter(all, std::string("   "));
  ASSERT_EQ(all.size(), 4u);
  // System units come before user units, then names compare by byte: "Z" (0x5A) sorts ahead of "n"
  // (0x6E), while a.service comes later only because of its user scope.
  EXPECT_EQ(all[0].name, "Z.service");
  EXPECT_EQ(all[1].name, "nginx.service");
  EXPECT_EQ(all[2].name, "a.service");
  auto nginx = mixed;
  sd::sort_and_filter(nginx, std::string(" NGINX "));
  ASSERT_EQ(nginx.size(), 2u);
  EXPECT_EQ(nginx[0].name, "nginx.service");
  // The name a.service does not contain the query; it is kept because its description "NGINX
  // proxy" matches once case is folded.
  EXPECT_EQ(nginx[1].name, "a.service");
}

TEST(SystemdText, SearchOutput) {
  std::string out;
  for (int i = 0; i < 3; ++i) out += "/etc/systemd/system/app.service\n";
  out += "/lib/systemd/system/getty@.service\n/x/y/other.service\n  \nbare.service\n";
  // Paths are cut to their last part, the three app.service hits collapse into one, and the getty@
  // template and the blank line vanish. The result keeps the order of first appearance, not
  // alphabetical order.
  EXPECT_EQ(sd::parse_search_output(out), (std::vector<std::string>{"app.service", "other.service", "bare.service"}));
}

TEST(SystemdText, NormalizeUnitText) {
  // Blank lines at the end collapse into one line feed and a missing one is added, but text that
  // is blank throughout becomes empty, not "\n". Carriage returns inside the text stay.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"[Unit]\nA=1\n\n\n  \n", "[Unit]\nA=1\n"},
           {"[Unit]\nA=1\nKAVRIN_UNIT\n\n", "[Unit]\nA=1\nKAVRIN_UNIT\n"},  // a line of the user's own
           {"[Unit]\r\nA=1", "[Unit]\r\nA=1\n"},
           {" \n\n\t\n", ""},
           {"", ""}})
    EXPECT_EQ(sd::normalize_unit_text(in), want) << in;
}

namespace {
sd::UnitTemplate tmpl(Json j) { return sd::UnitTemplate::from_json(j); }
}  // namespace

TEST(SystemdText, GoldenUnitTemplates) {
  Json minimal = {{"name", "myapp"}, {"description", "My app"}, {"execStart", "/usr/bin/myapp --serve"}};
  // Golden texts are compared byte for byte, so a change in section order, blank lines or a
  // default such as After=network.target shows up here.
  EXPECT_EQ(sd::render_unit_text(tmpl(minimal), false),
            "[Unit]\nDescription=My app\nAfter=network.target\n\n[Service]\nType=simple\n"
            "ExecStart=/usr/bin/myapp --serve\nRestart=on-failure\n\n[Install]\nWantedBy=multi-user.target\n");

  Json full = minimal;
  // Environment entries are trimmed, and those that are blank or lack "=" ("C") are dropped. An
  // explicit empty restart still writes "Restart=", unlike a missing key, which means on-failure.
  // Extra service lines lose trailing blanks but keep their indent, and unknown keys are ignored.
  full.update({{"workingDirectory", " /srv/app "},
               {"user", "www-data"},
               {"group", "www-data"},
               {"environmentFile", "/etc/app.env"},
               {"environment", {"A=1", "  B=2  ", "C", "   "}},
               {"after", "postgresql.service"},
               {"wantedBy", "graphical.target"},
               {"restart", ""},
               {"extraService", "LimitNOFILE=4096   \n\n  Nice=5\n"},
               {"unknownKey", 1}});
  EXPECT_EQ(sd::render_unit_text(tmpl(full), false),
            "[Unit]\nDescription=My app\nAfter=postgresql.service\n\n[Service]\nType=simple\n"
            "WorkingDirectory=/srv/app\nUser=www-data\nGroup=www-data\nEnvironmentFile=/etc/app.env\n"
            "Environment=A=1\nEnvironment=B=2\nExecStart=/usr/bin/myapp --serve\nRestart=\n"
            "LimitNOFILE=4096\n  Nice=5\n\n[Install]\nWantedBy=graphical.target\n");
  // The user scope: no User or Group, default.target.
  Json user = full;
  // Unlike restart, an empty wantedBy falls back to a default, and that default depends on the
  // scope: default.target for user units, multi-user.target for system ones.
  user["wantedBy"] = "";
  user["scope"] = "user";
  auto u = tmpl(user);
  EXPECT_EQ(sd::render_unit_text(u, true),
            "[Unit]\nDescription=My app\nAfter=postgresql.service\n\n[Service]\nType=simple\n"
            "WorkingDirectory=/srv/app\nEnvironmentFile=/etc/app.env\n"
            "Environment=A=1\nEnvironment=B=2\nExecStart=/usr/bin/myapp --serve\nRestart=\n"
            "LimitNOFILE=4096\n  Nice=5\n\n[Install]\nWantedBy=default.target\n");
  Json oneshot = minimal;
  oneshot["serviceType"] = "oneshot";
  // A oneshot service gets no Restart line, although the template's restart field defaults to
  // on-failure.
  EXPECT_EQ(sd::render_unit_text(tmpl(oneshot), false).find("Restart"), std::string::npos);

  EXPECT_THROW(tmpl({{"name", "x"}, {"description", "d"}}), DecodeError);
  EXPECT_THROW(tmpl({{"name", "x"}, {"description", "d"}, {"execStart", "e"}, {"scope", "global"}}), DecodeError);
  auto defaults = tmpl(minimal);
  EXPECT_TRUE(defaults.enable);
  EXPECT_TRUE(defaults.start);
  EXPECT_EQ(defaults.restart, "on-failure");

  // The quotes keep the shell from splitting the name at its semicolon, and "--" ends the options,
  // so a name starting with a dash is not read as one. daemon-reload takes no unit and stays bare.
  EXPECT_EQ(sd::join_systemctl_steps({"systemctl daemon-reload", "systemctl enable"}, "a;b.service"),
            "systemctl daemon-reload && systemctl enable -- 'a;b.service'");
}

TEST(SystemdText, UnitPaths) {
  auto sys = sd::unit_folders(false, "/root");
  auto usr = sd::unit_folders(true, "/home/kv/");
  EXPECT_EQ(usr, (std::vector<std::string>{"/home/kv/.config/systemd/user"}));
  // A unit file may sit directly in a folder or one level down in a ".d" drop-in folder, no
  // deeper. The "systemx" case guards against a plain prefix match that forgets the slash.
  for (auto [path, ok] : std::vector<std::pair<const char*, bool>>{
           {"/etc/systemd/system/app.service", true},
           {"/lib/systemd/system/nginx.service", true},
           {"/etc/systemd/system/app.service.d/override.conf", true},
           {"/etc/systemd/system/app.service.d/deeper/x.conf", false},
           {"/etc/systemd/system/../../passwd", false},
           {"/etc/systemd/system/..", false},
           {"/etc/systemd/systemx/app.service", false},
           {"/etc/systemd/system/", false},
           {"/etc/passwd", false},
           {"/etc/systemd/system/noext", false}})
    EXPECT_EQ(sd::inside_unit_folders(path, sys), ok) << path;
  EXPECT_TRUE(sd::inside_unit_folders("/home/kv/.config/systemd/user/a.service", usr));
  // Each scope accepts only its own folders: a valid system path is refused when checked against
  // the user's list.
  EXPECT_FALSE(sd::inside_unit_folders("/etc/systemd/system/a.service", usr));
}

TEST(DockerText, PsLines) {
  // Five tab-separated fields are required and the ports are optional. Whatever follows the fifth
  // tab is ports, further tabs included, and a trailing carriage return is removed. The four-field
  // line is dropped.
  std::string out =
      "abc\tweb\tnginx:1\tUp 2 hours\trunning\t0.0.0.0:80->80/tcp\t:::80->80/tcp\n"
      "def\tdb\tpostgres\tExited (0)\texited\t\r\n"
      "ghi\tq\tredis\tCreated\tcreated\n"
      "too\tfew\tparts\tonly\n"
      "\n";
  auto rows = docker::parse_ps(out);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (docker::Container{"abc", "web", "nginx:1", "Up 2 hours", "running",
                                        "0.0.0.0:80->80/tcp\t:::80->80/tcp"}));
  EXPECT_EQ(rows[1].ports, "");
  EXPECT_EQ(rows[1].state, "exited");
  EXPECT_EQ(rows[2].ports, "");
  EXPECT_TRUE(docker::parse_ps("").empty());
  // This pins only the length of the format string, so an edit to the format that changes its
  // length must update the number too.
  EXPECT_EQ(std::string(docker::kPsFormat).size(), 63u);

  // log_text adds a line feed between the streams only if the first lacks one, and skips a blank
  // second stream. join_docker_output always adds one, so " a \n" and " b " end up with an empty
  // line between them.
  EXPECT_EQ(docker::log_text("out\n", "err\n"), "out\nerr\n");
  EXPECT_EQ(docker::log_text("out", "err"), "out\nerr");
  EXPECT_EQ(docker::log_text("", "err"), "err");
  EXPECT_EQ(docker::log_text("out", "  \n"), "out");
  EXPECT_EQ(docker::join_docker_output(" a \n", " b "), " a \n\n b ");
  EXPECT_EQ(docker::join_docker_output("  ", " b "), " b ");
  EXPECT_EQ(docker::join_docker_output("\n", " "), "");
}

TEST(ProcessText, PsRowsAndCommand) {
  // The first six columns must be present and valid; the command may be empty, as for pid 7. "+42"
  // parses, while a negative pid, "n/a" as CPU, 4294967296 (one past 32 bits) and a five-column
  // row drop the line.
  std::string out =
      "  1 root          0.0  0.1 Ss   01:02:03 /sbin/init   splash\n"
      "+42 averyveryverylongusernamethirty2  12.5 3.25 R+ 00:01 python3\t-m  http.server\n"
      "7 kv 1.0 2.0 S 10:00\n"
      "-3 kv 1.0 2.0 S 10:00 bad pid\n"
      "8 kv n/a 2.0 S 10:00 bad cpu\n"
      "4294967296 kv 1 1 S 1 too big\n"
      "9 kv 1.0 2.0 S\n"
      "\n";
  auto rows = process::parse_list(out);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].pid, 1u);
  EXPECT_EQ(rows[0].command, "/sbin/init splash");
  EXPECT_EQ(rows[1].user, "averyveryverylongusernamethirty2");
  EXPECT_EQ(rows[1].cpu_percent, 12.5f);
  EXPECT_EQ(rows[1].command, "python3 -m http.server");
  EXPECT_EQ(rows[2].command, "");
  EXPECT_EQ(rows[1].to_json()["memPercent"].dump(), "3.25");
  process::ProcessInfo p;
  p.cpu_percent = 0.1f;
  // 0.1f widened straight to double would print as 0.10000000149011612, so to_json has to produce
  // the short decimal form.
  EXPECT_EQ(p.to_json()["cpuPercent"].dump(), "0.1");

  // Without arguments the list is sorted by CPU and cut to 80 rows. "user:32" widens the column so
  // that long names are not shortened, and the trailing "=" signs suppress the header, which would
  // otherwise reach the parser.
  EXPECT_EQ(process::list_command(std::nullopt, std::nullopt),
            "ps -eo pid=,user:32=,%cpu=,%mem=,stat=,etime=,args= --sort=-%cpu 2>/dev/null | head -n 80");
  EXPECT_NE(process::list_command(0, std::string("mem")).find("--sort=-%mem 2>/dev/null | head -n 1"), std::string::npos);
  // Limits above the cap are cut, 1000 to 500, and a pid sort is ascending, hence no minus sign.
  EXPECT_NE(process::list_command(1000, std::string("pid")).find("--sort=pid 2>/dev/null | head -n 500"), std::string::npos);

  // Pids must fit a positive signed 32-bit number. To kill, 0 means the caller's own process
  // group, and 4294967295 would wrap to -1, which addresses every process it may signal.
  for (uint64_t bad : {uint64_t(0), uint64_t(2147483648u), uint64_t(4294967295u)})
    EXPECT_THROW(process::check_pid(bad), CoreError) << bad;
  EXPECT_NO_THROW(process::check_pid(2147483647u));
}
