// The nine built-in recipes, script by script: every text is held here line by line, so a change to
// a built-in script shows as a failing line.
#include <gtest/gtest.h>

#include "services/builtin_recipes.hpp"
#include "services/recipe.hpp"

using namespace kavrin::recipes;

namespace {

// The lines, each ending in a line feed.
std::string lines(std::initializer_list<const char*> ls) {
  std::string out;
  // The inner += returns out itself, so the line feed is appended right after the line. The last
  // line gets one as well, as in the parsed scripts it is compared with.
  for (const char* l : ls) (out += l) += "\n";
  return out;
}

// Builds the detect script that most of the recipes share. A missing command exits 1; a command
// that is present exits 0, and if its version call fails the fallback word is printed instead, so
// detection does not depend on the version text. For Redis the command is redis-server and the
// fallback redis.
std::string detect_of(const char* cmd, const char* version, const char* fallback) {
  return std::string("if command -v ") + cmd + " >/dev/null 2>&1; then\n  " + version + " || echo " + fallback +
         "\n  exit 0\nfi\nexit 1\n";
}

// Keeps package configuration from stopping at a question nobody can answer. It heads each script
// that calls apt-get, since an export lasts only as long as the shell that made it.
const char* kApt = "export DEBIAN_FRONTEND=noninteractive";

// The entries in goldens() are filled in by position, so the order of these members must match the
// order of the values there. Version and panel have no member because they are the same for each
// recipe; the test checks them as constants.
struct Golden {
  const char* id;
  const char* name;
  const char* summary;
  const char* category;
  // Empty for a recipe that lists no port, as with docker or ufw. The order counts: 80 comes
  // before 443 for nginx.
  std::vector<uint16_t> ports;
  std::vector<std::string> config_paths;
  // Complete script texts with their final line feeds, so a changed blank or line break fails just
  // like a changed command.
  std::string detect, health;
  // Steps are compared as whole values and in order. Their order matters to the host too: for
  // docker the repository has to be added before the packages from it can be installed.
  std::vector<RecipeStep> install, uninstall;
};

// The entries stand in the order of builtin_recipes(), because the test pairs the two by index; a
// recipe added or moved there needs the same change here. Even a comment inside a script counts,
// like the one on keeping the distro's python3. Each command of the uninstall scripts ends in ||
// true, so removing something already gone does not stop the rest.
std::vector<Golden> goldens() {
  // The UFW step allows SSH before it enables the firewall, as the session would otherwise be cut
  // off. The fourth field of SSH_CONNECTION is the server's port. If it is 2222, kv_ok goes back
  // to 0 and only a successful rule for 2222/tcp sets it to 1; if it is empty, 22 or not a number,
  // the OpenSSH or 22/tcp rule is enough. With kv_ok at 0 the step exits 1 and the firewall stays
  // off.
  return {
      {"docker",
       "Docker Engine",
       "Container runtime with the Compose plugin",
       "runtime",
       {},
       {"/etc/docker/daemon.json"},
       detect_of("docker", "docker --version 2>/dev/null", "docker"),
       lines({"docker info >/dev/null 2>&1"}),
       {{"Install prerequisites",
         lines({kApt, "sudo apt-get update -qq", "sudo apt-get install -y -qq ca-certificates curl gnupg"}), {}, true},
        {"Add Docker apt repository",
         lines({kApt, "sudo install -m 0755 -d /etc/apt/keyrings", "kv_key=$(mktemp)", "trap 'rm -f \"$kv_key\"' EXIT",
                "curl -fsSL --proto '=https' --tlsv1.2 -o \"$kv_key\" https://download.docker.com/linux/ubuntu/gpg",
                "sudo gpg --dearmor --yes -o /etc/apt/keyrings/docker.gpg \"$kv_key\"",
                "sudo chmod a+r /etc/apt/keyrings/docker.gpg", ". /etc/os-release",
                "echo \"deb [arch=$(dpkg --print-architecture) signed-by=/etc/apt/keyrings/docker.gpg] "
                "https://download.docker.com/linux/ubuntu ${VERSION_CODENAME} stable\" | sudo tee "
                "/etc/apt/sources.list.d/docker.list >/dev/null"}),
         "! test -f /etc/apt/keyrings/docker.gpg", true},
        {"Install Docker Engine and Compose",
         lines({kApt, "sudo apt-get update -qq",
                "sudo apt-get install -y -qq docker-ce docker-ce-cli containerd.io docker-buildx-plugin "
                "docker-compose-plugin",
                "sudo systemctl enable --now docker"}),
         {}, true},
        {"Allow current user to use Docker",
         lines({"sudo usermod -aG docker \"$USER\" || true",
                "echo \"Log out and back in (or reconnect) for group membership to apply.\""}),
         {}, true}},
       {{"Stop Docker", lines({"sudo systemctl disable --now docker || true"}), {}, false},
        {"Remove Docker packages",
         lines({kApt,
                "sudo apt-get remove -y -qq docker-ce docker-ce-cli containerd.io docker-buildx-plugin "
                "docker-compose-plugin || true",
                "sudo apt-get autoremove -y -qq || true"}),
         {}, true}}},
      {"nginx",
       "Nginx",
       "Reverse proxy and static web server",
       "web",
       {80, 443},
       {"/etc/nginx/nginx.conf", "/etc/nginx/sites-available", "/etc/nginx/sites-enabled"},
       detect_of("nginx", "nginx -v 2>&1", "nginx"),
       lines({"systemctl is-active --quiet nginx"}),
       {{"Install Nginx",
         lines({kApt, "sudo apt-get update -qq", "sudo apt-get install -y -qq nginx", "sudo systemctl enable --now nginx"}),
         {}, true},
        {"Verify configuration", lines({"sudo nginx -t"}), {}, true}},
       {{"Stop and remove Nginx",
         lines({kApt, "sudo systemctl disable --now nginx || true", "sudo apt-get remove -y -qq nginx nginx-common || true",
                "sudo apt-get autoremove -y -qq || true"}),
         {}, true}}},
      {"postgresql",
       "PostgreSQL",
       "Relational database server",
       "database",
       {5432},
       {"/etc/postgresql"},
       lines({"if command -v psql >/dev/null 2>&1; then", "  psql --version 2>/dev/null || echo postgresql", "  exit 0",
              "fi", "if systemctl list-unit-files 'postgresql*' 2>/dev/null | grep -q postgresql; then",
              "  echo postgresql", "  exit 0", "fi", "exit 1"}),
       lines({"systemctl is-active --quiet postgresql || systemctl is-active --quiet postgresql@*"}),
       {{"Install PostgreSQL",
         lines({kApt, "sudo apt-get update -qq", "sudo apt-get install -y -qq postgresql postgresql-contrib",
                "sudo systemctl enable --now postgresql"}),
         {}, true},
        {"Show cluster status", lines({"sudo -u postgres psql -c 'SELECT version();' || true"}), {}, false}},
       {{"Stop and remove PostgreSQL",
         lines({kApt, "sudo systemctl disable --now postgresql || true",
                "sudo apt-get remove -y -qq postgresql postgresql-contrib || true",
                "sudo apt-get autoremove -y -qq || true"}),
         {}, true}}},
      {"redis",
       "Redis",
       "In-memory data store",
       "database",
       {6379},
       {"/etc/redis/redis.conf"},
       detect_of("redis-server", "redis-server --version 2>/dev/null", "redis"),
       lines({"systemctl is-active --quiet redis-server || systemctl is-active --quiet redis"}),
       {{"Install Redis",
         lines({kApt, "sudo apt-get update -qq", "sudo apt-get install -y -qq redis-server",
                "sudo systemctl enable --now redis-server"}),
         {}, true},
        {"Ping Redis", lines({"redis-cli ping || sudo redis-cli ping || true"}), {}, false}},
       {{"Stop and remove Redis",
         lines({kApt, "sudo systemctl disable --now redis-server || true", "sudo apt-get remove -y -qq redis-server || true",
                "sudo apt-get autoremove -y -qq || true"}),
         {}, true}}},
      {"node",
       "Node.js",
       "Node.js 22 LTS runtime (NodeSource)",
       "runtime",
       {},
       {},
       detect_of("node", "node --version 2>/dev/null", "node"),
       lines({"command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1"}),
       {{"Add NodeSource repository",
         lines({kApt, "sudo apt-get update -qq", "sudo apt-get install -y -qq ca-certificates curl gnupg",
                "kv_setup=$(mktemp)", "trap 'rm -f \"$kv_setup\"' EXIT",
                "curl -fsSL --proto '=https' --tlsv1.2 -o \"$kv_setup\" https://deb.nodesource.com/setup_22.x",
                "sudo -E bash \"$kv_setup\""}),
         "! test -f /etc/apt/sources.list.d/nodesource.list", true},
        {"Install Node.js", lines({kApt, "sudo apt-get install -y -qq nodejs", "node --version", "npm --version"}), {},
         true}},
       {{"Remove Node.js",
         lines({kApt, "sudo apt-get remove -y -qq nodejs || true", "sudo rm -f /etc/apt/sources.list.d/nodesource.list || true",
                "sudo apt-get autoremove -y -qq || true"}),
         {}, true}}},
      {"python",
       "Python",
       "Python 3 + pip + venv tooling",
       "runtime",
       {},
       {},
       detect_of("python3", "python3 --version 2>/dev/null", "python3"),
       lines({"command -v python3 >/dev/null 2>&1 && python3 -m pip --version >/dev/null 2>&1"}),
       {{"Install Python 3 toolchain",
         lines({kApt, "sudo apt-get update -qq",
                "sudo apt-get install -y -qq python3 python3-pip python3-venv python3-dev build-essential",
                "python3 --version", "python3 -m pip --version || true"}),
         {}, true}},
       {{"Remove Python tooling packages",
         lines({kApt, "# Keep the distro python3 binary; only drop the extras we added.",
                "sudo apt-get remove -y -qq python3-pip python3-venv python3-dev || true",
                "sudo apt-get autoremove -y -qq || true"}),
         {}, true}}},
      {"certbot",
       "Certbot",
       "Let's Encrypt TLS certificates (nginx plugin)",
       "security",
       {},
       {"/etc/letsencrypt"},
       detect_of("certbot", "certbot --version 2>/dev/null", "certbot"),
       lines({"command -v certbot >/dev/null 2>&1"}),
       {{"Install Certbot with Nginx plugin",
         lines({kApt, "sudo apt-get update -qq", "sudo apt-get install -y -qq certbot python3-certbot-nginx"}), {}, true},
        {"List certificates", lines({"sudo certbot certificates || true"}), {}, false}},
       {{"Remove Certbot",
         lines({kApt, "sudo apt-get remove -y -qq certbot python3-certbot-nginx || true",
                "sudo apt-get autoremove -y -qq || true"}),
         {}, true}}},
      {"ufw",
       "UFW",
       "Uncomplicated Firewall",
       "security",
       {},
       {"/etc/ufw"},
       detect_of("ufw", "ufw version 2>/dev/null | head -1", "ufw"),
       lines({"sudo -n ufw status 2>/dev/null | grep -qi active || ufw status 2>/dev/null | grep -qi active"}),
       {{"Install UFW", lines({kApt, "sudo apt-get update -qq", "sudo apt-get install -y -qq ufw"}), {}, true},
        {"Allow SSH before enabling",
         lines({"kv_ok=0", "if sudo ufw allow OpenSSH || sudo ufw allow 22/tcp; then kv_ok=1; fi",
                "kv_port=$(printf '%s\\n' \"${SSH_CONNECTION:-}\" | awk '{print $4}')", "case $kv_port in",
                "  ''|22|*[!0-9]*) ;;", "  *) kv_ok=0; if sudo ufw allow \"$kv_port/tcp\"; then kv_ok=1; fi ;;", "esac",
                "if [ \"$kv_ok\" != 1 ]; then", "  echo \"SSH could not be allowed, so the firewall stays disabled.\"",
                "  exit 1", "fi", "sudo ufw --force enable", "sudo ufw status verbose"}),
         {}, true}},
       {{"Disable and remove UFW",
         lines({kApt, "sudo ufw --force disable || true", "sudo apt-get remove -y -qq ufw || true"}), {}, true}}},
      {"fail2ban",
       "fail2ban",
       "Ban hosts that show malicious signs",
       "security",
       {},
       {"/etc/fail2ban"},
       detect_of("fail2ban-client", "fail2ban-client --version 2>/dev/null | head -1", "fail2ban"),
       lines({"systemctl is-active --quiet fail2ban"}),
       {{"Install fail2ban",
         lines({kApt, "sudo apt-get update -qq", "sudo apt-get install -y -qq fail2ban",
                "sudo systemctl enable --now fail2ban"}),
         {}, true},
        {"Status", lines({"sudo fail2ban-client status || true"}), {}, false}},
       {{"Stop and remove fail2ban",
         lines({kApt, "sudo systemctl disable --now fail2ban || true", "sudo apt-get remove -y -qq fail2ban || true"}),
         {}, true}}},
  };
}

}  // namespace

TEST(BuiltinRecipes, EveryScriptIsHeldLineByLine) {
  auto table = builtin_recipes();
  auto want = goldens();
  // Stops the test when the counts differ, since the loop indexes both tables with one counter.
  ASSERT_EQ(table.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& g = want[i];
    // Adds the recipe's id to each failure below; the line number alone would not tell which of
    // the recipes failed.
    SCOPED_TRACE(g.id);
    // Both sides are C strings, so the text has to be compared; EXPECT_EQ would compare the two
    // pointers. The checks below have a std::string on one side and compare text anyway.
    EXPECT_STREQ(table[i].id, g.id);
    // The comparison is made on the parsed recipe, so the layout of the YAML may change freely as
    // long as the resulting values stay the same.
    auto r = parse_recipe(table[i].id, table[i].yaml);
    EXPECT_EQ(r.id, g.id);
    EXPECT_EQ(r.name, g.name);
    EXPECT_EQ(r.version, 1u);
    EXPECT_EQ(r.summary, g.summary);
    EXPECT_EQ(r.category, g.category);
    EXPECT_EQ(r.ports, g.ports);
    EXPECT_EQ(r.config_paths, g.config_paths);
    // None of the built-in recipes names a panel.
    EXPECT_FALSE(r.panel);
    EXPECT_EQ(r.detect, g.detect);
    // The recipe's health is optional and the golden text is not, so a built-in recipe that loses
    // its health script fails here instead of being passed over.
    EXPECT_EQ(r.health, g.health);
    // The sizes have to agree before the steps are compared by index. A mismatch ends the whole
    // test, so the recipes after this one are not checked in that run.
    ASSERT_EQ(r.install.size(), g.install.size());
    // Compares the whole step, not just its script; the number in the message tells which step
    // differs.
    for (size_t s = 0; s < g.install.size(); ++s) EXPECT_EQ(r.install[s], g.install[s]) << "install " << s;
    ASSERT_EQ(r.uninstall.size(), g.uninstall.size());
    for (size_t s = 0; s < g.uninstall.size(); ++s) EXPECT_EQ(r.uninstall[s], g.uninstall[s]) << "uninstall " << s;
  }
}

TEST(BuiltinRecipes, VendorDownloadsAreHttpsOnlyAndNeverPiped) {
  for (const auto& b : builtin_recipes()) {
    auto r = parse_recipe(b.id, b.yaml);
    // Only install steps are searched, because the downloads are there; the uninstall scripts
    // fetch nothing.
    for (const auto& s : r.install) {
      EXPECT_EQ(s.run.find("http://"), std::string::npos) << b.id << ": " << s.name;
      // A shell fed by a pipe starts running before the download is complete, so a broken
      // connection could leave a script half run as root. The node recipe saves the file first and
      // runs it only afterwards.
      EXPECT_EQ(s.run.find("| sudo -E bash"), std::string::npos) << b.id << ": " << s.name;
      // The same rule for the signing key. The pipe into sudo tee in the docker recipe is no match
      // and needs no ban, as it carries a line made on the host and not a download.
      EXPECT_EQ(s.run.find("| sudo gpg"), std::string::npos) << b.id << ": " << s.name;
    }
  }
  // Only the recipe that runs a vendor's installer as root says so first.
  for (const auto& b : builtin_recipes()) EXPECT_EQ(b.install_notice != nullptr, std::string(b.id) == "node") << b.id;
}
