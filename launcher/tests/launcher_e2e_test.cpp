// The real `selvarin` from start to browse: each test runs in a network namespace of its own,
// since the program's ports are fixed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "foundation/local_time.h"
#include "launcher_process_support.h"
#include "storage/secrets_store.h"
#include "storage/snapshot_file.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Starts the launcher in a sandbox directory and judges it by what a user or the next start would
// meet: console text, HTTP answers, exit code and the files left behind. Helpers first write the
// configuration, profile, mailbox or snapshot that decide which way the start goes, so they have
// to run before the process is created. A test then waits for the idle text or for the exit,
// checks the collected output, and in the idle cases ends the process with Ctrl-C. State passes
// between two starts of one test through the sandbox's data directory alone.
constexpr const char* kOwner = "alex.morgan@riverbend-legal.example";
// BROWSER=true: the program's own browser opening succeeds and starts nothing.
const std::vector<std::string> kQuietBrowser = {"BROWSER=true"};

// A macro, because GTEST_SKIP returns from the function it stands in and so has to expand in the
// test body itself. It comes before any port is bound or process started: a child inherits the
// namespace its parent is in at that moment. The do/while makes it one statement that takes a
// semicolon.
#define ENTER_PRIVATE_NETWORK()                                   \
  do {                                                            \
    if (auto why = enter_private_network()) GTEST_SKIP() << *why; \
  } while (0)

// Fractions count: 0.5 becomes 1800 seconds and 0.1 becomes 360, with anything below a second cut
// off. The result is local time, as text ready for the configuration's last_indexed.
std::string hours_ago(double h) {
  return kivrel::local_timestamp_text(kivrel::Clock::now() -
                                      std::chrono::seconds(static_cast<long long>(h * 3600)));
}

// A returning user: the agreement accepted, the first run complete; `extra` is merged over.
void write_config(const LauncherProcess::Sandbox& box, const Json& extra = Json::object()) {
  // The limit of 999999 is what the launcher prints as "UNLIMITED emails/folder"; the first test
  // checks that text together with the 3650 days.
  Json c = {{"first_run_complete", true},
            {"eula_accepted", true},
            {"mailbox", {{"account_name", kOwner}, {"selected_folders", Json::array()}}},
            {"indexing", {{"time_range_days", 3650}, {"max_items_per_folder", 999999}}}};
  // The second argument merges nested objects key by key. An `extra` of {"mailbox":
  // {"selected_folders": [...]}} therefore keeps account_name, where a plain update would replace
  // the whole mailbox object.
  c.update(extra, true);
  write_json(box.data / "config.json", c);
}

// An older plaintext snapshot of `n` events; the count reader takes it as it is.
void write_plain_snapshot(const LauncherProcess::Sandbox& box, int n) {
  // Starting from an explicit array keeps "events" an array even for n = 0, where a default Json
  // would be written as null. For n = 3 the ids are e0, e1 and e2.
  Json events = Json::array();
  for (int i = 0; i < n; ++i) events.push_back({{"id", "e" + std::to_string(i)}});
  write_json(box.data / "kivrel_snapshot.json",
             {{"export_metadata", Json::object()}, {"events", events}});
}

// `headers` has to end with a newline, since the MIME headers follow directly and the blank line
// after them begins the body. The folder's "cur" directory must exist already; a failed open goes
// unreported here.
void write_message(const fs::path& maildir, const std::string& name, const std::string& headers,
                   const std::string& body) {
  // In a Maildir the ":2," suffix introduces the flags of a message, and S marks it as seen.
  std::ofstream(maildir / "cur" / (name + ":2,S"), std::ios::binary)
      << headers << "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n\n"
      << body << "\n";
}

// The "+0000" is fixed text, so the time must be broken down as UTC; local time would shift the
// date by the machine's offset.
std::string rfc_date_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

const char* kCraneSubject = "Crane inspection at Pier 7";

// The generated sample plus one known two-message thread in the Inbox; the profile points at it.
bool write_mailbox(const LauncherProcess::Sandbox& box, std::string& why, int count = 300) {
  const fs::path mail = box.root / "mail";
  // Single quotes let the paths contain spaces, though not a single quote. The fixed seed asks for
  // the same sample on each run.
  const std::string cmd = "python3 '" + std::string(KIVREL_SOURCE_DIR) +
                          "/tools/generate_mailbox.py' --format maildir --count " +
                          std::to_string(count) +
                          " --seed 7 "
                          "--out '" +
                          mail.string() + "' --owner " + kOwner + " >/dev/null";
  // A missing python3 also ends up here, because the shell then returns a non-zero status. Callers
  // turn the false into a skipped test, with `why` as its reason.
  if (std::system(cmd.c_str()) != 0) {
    why = "the sample-mailbox generator (python3) did not run";
    return false;
  }
  // Comes after the generator, which has to have created the "cur" directory this writes into.
  write_message(
      mail, "1714550400.crane1",
      std::string("From: Hugo Adler <hugo@harbor.example>\nTo: ") + kOwner +
          "\nSubject: " + kCraneSubject +
          "\nDate: Wed, 01 May 2024 09:00:00 +0000\nMessage-ID: <crane1@harbor.example>\n",
      "The crane on pier 7 needs its yearly inspection.");
  // In-Reply-To names the Message-ID of the message above, which ties the two into one thread; the
  // owner is the sender this time.
  write_message(mail, "1714554000.crane2",
                std::string("From: Alex Morgan <") + kOwner +
                    ">\nTo: hugo@harbor.example\nSubject: Re: " + kCraneSubject +
                    "\nDate: Wed, 01 May 2024 10:00:00 +0000\nMessage-ID: <crane2@riverbend>\n"
                    "In-Reply-To: <crane1@harbor.example>\n",
                "Booked for Friday.");
  // The braces matter: the innermost pairs form one object and the pair around it makes the array
  // of stores. With one level fewer, "stores" would become an object.
  write_json(box.data / "profile.json",
             {{"stores", {{{"path", mail.string()}, {"display_name", kOwner}}}}});
  return true;
}

// A one-message Maildir as the profile, so the prerequisites gate passes.
void write_small_mailbox(const LauncherProcess::Sandbox& box) {
  const fs::path mail = box.root / "small";
  // write_message creates no directories, so the three that make up a Maildir are made first.
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(mail / sub);
  write_message(mail, "1714550400.one",
                "From: a@x.example\nSubject: One\nDate: Wed, 01 May 2024 09:00:00 +0000\n", "One.");
  write_json(box.data / "profile.json", {{"stores", {{{"path", mail.string()}}}}});
}

// Returns -1 when no answer came at all, such as a refused connection or a timeout, which keeps
// that apart from an HTTP error status. `body` is filled for any answer, whatever its status, and
// left alone otherwise.
int http_status(int port, const std::string& path, std::string* body = nullptr) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5s);
  client.set_read_timeout(30s);
  const auto res = client.Get(path.c_str());
  if (!res) return -1;
  if (body != nullptr) *body = res->body;
  return res->status;
}

// The count of the "✓ Config updated: ... ({count} emails)" line, or -1.
long long recorded_count(const std::string& out) {
  std::smatch m;
  const std::regex line(
      "✓ Config updated: last_indexed timestamp and count \\(([0-9,]+) emails\\)");
  if (!std::regex_search(out, m, line)) return -1;
  // The launcher groups thousands, so "1,234" has its comma removed before it is read as 1234. The
  // -1 for a missing line stays distinct from a recorded count of 0.
  std::string digits = m[1];
  std::erase(digits, ',');
  return std::stoll(digits);
}

// For a process that is idle: there Ctrl-C ends with 0 and removes the lock, while an interrupted
// indexing run ends with 130. The ASSERT leaves only this helper, so the calling test carries on
// after a failure.
void stop_with_ctrl_c(LauncherProcess& p, const LauncherProcess::Sandbox& box) {
  p.interrupt();
  ASSERT_EQ(p.wait_exit(30s), 0) << p.output();
  expect_in(p.output(), "Shutting down Selvarin...\n✓ Selvarin stopped");
  EXPECT_FALSE(fs::exists(box.lock_file()));
}

// A process of another program listening on a loopback port.
struct Listener {
  // Close-on-exec keeps the launched program from inheriting the socket, so the port is held by
  // the test process alone.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  explicit Listener(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A constructor cannot use the ASSERT macros, which return a value expression, so the failure
    // is recorded and the test goes on. Nothing is ever accepted: a client may connect through the
    // backlog but gets no answer.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
      ADD_FAILURE() << "cannot hold port " << port;
    }
  }
  ~Listener() { ::close(fd); }
};

// Two starts share one sandbox: the first builds the snapshot and the recorded count, the second
// has to find both and add exactly one message.
TEST(LauncherEndToEnd, IndexesWithProgressOpensMainPageAndRefreshesOnTheNextStart) {
  if (auto why = browser_missing()) GTEST_SKIP() << *why;
  ENTER_PRIVATE_NETWORK();
  LauncherProcess::Sandbox box;
  std::string why;
  if (!write_mailbox(box, why)) GTEST_SKIP() << why;
  write_config(box);

  long long first_count = 0;
  {
    // The inner block destroys the first process object before the second start, which needs the
    // same lock file and port.
    LauncherProcess p(box, {}, kQuietBrowser);
    ASSERT_TRUE(
        p.wait_for_output("✓ Opening progress monitor: http://127.0.0.1:8000/progress", 60s))
        << p.output();
    std::string page;
    EXPECT_EQ(http_status(8000, "/progress", &page), 200);
    EXPECT_NE(page.find("<html"), std::string::npos);

    // The page follows the run to its end and moves to the main interface by itself.
    const std::string node = "node '" + std::string(KIVREL_SOURCE_DIR) +
                             "/tests/browser/launcher_e2e.mjs' http://127.0.0.1:8000/progress "
                             "crane '" +
                             kCraneSubject + "' 2";
    // This blocks until the browser script ends, and 0 means it exited successfully. Only then is
    // the idle text awaited.
    EXPECT_EQ(std::system(node.c_str()), 0) << p.output();

    ASSERT_TRUE(p.wait_for_output(kIdle, 60s)) << p.output();
    const std::string out = p.output();
    expect_in(out, "⚠ No email snapshot found - indexing required");
    expect_in(out, "✓ Config: 3650 days, UNLIMITED emails/folder");
    expect_in(out, "✓ Indexing complete!");
    expect_in(out, "• Main app will open automatically after indexing");
    first_count = recorded_count(out);
    // The exact total depends on the generator, so only more than the two known messages is
    // required; the number itself is kept for the comparison with the second start.
    EXPECT_GT(first_count, 2) << out;
    const Json config = Json::parse(read_text(box.data / "config.json"));
    EXPECT_EQ(config["last_indexed_count"], first_count);
    EXPECT_EQ(http_status(8000, "/"), 200);
    stop_with_ctrl_c(p, box);
  }

  // Five hours later, one more reply has arrived.
  Json config = Json::parse(read_text(box.data / "config.json"));
  // Five hours is past the one-hour threshold, so a refresh is due. The file is changed only after
  // the first process has ended, so that process cannot overwrite it.
  config["last_indexed"] = hours_ago(5);
  write_json(box.data / "config.json", config);
  // Dated now, the reply is newer than the rewound last_indexed, and its In-Reply-To continues the
  // thread at the second message.
  write_message(box.root / "mail", "new.crane3",
                std::string("From: Hugo Adler <hugo@harbor.example>\nTo: ") + kOwner +
                    "\nSubject: Re: " + kCraneSubject + "\nDate: " + rfc_date_now() +
                    "\nMessage-ID: <crane3@harbor.example>\nIn-Reply-To: <crane2@riverbend>\n",
                "Friday works.");
  // Stands for an earlier start that skipped its refresh; a refresh that succeeds has to remove
  // it, as checked below.
  std::ofstream(box.data / ".auto_refresh_skipped_outlook") << "outlook_not_running";

  LauncherProcess p(box, {}, kQuietBrowser);
  ASSERT_TRUE(p.wait_for_output(kIdle, 60s)) << p.output();
  const std::string out = p.output();
  // std::to_string writes no thousands separator while the launcher does (1234 appears as "1,234"
  // in the next test), so this comparison needs a sample with fewer than 1,000 messages.
  expect_in(out, "✓ Email snapshot found (indexed 5.0 hours ago)\n  Emails: " +
                     std::to_string(first_count) + "\n");
  expect_in(out,
            "  Auto-refresh: running incremental refresh (auto-refresh enabled and "
            "snapshot is 5.0h old)");
  expect_in(out, "Running incremental refresh on main thread...");
  expect_in(out, "✓ Incremental refresh complete");
  expect_in(out, "• Main app will open automatically after refresh");
  // One more, not a doubled total: the refresh adds the new reply without counting the messages
  // already in the snapshot again.
  EXPECT_EQ(recorded_count(out), first_count + 1) << out;
  EXPECT_FALSE(fs::exists(box.data / ".auto_refresh_skipped_outlook"));
  EXPECT_EQ(http_status(8000, "/health"), 200);
  stop_with_ctrl_c(p, box);
}

// No mailbox: the prerequisites gate waits, and the pass the failure page's re-check would
// record is written for it, so the launch meets a mailbox program that is not running.
TEST(LauncherEndToEnd, DueRefreshWithoutOutlookLeavesTheFlagAndOpensTheMainPage) {
  ENTER_PRIVATE_NETWORK();
  LauncherProcess::Sandbox box;
  write_json(box.data / "profile.json",
             {{"stores", {{{"path", (box.root / "no-such-mailbox").string()}}}}});
  write_plain_snapshot(box, 1234);
  write_config(box, {{"last_indexed", hours_ago(5)}});

  LauncherProcess p(box, {}, kQuietBrowser);
  ASSERT_TRUE(p.wait_for_output("✓ Setup server running on port 9000", 40s)) << p.output();
  Json config = Json::parse(read_text(box.data / "config.json"));
  config["prereqs_passed"] = true;
  // The launcher is running and waiting on this file, so the new content is written beside it and
  // renamed into place. A rename within one directory is atomic, so a reader sees the old file or
  // the new one, never half of it.
  write_json(box.data / "config.json.new", config);
  fs::rename(box.data / "config.json.new", box.data / "config.json");
  ASSERT_TRUE(p.wait_for_output(kIdle, 40s)) << p.output();
  const std::string out = p.output();
  expect_in(out, "  Emails: 1,234\n");
  expect_in(out,
            "  Auto-refresh: skipped — Outlook not visible (use Quick Refresh to update)\n"
            "  (If Outlook is running in the background, Quick Refresh will work)\n");
  EXPECT_EQ(read_text(box.data / ".auto_refresh_skipped_outlook"), "outlook_not_running");
  expect_in(out, "Starting Selvarin API on port 8000...");
  expect_in(out, "✓ Opening Selvarin: http://127.0.0.1:8000/?v=1.4.4");
  expect_in(out, "• URL: http://127.0.0.1:8000/?v=1.4.4");
  EXPECT_EQ(out.find("incremental refresh"), std::string::npos) << out;
  EXPECT_EQ(http_status(8000, "/health"), 200);
  stop_with_ctrl_c(p, box);
}

TEST(LauncherEndToEnd, YoungUnreadableSnapshotCountsZeroWithTheWarningRecord) {
  ENTER_PRIVATE_NETWORK();
  LauncherProcess::Sandbox box;
  write_small_mailbox(box);
  // A hex escape takes in every hex digit that follows; the "g" is none, so \x02 ends there and
  // the word stays whole.
  std::ofstream(box.data / "kivrel_snapshot.json", std::ios::binary) << "\x01\x02garbage";
  // Half an hour is below the one-hour threshold, so no refresh replaces the unreadable file and
  // the launcher has to cope with it as it is.
  write_config(box, {{"last_indexed", hours_ago(0.5)}});

  LauncherProcess p(box, {}, kQuietBrowser);
  ASSERT_TRUE(p.wait_for_output(kIdle, 40s)) << p.output();
  const std::string out = p.output();
  expect_in(out,
            "✓ Email snapshot found (indexed 0.5 hours ago)\n  Emails: 0\n"
            "  Auto-refresh: skipped (snapshot is 0.5h old, threshold is 1h)\n");
  expect_in(read_text(box.debug_log()),
            " | WARNING  | [KSEC-07] Could not read snapshot event count: ");
  stop_with_ctrl_c(p, box);
}

TEST(LauncherPorts, Port8000HeldByAnotherProgramMovesTheServerTo8001) {
  ENTER_PRIVATE_NETWORK();
  LauncherProcess::Sandbox box;
  write_small_mailbox(box);
  write_plain_snapshot(box, 3);
  // At 0.1 hours, or six minutes, the snapshot is too young for a refresh, which leaves the choice
  // of port as the only thing under test.
  write_config(box, {{"last_indexed", hours_ago(0.1)}});
  // Bound before the launch and declared before the process, so it is also released after it and
  // the port stays taken throughout.
  Listener other(8000);

  LauncherProcess p(box, {}, kQuietBrowser);
  ASSERT_TRUE(p.wait_for_output(kIdle, 40s)) << p.output();
  expect_in(p.output(),
            "⚠ Port 8000 is in use - attempting to free it...\n"
            "⚠ Could not free port 8000, trying alternatives...\n"
            "✓ Using port 8001 instead\n"
            "Starting Selvarin API on port 8001...\n");
  expect_in(p.output(), "✓ Opening Selvarin: http://127.0.0.1:8001/?v=1.4.4");
  EXPECT_EQ(http_status(8001, "/health"), 200);
  stop_with_ctrl_c(p, box);
}

TEST(LauncherPorts, AllPortsHeldEndsWithExitCodeOne) {
  ENTER_PRIVATE_NETWORK();
  LauncherProcess::Sandbox box;
  write_small_mailbox(box);
  write_plain_snapshot(box, 3);
  write_config(box, {{"last_indexed", hours_ago(0.1)}});
  // Held by pointer because Listener closes its socket when destroyed. Stored by value, a growing
  // vector would copy the descriptors and close them with the old elements, freeing the ports.
  std::vector<std::unique_ptr<Listener>> held;
  // Ten ports, 8000 to 8009; a single free one among those the launcher tries would let it start.
  for (int port = 8000; port <= 8009; ++port) held.push_back(std::make_unique<Listener>(port));

  LauncherProcess p(box, {}, kQuietBrowser);
  // Standard input is closed, so the prompt returns at once.
  ASSERT_EQ(p.wait_exit(40s), 1) << p.output();
  expect_in(p.output(),
            "✗ Could not find available port\n"
            "  Please close Selvarin if it's running elsewhere\n\n"
            "Press Enter to exit...");
  EXPECT_EQ(p.output().find("Starting Selvarin API"), std::string::npos);
  EXPECT_FALSE(fs::exists(box.lock_file()));
}

// A profile whose only store is a data file that exists but is no mailbox: the prerequisites
// pass, and every indexing run fails.
void write_broken_profile(const LauncherProcess::Sandbox& box) {
  std::ofstream(box.root / "broken.pst", std::ios::binary) << std::string(4096, '\x5a');
  write_json(box.data / "profile.json",
             {{"stores", {{{"path", (box.root / "broken.pst").string()}}}}});
}

// The re-index request wins over a young snapshot: the snapshot goes and a full index runs,
// whose failure ends the process.
TEST(LauncherIndexingFailure, RequestedReindexDeletesTheSnapshotAndAFailedFullIndexExitsOne) {
  ENTER_PRIVATE_NETWORK();
  LauncherProcess::Sandbox box;
  write_broken_profile(box);
  write_plain_snapshot(box, 3);
  write_config(box, {{"last_indexed", hours_ago(0.1)}});
  // Without this file the 0.1-hour-old snapshot would simply be served, as in the port tests.
  std::ofstream(box.data / ".refresh_requested") << "1";

  LauncherProcess p(box, {}, kQuietBrowser);
  ASSERT_EQ(p.wait_exit(40s), 1) << p.output();
  const std::string out = p.output();
  expect_in(out,
            "🔄 Refresh requested - re-indexing with new settings...\n\n✓ Deleted old snapshot\n"
            "Starting email indexing...");
  // Both files go before the run succeeds: the failed index leaves no old snapshot to fall back
  // on, and the request is used up rather than repeated.
  EXPECT_FALSE(fs::exists(box.data / "kivrel_snapshot.json"));
  EXPECT_FALSE(fs::exists(box.data / ".refresh_requested"));
  expect_in(out, "\n✗ Indexing failed: ");
  expect_in(out, "Press Enter to exit...");
  EXPECT_EQ(out.find("Selvarin is now running!"), std::string::npos) << out;
  // The failure is also recorded in the progress file, apart from the console text.
  const Json progress = Json::parse(read_text(box.data / "export_progress.json"));
  EXPECT_EQ(progress["status"], "error");
  EXPECT_FALSE(fs::exists(box.lock_file()));
}

// The counterpart of the failed full index: the same broken profile, but an old snapshot and no
// request, so the run is incremental and its failure is only a warning.
TEST(LauncherIndexingFailure, IncrementalRefreshWarnsRecordsAndKeepsServingTheOldSnapshot) {
  ENTER_PRIVATE_NETWORK();
  LauncherProcess::Sandbox box;
  write_broken_profile(box);
  write_plain_snapshot(box, 7);
  const std::string five_hours_ago = hours_ago(5);
  write_config(box, {{"last_indexed", five_hours_ago}});

  LauncherProcess p(box, {}, kQuietBrowser);
  ASSERT_TRUE(p.wait_for_output(kIdle, 40s)) << p.output();
  const std::string out = p.output();
  expect_in(out, "[WARN] Incremental refresh failed: ");
  expect_in(out, " — continuing with existing snapshot\n");
  // The count line is printed even after the failed refresh and carries the 7 events of the old
  // snapshot.
  EXPECT_EQ(recorded_count(out), 7) << out;
  const Json config = Json::parse(read_text(box.data / "config.json"));
  // The time moves on although the refresh failed. The values are compared as text, which follows
  // time only for a year-first form such as 2000-01-01T00:00:00.
  EXPECT_GT(config["last_indexed"].get<std::string>(), five_hours_ago);
  EXPECT_EQ(http_status(8000, "/health"), 200);
  stop_with_ctrl_c(p, box);
}

TEST(LauncherInterrupt, CtrlCDuringARunEndsIt130WithoutTheLockAndKeepsTheOldSnapshot) {
  ENTER_PRIVATE_NETWORK();
  LauncherProcess::Sandbox box;
  std::string why;
  // With 4000 messages the run lasts long enough to be still going when the interrupt arrives; the
  // default 300 might be finished by then.
  if (!write_mailbox(box, why, 4000)) GTEST_SKIP() << why;
  // An earlier run's encrypted snapshot; the configuration says five hours old, so the start
  // refreshes it, and the refresh reads every message of the mailbox.
  kivrel::SnapshotDocument earlier;
  // The refresh mark in the year 2000 lies far before the mail, so messages are not passed over as
  // already indexed.
  earlier.export_metadata = {{"version", "1.4.4"},
                             {"export_time", hours_ago(50)},
                             {"last_incremental_refresh", "2000-01-01T00:00:00"},
                             {"total_events", 1}};
  kivrel::EventRecord one;
  one.id = "e0";
  earlier.events.push_back(one);
  kivrel::LocalSecretsStore secrets;
  // Fatal, because the closing comparison would prove nothing if no snapshot had been written.
  ASSERT_TRUE(kivrel::write_snapshot(box.data / "kivrel_snapshot.json", earlier, secrets).ok);
  // The exact bytes are kept, so the last check catches any rewrite of the file, not just lost
  // events.
  const std::string before = read_text(box.data / "kivrel_snapshot.json");
  write_config(box, {{"last_indexed", hours_ago(5)}});

  LauncherProcess p(box, {}, kQuietBrowser);
  // The progress line proves that messages are being read; an interrupt sent earlier could hit the
  // start-up instead.
  ASSERT_TRUE(p.wait_for_output("  Processed 50 emails from ", 120s)) << p.output();
  p.interrupt();
  // 130 is the usual status for an end by Ctrl-C: 128 plus 2, the number of SIGINT.
  EXPECT_EQ(p.wait_exit(60s), 130) << p.output();
  expect_in(p.output(), "✗ Indexing stopped by the user");
  EXPECT_EQ(p.output().find("Selvarin is now running!"), std::string::npos) << p.output();
  EXPECT_FALSE(fs::exists(box.lock_file()));
  const Json progress = Json::parse(read_text(box.data / "export_progress.json"));
  EXPECT_EQ(progress["status"], "error");
  EXPECT_EQ(progress["error"], "Indexing stopped by the user");
  EXPECT_EQ(read_text(box.data / "kivrel_snapshot.json"), before);
}

}  // namespace

namespace {

TEST(LauncherShutdown, UiShutdownAnswersThenEndsAndTheNextStartClearsTheStaleLock) {
  ENTER_PRIVATE_NETWORK();
  LauncherProcess::Sandbox box;
  write_small_mailbox(box);
  write_plain_snapshot(box, 3);
  write_config(box, {{"last_indexed", hours_ago(0.1)}});

  LauncherProcess first(box, {}, kQuietBrowser);
  ASSERT_TRUE(first.wait_for_output(kIdle, 40s)) << first.output();
  std::string page;
  ASSERT_EQ(http_status(8000, "/", &page), 200);
  std::smatch m;
  // The page carries the token that the shutdown request sends back in its header. The match
  // points into `page`, which must stay unchanged for as long as `m` is used.
  ASSERT_TRUE(std::regex_search(page, m, std::regex("window.KIVREL_TOKEN = \"([^\"]+)\"")));

  httplib::Client client("127.0.0.1", 8000);
  // Taken before the request is sent, so the time measured below covers the request as well as the
  // wait before the process ends.
  const auto asked = std::chrono::steady_clock::now();
  const auto res =
      client.Post("/api/shutdown", {{"X-KIVREL-Token", m[1].str()}}, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"status":"success","message":"Shutting down..."})");
  ASSERT_EQ(first.wait_exit(10s), 0) << first.output();
  // The process lingers for about a second after the request, which leaves time for the answer to
  // reach the page; an immediate exit could cut it off.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 900ms);
  expect_in(first.output(), "[INFO] Shutdown requested via UI\n");
  expect_in(first.output(), "[INFO] Closing Selvarin...\n");
  // No clean-up ran: the lock is left for the next start to find stale.
  EXPECT_TRUE(fs::exists(box.lock_file()));

  // Runs in the same sandbox, so it meets the lock of the first process, which has exited by now
  // and no longer holds the port.
  LauncherProcess second(box, {}, kQuietBrowser);
  ASSERT_TRUE(second.wait_for_output(kIdle, 40s)) << second.output();
  expect_in(second.output(),
            "⚠ Found stale lock file (process not running), removing...\n✓ Stale lock removed");
  // Ends by Ctrl-C, the way that does clean up, so here the lock must be gone.
  stop_with_ctrl_c(second, box);
}

}  // namespace
