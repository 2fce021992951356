/*
 * Puts snapshot files in different states (newer, plaintext, altered, malformed, locked) into a
 * server's data directory and checks what the loader makes of them. Some tests call
 * load_data_if_exists to see its result; others just send a request, which loads a new or newer
 * file before answering. File times matter: after a load, a rewritten snapshot is moved forward
 * with touch_snapshot so that it counts as newer.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "api/loading/snapshot_loader.h"
#include "api_test_support.h"
#include "storage/snapshot_file.h"

namespace kivrel::api {
namespace {

using testing::Ev;
using testing::LiveServer;

// a2 answers a1 and b1 stands alone: three events in two threads, the counts the tests below
// expect.
std::vector<EventRecord> two_threads() {
  return {
      Ev("a1").subject("Budget").from("ann@x.org").at("2025-01-01T09:00:00").message_id("<a1>"),
      Ev("a2").subject("Re: Budget").from("bob@x.org").at("2025-01-02T09:00:00").reply_to("<a1>"),
      Ev("b1").subject("Lunch").from("cy@x.org").at("2025-01-03T09:00:00")};
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SnapshotLoader, WithoutSnapshotNothingLoadsAndSearchIsEmpty) {
  LiveServer live;
  EXPECT_FALSE(load_data_if_exists(live.ctx()));
  EXPECT_EQ(live.json("/threads").dump(), "[]");
  const auto health = live.json("/health");
  EXPECT_EQ(health["exportVersion"], "none");
  EXPECT_EQ(health["totalEvents"], 0);
  EXPECT_EQ(health["totalThreads"], 0);
}

TEST(SnapshotLoader, ReloadsANewerFileAndNotAnUnchangedOne) {
  LiveServer live;
  live.write_snapshot(two_threads());
  EXPECT_EQ(live.json("/threads").size(), 2u);
  EXPECT_EQ(live.json("/health")["totalEvents"], 3);

  // Same file time: the rewritten file is not picked up.
  const auto before = std::filesystem::last_write_time(live.ctx().data_file);
  auto events = two_threads();
  events.push_back(Ev("c1").subject("Offsite").at("2025-01-04T09:00:00"));
  live.write_snapshot(events);
  std::filesystem::last_write_time(live.ctx().data_file, before);
  EXPECT_EQ(live.json("/threads").size(), 2u);

  live.touch_snapshot(5);
  EXPECT_EQ(live.json("/meta")["eventCount"], 4);
  EXPECT_EQ(live.json("/threads").size(), 3u);
}

TEST(SnapshotLoader, PlaintextIsEncryptedInPlaceAndReadableByTheNextProcess) {
  const std::string plain = serialize_snapshot(testing::document(two_threads()));
  testing::TempDir data;
  data.write("kivrel_snapshot.json", plain);
  // The first run finds plaintext; the second, a new server on the same directory, finds what the
  // first left encrypted. Both must end with a file that decrypts to the same text, so nothing is
  // encrypted twice.
  for (int run = 0; run < 2; ++run) {
    ApiServerOptions options;
    options.data_dir = data.path();
    LiveServer live(options);
    EXPECT_EQ(live.json("/meta")["eventCount"], 3) << "run " << run;
    const std::string stored = read_file(data.path() / "kivrel_snapshot.json");
    EXPECT_NE(stored, plain);
    EXPECT_EQ(live.ctx().secrets_store->decrypt("snapshot", stored), plain);
  }
}

TEST(SnapshotLoader, TamperedSnapshotSetsTheStickyIntegrityFlag) {
  LiveServer live;
  live.write_snapshot(two_threads());
  std::string blob = read_file(live.ctx().data_file);
  // One flipped bit leaves the length as it was, so only a check of the content can notice it.
  blob[blob.size() / 2] ^= 0x01;
  live.data().write("kivrel_snapshot.json", blob);

  EXPECT_FALSE(load_data_if_exists(live.ctx()));
  EXPECT_FALSE(std::filesystem::exists(live.ctx().lock_file));
  // The first pass sees the flag set by the failed load; the second comes after a good, newer
  // snapshot and must still get the error.
  for (int call = 0; call < 2; ++call) {
    const auto meta = live.json("/meta");
    EXPECT_EQ(meta["error_code"], "SV-SNAP_002");
    EXPECT_EQ(meta["error"], "snapshot_tampered");
    EXPECT_EQ(meta["appVersion"], "1.4.4");
    // A good snapshot afterwards does not clear the notice before a restart.
    live.write_snapshot(two_threads());
    live.touch_snapshot(10 + call);
  }
}

TEST(SnapshotLoader, StaleLockFileIsWaitedForThenReplaced) {
  LiveServer live;
  live.ctx().lock_poll_interval = std::chrono::milliseconds(40);
  live.write_snapshot(two_threads());
  live.data().write(".kivrel_loading.lock", "999999");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(load_data_if_exists(live.ctx()));
  // Ten polls of 40 ms: the loader has to wait for the lock before replacing it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_FALSE(std::filesystem::exists(live.ctx().lock_file));
}

TEST(SnapshotLoader, LockFileRemovedByItsOwnerEndsTheWait) {
  LiveServer live;
  // A stale lock would be given up only after a minute: only the removal can end the wait.
  live.ctx().lock_poll_interval = std::chrono::milliseconds(40);
  // 1500 polls of 40 ms make 60 s, twice the 30 s allowed below, so giving up on the lock cannot
  // pass for noticing its removal.
  live.ctx().lock_poll_attempts = 1500;
  live.write_snapshot(two_threads());
  live.data().write(".kivrel_loading.lock", "999999");
  // std::launch::async starts the load now on its own thread; a deferred one would not run until
  // get(), and wait_for would never report ready.
  auto load = std::async(std::launch::async, [&] { return load_data_if_exists(live.ctx()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(90));
  std::filesystem::remove(live.ctx().lock_file);
  ASSERT_EQ(load.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the loader did not notice the lock's removal";
  EXPECT_TRUE(load.get());
}

TEST(SnapshotLoader, BareArraySnapshotIsServedAsOldFormat) {
  SnapshotDocument doc = testing::document(two_threads());
  doc.bare_array = true;
  // A bare array has no room for metadata, so /meta has to answer with an empty object, a null
  // time and an empty list.
  doc.export_metadata = nlohmann::ordered_json::object();
  LiveServer live;
  live.write_snapshot(doc);
  const auto meta = live.json("/meta");
  EXPECT_EQ(meta["eventCount"], 3);
  EXPECT_EQ(meta["exportMetadata"], nlohmann::ordered_json::object());
  EXPECT_TRUE(meta["exportTime"].is_null());
  EXPECT_EQ(meta["skippedFolders"], nlohmann::ordered_json::array());
  EXPECT_EQ(live.json("/health")["exportVersion"], "old");
}

TEST(SnapshotLoader, UndecryptableOrMalformedFilesFailTheLoadAndRetryLater) {
  LiveServer live;
  live.data().write("kivrel_snapshot.json", "short");  // neither JSON nor a blob
  EXPECT_FALSE(load_data_if_exists(live.ctx()));
  // Unreadable is not the same as tampered: the load fails but the flag stays clear, and a good
  // file later loads in the same process.
  EXPECT_FALSE(live.ctx().integrity_failure);
  live.data().write("kivrel_snapshot.json", "42");  // JSON, but neither array nor object
  EXPECT_FALSE(load_data_if_exists(live.ctx()));
  live.write_snapshot(two_threads());
  EXPECT_TRUE(load_data_if_exists(live.ctx()));
  EXPECT_FALSE(std::filesystem::exists(live.ctx().lock_file));
}

TEST(SnapshotLoader, ARequestKeepsTheDataItStartedWith) {
  LiveServer live;
  live.write_snapshot(two_threads());
  ASSERT_TRUE(load_data_if_exists(live.ctx()));
  // Held across the second load, this must go on showing the first data, while a fresh data()
  // shows the single new event.
  const auto held = live.ctx().data();
  live.write_snapshot({Ev("z").subject("Only").at("2025-02-01T00:00:00")});
  live.touch_snapshot(5);
  ASSERT_TRUE(load_data_if_exists(live.ctx()));
  EXPECT_EQ(held->events->size(), 3u);
  EXPECT_EQ(held->search_index.size(), 2u);
  EXPECT_EQ(live.ctx().data()->events->size(), 1u);
}

}  // namespace
}  // namespace kivrel::api
