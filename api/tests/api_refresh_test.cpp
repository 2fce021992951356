// Refresh, re-index, participant statistics and shutdown against a real server on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "api/control/refresh_endpoints.h"
#include "api_request_support.h"
#include "api_test_support.h"
#include "indexer/kivrel_pellwick_export_enhanced.h"
#include "indexer/run_lock.h"
#include "outlook/installation.h"

namespace kivrel::api::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Polls `done` for up to 60 seconds.
template <class F>
bool eventually(F done) {
  // 600 checks with 100 ms sleeps between them make the 60 seconds. Time spent inside `done` comes
  // on top, so a predicate that sends a request can stretch the limit. The first check runs before
  // any sleep, so a condition that already holds costs no wait.
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One last look after the final sleep, so a change in the last 100 ms still counts.
  return done();
}

// An indexing run that reports its mode and then waits until the test lets it finish.
struct HeldRun {
  // Guards `modes` and `released`, which the indexing thread and the test thread both touch.
  std::mutex m;
  std::condition_variable cv;
  // Filled before the wait, in the order the runs start, so its size counts runs begun, not runs
  // finished.
  std::vector<indexer::RunMode> modes;
  // Never set back to false: after one `release()` later runs pass straight through.
  bool released = false;

  // The returned function keeps a pointer to this object, so a HeldRun must outlive the server
  // that calls it. The tests declare it before the LiveServer, and locals are destroyed in reverse
  // order.
  std::function<void(indexer::RunMode)> hook() {
    return [this](indexer::RunMode mode) {
      std::unique_lock lock(m);
      modes.push_back(mode);
      cv.notify_all();
      // Waiting gives up the mutex, which lets `calls()` and `release()` in while the run is held.
      // The predicate covers spurious wake-ups and a release that came before the run began.
      cv.wait(lock, [this] { return released; });
    };
  }
  size_t calls() {
    std::lock_guard lock(m);
    return modes.size();
  }
  void release() {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  }
};

TEST(RefreshTest, ModesAndOneRunAtATime) {
  HeldRun held;
  ApiServerOptions options;
  options.run_indexing = held.hook();
  LiveServer server(options);

  EXPECT_EQ(post_json(server, "/refresh-data", "{}"),
            Json({{"status", "started"},
                  {"mode", "incremental"},
                  {"message", "Incremental refresh started. Monitor progress at /progress"}}));
  // A "started" answer alone does not prove that the hook has been entered, so `modes[0]` is read
  // only after the first entry is there.
  ASSERT_TRUE(eventually([&] { return held.calls() == 1; }));
  EXPECT_EQ(held.modes[0], indexer::RunMode::kIncremental);

  // While the run goes: a second request is refused and starts nothing.
  const Json busy = post_json(server, "/refresh-data", R"({"mode": "full"})");
  EXPECT_EQ(busy["status"], "error");
  EXPECT_NE(busy["message"].get<std::string>().find("already running"), std::string::npos);
  // Just status and message: a refusal carries no "mode" field, unlike a "started" answer.
  EXPECT_EQ(busy.size(), 2u);
  // The first run is still held here, yet the answer is about the mode, so the mode is checked
  // before the busy state.
  EXPECT_EQ(post_json(server, "/refresh-data", R"({"mode": "quick"})"),
            Json({{"status", "error"}, {"message", "Invalid mode: quick"}}));
  // JSON that is not an object and text that is not JSON both get 422, also while a run is going.
  post_json(server, "/refresh-data", "[1]", 422);
  post_json(server, "/refresh-data", "not json", 422);

  held.release();
  // The next request would be refused while the flag is still up, so the test waits for it to
  // drop.
  ASSERT_TRUE(eventually([&] { return !server.ctx().refresh->running; }));
  EXPECT_EQ(post_json(server, "/refresh-data", R"({"mode": "full"})"),
            Json({{"status", "started"},
                  {"mode", "full"},
                  {"message", "Full refresh started. Monitor progress at /progress"}}));
  ASSERT_TRUE(eventually([&] { return !server.ctx().refresh->running; }));
  // Six requests were posted with the token, but only the first and the last reached the hook.
  EXPECT_EQ(held.calls(), 2u);
  EXPECT_EQ(held.modes[1], indexer::RunMode::kFull);

  // The token is required as everywhere.
  auto cli = server.client();
  // This client posts without `server.auth()`, which `post_json` would have added.
  auto res = cli.Post("/refresh-data", "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
}

// A run that fails, whatever it throws, frees the way for the next request.
TEST(RefreshTest, AFailedRunLetsTheNextOneStart) {
  // The second round throws an int, which a handler for `std::exception` alone would not catch.
  for (const bool std_exception : {true, false}) {
    SCOPED_TRACE(std_exception ? "std::exception" : "another exception");
    std::atomic<int> calls{0};
    ApiServerOptions options;
    options.run_indexing = [&](indexer::RunMode) {
      // `calls++` yields the old value: the first run sees 0 and throws, the second sees 1 and
      // returns normally.
      if (calls++ > 0) return;
      if (std_exception) throw std::runtime_error("the mailbox went away");
      throw 42;
    };
    LiveServer server(options);
    ASSERT_EQ(post_json(server, "/refresh-data", "{}")["status"], "started");
    ASSERT_TRUE(eventually([&] { return calls == 1; }));
    // Refused only while the failing run is still winding down.
    EXPECT_TRUE(eventually(
        [&] { return post_json(server, "/refresh-data", "{}")["status"] == "started"; }));
    // The poll above stops at its first "started", and refused attempts never reach the hook, so
    // the count ends at exactly 2.
    EXPECT_TRUE(eventually([&] { return calls == 2 && !server.ctx().refresh->running; }));
  }
}

// The launcher's own first index holds the run lock without the server's flag: a refresh asked
// for meanwhile is refused, not queued behind the lock under a "started" answer.
TEST(RefreshTest, ARunHoldingTheLockRefusesLikeASecondRefresh) {
  HeldRun held;
  ApiServerOptions options;
  options.run_indexing = held.hook();
  LiveServer server(options);
  // Held in an optional so that the test can let go of the lock halfway with `reset()`. The path
  // is the snapshot in this server's own data folder.
  std::optional<indexer::RunLock> first_index(std::in_place,
                                              server.data().path() / "kivrel_snapshot.json");
  const Json busy = post_json(server, "/refresh-data", R"({"mode": "full"})");
  EXPECT_EQ(busy, Json({{"status", "error"},
                        {"message",
                         "A refresh is already running. Wait for it to finish, then "
                         "try again."}}));
  // The refusal must not leave the flag up, or the request after the lock is freed would be
  // refused too.
  EXPECT_FALSE(server.ctx().refresh->running);
  first_index.reset();
  EXPECT_EQ(post_json(server, "/refresh-data", "{}")["status"], "started");
  held.release();
  ASSERT_TRUE(eventually([&] { return !server.ctx().refresh->running; }));
  // One call, from the second request: the refused one was dropped, not kept to run once the lock
  // was free.
  EXPECT_EQ(held.calls(), 1u);
}

// Formats in UTC, which makes the fixed "+0000" true on a machine in any time zone. 1400000000
// becomes "Tue, 13 May 2014 16:53:20 +0000", 31 characters and a terminator, well within the
// buffer.
std::string rfc_date(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

// Writes one complete mail file with CRLF line ends; binary mode keeps them as given. The stream
// is a temporary, so the file is flushed and closed before the function returns and a refresh can
// read it at once.
void write_message(const fs::path& dir, const std::string& name, const std::string& id,
                   std::time_t date) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      << "Message-ID: <" << id << ">\r\nFrom: Ann <ann@example.org>\r\nTo: me@example.com\r\n"
      << "Subject: Note " << id << "\r\nDate: " << rfc_date(date)
      << "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello\r\n";
}

// Real Maildir files: a refresh inside the server writes the snapshot, and the next "/meta"
// shows the new count without a restart. The range is "all mail", so mail from 2014 counts.
TEST(RefreshTest, RunsOverRealMailAndTheNextMetaShowsTheNewCount) {
  TempDir mail;
  const fs::path maildir = mail.path() / "Maildir";
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(maildir / sub);
  // In Maildir names the suffix ":2,S" marks a message as seen. Such names belong in "cur", while
  // the later message in "new" has no suffix.
  write_message(maildir / "cur", "1.M1:2,S", "old@example.org", 1400000000);  // May 2014
  write_message(maildir / "cur", "2.M2:2,S", "recent@example.org", std::time(nullptr) - 3600);

  outlook::Profile profile;
  profile.stores.push_back({maildir, "me@example.com"});
  ApiServerOptions options;
  options.installation = outlook::mailbox_files_installation(profile);
  LiveServer server(options);
  write_config(server, Json{{"first_run_complete", true},
                            {"mailbox", {{"account_name", "me@example.com"}}},
                            {"indexing", {{"time_range_days", 36500}}}});
  // Asked before any run, so the server has already answered with no mail and the later counts
  // must come from a fresh load.
  EXPECT_EQ(server.json("/meta")["eventCount"], 0);

  // Starts a run and waits for its end, so the next request is not refused and the snapshot is
  // there to be read.
  const auto refresh = [&](const char* body) {
    EXPECT_EQ(post_json(server, "/refresh-data", body)["status"], "started");
    EXPECT_TRUE(eventually([&] { return !server.ctx().refresh->running; }));
  };
  refresh(R"({"mode": "full"})");
  EXPECT_EQ(server.json("/export-progress")["status"], "complete");
  EXPECT_EQ(server.json("/meta")["eventCount"], 2);
  // Read from the file on disk: the run itself stores its count in the configuration.
  EXPECT_EQ(read_config(server)["last_indexed_count"], 2);

  std::this_thread::sleep_for(1100ms);  // a later file time for the loader to notice
  write_message(maildir / "new", "3.M3", "newest@example.org", std::time(nullptr));
  // An empty object means incremental. The count becomes 3, the whole mailbox, not the 1 message
  // that was added.
  refresh("{}");
  EXPECT_EQ(server.json("/meta")["eventCount"], 3);
  EXPECT_EQ(read_config(server)["last_indexed_count"], 3);
}

TEST(ReindexTest, ValidationTable) {
  LiveServer server;
  const std::string bad_range = "Invalid time range (must be 1-3650 days)";
  const std::string bad_limit =
      "Invalid email limit (must be positive integer or null for unlimited)";
  struct Case {
    const char* body;
    const char* refusal;  // null: accepted
  };
  // 0 and 3651 sit just outside the range, and 36499 is one below 36500, which the next test shows
  // is accepted as "all mail". 18446744073709551615 is the largest unsigned 64-bit number and does
  // not fit a signed one. Null is refused for days, though it means unlimited for the email limit.
  for (const Case& c : {Case{R"({"time_range_days": 0})", bad_range.c_str()},
                        Case{R"({"time_range_days": 3651})", bad_range.c_str()},
                        Case{R"({"time_range_days": 36499})", bad_range.c_str()},
                        Case{R"({"time_range_days": 30.5})", bad_range.c_str()},
                        Case{R"({"time_range_days": "30"})", bad_range.c_str()},
                        Case{R"({"time_range_days": true})", bad_range.c_str()},
                        Case{R"({"time_range_days": null})", bad_range.c_str()},
                        Case{R"({"time_range_days": 18446744073709551615})", bad_range.c_str()},
                        Case{R"({"max_emails_per_folder": 0})", bad_limit.c_str()},
                        Case{R"({"max_emails_per_folder": -5})", bad_limit.c_str()},
                        Case{R"({"max_emails_per_folder": "all"})", bad_limit.c_str()}}) {
    EXPECT_EQ(post_json(server, "/api/reindex", c.body),
              Json({{"success", false}, {"message", c.refusal}}))
        << c.body;
  }
  // Refusals change nothing.
  EXPECT_FALSE(fs::exists(server.data().path() / ".refresh_requested"));
  // The file need not exist after refusals; `&&` keeps `read_config` from being called when it
  // does not.
  EXPECT_FALSE(fs::exists(server.data().path() / "config.json") &&
               read_config(server)["first_run_complete"] == true);
  post_json(server, "/api/reindex", "[]", 422);
}

TEST(ReindexTest, SavesSettingsAndLeavesTheFlagFile) {
  LiveServer server;
  const fs::path flag = server.data().path() / ".refresh_requested";
  // A missing file reads as an empty string, which then fails the stamp check below.
  const auto flag_text = [&] {
    std::ifstream in(flag, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The fraction of a second is optional, but if present it must have six digits.
  const std::regex stamp(R"(Refresh requested at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\n)");
  struct Case {
    const char* body;
    long long days, stored_limit;
    const char* message;
    const char* flag_tail;
  };
  // An empty body ends in 180 days and 2,000 emails. A null limit is stored as 999999 and shown as
  // UNLIMITED. Limits are shown with thousands separators, days without: 12,345 but 3650.
  for (const Case& c :
       {Case{"{}", 180, 2000,
             "Settings updated. Restart Selvarin to re-index 180 days with 2,000 email limit.",
             "Time range: 180 days\nEmail limit: 2,000\n"},
        Case{R"({"time_range_days": 3650, "max_emails_per_folder": null})", 3650, 999999,
             "Settings updated. Restart Selvarin to re-index 3650 days with UNLIMITED email limit.",
             "Time range: 3650 days\nEmail limit: UNLIMITED\n"},
        Case{R"({"time_range_days": 36500, "max_emails_per_folder": 12345})", 36500, 12345,
             "Settings updated. Restart Selvarin to re-index all mail with 12,345 email limit.",
             "Time range: all mail\nEmail limit: 12,345\n"}}) {
    EXPECT_EQ(post_json(server, "/api/reindex", c.body),
              Json({{"success", true}, {"message", c.message}}))
        << c.body;
    const Json config = read_config(server);
    EXPECT_EQ(config["first_run_complete"], true);
    EXPECT_EQ(config["indexing"]["time_range_days"], c.days);
    // The request says `max_emails_per_folder`, the configuration file `max_items_per_folder`.
    EXPECT_EQ(config["indexing"]["max_items_per_folder"], c.stored_limit);
    const std::string text = flag_text();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, stamp)) << text;
    EXPECT_EQ(m.position(0), 0);
    // The whole remainder must match, so each request has to replace the flag file; text appended
    // to the previous one would fail here.
    EXPECT_EQ(text.substr(m.length(0)), c.flag_tail);
  }
}

TEST(ParticipantStatsTest, NotReadyUntilTheBuildHasFinished) {
  LiveServer server;
  EXPECT_EQ(server.json("/participant-stats"), Json({{"ready", false}}));
  // Bob is spelled with capitals as sender and without as recipient; the result is looked up in
  // lower case.
  server.write_snapshot(
      {Ev("a").from("ann@example.org", "Ann").to("bob@example.org").at("2025-03-01T10:00:00"),
       Ev("b").from("Bob@Example.org", "Bob").to("ann@example.org").at("2025-03-01T11:00:00")});
  server.json("/meta");  // the load starts the build
  Json stats;
  ASSERT_TRUE(eventually([&] {
    // Kept outside the lambda so that the checks below use the very answer that was ready.
    stats = server.json("/participant-stats");
    return stats["ready"] == true;
  }));
  ASSERT_EQ(stats.size(), 2u);
  const Json& ann = stats["stats"]["ann@example.org"];
  EXPECT_EQ(ann["displayName"], "Ann");
  EXPECT_EQ(ann["sentCount"], 1);
  EXPECT_EQ(ann["toCount"], 1);
  EXPECT_EQ(ann["ccCount"], 0);
  EXPECT_TRUE(ann["role"].is_string());
  // Ann sent "a" and received "b": 1 sent plus 1 as recipient gives 2.
  EXPECT_EQ(ann["totalMessages"], 2);
  EXPECT_TRUE(stats["stats"].contains("bob@example.org"));
}

TEST(ShutdownTest, AnswersFirstAndEndsThroughTheHookASecondLater) {
  std::promise<int> ended;
  auto ended_future = ended.get_future();
  const auto asked = std::chrono::steady_clock::now();
  ApiServerOptions options;
  // Records the exit code instead of ending the test process. A promise takes one value only, so a
  // second call would throw.
  options.exit_process = [&ended](int code) { ended.set_value(code); };
  LiveServer server(options);
  EXPECT_EQ(post_json(server, "/api/shutdown", ""),
            Json({{"status", "success"}, {"message", "Shutting down..."}}));
  // The answer has arrived, yet half a second later the hook has still not run.
  EXPECT_NE(ended_future.wait_for(500ms), std::future_status::ready);
  // The bound matters because `get()` would block forever if the hook never ran.
  ASSERT_EQ(ended_future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ended_future.get(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 1s);
}

}  // namespace
}  // namespace kivrel::api::testing
