// Jobs in the middle of a file large enough for range workers: a pause holds them at their next
// range, a cancel stops them, and a download cut midway is continued by the next run of its job.
#include <gtest/gtest.h>

#include <thread>

#include "../../../testenv/latency_relay.hpp"
#include "sftp/copy.hpp"
#include "transfer_support.hpp"

namespace kavrin::testing {
namespace {

constexpr uint64_t MiB = 1024 * 1024;

uint64_t bytes_done(TransferLive& live, const std::string& id) { return live.job(id).value("bytesDone", uint64_t(0)); }

// Waits until `id` has moved at least `n` bytes.
void wait_bytes(TransferLive& live, const std::string& id, uint64_t n) {
  live.core.wait_for([&] { return bytes_done(live, id) >= n; }, 20000);
  ASSERT_GE(bytes_done(live, id), n) << live.job(id).dump();
}

// The job's bytes once they have stopped changing for 300 ms.
uint64_t settled_bytes(TransferLive& live, const std::string& id) {
  uint64_t last = bytes_done(live, id);
  auto still_since = std::chrono::steady_clock::now();
  auto deadline = still_since + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    uint64_t now = bytes_done(live, id);
    if (now != last) {
      last = now;
      still_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - still_since >= std::chrono::milliseconds(300)) {
      break;
    }
  }
  return last;
}

TEST(TransferChunked, PauseHoldsAtTheNextRangeAndCancelStopsBothWays) {
  TransferLive live;
  std::string data = pattern(96 * MiB + 7, 3);
  write_file(live.remote / "big", data);
  write_file(live.local / "big", data);
  hand_to_test_user(live.remote);
  fs::path up_dir = live.remote / "up", down_dir = live.local / "down";
  fs::create_directories(up_dir);
  fs::create_directories(down_dir);
  hand_to_test_user(live.remote);

  for (bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    auto queue = [&] {
      Json jobs = upload ? live.upload({(live.local / "big").string()}, up_dir.string())
                         : live.download({(live.remote / "big").string()}, down_dir.string());
      return jobs[0]["id"].get<std::string>();
    };
    fs::path copy = upload ? up_dir / "big" : down_dir / "big";

    std::string id = queue();
    wait_bytes(live, id, 8 * MiB);
    live.core.ok("transfer_pause", {{"transferId", id}});
    uint64_t at_pause = bytes_done(live, id);
    uint64_t held = settled_bytes(live, id);
    EXPECT_EQ(live.job(id)["status"], "paused");
    // What was already on its way lands; nothing more is sent.
    EXPECT_LE(held - at_pause, 4 * MiB) << "at the pause " << at_pause << ", held at " << held;
    EXPECT_LT(held, data.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(bytes_done(live, id), held);
    live.core.ok("transfer_resume", {{"transferId", id}});
    Json done = live.wait_job(id, "", 60000);
    EXPECT_EQ(done["status"], "completed") << done.dump();
    EXPECT_EQ(done["bytesDone"], data.size());
    EXPECT_EQ(sha256(copy), sha256(live.local / "big"));

    // The same file again into a folder without it, cancelled midway: the job stops at its next
    // range, and nothing is left under the final name or beside it (the cancelled job removes the
    // unfinished copy it wrote beside the destination; the upload's copy goes on the server).
    id = queue();
    wait_bytes(live, id, 8 * MiB);
    live.core.ok("transfer_cancel", {{"transferId", id}});
    Json cancelled = live.wait_job(id, "", 10000);
    EXPECT_EQ(cancelled["status"], "cancelled") << cancelled.dump();
    EXPECT_LT(cancelled["bytesDone"].get<uint64_t>(), data.size());
    EXPECT_TRUE(sha256(copy) == sha256(live.local / "big")) << "the earlier copy is kept whole";
    EXPECT_FALSE(fs::exists(copy_sibling(copy.string())));
  }
}

// Over a link with a long round trip an upload keeps more in flight than on loopback. A pause still
// stops what leaves this computer at the next piece: what lands after it is what was already on its
// way, within the budget's ceiling, and the link then carries nothing more.
TEST(TransferChunked, APauseOverALongLinkLetsThroughOnlyWhatWasOnItsWay) {
  TransferLive live(false);
  testenv::LatencyRelay relay(live.sshd.port(), std::chrono::milliseconds(60));
  live.core.ok("known_hosts_trust", {{"record",
                                      {{"host", "127.0.0.1"},
                                       {"port", relay.port()},
                                       {"keyType", "ssh-ed25519"},
                                       {"fingerprint", live.sshd.host_fingerprint()},
                                       {"acceptedAt", "2026-01-01T00:00:00+00:00"}}}});
  Json request = request_for(live.sshd, te::kBashUser, password_creds(te::kBashPassword));
  request["port"] = relay.port();
  live.id = live.core.ok("ssh_connect", {{"request", request}}).value("id", "");
  std::string data = pattern(64 * MiB + 5, 8);
  write_file(live.local / "big", data);
  fs::path up_dir = live.remote / "up";
  fs::create_directories(up_dir);
  hand_to_test_user(live.remote);

  std::string id = live.upload({(live.local / "big").string()}, up_dir.string())[0]["id"];
  wait_bytes(live, id, 24 * MiB);
  live.core.ok("transfer_pause", {{"transferId", id}});
  uint64_t at_pause = bytes_done(live, id);
  uint64_t held = settled_bytes(live, id);
  EXPECT_LE(held - at_pause, kChunkWorkers * (kRangeWriteDepthMax + kRangeWriteBatch) * kCopyBuffer)
      << "at the pause " << at_pause << ", held at " << held;
  EXPECT_LT(held, data.size());
  relay.reset_stats();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_LT(relay.stats().peak_up, 64u * 1024) << "the paused upload still sends";
  EXPECT_EQ(bytes_done(live, id), held);

  live.core.ok("transfer_resume", {{"transferId", id}});
  Json done = live.wait_job(id, "", 60000);
  EXPECT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(sha256(up_dir / "big"), sha256(live.local / "big"));
}

// A download cut midway by a dropped connection leaves its marked sibling; the next run of the job,
// on the reconnected session, continues it from its length instead of fetching it again.
TEST(TransferChunked, AnInterruptedDownloadIsContinuedByTheNextRun) {
  TransferLive live;
  std::string data = pattern(128 * MiB + 11, 6);
  write_file(live.remote / "big", data);
  hand_to_test_user(live.remote);
  fs::path copy = live.local / "big";

  std::string id = live.download({(live.remote / "big").string()}, live.local.string())[0]["id"];
  wait_bytes(live, id, 8 * MiB);
  live.sshd.freeze_connections();
  live.sshd.kill_connections();
  ASSERT_EQ(live.wait_job(id, "interrupted")["status"], "interrupted");
  // Nothing under the final name; the unfinished copy beside it holds what arrived from the start.
  EXPECT_FALSE(fs::exists(copy));
  fs::path part = copy_sibling(copy.string());
  uint64_t have = fs::file_size(part);
  ASSERT_GT(have, 4096u);
  ASSERT_LT(have, data.size());
  EXPECT_TRUE(read_file(part) == data.substr(0, have));
  EXPECT_TRUE(is_partial_download(part.string()));

  // Bytes the copy already holds are not fetched again: a prefix changed here stays as it is.
  {
    std::fstream f(part, std::ios::in | std::ios::out | std::ios::binary);
    f.write(std::string(4096, 'x').data(), 4096);
  }
  live.id = live.connect();
  Json done = live.wait_job(id, "", 60000);
  EXPECT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(done["bytesDone"], data.size());
  std::string got = read_file(copy);
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got.compare(0, 4096, std::string(4096, 'x')) == 0);
  EXPECT_TRUE(got.compare(4096, std::string::npos, data, 4096, std::string::npos) == 0);
  EXPECT_FALSE(is_partial_download(copy.string()));
  EXPECT_FALSE(fs::exists(part));
}

// An upload over a server file, one stream and chunked, cut by a dropped connection: the server's
// file stays the old one whole (the copy went to its hidden sibling), and the next run of the job
// puts the new one in its place byte for byte and leaves no sibling.
TEST(TransferChunked, AnUploadCutMidwayLeavesTheServersFileWhole) {
  TransferLive live;
  struct Case {
    const char* name;
    uint64_t size;
  } cases[] = {{"site.conf", 3 * MiB + 5}, {"big.bin", 96 * MiB + 3}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string old_text = pattern(c.size / 2, 7), new_text = pattern(c.size, 8);
    write_file(live.remote / c.name, old_text);
    hand_to_test_user(live.remote);
    write_file(live.local / c.name, new_text);
    // The relay slows the copy so that the cut lands in its middle.
    te::LatencyRelay relay(live.sshd.port(), std::chrono::milliseconds(c.size < 4 * MiB ? 40 : 2));
    live.core.ok("known_hosts_trust", {{"record", {{"host", "127.0.0.1"}, {"port", relay.port()}, {"keyType", "ssh-ed25519"},
                                                   {"fingerprint", live.sshd.host_fingerprint()},
                                                   {"acceptedAt", "2026-01-01T00:00:00+00:00"}}}});
    Json request = request_for(live.sshd, te::kBashUser, password_creds(te::kBashPassword));
    request["port"] = relay.port();
    live.id = live.core.ok("ssh_connect", {{"request", request}}).value("id", "");
    std::string id = live.upload({(live.local / c.name).string()}, live.remote.string())[0]["id"];
    wait_bytes(live, id, c.size / 8);
    relay.stop();
    ASSERT_EQ(live.wait_job(id, "interrupted")["status"], "interrupted");
    EXPECT_TRUE(read_file(live.remote / c.name) == old_text);
    live.id = live.connect();
    live.core.ok("transfer_retry", {{"transferId", id}, {"sessionId", live.id}});
    Json done = live.wait_job(id, "", 60000);
    EXPECT_EQ(done["status"], "completed") << done.dump();
    EXPECT_TRUE(read_file(live.remote / c.name) == new_text);
    EXPECT_FALSE(fs::exists(copy_sibling((live.remote / c.name).string())));
  }
}

// The sibling of an upload cut by a dropped connection is the server's to remove: a cancel of the
// interrupted job removes it over a connection to that server, the next one when none is up, and
// the server's file stays the old one.
TEST(TransferChunked, ACancelledUploadsSiblingIsRemovedFromTheServer) {
  TransferLive live(false);
  // Every connection goes through one relay (the same server to the jobs), whose rate keeps the
  // copy going long enough for the cut to land in its middle.
  te::LatencyRelay relay(live.sshd.port(), std::chrono::milliseconds(2), 200);
  live.core.ok("known_hosts_trust", {{"record", {{"host", "127.0.0.1"}, {"port", relay.port()}, {"keyType", "ssh-ed25519"},
                                                 {"fingerprint", live.sshd.host_fingerprint()},
                                                 {"acceptedAt", "2026-01-01T00:00:00+00:00"}}}});
  Json request = request_for(live.sshd, te::kBashUser, password_creds(te::kBashPassword));
  request["port"] = relay.port();
  auto connect = [&] { return live.core.ok("ssh_connect", {{"request", request}}).value("id", ""); };
  live.id = connect();
  for (bool live_connection : {false, true}) {
    SCOPED_TRACE(live_connection ? "cancelled on a live connection" : "cancelled with none up");
    std::string old_text = pattern(MiB, 3), new_text = pattern(64 * MiB + 5, 4);
    write_file(live.remote / "site.bin", old_text);
    hand_to_test_user(live.remote);
    write_file(live.local / "site.bin", new_text);
    fs::path part = copy_sibling((live.remote / "site.bin").string());

    std::string id = live.upload({(live.local / "site.bin").string()}, live.remote.string())[0]["id"];
    wait_bytes(live, id, 8 * MiB);
    live.sshd.freeze_connections();
    live.sshd.kill_connections();
    ASSERT_EQ(live.wait_job(id, "interrupted")["status"], "interrupted");
    ASSERT_TRUE(fs::exists(part));
    if (live_connection) {
      // Paused, the job is taken over by the new connection and held before its first file.
      live.core.ok("transfer_pause", {{"transferId", id}});
      live.id = connect();
      live.wait_job(id, "paused");
      live.core.ok("transfer_cancel", {{"transferId", id}});
    } else {
      live.core.ok("transfer_cancel", {{"transferId", id}});
      EXPECT_TRUE(fs::exists(part));  // nothing can reach the server yet
      live.id = connect();
    }
    EXPECT_EQ(live.wait_job(id)["status"], "cancelled");
    // The list kept for the server goes once its sibling is gone.
    fs::path list = live.core.dir / "data" / "transfer-runs" / (id + ".sweep");
    live.core.wait_for([&] { return !fs::exists(part) && !fs::exists(list); }, 10000);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(list));
    EXPECT_TRUE(read_file(live.remote / "site.bin") == old_text);
  }
}

}  // namespace
}  // namespace kavrin::testing
