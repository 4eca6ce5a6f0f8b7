// The recipe commands through kavrin-ipc against a loopback sshd whose apt-get is the harness's fake,
// for the bash and the dash user with their password sudo rule: the catalogue and packages, probes
// with test recipes that leave marker files, and install and uninstall runs, their log, their events,
// their refusals and their cancel. The secret watcher runs through every test.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "recipe_support.hpp"
#include "services/packages.hpp"
#include "services_support.hpp"

using namespace kavrin;
using namespace kavrin::testing;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Every command line on this machine (the test server is local) that holds `needle` (with `start`,
// that begins with it: the program itself rather than a shell or sudo that names it).
std::vector<std::string> processes_with(const std::string& needle, bool start = false) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = te::slurp(e.path() / "cmdline");
    for (auto& c : cmd)
      if (c == '\0') c = ' ';
    auto at = cmd.find(needle);
    if (at != std::string::npos && (!start || at == 0) && cmd.find("kv_list") == std::string::npos)
      out.push_back(name + ": " + cmd);
  }
  return out;
}

// A folder both root and the test users write their marker files into.
class MarkDir {
 public:
  MarkDir() { ::chmod(dir_.path().c_str(), 0777); }
  std::string path() const { return dir_.path().string(); }
  bool has(const std::string& name) const { return fs::exists(dir_.path() / name); }
  std::string read(const std::string& name) const { return te::slurp(dir_.path() / name); }

 private:
  TempDir dir_;
};

class RecipesIpc : public FakeServerSuite {
 protected:
  fs::path recipes_dir() const { return home_.path() / ".local/share/app.kavrin.desktop/recipes"; }
  void put(const std::string& file, const std::string& text) {
    fs::create_directories(recipes_dir());
    write_file(recipes_dir() / file, text);
  }
  static bool finished(const Json& run) {
    auto s = run.value("status", "");
    return s == "completed" || s == "failed" || s == "cancelled";
  }
  // The run's record once an event says it has finished.
  Json wait_finished(ServicesIpc& ipc, const std::string& id, std::chrono::seconds limit = std::chrono::seconds(60)) {
    Json last;
    bool done = ipc.wait_until(
        [&] {
          for (auto& e : ipc.events_named("services://update"))
            if (e["payload"]["id"] == id && finished(e["payload"])) {
              last = e["payload"];
              return true;
            }
          return false;
        },
        limit);
    EXPECT_TRUE(done) << "run " << id << " did not finish";
    return last;
  }
  // Waits until the run's log (as its events carry it) holds `line`.
  bool wait_log(ServicesIpc& ipc, const std::string& id, const std::string& line) {
    return ipc.wait_until(
        [&] {
          auto ev = ipc.events_named("services://update");
          for (auto it = ev.rbegin(); it != ev.rend(); ++it)
            if ((*it)["payload"]["id"] == id) {
              for (auto& l : (*it)["payload"]["log"])
                if (l == line) return true;
              return false;
            }
          return false;
        },
        std::chrono::seconds(30));
  }
  Json runs(ServicesIpc& ipc) { return ipc.ok("services_runs", Json::object()); }

  MarkDir mark_;
};

}  // namespace

TEST_P(RecipesIpc, CatalogueAndPackages) {
  ServicesIpc ipc(home_, *server_->sshd);
  auto list = ipc.ok("services_catalogue", Json::object());
  ASSERT_EQ(list.size(), 9u);
  EXPECT_EQ(list[0]["id"], "certbot");
  EXPECT_EQ(ipc.ok("catalogue_list_installed", Json::object()), Json::array());

  std::string body = minimal_recipe("pkg-declared");
  auto p = ipc.ok("catalogue_install", {{"recipeId", " pkg "}, {"yamlBody", body}, {"sha256", recipes::sha256_hex(body)},
                                        {"panelHtml", "\n<b>panel</b>\n"}});
  EXPECT_EQ(p, (Json{{"recipeId", "pkg"}, {"hasPanel", true}, {"yamlPath", (recipes_dir() / "pkg.yaml").string()}}));
  EXPECT_EQ(ipc.ok("catalogue_panel_html", {{"recipeId", "pkg"}}), "<b>panel</b>");
  EXPECT_EQ(ipc.ok("catalogue_panel_html", {{"recipeId", "none"}}), nullptr);
  list = ipc.ok("services_catalogue", Json::object());
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list[5]["id"], "pkg-declared");
  EXPECT_EQ(list[5]["external"], true);
  EXPECT_EQ(list[5]["hasPanel"], false);  // the page is named after the package's id, not the declared one
  EXPECT_EQ(ipc.ok("catalogue_list_installed", Json::object()).size(), 1u);

  for (std::string bad : {std::string("a/b"), std::string("x\0y", 3), std::string("..")}) {
    EXPECT_EQ(ipc.fails("catalogue_remove", {{"recipeId", bad}}), "Invalid recipe id.");
    EXPECT_EQ(ipc.fails("catalogue_panel_html", {{"recipeId", bad}}), "Invalid recipe id.");
  }
  EXPECT_EQ(ipc.ok("catalogue_remove", {{"recipeId", "pkg"}}), nullptr);
  EXPECT_EQ(ipc.ok("catalogue_list_installed", Json::object()), Json::array());

  put("broken.yaml", "id: [x\n");
  EXPECT_THAT(ipc.fails("services_catalogue", Json::object()), ::testing::StartsWith("Recipe broken is invalid: "));
}

TEST_P(RecipesIpc, ProbesEveryRecipeInOneExec) {
  const auto m = mark_.path();
  // Each detect in the batch notes its exec's shell; the batch shares one.
  auto note = [&](const std::string& id) { return "echo $$ >> " + m + "/shells; touch " + m + "/" + id + ".detect"; };
  put("p1.yaml", "id: p-healthy\nname: H\nversion: 1\nsummary: s\ndetect: |\n  " + note("p-healthy") +
                     "\n  echo '  v1.0  '\n  echo more\nhealth: echo fine; exit 0\n");
  put("p2.yaml", "id: p-missing\nname: M\nversion: 1\nsummary: s\ndetect: " + note("p-missing") +
                     "; exit 1\nhealth: touch " + m + "/p-missing.health\n");
  put("p3.yaml", "id: p-unhealthy\nname: U\nversion: 1\nsummary: s\ndetect: " + note("p-unhealthy") +
                     "\nhealth: exit 3\n");
  put("p4.yaml", "id: p-installed\nname: I\nversion: 1\nsummary: s\ndetect: " + note("p-installed") + "; echo 'ver 2'\n");
  put("p5.yaml", "id: p-odd\nname: O\nversion: 1\nsummary: s\ndetect: " + note("p-odd") + "; exit 7\n");
  // A failing command inside detect ends only that recipe's subshell (set -e).
  put("p6.yaml", "id: p-sete\nname: E\nversion: 1\nsummary: s\ndetect: |\n  false\n  touch " + m + "/sete-ran\n");
  // Ids with quotes and line breaks are probed in the batch under their own markers, even beside an
  // id that differs from them only by those (once they shared a marker: "p-quote" read as p'-quote's).
  put("p7.yaml", "id: \"p'quote\"\nname: Q\nversion: 1\nsummary: s\ndetect: echo $$ > " + m +
                     "/alone; echo q\nhealth: 'true'\n");
  put("p9.yaml", "id: \"p\\r\\nquote\"\nname: Q2\nversion: 1\nsummary: s\ndetect: exit 1\n");
  put("p10.yaml", "id: pquote\nname: Q3\nversion: 1\nsummary: s\ndetect: exit 1\n");
  put("p8.yaml", "id: 'p\\back\\n'\nname: B\nversion: 1\nsummary: s\ndetect: echo back\nhealth: 'true'\n");

  ServicesIpc ipc(home_, *server_->sshd);
  std::string id = ipc.connect(GetParam());
  auto all = ipc.ok("services_probe", {{"sessionId", id}});
  ASSERT_EQ(all.size(), 19u);
  std::map<std::string, Json> by_id;
  std::vector<std::string> order;
  for (auto& p : all) {
    order.push_back(p["recipeId"]);
    by_id[p["recipeId"]] = p;
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << ::testing::PrintToString(order);
  auto row = [](const char* rid, const char* state, const char* detect, Json health) {
    return Json{{"recipeId", rid}, {"state", state}, {"detectOutput", detect}, {"healthOutput", health}};
  };
  EXPECT_EQ(by_id["p-healthy"], row("p-healthy", "healthy", "v1.0", "fine"));
  EXPECT_EQ(by_id["p-missing"], row("p-missing", "missing", "", nullptr));
  EXPECT_EQ(by_id["p-unhealthy"], row("p-unhealthy", "unhealthy", "", nullptr));
  EXPECT_EQ(by_id["p-installed"], row("p-installed", "installed", "ver 2", nullptr));
  EXPECT_EQ(by_id["p-odd"], row("p-odd", "missing", "", nullptr));
  EXPECT_EQ(by_id["p-sete"], row("p-sete", "missing", "", nullptr));
  EXPECT_EQ(by_id["p'quote"], row("p'quote", "healthy", "q", nullptr));
  EXPECT_EQ(by_id["p\r\nquote"], row("p\r\nquote", "missing", "", nullptr));
  EXPECT_EQ(by_id["pquote"], row("pquote", "missing", "", nullptr));
  // Backslashes survive printf under dash too, so this block is matched in the batch (no health text).
  EXPECT_EQ(by_id["p\\back\\n"], row("p\\back\\n", "healthy", "back", nullptr));
  EXPECT_FALSE(mark_.has("p-missing.health"));
  EXPECT_FALSE(mark_.has("sete-ran"));
  for (auto r : {"p-healthy", "p-missing", "p-unhealthy", "p-installed", "p-odd"}) EXPECT_TRUE(mark_.has(std::string(r) + ".detect")) << r;
  std::set<std::string> shells;
  std::istringstream ss(mark_.read("shells"));
  for (std::string l; std::getline(ss, l);) shells.insert(l);
  EXPECT_EQ(shells.size(), 1u) << mark_.read("shells");
  EXPECT_EQ(shells.count(mark_.read("alone").substr(0, mark_.read("alone").size() - 1)), 1u);

  // The single path trims the whole output, then takes its first line as it is.
  EXPECT_EQ(ipc.ok("services_probe_one", {{"sessionId", id}, {"recipeId", "p-healthy"}}),
            row("p-healthy", "healthy", "v1.0  ", "fine"));
  EXPECT_EQ(ipc.ok("services_probe_one", {{"sessionId", id}, {"recipeId", "p-unhealthy"}}),
            row("p-unhealthy", "unhealthy", "", ""));
  EXPECT_EQ(ipc.fails("services_probe_one", {{"sessionId", id}, {"recipeId", "P-HEALTHY"}}),
            "Unknown service recipe: P-HEALTHY");
  auto gone = ipc.call("services_probe", {{"sessionId", "no-such-session"}});
  EXPECT_EQ(gone["err"]["kind"], "session_not_found") << gone.dump();
}

TEST_P(RecipesIpc, TwoThousandRecipesAreProbedInOneExec) {
  // About 330 KiB of script: past the 128 KiB a command line may hold, so it travels on standard input.
  const auto m = mark_.path();
  for (int i = 0; i < 2000; ++i) {
    std::string padding(100, 'x');
    std::string detect = i % 3 == 0 ? "exit 1" : "echo " + padding;
    put("bulk" + std::to_string(i) + ".yaml", "id: bulk-" + std::to_string(i) + "\nname: N\nversion: 1\nsummary: s\ndetect: " +
                                                detect + "\nhealth: echo $$ >> " + m + "/shells\n");
  }
  ServicesIpc ipc(home_, *server_->sshd);
  std::string id = ipc.connect(GetParam());
  auto all = ipc.ok("services_probe", {{"sessionId", id}});
  ASSERT_EQ(all.size(), 2009u);
  size_t healthy = 0, missing = 0;
  for (auto& p : all) {
    std::string rid = p["recipeId"];
    if (!rid.starts_with("bulk-")) continue;
    int n = std::stoi(rid.substr(5));
    if (n % 3 == 0) {
      EXPECT_EQ(p["state"], "missing") << rid;
      ++missing;
    } else {
      EXPECT_EQ(p["state"], "healthy") << rid;
      EXPECT_EQ(p["detectOutput"], std::string(100, 'x')) << rid;
      ++healthy;
    }
  }
  EXPECT_EQ(missing, 667u);
  EXPECT_EQ(healthy, 1333u);
  // Every health check ran in the batch's one shell: none was probed by itself.
  std::set<std::string> shells;
  std::istringstream ss(mark_.read("shells"));
  for (std::string l; std::getline(ss, l);) shells.insert(l);
  EXPECT_EQ(shells.size(), 1u);
}

TEST_P(RecipesIpc, InstallAndUninstallRunsStreamTheirLog) {
  const auto& u = GetParam();
  put("r.yaml", R"(id: r-apt
name: Apt Test
version: 1
summary: s
detect: exit 1
install:
  - name: Update
    run: sudo apt-get update -qq
  - name: Lines
    run: |
      i=0
      while [ $i -lt 600 ]; do echo "line $i"; i=$((i+1)); done
      printf 'crlf\r\n'
  - name: Guarded
    when: test -e /nonexistent/path
    run: touch /tmp/never
  - name: Optional
    required: false
    run: |
      echo warn-out
      exit 100
uninstall:
  - name: Remove
    run: sudo apt-get remove -y -qq thing
  - name: Fail
    run: exit 1
  - name: After
    run: echo never
)");
  put("s.yaml", minimal_recipe("r-noun", "install: [{name: a, run: 'true'}]\n"));
  ServicesIpc ipc(home_, *server_->sshd);
  std::string sid = ipc.connect(u);

  auto started = ipc.ok("services_install", {{"sessionId", sid}, {"recipeId", "r-apt"}, {"sudoPassword", u.password}});
  EXPECT_EQ(started["status"], "preparing");
  EXPECT_EQ(started["stepTotal"], 4);
  EXPECT_EQ(started["recipeName"], "Apt Test");
  EXPECT_EQ(started["log"], Json::array());
  auto done = wait_finished(ipc, started["id"]);
  EXPECT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(done["error"], nullptr);
  EXPECT_EQ(done["stepIndex"], 4);
  EXPECT_EQ(done["currentStep"], nullptr);
  EXPECT_TRUE(done["finishedAt"].is_string());
  auto log = done["log"];
  ASSERT_EQ(log.size(), 500u);
  // The newest 500 lines: the "→ Lines" line and the first lines of that step are gone.
  std::vector<std::string> tail(log.end() - 7, log.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"  line 599", "  crlf", "→ Guarded", "  skipped (Guarded)", "→ Optional",
                                            "  warn-out", "  warning: Step 'Optional' failed with exit code 100."}));
  EXPECT_EQ(log[0], "  line 106");
  EXPECT_EQ(calls_of("apt-get"), (std::vector<std::string>{root() + " update -qq"}));
  EXPECT_FALSE(fs::exists("/tmp/never"));
  // Paced: far fewer events than log lines, and the last carries the final record.
  auto events = ipc.events_named("services://update");
  EXPECT_LT(events.size(), 200u);
  EXPECT_EQ(events.back()["payload"], done);
  EXPECT_EQ(runs(ipc)[0], done);

  // The uninstall: the sudo cache is already primed; a required step fails and ends the run there.
  fakes().clear_log();
  auto un = ipc.ok("services_uninstall", {{"sessionId", sid}, {"recipeId", "r-apt"}, {"sudoPassword", nullptr}});
  auto failed = wait_finished(ipc, un["id"]);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "Step 'Fail' failed with exit code 1.");
  EXPECT_EQ(failed["stepIndex"], 1);
  EXPECT_EQ(failed["currentStep"], nullptr);
  EXPECT_EQ(failed["log"], (Json{"→ Remove", "  Reading package lists... Done", "→ Fail"}));
  EXPECT_EQ(calls_of("apt-get"), (std::vector<std::string>{root() + " remove -y -qq thing"}));

  // Refusals.
  EXPECT_EQ(ipc.fails("services_uninstall", {{"sessionId", sid}, {"recipeId", "r-noun"}, {"sudoPassword", nullptr}}),
            "Recipe r-noun has no Uninstall steps.");
  EXPECT_EQ(ipc.fails("services_install", {{"sessionId", sid}, {"recipeId", "nope"}, {"sudoPassword", nullptr}}),
            "Unknown service recipe: nope");
  EXPECT_EQ(ipc.fails("services_cancel", {{"runId", "never-was"}}), "Service run never-was is unknown.");
  auto nosession = ipc.call("services_install", {{"sessionId", "gone"}, {"recipeId", "r-apt"}, {"sudoPassword", nullptr}});
  EXPECT_EQ(nosession["err"]["kind"], "session_not_found");

  // A finished run: cancel accepted, nothing changes; listing oldest first; clearing empties it.
  EXPECT_EQ(ipc.ok("services_cancel", {{"runId", started["id"]}}), nullptr);
  auto listed = runs(ipc);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], done);
  EXPECT_EQ(listed[1]["id"], un["id"]);
  ipc.ok("services_clear_finished", Json::object());
  EXPECT_EQ(runs(ipc), Json::array());
}

TEST_P(RecipesIpc, AWrongSudoPasswordRunsNoStep) {
  put("r.yaml", minimal_recipe("r-pw", "install: [{name: Root, run: sudo apt-get update}]\n"));
  ServicesIpc ipc(home_, *server_->sshd);
  std::string sid = ipc.connect(GetParam());
  auto run = ipc.ok("services_install", {{"sessionId", sid}, {"recipeId", "r-pw"}, {"sudoPassword", "not it"}});
  auto done = wait_finished(ipc, run["id"]);
  EXPECT_EQ(done["status"], "failed");
  EXPECT_EQ(done["error"], "Could not cache sudo credentials. Check the sudo password.");
  EXPECT_EQ(done["stepIndex"], 0);
  EXPECT_EQ(done["log"], Json{"Caching sudo credentials…"});
  EXPECT_TRUE(calls_of("apt-get").empty());
}

TEST_P(RecipesIpc, CancelEndsTheRemoteStepFirst) {
  const auto& u = GetParam();
  const auto m = mark_.path();
  const std::string tag = std::to_string(::getpid()) + (u.name == std::string(kBash.name) ? "1" : "2");
  put("r.yaml", "id: r-nap\nname: Nap\nversion: 1\nsummary: s\ndetect: exit 1\ninstall:\n"
                "  - name: Nap\n    run: |\n      sudo sleep 31" + tag + " &\n      sleep 32" + tag +
                    " &\n      echo napping\n      wait\n"
                "  - name: After\n    run: touch " + m + "/after\n"
                "uninstall:\n  - name: U\n    run: 'true'\n");
  put("w.yaml", "id: r-when\nname: When\nversion: 1\nsummary: s\ndetect: exit 1\ninstall:\n"
                "  - name: Guard\n    when: touch " + m + "/when-started; sleep 33" + tag + "\n    run: touch " + m +
                    "/guard-ran\n");
  ServicesIpc ipc(home_, *server_->sshd);
  std::string sid = ipc.connect(u);
  std::string other = ipc.connect(u);

  auto run = ipc.ok("services_install", {{"sessionId", sid}, {"recipeId", "r-nap"}, {"sudoPassword", u.password}});
  std::string rid = run["id"];
  ASSERT_TRUE(wait_log(ipc, rid, "  napping"));
  // Both sleeps run, root's under sudo among them.
  ASSERT_TRUE(ipc.wait_until(
      [&] { return !processes_with("sleep 31" + tag, true).empty() && !processes_with("sleep 32" + tag, true).empty(); },
      std::chrono::seconds(10)));
  // One unfinished run of a recipe per session, whatever the action; another session may start one.
  EXPECT_EQ(ipc.fails("services_install", {{"sessionId", sid}, {"recipeId", "r-nap"}, {"sudoPassword", nullptr}}),
            "A install run for Nap is already in progress.");
  EXPECT_EQ(ipc.fails("services_uninstall", {{"sessionId", sid}, {"recipeId", "r-nap"}, {"sudoPassword", nullptr}}),
            "A uninstall run for Nap is already in progress.");
  auto second = ipc.ok("services_uninstall", {{"sessionId", other}, {"recipeId", "r-nap"}, {"sudoPassword", nullptr}});
  wait_finished(ipc, second["id"]);

  // Clearing leaves the running one.
  ipc.ok("services_clear_finished", Json::object());
  auto listed = runs(ipc);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], rid);
  EXPECT_EQ(listed[0]["status"], "running");

  EXPECT_EQ(ipc.ok("services_cancel", {{"runId", rid}}), nullptr);
  auto done = wait_finished(ipc, rid);
  // Reported only once the step's processes, root's included, are gone.
  EXPECT_EQ(processes_with("sleep 31" + tag), std::vector<std::string>{});
  EXPECT_EQ(processes_with("sleep 32" + tag), std::vector<std::string>{});
  EXPECT_EQ(done["status"], "cancelled");
  EXPECT_EQ(done["error"], nullptr);
  EXPECT_TRUE(done["finishedAt"].is_string());
  EXPECT_EQ(done["stepIndex"], 0);
  EXPECT_FALSE(mark_.has("after"));

  // A cancel while a step's `when` check runs ends the check and sends no run command.
  auto w = ipc.ok("services_install", {{"sessionId", sid}, {"recipeId", "r-when"}, {"sudoPassword", nullptr}});
  ASSERT_TRUE(ipc.wait_until([&] { return mark_.has("when-started") && !processes_with("sleep 33" + tag, true).empty(); },
                             std::chrono::seconds(20)));
  ipc.ok("services_cancel", {{"runId", w["id"]}});
  auto wd = wait_finished(ipc, w["id"]);
  EXPECT_EQ(processes_with("sleep 33" + tag), std::vector<std::string>{});
  EXPECT_EQ(wd["status"], "cancelled");
  EXPECT_EQ(wd["log"], Json{"→ Guard"});
  EXPECT_FALSE(mark_.has("guard-ran"));
}

INSTANTIATE_TEST_SUITE_P(Users, RecipesIpc, ::testing::Values(kBash, kDash), user_name);
