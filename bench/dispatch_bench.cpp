// The command frame's hot path: matching every name, and decoding a connect request's arguments.
#include <benchmark/benchmark.h>

#include "commands/dispatch.hpp"
#include "commands/table.hpp"

using namespace kavrin;
using namespace kavrin::commands;

static void BM_MatchAllNames(benchmark::State& state) {
  std::vector<std::string> names;
  for (const auto& c : all_commands()) names.emplace_back(c.name);
  names.emplace_back("sftp_lis");  // a miss of a plausible length
  for (auto _ : state) {
    for (const auto& n : names) benchmark::DoNotOptimize(find_command(n));
  }
  state.SetItemsProcessed(state.iterations() * int64_t(names.size()));
}
BENCHMARK(BM_MatchAllNames);

static void BM_DecodeConnectRequest(benchmark::State& state) {
  // The size of a real request: a key credential and two jump hosts with passwords.
  Json payload = Json::parse(R"({"request":{
    "profileId":"6f1c2a9e-2b7d-4a51-9a0e-1f2d3c4b5a69","host":"app-01.internal.example","port":22,
    "username":"deploy","credential":{"kind":"privateKey","privateKey":")" +
                             std::string(420, 'A') + R"(","passphrase":"correct horse battery staple"},
    "jumpHosts":[{"host":"bastion-a.example","port":22,"username":"jump","credential":{"kind":"password","password":"pw1"}},
                 {"host":"bastion-b.example","port":2222,"username":"jump","credential":{"kind":"agent"}}],
    "acceptFingerprints":["SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU"],
    "keepaliveSeconds":30,"connectTimeoutSeconds":15,"resumeSessionId":null}})");
  const CommandSpec* spec = find_command("ssh_connect");
  for (auto _ : state) {
    auto args = decode_args(*spec, payload);
    benchmark::DoNotOptimize(args);
  }
}
BENCHMARK(BM_DecodeConnectRequest);

BENCHMARK_MAIN();
