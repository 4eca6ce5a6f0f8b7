// Connecting against real OpenSSH servers: host keys, credentials, jump hosts, exec, disconnects.
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "remote/sudo.hpp"
#include "ssh/interactive.hpp"
#include "ssh/connect.hpp"
#include "ssh_support.hpp"
#include "util/format.hpp"
#include "util/utf8.hpp"

using namespace kavrin;
using namespace kavrin::testing;
namespace te = kavrin::testenv;

namespace {

Json connect_ok(Core& core, Json req) { return core.ok("ssh_connect", {{"request", std::move(req)}}); }

Json exec_ok(Core& core, const std::string& id, const std::string& cmd) {
  return core.ok("ssh_exec", {{"sessionId", id}, {"command", cmd}});
}

}  // namespace

// Host keys: unknown, accepted and stored, trusted on the next connect, changed.
TEST(SshConnect, HostKeyLifecycleAndExec) {
  te::Sshd sshd;
  Core core;
  auto req = request_for(sshd, te::kBashUser, password_creds(te::kBashPassword));

  auto first = core.call("ssh_connect", {{"request", req}});
  ASSERT_FALSE(first.ok);
  EXPECT_EQ(first.value["kind"], "host_key_unknown") << first.value.dump();
  std::string fp = first.value["data"]["fingerprint"];
  EXPECT_EQ(fp, sshd.host_fingerprint());
  EXPECT_EQ(fp.size(), 50u);
  EXPECT_EQ(first.value["data"]["keyType"], "ssh-ed25519");
  EXPECT_EQ(first.value["data"]["port"], sshd.port());

  auto retry = req;
  retry["acceptFingerprints"] = {fp};
  auto snap = connect_ok(core, retry);
  auto keys = core.ok("known_hosts_list", Json::object());
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0]["fingerprint"], fp);
  EXPECT_NE(read_file(core.app->paths().data_dir / "known_hosts.json").find(fp), std::string::npos);

  // The snapshot: key order, target fields, the environment the server reports.
  std::vector<std::string> order;
  for (auto& [k, v] : snap.items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"id", "profileId", "host", "port", "username", "banner", "connectedAt",
                                             "jumpCount", "environment"}));
  EXPECT_TRUE(snap["profileId"].is_null());
  EXPECT_TRUE(snap["banner"].is_null());
  EXPECT_EQ(snap["jumpCount"], 0);
  EXPECT_EQ(snap["environment"]["homeDir"], std::string("/home/") + te::kBashUser);
  EXPECT_EQ(snap["environment"]["shell"], "/bin/bash");
  std::string hostname;
  te::run({"hostname"}, &hostname);
  EXPECT_EQ(snap["environment"]["hostname"], std::string(trim(hostname)));
  EXPECT_GE(snap["environment"]["cpuCores"].get<unsigned>(), 1u);
  std::string id = snap["id"];

  struct Case {
    std::string command;
    std::string out, err;
    int code;
  };
  const Case cases[] = {
      {"exit 3", "", "", 3},
      {"printf 'ab'; sleep 0.05; printf 'cd'; printf 'err' >&2", "abcd", "err", 0},
      {"printf 'a\\377b'", "a\xEF\xBF\xBD" "b", "", 0},
      {"kill -TERM $$", "", "", 143},  // ended by a signal: 128 + 15, not 0
      {"cat; echo done", "done\n", "", 0},  // standard input ends, so cat does not hang
  };
  for (const auto& c : cases) {
    auto out = exec_ok(core, id, c.command);
    EXPECT_EQ(out["stdout"], c.out) << c.command;
    EXPECT_EQ(out["stderr"], c.err) << c.command;
    EXPECT_EQ(out["exitCode"], c.code) << c.command;
  }

  auto list = core.ok("ssh_sessions", Json::object());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0], snap);

  EXPECT_TRUE(core.ok("ssh_disconnect", {{"sessionId", id}}).is_null());
  auto gone = core.call("ssh_exec", {{"sessionId", id}, {"command", "true"}});
  EXPECT_EQ(gone.value["kind"], "session_not_found");
  EXPECT_EQ(core.ok("ssh_sessions", Json::object()).size(), 0u);
  EXPECT_TRUE(core.events_named("session://disconnected").empty());

  // A later connect needs no accepted list; a changed key is refused with both fingerprints.
  auto again = connect_ok(core, req);
  core.ok("ssh_disconnect", {{"sessionId", again["id"]}});
  sshd.rotate_host_key();
  auto changed_req = req;
  changed_req["port"] = sshd.port();
  core.ok("known_hosts_trust",
          {{"record", {{"host", "127.0.0.1"}, {"port", sshd.port()}, {"keyType", "ssh-ed25519"}, {"fingerprint", fp},
                       {"acceptedAt", "2026-01-01T00:00:00+00:00"}}}});
  auto mismatch = core.call("ssh_connect", {{"request", changed_req}});
  ASSERT_FALSE(mismatch.ok);
  EXPECT_EQ(mismatch.value["kind"], "host_key_mismatch");
  EXPECT_EQ(mismatch.value["data"]["expected"], fp);
  EXPECT_EQ(mismatch.value["data"]["received"], sshd.host_fingerprint());
}

// Every credential kind against one server, and the failures each gives.
TEST(SshConnect, CredentialKinds) {
  te::Sshd sshd;
  te::TempDirGuard keys_dir;
  auto plain = te::make_key(keys_dir.path, "ed_plain", "ed25519");
  auto secret = te::make_key(keys_dir.path, "ed_secret", "ed25519", "open sesame");
  auto rsa = te::make_key(keys_dir.path, "rsa_pem", "rsa", "rsa pass", true);
  auto agent_key = te::make_key(keys_dir.path, "ed_agent", "ed25519");
  auto stranger = te::make_key(keys_dir.path, "ed_stranger", "ed25519");  // never authorized
  for (auto* k : {&plain, &secret, &rsa, &agent_key}) sshd.authorize(te::kBashUser, *k);
  te::Agent agent({agent_key});
  ::setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);
  Core core;
  core.trust(sshd);

  struct Case {
    std::string name;
    Json creds;
    std::string kind;  // empty: connects
    std::string message_part;
  };
  std::string missing = (keys_dir.path / "nope").string();
  const Case cases[] = {
      {"password", password_creds(te::kBashPassword), "", ""},
      {"wrong password", password_creds("wrong"), "auth", "Authentication failed for " + std::string(te::kBashUser) + ". Server still offers: "},
      {"ed25519 key", {{"type", "privateKey"}, {"privateKey", plain.private_text()}}, "", ""},
      {"ed25519 key the server does not know", {{"type", "privateKey"}, {"privateKey", stranger.private_text()}},
       "auth", "Authentication failed for " + std::string(te::kBashUser) + ". Server still offers: "},
      {"ed25519 with passphrase",
       {{"type", "privateKey"}, {"privateKey", secret.private_text()}, {"passphrase", "open sesame"}}, "", ""},
      {"rsa pem with passphrase",
       {{"type", "privateKey"}, {"privateKey", rsa.private_text()}, {"passphrase", "rsa pass"}}, "", ""},
      {"encrypted key without passphrase", {{"type", "privateKey"}, {"privateKey", secret.private_text()}}, "key",
       "Invalid private key: "},
      {"wrong passphrase",
       {{"type", "privateKey"}, {"privateKey", secret.private_text()}, {"passphrase", "no"}}, "key", ""},
      {"identity file", {{"type", "identityFile"}, {"path", plain.path.string()}}, "", ""},
      {"missing identity file falls back to the agent", {{"type", "identityFile"}, {"path", missing}}, "", ""},
      {"identity file is a folder", {{"type", "identityFile"}, {"path", keys_dir.path.string()}}, "key",
       "Could not read identity file " + keys_dir.path.string() + ": "},
      {"agent", {{"type", "agent"}}, "", ""},
  };
  for (const auto& c : cases) {
    auto r = core.call("ssh_connect", {{"request", request_for(sshd, te::kBashUser, c.creds)}});
    if (c.kind.empty()) {
      ASSERT_TRUE(r.ok) << c.name << ": " << r.value.dump();
      auto out = exec_ok(core, r.value["id"], "id -un");
      EXPECT_EQ(out["stdout"], std::string(te::kBashUser) + "\n") << c.name;
      core.ok("ssh_disconnect", {{"sessionId", r.value["id"]}});
    } else {
      ASSERT_FALSE(r.ok) << c.name;
      EXPECT_EQ(r.value["kind"], c.kind) << c.name << ": " << r.value.dump();
      EXPECT_NE(r.value["message"].get<std::string>().find(c.message_part), std::string::npos)
          << c.name << ": " << r.value.dump();
    }
  }

  // Without an agent: the agent kind and a missing key file say so.
  ::unsetenv("SSH_AUTH_SOCK");
  auto no_agent = core.call("ssh_connect", {{"request", request_for(sshd, te::kBashUser, {{"type", "agent"}})}});
  EXPECT_EQ(no_agent.value["kind"], "auth");
  EXPECT_NE(no_agent.value["data"]["hint"].get<std::string>().find("No SSH agent available: "), std::string::npos);
  auto no_file = core.call(
      "ssh_connect", {{"request", request_for(sshd, te::kBashUser, {{"type", "identityFile"}, {"path", missing}})}});
  EXPECT_EQ(no_file.value["kind"], "key");
  EXPECT_EQ(no_file.value["message"],
            "Invalid private key: Identity file " + missing +
                " is missing, and the SSH agent held no key this server accepted.");
}

// A server with the password method off asks through keyboard-interactive: the lone password
// prompt is answered without the user; after a wrong password the next round goes to the window.
TEST(SshConnect, KeyboardInteractiveRounds) {
  te::Sshd::Options o;
  o.password_auth = false;
  te::Sshd sshd(o);
  Core core;
  core.trust(sshd);

  auto direct = connect_ok(core, request_for(sshd, te::kDashUser, password_creds(te::kDashPassword)));
  EXPECT_EQ(direct["environment"]["shell"], "/bin/sh");
  EXPECT_EQ(direct["environment"]["homeDir"], std::string("/home/") + te::kDashUser);
  core.ok("ssh_disconnect", {{"sessionId", direct["id"]}});

  // OpenSSH ends the exchange after a wrong answer, so the refusal names what the server offers.
  auto wrong = core.call("ssh_connect", {{"request", request_for(sshd, te::kDashUser, password_creds("wrong"))}});
  ASSERT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.value["kind"], "auth");
  EXPECT_NE(wrong.value["data"]["hint"].get<std::string>().find("KeyboardInteractive"), std::string::npos)
      << wrong.value.dump();
  EXPECT_TRUE(core.events_named("ssh://interactive").empty());
}

// A round that needs the user: "ssh://interactive" out, ssh_interactive_respond back.
TEST(SshInteractive, PromptRoundTrip) {
  Core core;
  auto ask = [&](Json answer, std::chrono::milliseconds wait) {
    InteractiveRequest r{"127.0.0.1", 22, "alice", "", "Second factor", {{"Password: ", false}, {"Code: ", true}}};
    size_t seen = core.events_named("ssh://interactive").size();
    auto fut = std::async(std::launch::async, [&, r] {
      return runtime().block_on(request_interactive_answers(core.app, core.state->prompts, r, wait));
    });
    if (!answer.is_string()) {
      EXPECT_TRUE(core.wait_for([&] { return core.events_named("ssh://interactive").size() > seen; }));
      auto ev = core.events_named("ssh://interactive").back();
      std::vector<std::string> keys;
      for (auto& [k, v] : ev.items()) keys.push_back(k);
      EXPECT_EQ(keys, (std::vector<std::string>{"id", "host", "port", "username", "name", "instruction", "prompts"}));
      EXPECT_EQ(ev["prompts"], Json::parse(R"([{"prompt":"Password: ","echo":false},{"prompt":"Code: ","echo":true}])"));
      core.ok("ssh_interactive_respond", {{"id", ev["id"]}, {"answers", answer}});
      // A second answer for the same round changes nothing.
      core.ok("ssh_interactive_respond", {{"id", ev["id"]}, {"answers", answer}});
    }
    return fut;
  };
  EXPECT_EQ(ask(Json::array({"pw", "123456"}), std::chrono::seconds(120)).get(),
            (std::vector<std::string>{"pw", "123456"}));
  struct Case {
    Json answer;
    std::chrono::milliseconds wait;
    std::string message;
  };
  const Case cases[] = {
      {nullptr, std::chrono::seconds(120), "Authentication failed for alice. Cancelled before the server was answered."},
      {"no answer", std::chrono::milliseconds(100), "Authentication failed for alice. No answer within two minutes."},
  };
  for (const auto& c : cases) {
    try {
      ask(c.answer, c.wait).get();
      ADD_FAILURE() << c.message;
    } catch (const CoreError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  EXPECT_TRUE(core.state->prompts->empty());
  EXPECT_TRUE(core.ok("ssh_interactive_respond", {{"id", "made-up"}, {"answers", nullptr}}).is_null());
}

// Unreachable and silent servers fail within the connect time-out with the connect error.
TEST(SshConnect, ReachFailures) {
  Core core;
  uint16_t closed = te::free_port();
  auto req = [](uint16_t port) {
    Json r = Json::object();
    r["host"] = "127.0.0.1";
    r["port"] = port;
    r["username"] = "u";
    r["credentials"] = Json{{"type", "agent"}};
    return r;
  };
  Json refused_args = Json::object();
  refused_args["request"] = req(closed);
  auto refused = core.call("ssh_connect", refused_args);
  ASSERT_TRUE(refused.value.is_object()) << refused.value.dump();
  EXPECT_EQ(refused.value["kind"], "connect");
  EXPECT_EQ(refused.value["message"].get<std::string>().rfind(format("Could not reach 127.0.0.1:{}: ", closed), 0), 0u)
      << refused.value.dump();

  // A listener that accepts and never speaks.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto t0 = std::chrono::steady_clock::now();
  Json silent_args = Json::object();
  silent_args["request"] = req(ntohs(a.sin_port));
  silent_args["request"]["connectTimeoutSeconds"] = 1u;
  auto silent = core.call("ssh_connect", silent_args);
  auto took = std::chrono::steady_clock::now() - t0;
  ::close(fd);
  EXPECT_EQ(silent.value["kind"], "connect");
  EXPECT_NE(silent.value["message"].get<std::string>().find("no response within 1s"), std::string::npos)
      << silent.value.dump();
  EXPECT_LT(took, std::chrono::seconds(5));
}

// Two jump hosts in front of the target; dropping a hop ends the session with one event.
TEST(SshConnect, JumpChainAndDrops) {
  te::Sshd a, b, target;
  Core core;
  for (auto* s : {&a, &b, &target}) core.trust(*s);
  auto hop = [](const te::Sshd& s) {
    return Json{{"host", "127.0.0.1"}, {"port", s.port()}, {"username", te::kBashUser},
                {"credentials", password_creds(te::kBashPassword)}};
  };
  auto req = request_for(target, te::kDashUser, password_creds(te::kDashPassword));
  req["jumps"] = {hop(a), hop(b)};
  req["profileId"] = "p1";
  auto snap = connect_ok(core, req);
  EXPECT_EQ(snap["jumpCount"], 2);
  EXPECT_EQ(snap["port"], target.port());
  EXPECT_EQ(snap["environment"]["shell"], "/bin/sh");
  std::string id = snap["id"];
  EXPECT_EQ(exec_ok(core, id, "echo through")["stdout"], "through\n");

  // The jump host in the middle drops its connections: the session ends and is announced once.
  b.kill_connections();
  ASSERT_TRUE(core.wait_for([&] { return !core.events_named("session://disconnected").empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto evs = core.events_named("session://disconnected");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].dump(), Json({{"profileId", "p1"}, {"sessionId", id}}).dump());
  EXPECT_EQ(core.ok("ssh_sessions", Json::object()).size(), 0u);

  // A direct session whose server connection is killed: one event, and the session is gone.
  auto direct = connect_ok(core, request_for(target, te::kBashUser, password_creds(te::kBashPassword)));
  target.kill_connections();
  ASSERT_TRUE(core.wait_for([&] { return core.events_named("session://disconnected").size() == 2; }));
  EXPECT_EQ(core.events_named("session://disconnected")[1]["sessionId"], direct["id"]);
  EXPECT_TRUE(core.events_named("session://disconnected")[1]["profileId"].is_null());
}

// The two channels opened together after the sign-in (the probe's and one for the next open): a
// server that allows one channel refuses the second while the probe runs, and the commands after it
// still get theirs, directly and through a jump host signed in by key (whose request goes out with
// its service request). A jump host that cannot reach the target says so.
TEST(SshConnect, ChannelsOpenedWithTheProbe) {
  te::TempDirGuard keys_dir;
  auto key = te::make_key(keys_dir.path, "ed", "ed25519");
  te::SshdOptions one;
  one.max_sessions = 1;
  te::Sshd single(one), jump;
  Core core;
  for (auto* s : {&single, &jump}) {
    s->authorize(te::kBashUser, key);
    core.trust(*s);
  }
  Json creds = {{"type", "privateKey"}, {"privateKey", key.private_text()}};
  Json hop = {{"host", "127.0.0.1"}, {"port", jump.port()}, {"username", te::kBashUser}, {"credentials", creds}};

  for (bool jumped : {false, true}) {
    auto req = request_for(single, te::kBashUser, creds);
    if (jumped) req["jumps"] = Json::array({hop});
    auto snap = connect_ok(core, req);
    EXPECT_EQ(snap["environment"]["homeDir"], std::string("/home/") + te::kBashUser) << jumped;
    for (const char* word : {"first", "second"})
      EXPECT_EQ(exec_ok(core, snap["id"], format("echo {}", word))["stdout"], format("{}\n", word)) << jumped;
    core.ok("ssh_disconnect", {{"sessionId", snap["id"]}});
  }

  uint16_t closed = te::free_port();
  Json nowhere = Json::object();
  nowhere["host"] = "127.0.0.1";
  nowhere["port"] = closed;
  nowhere["username"] = te::kBashUser;
  nowhere["credentials"] = creds;
  nowhere["jumps"] = Json::array({hop});
  auto r = core.call("ssh_connect", {{"request", nowhere}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["kind"], "connect");
  EXPECT_EQ(r.value["message"].get<std::string>().rfind(
                format("Could not reach 127.0.0.1:{}: jump host could not reach 127.0.0.1:{} (", closed, closed), 0),
            0u)
      << r.value.dump();
}

// Exec services: cancellation, streaming lines, concurrency above the server's channel limit.
TEST(SshExec, CancelStreamAndChannelLimit) {
  te::Sshd sshd;  // OpenSSH's default MaxSessions 10
  Core core;
  core.trust(sshd);
  auto snap = connect_ok(core, request_for(sshd, te::kBashUser, password_creds(te::kBashPassword)));
  auto s = run(lookup_session(*core.state, snap["id"]));

  auto job = JobControl::create();
  auto t0 = std::chrono::steady_clock::now();
  auto fut = std::async(std::launch::async, [&] { return runtime().block_on(s->exec("sleep 30", job)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  job->cancel();
  try {
    fut.get();
    ADD_FAILURE() << "a cancelled exec returned";
  } catch (const CoreError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Cancelled);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));

  std::vector<std::string> lines;
  int code = run(s->exec_streaming("printf 'one\\r\\ntwo\\n\\nthr'; sleep 0.1; printf 'ee' >&2; sleep 0.1; printf '\\nlast'; exit 4", nullptr,
                                   [&](std::string l) { lines.push_back(std::move(l)); }));
  EXPECT_EQ(code, 4);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three", "last"}));

  // 30 at once on a server that allows 10 channels: every one answers.
  std::vector<std::future<ExecOutput>> all;
  for (int i = 0; i < 30; ++i)
    all.push_back(std::async(std::launch::async,
                             [&, i] { return runtime().block_on(s->exec(format("sleep 0.2; echo {}", i))); }));
  for (int i = 0; i < 30; ++i) EXPECT_EQ(all[static_cast<size_t>(i)].get().stdout_text, format("{}\n", i));
}

// Sudo for the password user: the proof, a wrong password, and privileged commands.
TEST(SshSudo, ProofAndPrivilegedCommands) {
  te::Sshd sshd;
  Core core;
  core.trust(sshd);
  auto snap = connect_ok(core, request_for(sshd, te::kBashUser, password_creds(te::kBashPassword)));
  auto s = run(lookup_session(*core.state, snap["id"]));

  try {
    run(ensure_sudo(*s, std::string("wrong")));
    ADD_FAILURE() << "a wrong sudo password was accepted";
  } catch (const CoreError& e) {
    EXPECT_EQ(e.message(), "Could not cache sudo credentials. Check the sudo password.");
  }
  run(ensure_sudo(*s, std::string("  ") + te::kBashPassword + " "));
  // What the proof buys a later, separate exec channel with sudo's default timestamp settings.
  auto later = run(s->exec("sudo -n true"));
  std::printf("[finding] sudo -n in a new exec channel after the proof exits %d: %s\n", later.exit_code,
              later.stderr_text.c_str());
  auto root = run(sudo_exec(*s, "id -u; cat"));
  EXPECT_EQ(root.exit_code, 0) << root.stderr_text;
  EXPECT_EQ(root.stdout_text, "0\n");  // the password line went to sudo, not to cat

  // A closed session keeps no password: one given to it afterwards is refused, not remembered.
  core.ok("ssh_disconnect", {{"sessionId", snap["id"]}});
  try {
    run(ensure_sudo(*s, std::string(te::kBashPassword)));
    ADD_FAILURE() << "a closed session took a sudo password";
  } catch (const CoreError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::SessionNotFound) << e.message();
  }
}
