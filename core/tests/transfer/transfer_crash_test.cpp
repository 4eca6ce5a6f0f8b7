// The core itself killed in the middle of a download (a real kavrin-ipc process, SIGKILL): the
// destination holds the file it held before, or nothing, never a cut or zero-filled copy; the next
// core takes the restored job over on its first connection to the server and finishes it.
#include <gtest/gtest.h>
#include <signal.h>

#include "../../../testenv/latency_relay.hpp"
#include "../support/ipc_client.hpp"
#include "sftp/copy.hpp"
#include "transfer_support.hpp"

namespace kavrin::testing {
namespace {

constexpr uint64_t MiB = 1024 * 1024;

// The job's latest event, or null.
Json last_update(const IpcClient& ipc, const std::string& id) {
  Json last;
  for (const auto& e : ipc.events_named("transfer://update"))
    if (e["payload"]["id"] == id) last = e["payload"];
  return last;
}

// Whether the transfers file under `home` holds the job (it is written behind the commands).
bool saved(const TempDir& home, const std::string& id) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home.path(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename() == "transfers.json" && read_file(it->path()).find(id) != std::string::npos) return true;
  return false;
}

TEST(TransferCrash, ACoreKilledMidDownloadLeavesTheOldFileOrNoneAndTheNextCoreFinishes) {
  te::Sshd sshd;
  TempDir td;
  fs::path remote = td / "remote", local = td / "local";
  fs::create_directories(remote);
  fs::create_directories(local);
  ::chmod(td.path().c_str(), 0755);
  std::string data = pattern(128 * MiB + 7, 9);
  write_file(remote / "big", data);
  hand_to_test_user(remote);
  // 200 Mbit/s: the download takes seconds, so the kill lands in its middle.
  te::LatencyRelay relay(sshd.port(), std::chrono::milliseconds(2), 200);
  Json request = request_for(sshd, te::kBashUser, password_creds(te::kBashPassword));
  request["port"] = relay.port();
  request["acceptFingerprints"] = {sshd.host_fingerprint()};
  auto limit = std::chrono::seconds(60);

  for (bool had_file : {true, false}) {
    SCOPED_TRACE(had_file ? "over an older copy" : "into an empty folder");
    TempDir home;
    fs::path copy = local / (had_file ? "old" : "new") / "big";
    fs::create_directories(copy.parent_path());
    std::string old_text = pattern(3 * MiB, 5);
    if (had_file) write_file(copy, old_text);
    std::string id;
    {
      IpcClient ipc(home, {"PATH=/usr/bin:/bin"});
      Json connected = ipc.call("ssh_connect", {{"request", request}}, limit);
      ASSERT_TRUE(connected.contains("ok")) << connected.dump();
      std::string session = connected["ok"]["id"];
      Json queued = ipc.call("transfer_download", {{"sessionId", session}, {"remotePaths", {(remote / "big").string()}},
                                                   {"localDir", copy.parent_path().string()}});
      ASSERT_TRUE(queued.contains("ok")) << queued.dump();
      id = queued["ok"][0]["id"];
      ASSERT_TRUE(ipc.wait_until(
          [&] { return last_update(ipc, id).value("bytesDone", uint64_t(0)) >= 8 * MiB && saved(home, id); }, limit));
      ASSERT_LT(last_update(ipc, id).value("bytesDone", uint64_t(0)), data.size()) << "the copy ended before the kill";
      ::kill(ipc.pid(), SIGKILL);
      EXPECT_EQ(ipc.finish(std::chrono::seconds(10)), 128 + SIGKILL);
    }
    if (had_file)
      EXPECT_TRUE(read_file(copy) == old_text);
    else
      EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(fs::exists(copy_sibling(copy.string())));

    // The next core restores the job and its first connection to that server takes it over.
    IpcClient again(home, {"PATH=/usr/bin:/bin"});
    Json listed = again.call("transfer_list", Json::object());
    ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["ok"][0]["status"], "interrupted");
    ASSERT_TRUE(again.call("ssh_connect", {{"request", request}}, limit).contains("ok"));
    ASSERT_TRUE(again.wait_until([&] { return last_update(again, id).value("status", "") == "completed"; }, limit))
        << last_update(again, id).dump();
    std::string got = read_file(copy);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_FALSE(fs::exists(copy_sibling(copy.string())));
    EXPECT_FALSE(is_partial_download(copy.string()));
  }
}

}  // namespace
}  // namespace kavrin::testing
