// The certbot and ufw commands through kavrin-ipc against a loopback sshd whose certbot and ufw are
// the harness's fakes (certbot never reaches the network, ufw never touches netfilter), for the bash
// and the dash user with their password rule; the secret watcher runs through every test.
#include <gtest/gtest.h>

#include "services_support.hpp"

using namespace kavrin;
using namespace kavrin::testing;
using Json = nlohmann::ordered_json;

namespace {

// Sends certbot and ufw commands through the IPC layer and checks both ends: the reply or error
// text, and the argument lines, user id, standard input and state the fake tools recorded. Each
// test connects as its parameter user, loads a scenario for a tool, issues commands and then reads
// the log. That log grows until clear_log, so an expected list covers every call since the last
// clear, and an empty one shows that a refusal came before the tool was started. What a command
// changes in a fake's state is seen by the commands after it.
class CertbotUfwIpc : public FakeServerSuite {
 protected:
  // Adds the password to every request, and on a repeated key the value in extra wins. A caller
  // passing {} gives a null Json, which update would reject by throwing, hence the is_object test.
  Json args(const std::string& id, Json extra) {
    Json j = {{"sessionId", id}, {"sudoPassword", GetParam().password}};
    if (extra.is_object()) j.update(extra);
    return j;
  }
  // Flattens each logged call to its uid and arguments, so a leading "0" shows that the tool ran
  // as root. Joining with blanks hides where one argument ends: a comment of two words looks the
  // same as two arguments. Compare argv itself where that matters, as the delete check does.
  std::vector<std::string> argv_of(const std::string& tool) {
    std::vector<std::string> out;
    for (auto& c : fakes().calls(tool)) {
      std::string line = std::to_string(c.uid);
      for (auto& a : c.argv) line += " " + a;
      out.push_back(line);
    }
    return out;
  }
};

}  // namespace

TEST_P(CertbotUfwIpc, Certificates) {
  ServicesIpc ipc(home_, *server_->sshd);
  std::string id = ipc.connect(GetParam());
  fakes().scenario("certbot", {{"certificates",
                                {{{"name", "a.example"},
                                  {"domains", {"a.example", "www.a.example"}},
                                  {"expiry", "2999-01-01 00:00:00+00:00 (VALID: 355000 days)"}},
                                 {{"name", "old.example"}, {"domains", {"old.example"}}, {"expiry", "2001-01-01 00:00:00+00:00 (INVALID: EXPIRED)"}}}}});

  auto text = ipc.ok("certbot_issue", args(id, {{"domains", {" b.example ", "www.b.example"}}, {"email", " me@b.example "}}));
  EXPECT_NE(text.get<std::string>().find("Successfully received certificate."), std::string::npos) << text;
  ipc.ok("certbot_issue", args(id, {{"domains", {"c.example"}}, {"email", "me@c.example"}}));
  // The blanks around " b.example " and the email are gone, and the first domain also serves as
  // the --cert-name, while each domain, the first included, gets its own -d.
  EXPECT_EQ(argv_of("certbot"),
            (std::vector<std::string>{
                "0 --nginx --non-interactive --agree-tos --redirect --cert-name b.example -m me@b.example -d b.example -d www.b.example",
                "0 --nginx --non-interactive --agree-tos --redirect --cert-name c.example -m me@c.example -d c.example"}));

  // Refusals come after the priming and before certbot runs.
  fakes().clear_log();
  // Each case breaks one field and keeps the other valid, so the message can come from one check
  // only. The refused domain is quoted as it was sent, blanks included, which is why two spaces
  // follow the colon.
  struct Case {
    Json domains;
    std::string email, message;
  } cases[] = {
      {Json::array(), "me@x.example", "At least one domain is required."},
      {{"ok.example", " *.x.example "}, "me@x.example", "Invalid domain name:  *.x.example "},
      {{"ok.example"}, "m@", "A valid email is required."},
      {{"ok.example"}, "me at x.example", "A valid email is required."},
  };
  for (auto& c : cases)
    EXPECT_EQ(ipc.fails("certbot_issue", args(id, {{"domains", c.domains}, {"email", c.email}})), c.message);
  // Domains, email and password are all bad here, and the answer is about sudo, so the password is
  // tried before the fields are checked. It also fails on a session that has already worked with
  // the right password.
  EXPECT_EQ(ipc.fails("certbot_issue", {{"sessionId", id}, {"domains", Json::array()}, {"email", "x"}, {"sudoPassword", "wrong"}}),
            "Could not cache sudo credentials. Check the sudo password.");
  EXPECT_TRUE(fakes().calls("certbot").empty());

  // Renewals: all for null or blanks, one by its trimmed name.
  for (Json name : {Json(nullptr), Json("   "), Json(" a.example ")}) ipc.ok("certbot_renew", args(id, {{"name", name}}));
  // Trimming takes off outer blanks only, so the inner one is refused before certbot starts and
  // leaves no line in the list below. The unknown but well-formed name does reach certbot and
  // brings back its error.
  EXPECT_EQ(ipc.fails("certbot_renew", args(id, {{"name", "a example"}})), "Certificate name contains invalid characters.");
  EXPECT_EQ(ipc.fails("certbot_renew", args(id, {{"name", "nope.example"}})),
            "certbot renew failed: No certificate found with name nope.example (expected "
            "/etc/letsencrypt/renewal/nope.example.conf).");
  EXPECT_EQ(argv_of("certbot"), (std::vector<std::string>{"0 renew --non-interactive", "0 renew --non-interactive",
                                                          "0 renew --cert-name a.example --non-interactive",
                                                          "0 renew --cert-name nope.example --non-interactive"}));

  // The listing, parsed; the issued certificates joined it.
  auto list = ipc.ok("certbot_certificates", args(id, {}));
  // Two certificates from the scenario plus b.example and c.example issued above, in that order.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["name"], "a.example");
  EXPECT_EQ(list[0]["domains"], Json({"a.example", "www.a.example"}));
  // The bracketed validity note is cut off the date.
  EXPECT_EQ(list[0]["expiry"], "2999-01-01 00:00:00+00:00");
  // A loose bound, far below the 355000 days in the scenario, so the check does not depend on the
  // day it runs.
  EXPECT_GT(list[0]["daysRemaining"].get<int64_t>(), 300000);
  EXPECT_EQ(list[0]["certificatePath"], "/etc/letsencrypt/live/a.example/fullchain.pem");
  EXPECT_EQ(list[1]["expired"], true);
  EXPECT_EQ(list[2]["name"], "b.example");

  // Without the password certbot is never reached as root: sudo's refusal, in the listing's message.
  std::string bare = ipc.connect(GetParam());
  // Uses a second session because the first has already been given the password, and sends no
  // sudoPassword key at all.
  auto msg = ipc.fails("certbot_certificates", {{"sessionId", bare}});
  EXPECT_TRUE(msg.starts_with("certbot certificates failed (installed? passwordless sudo?): ")) << msg;
  EXPECT_NE(msg.find("a password is required"), std::string::npos) << msg;
}

TEST_P(CertbotUfwIpc, FirewallRulesAndStatus) {
  ServicesIpc ipc(home_, *server_->sshd);
  std::string id = ipc.connect(GetParam());
  fakes().scenario("ufw", Json::object());

  auto st = ipc.ok("ufw_status", args(id, {}));
  // Objects of this Json type keep insertion order and compare by it, so this pins the order of
  // the fields as well as their values. With no rules the list is an empty array, not null.
  EXPECT_EQ(st, Json({{"active", false}, {"defaultIncoming", ""}, {"defaultOutgoing", ""}, {"logging", ""}, {"rules", Json::array()}}));

  auto rule = [&](Json r) { return ipc.ok("ufw_add_rule", args(id, {{"request", r}})); };
  rule({{"action", " Allow "}, {"port", "80/tcp"}});
  rule({{"action", "deny"}, {"port", "443"}, {"from", "10.0.0.0/8"}, {"comment", "it's internal"}});
  rule({{"action", "allow"}, {"port", "OpenSSH"}, {"from", "192.168.1.7"}, {"unknown", true}});
  // The single ufw_status call accounts for the first two lines. " Allow " arrives trimmed and in
  // lower case, a rule without a source takes the short form, one with a source takes "from ... to
  // any port ...", and the unknown key is ignored.
  EXPECT_EQ(argv_of("ufw"), (std::vector<std::string>{
                                "0 status numbered verbose", "0 status numbered", "0 allow 80/tcp",
                                "0 deny from 10.0.0.0/8 to any port 443 comment it's internal",
                                "0 allow from 192.168.1.7 to any port OpenSSH"}));
  // Uid 0 alone would not show how root was reached; this ties each call to sudo run by the login
  // user.
  for (auto& c : fakes().calls("ufw")) EXPECT_EQ(c.sudo_user, GetParam().name);

  fakes().clear_log();
  // A value beginning with "-" has its own refusal because ufw could read it as an option instead
  // of a port or address.
  struct Case {
    Json request;
    std::string message;
  } refusals[] = {
      {{{"action", "limit"}, {"port", "22"}}, "Action must be allow or deny."},
      {{{"action", "allow"}, {"port", " "}}, "Port / application is required."},
      {{{"action", "allow"}, {"port", "80 tcp"}}, "Port / application contains invalid characters."},
      {{{"action", "allow"}, {"port", "--dry-run"}}, "Port / application cannot begin with \"-\"."},
      {{{"action", "allow"}, {"port", "80"}, {"from", "$(id)"}}, "From address contains invalid characters."},
      {{{"action", "allow"}, {"port", "80"}, {"from", "-h"}}, "From address cannot begin with \"-\"."},
  };
  for (auto& c : refusals) EXPECT_EQ(ipc.fails("ufw_add_rule", args(id, {{"request", c.request}})), c.message);
  // The request fails while being decoded, before any field check, so the raw reply is searched
  // for the missing field's name.
  auto decode = ipc.call("ufw_add_rule", args(id, {{"request", {{"action", "allow"}}}}));
  EXPECT_NE(decode.dump().find("missing field `port`"), std::string::npos) << decode.dump();
  EXPECT_TRUE(fakes().calls("ufw").empty());
  // ufw's own refusal.
  EXPECT_EQ(ipc.fails("ufw_add_rule", args(id, {{"request", {{"action", "allow"}, {"port", "Nginx"}}}})),
            "ufw rule failed: ERROR: Could not find a profile matching 'Nginx'");

  // Deleting answers ufw's question with "y" on its standard input.
  fakes().scenario("ufw", {{"active", true},
                           {"entries",
                            {{{"to", "22/tcp"}, {"action", "ALLOW"}, {"from", "Anywhere"}},
                             {{"to", "80/tcp"}, {"action", "ALLOW"}, {"from", "Anywhere"}, {"comment", "web"}},
                             {{"to", "22/tcp"}, {"action", "ALLOW"}, {"from", "Anywhere"}, {"v6", true}}}}});
  st = ipc.ok("ufw_status", args(id, {}));
  EXPECT_EQ(st["active"], true);
  // Numbers start at 1 and are what ufw_delete_rule takes. A rule's comment stays in the "from"
  // text, and IPv6 shows only in the flag.
  EXPECT_EQ(st["rules"], Json::parse(R"([
    {"number":1,"to":"22/tcp","action":"ALLOW IN","from":"Anywhere","ipv6":false},
    {"number":2,"to":"80/tcp","action":"ALLOW IN","from":"Anywhere # web","ipv6":false},
    {"number":3,"to":"22/tcp","action":"ALLOW IN","from":"Anywhere","ipv6":true}])"));
  fakes().clear_log();
  ipc.ok("ufw_delete_rule", args(id, {{"number", 2}}));
  auto del = fakes().calls("ufw");
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].argv, (std::vector<std::string>{"delete", "2"}));
  EXPECT_EQ(del[0].stdin_text, "y\n");
  EXPECT_EQ(fakes().state("ufw")["entries"].size(), 2u);
  // 0 gets a message of its own, while 9 is passed on and ufw reports that no such rule exists.
  EXPECT_EQ(ipc.fails("ufw_delete_rule", args(id, {{"number", 0}})), "Invalid rule number.");
  EXPECT_EQ(ipc.fails("ufw_delete_rule", args(id, {{"number", 9}})), "ufw delete failed: ERROR: Could not find rule '9'");

  // Forwarded ports: in order, duplicates kept, 0 skipped; the first failure ends the run.
  fakes().clear_log();
  ipc.ok("ufw_allow_ports", args(id, {{"ports", {8080, 0, 8081}}}));
  ipc.ok("ufw_allow_ports", args(id, {{"ports", {0, 0}}}));
  // Two lines for both calls: a list holding nothing but zeros succeeds without running ufw.
  EXPECT_EQ(argv_of("ufw"), (std::vector<std::string>{"0 allow 8080/tcp comment kavrin-forward",
                                                      "0 allow 8081/tcp comment kavrin-forward"}));
  fakes().clear_log();
  // The pattern has no end anchor because the real command goes on with a comment after the port.
  fakes().scenario("ufw", {{"rules", {{{"match", "^allow 9000/tcp"}, {"stderr", "ERROR: problem\n"}, {"exit", 1}}}}});
  EXPECT_EQ(ipc.fails("ufw_allow_ports", args(id, {{"ports", {8080, 9000, 9001}}})), "ufw allow 9000/tcp failed: ERROR: problem");
  // 8080 was allowed before the failure, and 9001 is never tried.
  EXPECT_EQ(argv_of("ufw"), (std::vector<std::string>{"0 allow 8080/tcp comment kavrin-forward",
                                                      "0 allow 9000/tcp comment kavrin-forward"}));
  // 70000 does not fit a 16-bit port number.
  EXPECT_NE(ipc.call("ufw_allow_ports", args(id, {{"ports", {70000}}})).dump().find("err"), std::string::npos);
}

TEST_P(CertbotUfwIpc, EnablingKeepsTheSessionsOwnPort) {
  ServicesIpc ipc(home_, *server_->sshd);
  std::string id = ipc.connect(GetParam());
  std::string port = std::to_string(server_->sshd->port());
  // On port 22 the rule for the session's port could not be told apart from the 22/tcp fallback
  // tested below.
  ASSERT_NE(port, "22");
  fakes().scenario("ufw", Json::object());

  ipc.ok("ufw_set_enabled", args(id, {{"enabled", true}}));
  // The order matters: enabling before the port is allowed could cut off the very session that
  // sends the commands.
  EXPECT_EQ(argv_of("ufw"), (std::vector<std::string>{"0 allow OpenSSH", "0 allow " + port + "/tcp", "0 --force enable"}));
  auto state = fakes().state("ufw");
  EXPECT_EQ(state["active"], true);
  std::vector<std::string> open;
  for (auto& r : state["entries"]) open.push_back(std::string(r["to"]) + (r["v6"].get<bool>() ? " v6" : ""));
  // Each allow adds an IPv4 and an IPv6 entry, and the IPv4 ones are listed first, so two commands
  // give four entries.
  EXPECT_EQ(open, (std::vector<std::string>{"OpenSSH", port + "/tcp", "OpenSSH v6", port + "/tcp v6"}));

  fakes().clear_log();
  ipc.ok("ufw_set_enabled", args(id, {{"enabled", false}}));
  EXPECT_EQ(argv_of("ufw"), (std::vector<std::string>{"0 --force disable"}));
  EXPECT_EQ(fakes().state("ufw")["active"], false);

  // Without the OpenSSH profile, 22/tcp; the session's port still must be allowed.
  fakes().scenario("ufw", {{"profiles", Json::object()}});
  fakes().clear_log();
  ipc.ok("ufw_set_enabled", args(id, {{"enabled", true}}));
  // The OpenSSH attempt is still logged although it fails; that failure is what leads to 22/tcp.
  EXPECT_EQ(argv_of("ufw"),
            (std::vector<std::string>{"0 allow OpenSSH", "0 allow 22/tcp", "0 allow " + port + "/tcp", "0 --force enable"}));

  // When the session's port cannot be allowed the firewall stays off.
  fakes().scenario("ufw", {{"rules", {{{"match", "^allow " + port + "/tcp$"}, {"stderr", "ERROR: Bad port\n"}, {"exit", 1}}}}});
  fakes().clear_log();
  auto refused = ipc.fails("ufw_set_enabled", args(id, {{"enabled", true}}));
  EXPECT_TRUE(refused.starts_with("ufw enable/disable failed: ")) << refused;
  EXPECT_TRUE(refused.ends_with("ERROR: Bad port\nPort " + port +
                                "/tcp of this SSH session could not be allowed, so the firewall was not enabled."))
      << refused;
  // OpenSSH succeeded, so there is no 22/tcp line, and the run stops at the refused port without
  // reaching "--force enable".
  EXPECT_EQ(argv_of("ufw"), (std::vector<std::string>{"0 allow OpenSSH", "0 allow " + port + "/tcp"}));
  // Compared with "not true" so that a state without an "active" value passes as well as false.
  EXPECT_NE(fakes().state("ufw")["active"], true);

  // sudo's refusal without a password.
  std::string bare = ipc.connect(GetParam());
  auto msg = ipc.fails("ufw_status", {{"sessionId", bare}});
  EXPECT_TRUE(msg.starts_with("ufw status failed (need passwordless sudo?): ")) << msg;
}

INSTANTIATE_TEST_SUITE_P(Users, CertbotUfwIpc, ::testing::Values(kBash, kDash), user_name);
