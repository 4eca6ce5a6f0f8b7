/*
 * Tests the path of a command from its name to its answer: table lookup, argument decoding, the
 * bound body and the reply. The table tests stop at decoding and compare refusal texts word for
 * word, while the dispatcher tests run bodies against a state set up in a temporary folder.
 * Command bindings are shared by the whole process, so tests that swap a body do it through scope
 * objects that bind the real ones again at the end. PromiseReply turns the callback answer into a
 * value the test can wait for.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <future>
#include <set>

#include "commands/dispatch.hpp"
#include "app/setup.hpp"
#include "base/log.hpp"
#include "../support/test_support.hpp"

using namespace kavrin;
using namespace kavrin::commands;

namespace {

// Takes exactly one answer: a second resolve or reject would throw from the promise. The bool
// tells a resolve from a reject.
class PromiseReply final : public Reply {
 public:
  void resolve(Json v) override { p_.set_value({true, std::move(v)}); }
  void reject(Json v) override { p_.set_value({false, std::move(v)}); }
  // Blocks until the answer is there and may be called once, because reading the future empties
  // it.
  std::pair<bool, Json> get() { return f_.get(); }

 private:
  std::promise<std::pair<bool, Json>> p_;
  // Must stay below p_: members are initialised in declaration order, and this one takes its
  // future from the promise.
  std::future<std::pair<bool, Json>> f_ = p_.get_future();
};

// Decodes without running any body. The empty string stands for accepted arguments, which is how
// the case tables mark a payload that must pass.
std::string refusal_of(std::string_view cmd, const Json& payload) {
  const CommandSpec* spec = find_command(cmd);
  EXPECT_NE(spec, nullptr) << cmd;
  try {
    decode_args(*spec, payload);
  } catch (const ArgumentRefusal& r) {
    return r.what();
  }
  return "";
}

// Bodies with bugs: they throw what no command body may.
Task<Json> throws_runtime_error(CallContext&) {
  throw std::runtime_error("vector index 7 out of range");
  // Not reached, but it makes the function a coroutine, so the exception travels through the Task
  // and not straight out of the call.
  co_return Json();
}
// A thrown int has no what(), so the frame has to answer with a fixed text of its own.
Task<Json> throws_a_number(CallContext&) {
  throw 42;
  co_return Json();
}
// An ordinary function, so this exception leaves the call itself; the frame has to catch it on the
// synchronous path too.
Json sync_throws_out_of_range(CallContext&) { throw std::out_of_range("map::at"); }

}  // namespace

namespace kavrin::commands {
void bind_all(Binder& b);  // commands/bind.cpp: every real body, bound again
}

namespace {

// Puts every real body back, whatever a test bound or unbound in between.
struct RealBodiesAfter {
  RealBodiesAfter() {
    // Asking first makes the real bindings happen now, so they cannot overwrite a test's later.
    (void)is_available(*find_command("postgres_roles"));
  }
  // Binding again replaces whatever the test left, a test body or an empty one, so test order does
  // not matter.
  ~RealBodiesAfter() {
    Binder b;
    bind_all(b);
  }
};

// Binds test bodies in place of two commands' real ones until it goes.
struct BuggyBodies : RealBodiesAfter {
  // The base constructor has already run here, so the real bindings exist before these replace
  // them. On destruction the base's destructor puts them back.
  BuggyBodies(AsyncBody async_body, SyncBody sync_body) {
    Binder b;
    b.async("postgres_roles", async_body);
    b.sync("git_parse_url", sync_body);
  }
};

// Leaves a command without a body until it goes, as a build without its subsystem has it.
struct Unbound : RealBodiesAfter {
  // A null body keeps the command in the table, so it is still found and decoded, but it counts as
  // not available.
  explicit Unbound(std::string_view name) {
    Binder b;
    b.async(name, nullptr);
  }
};

// Sends one command through the whole frame and waits for its answer, whether the body is
// synchronous or not. A name missing from the table would leave the reply unanswered and the wait
// without end, so pass known commands.
std::pair<bool, Json> call(std::string_view cmd, Json args, const Host& host) {
  auto r = std::make_shared<PromiseReply>();
  EXPECT_TRUE(dispatch_command(cmd, std::move(args), r, host));
  return r->get();
}

// Counts occurrences of the text, so a line holding it twice adds two. The search resumes one
// character after each hit.
size_t count_lines_with(const std::filesystem::path& file, std::string_view needle) {
  std::string text = kavrin::testing::read_file(file);
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The contract's own count: one command a line of tools/commands.txt, and how many of them are sync.
struct ContractCount {
  size_t commands = 0;
  int sync = 0;
};
// Reads the contract from the source tree at run time, so adding a command there changes the
// expected counts without an edit here.
ContractCount contract_count() {
  std::istringstream in(kavrin::testing::read_file(std::filesystem::path(KAVRIN_SOURCE_DIR) / "tools" / "commands.txt"));
  ContractCount n;
  for (std::string line; std::getline(in, line);) {
    // Blank lines and # lines are not commands.
    if (line.empty() || line[0] == '#') continue;
    ++n.commands;
    // The spaces and the colon belong to the marker: a command with "sync" inside its name is not
    // counted by that alone.
    if (line.find(" sync :") != std::string::npos) ++n.sync;
  }
  return n;
}

}  // namespace

// The table and the contract file must agree in size and in the number of synchronous commands,
// and each entry must be found by its own name.
TEST(CommandTable, HoldsExactlyTheCommands) {
  auto all = all_commands();
  const ContractCount want = contract_count();
  // Guards the comparison itself: an empty contract file would otherwise match an empty table.
  ASSERT_GT(want.commands, 100u);
  ASSERT_EQ(all.size(), want.commands);
  std::set<std::string_view> names;
  int sync = 0;
  for (const auto& c : all) {
    names.insert(c.name);
    // Compares addresses: the lookup must return the table's own entry, not a copy.
    EXPECT_EQ(find_command(c.name), &c);
    sync += c.sync;
  }
  // A set drops repeats, so a name listed twice would make it smaller than the contract's count.
  EXPECT_EQ(names.size(), want.commands);
  EXPECT_EQ(sync, want.sync);
  // Near misses: one letter short, one too many, other case, a trailing space or underscore, and
  // the empty name. Lookup is exact, with no trimming or folding.
  for (auto bad : {"sftp_lis", "sftp_listx", "Sftp_list", "SSH_EXEC", "ssh_exec ", "ssh_exec_", "", "plugin:os|x"})
    EXPECT_EQ(find_command(bad), nullptr) << bad;
}

// The interface receives these texts as they are, so they are compared whole. An argument of the
// wrong type and a number outside its range read differently: 80.5 is an invalid type for u32, -1
// an invalid value.
TEST(CommandTable, DecodingRefusals) {
  struct Case {
    const char* cmd;
    const char* payload;
    const char* refusal;  // "" = accepted
  };
  // The first missing key in declared order is named, so {} complains about sessionId and not
  // command. Unknown keys such as verbose are ignored. Range limits are tested on both sides: 127
  // and -128 fit an i8, 128 and -129 do not; 65536 is one above u16. In a list, one bad element
  // refuses the whole argument.
  const Case cases[] = {
      {"ssh_exec", R"({"sessionId":"s"})",
       "invalid args `command` for command `ssh_exec`: command ssh_exec missing required key command"},
      {"ssh_exec", R"({})",
       "invalid args `sessionId` for command `ssh_exec`: command ssh_exec missing required key sessionId"},
      {"ssh_exec", R"({"sessionId":"s","command":null})",
       "invalid args `command` for command `ssh_exec`: invalid type: null, expected a string"},
      {"ssh_exec", R"({"sessionId":"s","command":5})",
       "invalid args `command` for command `ssh_exec`: invalid type: integer `5`, expected a string"},
      {"ssh_exec", R"({"sessionId":"s","command":"ls","verbose":true})", ""},
      {"terminal_resize", R"({"sessionId":"s","terminalId":"t","cols":80.5,"rows":24})",
       "invalid args `cols` for command `terminal_resize`: invalid type: floating point `80.5`, expected u32"},
      {"terminal_resize", R"({"sessionId":"s","terminalId":"t","cols":-1,"rows":24})",
       "invalid args `cols` for command `terminal_resize`: invalid value: integer `-1`, expected u32"},
      {"known_hosts_forget", R"({"host":"h","port":65536})",
       "invalid args `port` for command `known_hosts_forget`: invalid value: integer `65536`, expected u16"},
      {"known_hosts_forget", R"({"host":"h","port":"22"})",
       "invalid args `port` for command `known_hosts_forget`: invalid type: string \"22\", expected u16"},
      {"process_renice", R"({"sessionId":"s","pid":1,"nice":127})", ""},
      {"process_renice", R"({"sessionId":"s","pid":1,"nice":-128})", ""},
      {"process_renice", R"({"sessionId":"s","pid":1,"nice":128})",
       "invalid args `nice` for command `process_renice`: invalid value: integer `128`, expected i8"},
      {"process_renice", R"({"sessionId":"s","pid":1,"nice":-129})",
       "invalid args `nice` for command `process_renice`: invalid value: integer `-129`, expected i8"},
      {"systemd_action", R"({"sessionId":"s","unit":"u","action":"reboot"})",
       "invalid args `action` for command `systemd_action`: unknown variant `reboot`, expected one of `start`, "
       "`stop`, `restart`, `enable`, `disable`"},
      {"systemd_list", R"({"sessionId":"s","scope":"galaxy"})",
       "invalid args `scope` for command `systemd_list`: unknown variant `galaxy`, expected one of `system`, `user`, "
       "`all`"},
      {"sftp_remove", R"({"sessionId":"s","path":"/x","recursive":"yes"})",
       "invalid args `recursive` for command `sftp_remove`: invalid type: string \"yes\", expected a boolean"},
      {"sftp_stage_drag", R"({"sessionId":"s","paths":"/x"})",
       "invalid args `paths` for command `sftp_stage_drag`: invalid type: string \"/x\", expected a sequence"},
      {"sftp_stage_drag", R"({"sessionId":"s","paths":["/x",3]})",
       "invalid args `paths` for command `sftp_stage_drag`: invalid type: integer `3`, expected a string"},
      {"ssh_connect", R"({"request":[]})",
       "invalid args `request` for command `ssh_connect`: invalid type: sequence, expected struct ConnectRequest"},
      {"ufw_allow_ports", R"({"sessionId":"s","ports":[22,70000]})",
       "invalid args `ports` for command `ufw_allow_ports`: invalid value: integer `70000`, expected u16"},
      // Optional arguments: absent and null mean the same.
      {"metrics_start", R"({"sessionId":"s"})", ""},
      {"metrics_start", R"({"sessionId":"s","intervalMs":null,"sudoPassword":null})", ""},
      {"metrics_start", R"({"sessionId":"s","intervalMs":18446744073709551615})", ""},
      {"forward_list", R"({})", ""},
      {"device_hostname", R"({"anything":1})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of(c.cmd, Json::parse(c.payload)), c.refusal) << c.cmd << " " << c.payload;
  }
}

TEST(CommandTable, RequestRecordsMayArriveAsArraysOfTheirValues) {
  // Each array stands for the object beside it: values in declaration order, trailing ones left off.
  struct Case {
    const char* cmd;
    const char* array;
    const char* object;  // "" = refused with `refusal`
    const char* refusal;
  };
  // Trailing optional values may be left off: two values are enough for nginx_create_site, while
  // one is refused because serverName is required. More values than fields is refused as well,
  // five against the four of PgCreateRole. A wrong type inside an array is reported like any other
  // argument.
  const Case cases[] = {
      {"nginx_create_site", R"(["app","app.example www.app.example","http://127.0.0.1:3000",null,true,false,null,null])",
       R"({"name":"app","serverName":"app.example www.app.example","proxyPass":"http://127.0.0.1:3000","root":null,
           "enable":true,"issueTls":false,"tlsEmail":null,"advancedConfig":null})", ""},
      {"nginx_create_site", R"(["app","app.example"])", R"({"name":"app","serverName":"app.example"})", ""},
      {"ufw_add_rule", R"(["allow","80/tcp","10.0.0.0/8","web"])",
       R"({"action":"allow","port":"80/tcp","from":"10.0.0.0/8","comment":"web"})", ""},
      {"postgres_create_database", R"(["shop","app"])", R"({"name":"shop","owner":"app"})", ""},
      {"postgres_create_role", R"(["app","s3cret",true,false])",
       R"({"name":"app","password":"s3cret","canLogin":true,"createdb":false})", ""},
      {"nginx_create_site", R"(["app"])", "",
       "invalid args `request` for command `nginx_create_site`: missing field `serverName`"},
      {"ufw_add_rule", R"(["allow",80])", "",
       "invalid args `request` for command `ufw_add_rule`: invalid type: integer `80`, expected a string"},
      {"postgres_create_role", R"(["app",null,true,false,"extra"])", "",
       "invalid args `request` for command `postgres_create_role`: invalid length 5, expected struct PgCreateRole with "
       "4 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.array);
    const auto* spec = find_command(c.cmd);
    ASSERT_NE(spec, nullptr);
    // The array replaces the request record alone; sessionId stays a named argument beside it.
    Json payload = {{"sessionId", "s"}, {"request", Json::parse(c.array)}};
    // A row with a refusal text has no object to compare with, so it ends here.
    if (*c.refusal) {
      EXPECT_EQ(refusal_of(c.cmd, payload), c.refusal);
      continue;
    }
    Args from_array = decode_args(*spec, payload);
    Args from_object = decode_args(*spec, {{"sessionId", "s"}, {"request", Json::parse(c.object)}});
    // Both spellings must give the same raw record, so a body cannot tell which one the caller
    // used.
    EXPECT_EQ(from_array.record("request").raw, from_object.record("request").raw);
    // The array form must also yield the decoded struct, not just the raw JSON.
    EXPECT_TRUE(from_array.record("request").typed.has_value());
  }
  // A record without a declared order still takes an object only.
  EXPECT_EQ(refusal_of("ssh_connect", {{"request", Json::array({"h", 22})}}),
            "invalid args `request` for command `ssh_connect`: invalid type: sequence, expected struct ConnectRequest");
}

// A body asks has() and gets false in both cases, so it needs no separate test for null.
TEST(CommandTable, OptionalAbsentEqualsNull) {
  const auto* spec = find_command("redis_scan");
  auto a = decode_args(*spec, Json::parse(R"({"sessionId":"s"})"));
  auto b = decode_args(*spec, Json::parse(
                                  R"({"sessionId":"s","db":null,"cursor":null,"pattern":null,"count":null,"sudoPassword":null})"));
  for (auto key : {"db", "cursor", "pattern", "count", "sudoPassword"}) {
    EXPECT_FALSE(a.has(key));
    EXPECT_FALSE(b.has(key));
  }
}

TEST(CommandTable, BytesPayloadIsRefusedForTheFirstKey) {
  const auto* spec = find_command("ssh_exec");
  try {
    // The third argument marks the payload as bytes. There are no keys to look up then, so the
    // refusal names the first declared one, sessionId.
    decode_args(*spec, Json(), true);
    // Reached when nothing was thrown, which would otherwise pass unnoticed.
    FAIL();
  } catch (const ArgumentRefusal& r) {
    EXPECT_STREQ(r.what(),
                 "invalid args `sessionId` for command `ssh_exec`: command ssh_exec expected a value for key sessionId "
                 "but the IPC call used a bytes payload");
  }
}

// Covers four outcomes in turn: a name that is not handled, a synchronous answer, a command
// without a body, and refused arguments.
TEST(Dispatcher, AnswersThroughTheFrame) {
  kavrin::testing::runtime();
  kavrin::testing::TempDir home;
  // Set before the paths are resolved, so the data folder is taken from the temporary home and not
  // from the user's own.
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  auto app = std::make_shared<EventHub>(resolve_app_paths());
  auto state = setup_app(app);
  // The lambda holds its own shared pointer, so the state lives at least as long as the host.
  Host host{[state] { return state; }, nullptr, false};

  // Unknown names are not handled: the host refuses them with the not-found text.
  auto r0 = std::make_shared<PromiseReply>();
  // False means the reply was left alone. Do not call get on r0, since no answer will come.
  EXPECT_FALSE(dispatch_command("sftp_lis", Json::object(), r0, host));
  EXPECT_EQ(not_found_text("sftp_lis"), "Command sftp_lis not found");

  // A synchronous command answers before dispatch returns.
  auto r1 = std::make_shared<PromiseReply>();
  ASSERT_TRUE(dispatch_command("device_hostname", Json::object(), r1, host));
  auto [ok1, v1] = r1->get();
  EXPECT_TRUE(ok1);
  EXPECT_FALSE(v1.get<std::string>().empty());

  // A command whose subsystem is missing says so with the invalid kind.
  {
    // Lives to the end of this block; the real body is bound again before the next dispatch of the
    // same command.
    Unbound missing("postgres_roles");
    auto r2 = std::make_shared<PromiseReply>();
    ASSERT_TRUE(dispatch_command("postgres_roles", Json::parse(R"({"sessionId":"s"})"), r2, host));
    auto [ok2, v2] = r2->get();
    EXPECT_FALSE(ok2);
    // A failure after decoding is an object with data, kind and message, unlike the plain string
    // of a decoding refusal below.
    EXPECT_EQ(v2.dump(), R"({"data":null,"kind":"invalid","message":"postgres_roles is not available in this build."})");
  }

  // A decoding refusal is a plain string, and the body never runs.
  auto r3 = std::make_shared<PromiseReply>();
  // The name is known, so dispatch returns true even though sessionId is missing; the refusal
  // arrives through the reply.
  ASSERT_TRUE(dispatch_command("postgres_roles", Json::object(), r3, host));
  auto [ok3, v3] = r3->get();
  EXPECT_FALSE(ok3);
  EXPECT_TRUE(v3.is_string());
}

// The description must cover as many commands as the contract. For redis_scan, the parameter names
// must come in declared order, with optional ones included.
TEST(Dispatcher, TableDescriptionListsEveryParameter) {
  Json t = describe_table();
  ASSERT_EQ(t.size(), contract_count().commands);
  for (const auto& c : t) {
    if (c["name"] == "redis_scan") {
      std::vector<std::string> keys;
      for (const auto& p : c["params"]) keys.push_back(p["name"]);
      EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "db", "cursor", "pattern", "count", "sudoPassword"}));
    }
  }
}

// A body that throws something other than CoreError answers kind invalid with the exception's text,
// logs it once, and the frame (and the program) goes on answering.
TEST(Dispatcher, AnUnexpectedExceptionAnswersWithItsText) {
  kavrin::testing::runtime();
  kavrin::testing::TempDir home;
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  // Sends the log to a file in the temporary folder, so that the lines written by the bodies below
  // can be counted.
  log::init(home / "logs", /*to_stdout=*/false);
  auto app = std::make_shared<EventHub>(resolve_app_paths());
  auto state = setup_app(app);
  Host host{[state] { return state; }, nullptr, false};
  const Json session = Json::parse(R"({"sessionId":"s"})");
  const Json url = Json::parse(R"({"url":"https://example.com/r.git"})");
  {
    // Replaces one asynchronous and one synchronous command, so both catching paths of the frame
    // are tested.
    BuggyBodies bugs(throws_runtime_error, sync_throws_out_of_range);
    auto [ok1, v1] = call("postgres_roles", session, host);
    EXPECT_FALSE(ok1);
    // The exception's what() becomes the message unchanged, under kind invalid.
    EXPECT_EQ(v1.dump(), R"({"data":null,"kind":"invalid","message":"vector index 7 out of range"})");
    auto [ok2, v2] = call("git_parse_url", url, host);
    EXPECT_FALSE(ok2);
    EXPECT_EQ(v2.dump(), R"({"data":null,"kind":"invalid","message":"map::at"})");

    // The next commands, synchronous and asynchronous, still work.
    auto [ok3, v3] = call("device_hostname", Json::object(), host);
    EXPECT_TRUE(ok3) << v3.dump();
    auto [ok4, v4] = call("ssh_sessions", Json::object(), host);
    EXPECT_TRUE(ok4) << v4.dump();
    EXPECT_TRUE(v4.is_array());
  }
  {
    // Only the asynchronous command is called in this block, so map::at still has a single entry
    // in the log.
    BuggyBodies bugs(throws_a_number, sync_throws_out_of_range);
    auto [ok, v] = call("postgres_roles", session, host);
    EXPECT_FALSE(ok);
    EXPECT_EQ(v.dump(), R"({"data":null,"kind":"invalid","message":"unknown error"})");
  }
  // The real body again: the session is not connected.
  auto [ok5, v5] = call("postgres_roles", session, host);
  // This error comes from the real body, as no session "s" was ever connected; it shows that the
  // scope object restored the binding.
  EXPECT_EQ(v5["kind"], "session_not_found");

  // The path is taken before logging is pointed away from the temporary folder by the next call.
  auto log_file = log::file_path();
  log::init({}, false);
  // One log entry for each failed call: neither swallowed nor written again by an outer layer.
  EXPECT_EQ(count_lines_with(log_file, "vector index 7 out of range"), 1u);
  EXPECT_EQ(count_lines_with(log_file, "map::at"), 1u);
  EXPECT_EQ(count_lines_with(log_file, "unknown error"), 1u);
}
