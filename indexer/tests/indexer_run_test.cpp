/*
 * Exercises whole indexing runs against a fake Outlook and then reads back what a run leaves
 * behind: console text, the snapshot, the progress file and the summary under logs. A RunHarness
 * holds the fake stores, the configuration, the input stream and a data directory, so a test first
 * fills folders, then runs, then inspects. Runs on one harness share that directory, which is how
 * the later tests place an earlier snapshot for an incremental run to merge with or reject.
 * Failures are staged by attaching faults to fake objects, and the last test covers two runs
 * contending for one lock.
 */
#include <gtest/gtest.h>
#include <sys/file.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "indexer/naive_time.h"
#include "indexer/run_lock.h"
#include "indexer/tests/indexer_test_support.h"
#include "storage/secrets_store.h"

namespace kivrel::indexer::testing {
namespace {

using nlohmann::ordered_json;
using outlook::fake::FakeFailure;
using outlook::fake::FakeFolder;

// Builds a configuration holding just the indexing section. The default of 30 days matters to
// callers that pass only a limit: their mails must be younger than that to be read.
ordered_json limit_config(std::int64_t max_items, std::int64_t days = 30) {
  return {{"indexing", {{"time_range_days", days}, {"max_items_per_folder", max_items}}}};
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(IndexingRunTest, FullRunWritesSnapshotProgressAndSummary) {
  RunHarness h;
  FakeFolder& inbox = h.store().root->add_folder("Inbox");
  // The folder is called "Sent Items" here, but the progress log, console and summary below call
  // it "Sent", so the run reports a fixed label rather than the mailbox's own name.
  FakeFolder& sent = h.store().root->add_folder("Sent Items");
  // Outlook's own order is not the sort order: the run reads newest first.
  add_mail(inbox, "I-old", days_ago(3));
  // Recipient type 2 is a CC recipient in Outlook's object model. This is the one mail that has
  // it, hence the 1/3 expected for CC below.
  add_mail(inbox, "I-new", days_ago(1))
      .recipients.push_back({outlook::Value("Cy"), outlook::Value("cy@x"), outlook::Value(2), {}});
  add_mail(sent, "S-1", days_ago(2));
  // The item added last is "I-new", so one mail in three carries a Message-ID: 1/3 on the console
  // and 33% in the summary.
  inbox.items.back()->properties[outlook::kPropMessageId] = outlook::Value("<a@x>");

  const std::string out = h.run(RunMode::kFull);
  const SnapshotDocument doc = h.snapshot();
  // Order is by folder first and by date only within a folder: S-1 is two days old, yet it follows
  // the three-day-old I-old because Inbox is read before Sent.
  EXPECT_EQ(event_ids(doc), (std::vector<std::string>{"I-new", "I-old", "S-1"}));
  EXPECT_EQ(doc.events[0].direction, "in");
  EXPECT_EQ(doc.events[2].direction, "out");
  const ordered_json& meta = doc.export_metadata;
  EXPECT_EQ(meta["version"], "1.4.4");
  EXPECT_EQ(meta["is_incremental"], false);
  EXPECT_EQ(meta["total_events"], 3);
  EXPECT_EQ(meta["new_emails_this_refresh"], 3);
  // A full run stamps both times with the same value. An incremental run keeps the old
  // export_time, as the merge test shows.
  EXPECT_EQ(meta["export_time"], meta["last_incremental_refresh"]);
  EXPECT_EQ(meta["skipped_folders"], ordered_json::array());
  // The harness was given no configuration here, so 180 is the range that applies by default.
  EXPECT_EQ(meta["days_back"], 180);

  const ordered_json progress = h.progress();
  EXPECT_EQ(progress["status"], "complete");
  EXPECT_EQ(progress["current"], 3);
  EXPECT_EQ(progress["total"], 3);
  EXPECT_EQ(progress["message"], "Indexing complete!");
  EXPECT_EQ(progress["logs"],
            (ordered_json{"Indexed 2 emails from Inbox", "Indexed 1 emails from Sent"}));
  EXPECT_FALSE(progress.contains("error"));

  EXPECT_TRUE(contains(out, "  - 1/3 emails have Message-ID\n"));
  EXPECT_TRUE(contains(out, "  - 1/3 emails have CC recipients\n"));
  EXPECT_TRUE(contains(out, "[INFO] Indexing 2 folder(s): ['Inbox', 'Sent']\n"));
  // This has to be an ASSERT, because constructing a directory_iterator on a missing directory
  // throws. The next line takes whichever entry comes first, which identifies the summary because
  // this test makes a single run.
  ASSERT_TRUE(std::filesystem::exists(h.dir.path() / "logs"));
  const auto summary = *std::filesystem::directory_iterator(h.dir.path() / "logs");
  std::stringstream text;
  text << std::ifstream(summary.path()).rdbuf();
  EXPECT_TRUE(contains(text.str(), "Inbox:\n  - Emails processed: 2\n"));
  EXPECT_TRUE(contains(text.str(), "Sent:\n  - Emails processed: 1\n"));
  EXPECT_TRUE(contains(text.str(), "  - With Message-ID: 1 (33%)\n"));
}

// With a limit of 3, eight items are offered and four of them yield no event. M1, M3 and M4 fill
// the limit, so the skipped ones used up none of it, and M5 is the further item that brings out
// the limit code.
TEST(IndexingRunTest, SkippedItemsDoNotCountTowardTheLimit) {
  RunHarness h(limit_config(3));
  FakeFolder& inbox = h.store().root->add_folder("Inbox");
  add_mail(inbox, "M1", days_ago(1));
  add_mail(inbox, "cal", days_ago(1.1)).klass = outlook::Value(outlook::item_class::kAppointment);
  add_mail(inbox, "invite", days_ago(1.15)).klass =
      outlook::Value(outlook::item_class::kMeetingRequest);
  // Here reading the class itself fails, so the run cannot tell what kind of item it is. The next
  // item has a readable class and fails later, on its date, which gives the extraction warning.
  add_mail(inbox, "noclass", days_ago(1.2)).faults["Class"] = FakeFailure{};
  add_mail(inbox, "broken", days_ago(1.3)).faults["SentOn"] =
      FakeFailure{outlook::hresult::kCorruptData, "The message is corrupt."};
  add_mail(inbox, "M3", days_ago(1.4));
  add_mail(inbox, "M4", days_ago(1.5));
  add_mail(inbox, "M5", days_ago(1.6));
  ::testing::internal::CaptureStderr();
  // Standard error is captured before this call because the coded log lines go there, while the
  // console text is what the harness returns.
  const std::string out = h.run(RunMode::kFull);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(event_ids(h.snapshot()), (std::vector<std::string>{"M1", "M3", "M4"}));
  // The HRESULT is printed as a signed decimal next to the message, in the form of a tuple.
  EXPECT_TRUE(contains(out,
                       "[WARN] Failed to extract email: (-2147221221, 'The message is "
                       "corrupt.')\n"));
  EXPECT_TRUE(contains(log, "[SV-IDX_004]")) << log;
  EXPECT_TRUE(contains(log, "'folder': 'Inbox', 'max_items': 3")) << log;
  // What was passed over is said, in the console and in the run's summary.
  const std::string passed = "3 items (1 appointment, 1 meeting request, 1 unreadable item)";
  EXPECT_TRUE(contains(out, "  -> Passed over in Inbox (not mail): " + passed + "\n")) << out;
  const auto summary = *std::filesystem::directory_iterator(h.dir.path() / "logs");
  std::stringstream text;
  text << std::ifstream(summary.path()).rdbuf();
  EXPECT_TRUE(contains(text.str(), "Passed over (not mail):\n  - Inbox: " + passed + "\n"))
      << text.str();
}

// Three mails under a limit of 3 fill the folder exactly and nothing is cut off, so no code is
// logged. With four, one mail is left out and the code appears. The snapshot holds 3 events either
// way, so the log is what tells the two apart.
TEST(IndexingRunTest, LimitCodeOnlyWhenAFurtherItemFollows) {
  for (const int mails : {3, 4}) {
    RunHarness h(limit_config(3));
    FakeFolder& inbox = h.store().root->add_folder("Inbox");
    for (int i = 0; i < mails; ++i) add_mail(inbox, "M" + std::to_string(i), days_ago(1 + i));
    ::testing::internal::CaptureStderr();
    h.run(RunMode::kFull);
    EXPECT_EQ(contains(::testing::internal::GetCapturedStderr(), "SV-IDX_004"), mails == 4);
    EXPECT_EQ(h.snapshot().events.size(), 3u);
  }
}

// With a 30-day range and newest-first reading, "new" at 29 days is taken and "old" at 40 days
// stops the folder, so "older" at 50 days adds nothing. The second half swaps the ending: a lost
// connection fails the whole run.
TEST(IndexingRunTest, CutoffEndsTheFolderAndALostConnectionEndsTheRun) {
  RunHarness h(limit_config(999999, 30));
  FakeFolder& inbox = h.store().root->add_folder("Inbox");
  add_mail(inbox, "old", days_ago(40));
  add_mail(inbox, "new", days_ago(29));
  add_mail(inbox, "older", days_ago(50));
  add_mail(inbox, "undated", days_ago(1));
  // Both dates have to be emptied to make the mail undated. The one-day age given above would
  // otherwise put it first and inside the range.
  inbox.items.back()->sent_on = outlook::Value();
  inbox.items.back()->received_time = outlook::Value();
  const std::string out = h.run(RunMode::kFull);
  // Undated items sort last, after the cutoff has ended the folder.
  EXPECT_EQ(event_ids(h.snapshot()), (std::vector<std::string>{"new"}));
  EXPECT_TRUE(contains(out, "[INFO] Reached items older than cutoff in Inbox, stopping.\n"));
  EXPECT_TRUE(contains(out, "[CONFIG] Re-read at runtime: 30 days, 999,999 emails/folder\n"));

  // The same property fails as for the corrupt message in the skip test, but the HRESULT decides
  // the outcome: corrupt data costs one item, an unavailable server ends the run.
  inbox.items[1]->faults["SentOn"] =
      FakeFailure{outlook::hresult::kRpcServerUnavailable, "The RPC server is unavailable."};
  ::testing::internal::CaptureStderr();
  // The exception reaches the caller, and the progress file must still hold the readable message
  // by then, since that is where the error is looked up below.
  EXPECT_THROW(h.run(RunMode::kFull), outlook::OutlookError);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(h.progress()["error"],
            "Could not connect to Outlook. Please ensure Outlook is open and try again.");
}

// A range written by hand past "all mail" once overflowed into a cutoff after now and indexed
// nothing while reporting success.
TEST(IndexingRunTest, ARangeBeyondAllMailIndexesAllMail) {
  // 36501 is one day more than the 36500 that stands for all mail, and the second value is the
  // largest a signed 64-bit integer can hold, so day arithmetic on it would overflow unless it is
  // bounded first.
  for (const std::int64_t days : {std::int64_t{36501}, std::int64_t{9223372036854775807}}) {
    RunHarness h(limit_config(999999, days));
    // 20000 days is nearly 55 years, far outside an ordinary range yet still inside 36500 days.
    add_mail(h.store().root->add_folder("Inbox"), "ancient", days_ago(20000));
    const std::string out = h.run(RunMode::kFull);
    EXPECT_EQ(event_ids(h.snapshot()), (std::vector<std::string>{"ancient"})) << days;
    EXPECT_TRUE(contains(out, "[INFO] Indexing all mail, however old\n")) << days;
  }
}

TEST(IndexingRunTest, ARunLockThatCannotBeTakenFailsThroughTheFailurePath) {
  RunHarness h;
  add_mail(h.store().root->add_folder("Inbox"), "A", days_ago(1));
  // The lock file cannot be opened (as in a read-only data directory, which root would not see).
  std::filesystem::create_directories(RunLock::lock_file_for(h.snapshot_path()));
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // The indexer is called directly because the console text is needed afterwards. The harness
  // hands that text over as a return value, which is lost when the call throws.
  EXPECT_THROW(h.indexer->run(RunMode::kFull), std::system_error);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string log = ::testing::internal::GetCapturedStderr();
  const ordered_json progress = h.progress();
  EXPECT_EQ(progress["status"], "error");
  EXPECT_EQ(progress["message"], "Indexing failed");
  const std::string error = progress["error"];
  EXPECT_TRUE(error.starts_with("Indexing failed: Could not open the indexing lock ")) << error;
  EXPECT_TRUE(contains(log, "[SV-IDX_001]")) << log;
  EXPECT_TRUE(contains(out, "[ERROR] Raw exception: Could not open the indexing lock ")) << out;
  // Progress and summary are both written even though the lock was not obtained, so the failure
  // path must not depend on holding it.
  const auto summary = *std::filesystem::directory_iterator(h.dir.path() / "logs");
  std::stringstream text;
  text << std::ifstream(summary.path()).rdbuf();
  EXPECT_TRUE(contains(text.str(), "Status: FAILED\n\n")) << text.str();
  EXPECT_TRUE(contains(text.str(), "ERROR DETAILS")) << text.str();
  // Without the lock no snapshot may be written, since another run could be working on the same
  // file.
  EXPECT_FALSE(std::filesystem::exists(h.snapshot_path()));
}

// 5,000,000 is brought down to 999,999, the highest limit a run works with. The Inbox can stay
// empty because the limit is printed regardless of how much mail there is.
TEST(IndexingRunTest, HugeConfiguredLimitRunsAs999999) {
  RunHarness h(limit_config(5000000));
  h.store().root->add_folder("Inbox");
  const std::string out = h.run(RunMode::kFull);
  EXPECT_TRUE(contains(out, "999,999 emails/folder")) << out;
}

TEST(IndexingRunTest, ProgressLinesEveryFiftyEvents) {
  RunHarness h(limit_config(999999));
  FakeFolder& inbox = h.store().root->add_folder("Inbox");
  // Ages run from 1 to 2.19 days, well inside the 30-day range, and each mail has its own time so
  // the reading order is settled. 120 mails give interim lines at 50 and 100, then the closing
  // line.
  for (int i = 0; i < 120; ++i) add_mail(inbox, "M" + std::to_string(i), days_ago(1 + i * 0.01));
  h.run(RunMode::kFull);
  const ordered_json progress = h.progress();
  EXPECT_EQ(progress["logs"], (ordered_json{"Processed 50 emails from Inbox (total: 50)",
                                            "Processed 100 emails from Inbox (total: 100)",
                                            "Indexed 120 emails from Inbox"}));
  // A mailbox without a Sent folder is still indexed and the gap is recorded under "Sent Items". A
  // missing Inbox, in contrast, ends the run. The braces make a one-element array, not a plain
  // string.
  EXPECT_EQ(h.snapshot().export_metadata["skipped_folders"], (ordered_json{"Sent Items"}));
}

// One mailbox layout for the detection test. The inbox and sent fields are compared with event
// ids, which works because each folder gets one mail whose id is the folder's full path.
struct SentCase {
  const char* name;
  std::vector<std::string> folders;  // paths created below the root
  std::string inbox;
  std::string sent;  // path of the folder that must be read as "Sent"
};

class SentDetectionTest : public ::testing::TestWithParam<SentCase> {};

// Builds the folders of one case, runs, and expects exactly the Inbox mail followed by the Sent
// mail. Mail in the remaining folders, such as Drafts, must not turn up.
TEST_P(SentDetectionTest, FindsInboxAndSentByLocalisedNames) {
  const SentCase& c = GetParam();
  RunHarness h;
  for (const std::string& path : c.folders) {
    FakeFolder* parent = h.store().root.get();
    std::string rest = path;
    // Walks the path one segment at a time, reusing a parent that exists and adding one that does
    // not. For "[Gmail]/Sent Mail" it adds "[Gmail]" and leaves "Sent Mail" for the call after the
    // loop; for "Inbox/Sent Items" it descends into the Inbox made by the previous entry. The loop
    // ends when no slash is left.
    for (std::size_t slash; (slash = rest.find('/')) != std::string::npos;) {
      parent = parent->find(rest.substr(0, slash)) ? parent->find(rest.substr(0, slash))
                                                   : &parent->add_folder(rest.substr(0, slash));
      rest = rest.substr(slash + 1);
    }
    add_mail(parent->add_folder(rest), path, days_ago(1));
  }
  h.run(RunMode::kFull);
  const SnapshotDocument doc = h.snapshot();
  // Stops the test on a wrong count, because the lines below index both events without checking.
  ASSERT_EQ(doc.events.size(), 2u) << c.name;
  EXPECT_EQ(*doc.events[0].id, c.inbox);
  EXPECT_EQ(doc.events[0].direction, "in");
  EXPECT_EQ(*doc.events[1].id, c.sent);
  EXPECT_EQ(doc.events[1].direction, "out");
  EXPECT_EQ(doc.export_metadata["skipped_folders"], ordered_json::array());
}

// In "gmail" two folders could pass for Sent, and the one below "[Gmail]" has to win over the
// top-level "Sent". "nested" puts Sent inside the Inbox, and the French pair is written in unusual
// letter case with accents. The name of a case becomes part of the test name, so it may contain
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Mailboxes, SentDetectionTest,
    ::testing::Values(
        SentCase{"top", {"Drafts", "Inbox", "Sent"}, "Inbox", "Sent"},
        SentCase{"gmail", {"INBOX", "[Gmail]/Sent Mail", "Sent"}, "INBOX", "[Gmail]/Sent Mail"},
        SentCase{"nested", {"Inbox", "Inbox/Sent Items"}, "Inbox", "Inbox/Sent Items"},
        SentCase{"german", {"Posteingang", "Gesendet"}, "Posteingang", "Gesendet"},
        SentCase{"portuguese",
                 {"Caixa de Entrada", "Itens Enviados"},
                 "Caixa de Entrada",
                 "Itens Enviados"},
        SentCase{"italian", {"Posta in arrivo", "Inviati"}, "Posta in arrivo", "Inviati"},
        SentCase{"dutch", {"Postvak IN", "Verzonden"}, "Postvak IN", "Verzonden"},
        SentCase{"polish", {"Odebrane", "Wysłane"}, "Odebrane", "Wysłane"},
        SentCase{"french",
                 {"boîte de réception", "ÉLÉMENTS ENVOYÉS"},
                 "boîte de réception",
                 "ÉLÉMENTS ENVOYÉS"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both endings here are reported through the progress file without an exception, with the message
// "Export failed" instead of the "Indexing failed" used when a run throws.
TEST(IndexingRunTest, NoInboxAndEmptySelectionEndWithoutSnapshot) {
  RunHarness h;
  h.store().root->add_folder("Archive");
  h.run(RunMode::kFull);
  EXPECT_FALSE(std::filesystem::exists(h.snapshot_path()));
  ordered_json progress = h.progress();
  EXPECT_EQ(progress["status"], "error");
  EXPECT_EQ(progress["message"], "Export failed");
  EXPECT_EQ(progress["error"], "No Inbox found");

  // With an earlier snapshot, a selection that resolves to nothing leaves it untouched.
  add_mail(h.store().root->add_folder("Inbox"), "A", days_ago(1));
  // Now that an Inbox exists, the same harness produces the earlier snapshot that the next run
  // must leave alone.
  h.run(RunMode::kFull);
  const auto before = std::filesystem::last_write_time(h.snapshot_path());
  // Replaces the configuration between two runs of one harness, which works because a run reads
  // its settings when it starts.
  h.write_config({{"mailbox", {{"selected_folders", {"Gone", "Also/Gone"}}}}});
  const std::string out = h.run(RunMode::kFull);
  EXPECT_EQ(std::filesystem::last_write_time(h.snapshot_path()), before);
  EXPECT_EQ(h.progress()["error"], "No folders found to index");
  EXPECT_TRUE(contains(out, "[WARN] Could not find folder 'Gone' — skipping\n"));
}

// Selecting "clients" finds "Clients" despite the letter case and brings in its subfolder Acme
// unasked. The third path shows that direction follows the folder name: "Sent 2024" gives "out"
// although it lies below Archive.
TEST(IndexingRunTest, SelectedFoldersExpandWithDirectionsAndReportMissingPaths) {
  RunHarness h(ordered_json{
      {"mailbox", {{"selected_folders", {"clients", "Missing/Path", "Archive/Sent 2024"}}}}});
  FakeFolder& clients = h.store().root->add_folder("Clients");
  add_mail(clients, "C", days_ago(1));
  add_mail(clients.add_folder("Acme"), "CA", days_ago(1));
  add_mail(h.store().root->add_folder("Archive").add_folder("Sent 2024"), "AS", days_ago(1));
  ::testing::internal::CaptureStderr();
  h.run(RunMode::kFull);
  EXPECT_TRUE(contains(::testing::internal::GetCapturedStderr(), "[SV-IDX_003]"));
  const SnapshotDocument doc = h.snapshot();
  // The mails are about equally old, so this order comes from the selection, with a parent read
  // before its subfolder.
  EXPECT_EQ(event_ids(doc), (std::vector<std::string>{"C", "CA", "AS"}));
  EXPECT_EQ(doc.events[1].direction, "in");
  EXPECT_EQ(doc.events[2].direction, "out");
  // A path that cannot be found is reported as it was configured, and the other selected folders
  // are still indexed.
  EXPECT_EQ(doc.export_metadata["skipped_folders"], (ordered_json{"Missing/Path"}));
}

// Runs every error row at two points: when the session is opened and when the Inbox items are
// fetched. The outcome must be the same at both, because the HRESULT chooses the message and code,
// not the place of failure.
TEST(IndexingRunTest, FailureRowsRecordTheUserMessageLogTheCodeAndRethrow) {
  struct Case {
    std::int32_t hresult;
    std::string text;
    std::string user_message;
    std::string code;
  };
  // The first three rows have a message of their own. The last has none, so the user sees the
  // generic prefix followed by the number and text of the error. Only the lost connection gets
  // code 002.
  const Case cases[] = {
      {outlook::hresult::kRpcServerUnavailable, "The RPC server is unavailable.",
       "Could not connect to Outlook. Please ensure Outlook is open and try again.", "SV-IDX_002"},
      {outlook::hresult::kCoNotInitialized, "CoInitialize has not been called.",
       "COM initialisation error. Please restart Selvarin and try again.", "SV-IDX_001"},
      {outlook::hresult::kInvalidArg, "The parameter is incorrect.",
       "Outlook configuration error. Please ensure Outlook is fully set up and try again.",
       "SV-IDX_001"},
      {outlook::hresult::kFail, "Unspecified error",
       "Indexing failed: (-2147467259, 'Unspecified error')", "SV-IDX_001"},
  };
  for (const Case& c : cases) {
    for (const char* where : {"GetNamespace", "Items"}) {
      // A new harness for each combination keeps faults from carrying over and leaves a single
      // summary in logs for the lookup below.
      RunHarness h;
      FakeFolder& inbox = h.store().root->add_folder("Inbox");
      add_mail(inbox, "A", days_ago(1));
      // The wrapping in std::string makes this compare characters; two const char pointers would
      // be compared by address.
      if (std::string(where) == "Items") {
        inbox.faults["Items"] = FakeFailure{c.hresult, c.text};
      } else {
        h.profile->faults[where] = FakeFailure{c.hresult, c.text};
      }
      ::testing::internal::CaptureStderr();
      EXPECT_THROW(h.run(RunMode::kFull), outlook::OutlookError) << c.text;
      const std::string log = ::testing::internal::GetCapturedStderr();
      const ordered_json progress = h.progress();
      EXPECT_EQ(progress["status"], "error");
      EXPECT_EQ(progress["message"], "Indexing failed");
      EXPECT_EQ(progress["error"], c.user_message) << where;
      EXPECT_TRUE(contains(log, "[" + c.code + "]")) << c.text << " " << log;
      EXPECT_FALSE(std::filesystem::exists(h.snapshot_path()));
      const auto summary = *std::filesystem::directory_iterator(h.dir.path() / "logs");
      std::stringstream text;
      text << std::ifstream(summary.path()).rdbuf();
      EXPECT_TRUE(contains(
          text.str(), "ERROR DETAILS\n" + std::string(80, '=') + "\n" + c.user_message + "\n"));
    }
  }
}

// Writes a plaintext snapshot as an older version did.
void write_plain_snapshot(const std::filesystem::path& path, const std::string& mailbox,
                          const std::string& last_refresh, const std::vector<std::string>& ids) {
  // Created explicitly as an array so that an empty id list would be written as [] and not as
  // null.
  ordered_json events = ordered_json::array();
  for (const auto& id : ids) {
    // The "old " prefix marks events that came from the file, so a test can tell a stored event
    // from one read again.
    events.push_back({{"id", id}, {"subject", "old " + id}, {"direction", "in"}});
  }
  ordered_json doc = {{"export_metadata",
                       {{"version", "1.4.0"},
                        {"export_time", "2020-01-01T00:00:00"},
                        {"last_incremental_refresh", last_refresh},
                        {"source_mailbox", mailbox}}},
                      {"events", events}};
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // run opens it.
  std::ofstream(path) << doc.dump(2);
}

// The configured account has spaces and capitals and must still match the mailbox stored in the
// snapshot. If it did not, the run would fall back to full mode and the stored OLD event would be
// lost.
TEST(IncrementalRunTest, MergesNewMailWithOneMinuteOverlapAndMigratesPlaintext) {
  RunHarness h(ordered_json{{"mailbox", {{"account_name", " Me@Example.com "}}}});
  FakeFolder& inbox = h.store().root->add_folder("Inbox");
  const outlook::DateTime last = days_ago(1);
  write_plain_snapshot(h.snapshot_path(), "me@example.com", last.to_text(), {"OLD", "A"});
  // A negative count moves forward: B lies an hour after the last refresh. With the cutoff 60
  // seconds before that refresh, A at 30 seconds before it is inside and C at 90 seconds is
  // outside.
  add_mail(inbox, "B", minus_seconds(last, -3600));  // new since the last run
  add_mail(inbox, "A", minus_seconds(last, 30));     // within the minute of overlap: re-read
  add_mail(inbox, "C", minus_seconds(last, 90));     // before the cutoff: never read again

  const std::string out = h.run(RunMode::kIncremental);
  EXPECT_TRUE(contains(out,
                       "[INCREMENTAL] Plaintext snapshot detected — encrypting in place "
                       "(one-time migration)\n[INCREMENTAL] Migration complete.\n"));
  // A and B are read, A is already stored, and so one mail remains.
  EXPECT_TRUE(contains(out, "[INCREMENTAL] After deduplication: 1 truly new emails\n"));
  const SnapshotDocument doc = h.snapshot();  // decrypts: the file is encrypted now
  // Stored events keep their places and new ones are appended, so the result is not sorted by
  // date.
  EXPECT_EQ(event_ids(doc), (std::vector<std::string>{"OLD", "A", "B"}));
  EXPECT_EQ(doc.events[1].subject, "old A");  // stored events are never updated
  EXPECT_EQ(doc.export_metadata["is_incremental"], true);
  EXPECT_EQ(doc.export_metadata["export_time"], "2020-01-01T00:00:00");
  // Counts the mails read in this run, A and B, before duplicates are removed. The total below
  // counts what is stored afterwards.
  EXPECT_EQ(doc.export_metadata["new_emails_this_refresh"], 2);
  EXPECT_EQ(doc.export_metadata["total_events"], 3);
  EXPECT_EQ(doc.export_metadata["source_mailbox"], "me@example.com");
}

// Each case prepares an earlier snapshot that is absent, foreign or unusable and expects the run
// to say why and then index from scratch. The result must hold NEW alone, with nothing carried
// over from the prepared file.
TEST(IncrementalRunTest, FallsBackToFullWhenTheEarlierSnapshotCannotServe) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> prepare;
    const char* line;
  };
  // Half a day ago is later than the two-day-old NEW mail. A run that wrongly stayed incremental
  // would therefore miss NEW, which makes its presence proof of the full range.
  const std::string recent = days_ago(0.5).to_text();
  const Case cases[] = {
      {"missing", [](const auto&) {},
       "[INCREMENTAL] No existing snapshot found - falling back to FULL mode"},
      {"mismatch",
       [&](const auto& p) { write_plain_snapshot(p, "other@example.com", recent, {"X"}); },
       "[MISMATCH] Snapshot mailbox 'other@example.com' != configured mailbox 'me@example.com' — "
       "forcing FULL re-index to avoid cross-mailbox contamination."},
      {"no timestamp", [](const auto& p) { write_plain_snapshot(p, "me@example.com", "", {"X"}); },
       "[INCREMENTAL] No previous refresh timestamp found - falling back to FULL mode"},
      {"garbage", [](const auto& p) { std::ofstream(p) << "not json and not a blob either"; },
       "[INCREMENTAL] Falling back to FULL mode"},
      {"bare array", [](const auto& p) { std::ofstream(p) << R"([{"id": "X"}])"; },
       "[INCREMENTAL] Falling back to FULL mode"},
      {"wrong type",
       [](const auto& p) {
         std::ofstream(p) << R"({"export_metadata": {"source_mailbox": 5}, "events": []})";
       },
       "[ERROR] Could not load old snapshot: "},
      {"other machine",
       [](const auto& p) {
         // Encrypts under a key the run's own store does not share, as if the file had been copied
         // from elsewhere. AES-GCM checks integrity while decrypting, so this shows up as an
         // authentication failure and not as garbled text.
         LocalSecretsStore foreign(std::string(64, 'f'));
         std::ofstream(p) << foreign.encrypt("snapshot", R"({"events": []})");
       },
       "[ERROR] Could not load old snapshot: AES-GCM authentication failed"},
  };
  for (const Case& c : cases) {
    RunHarness h(ordered_json{{"mailbox", {{"account_name", "me@example.com"}}}});
    add_mail(h.store().root->add_folder("Inbox"), "NEW", days_ago(2));
    c.prepare(h.snapshot_path());
    const std::string out = h.run(RunMode::kIncremental);
    EXPECT_TRUE(contains(out, c.line)) << c.name << "\n" << out;
    const SnapshotDocument doc = h.snapshot();
    EXPECT_EQ(event_ids(doc), (std::vector<std::string>{"NEW"})) << c.name;
    EXPECT_EQ(doc.export_metadata["is_incremental"], false) << c.name;
    EXPECT_EQ(doc.export_metadata["new_emails_this_refresh"], 1) << c.name;
    EXPECT_EQ(doc.export_metadata["export_time"], doc.export_metadata["last_incremental_refresh"]);
  }
}

// Null counts as an id like any other when duplicates are removed: the stored event has a null id,
// so a new mail without an entry id is taken for the same one and the count stays at 1.
TEST(IncrementalRunTest, NullIdIsDroppedWhenAStoredEventHasANullId) {
  RunHarness h;
  const outlook::DateTime last = days_ago(1);
  std::ofstream(h.snapshot_path())
      << ordered_json{{"export_metadata", {{"last_incremental_refresh", last.to_text()}}},
                      {"events", {{{"id", nullptr}, {"subject", "s"}}}}}
             .dump();
  // One minute after the last refresh, so the mail falls inside the incremental range and reaches
  // the duplicate check.
  add_mail(h.store().root->add_folder("Inbox"), "x", minus_seconds(last, -60)).entry_id =
      outlook::Value();
  h.run(RunMode::kIncremental);
  EXPECT_EQ(h.snapshot().events.size(), 1u);
}

// The match ignores case and accepts containment in both directions: "acme" is part of "Acme
// Corp", and "mail of archive team" contains "Archive". A name that fits nothing leads to the
// default store.
TEST(StoreChoiceTest, ConfiguredNameMatchesEitherWay) {
  struct Case {
    const char* configured;
    const char* chosen;
  };
  for (const Case& c : {Case{"acme", "Acme Corp"}, Case{"mail of archive team", "Archive"},
                        Case{"nobody", "Default"}}) {
    RunHarness h(ordered_json{{"mailbox", {{"account_name", c.configured}}}});
    for (const char* name : {"Default", "Acme Corp", "Archive"}) {
      add_mail(h.store(name).root->add_folder("Inbox"), name, days_ago(1));
    }
    const std::string out = h.run(RunMode::kFull);
    EXPECT_EQ(event_ids(h.snapshot()), (std::vector<std::string>{c.chosen})) << out;
  }
}

// An empty line picks the first store. In the second case 0 and 7 are out of range and asked
// again, then " 3 " is accepted with its spaces. In the third, "x" is refused and "Q" cancels,
// which uses the default store and leaves the source mailbox empty.
TEST(StoreChoiceTest, InteractiveChoiceOnStandardInput) {
  struct Case {
    const char* answers;
    const char* chosen;
    const char* source_mailbox;
  };
  for (const Case& c : {Case{"\n", "First", "first"}, Case{"0\n7\n 3 \n", "Third", "third"},
                        Case{"x\nQ\n", "First", ""}}) {
    RunHarness h;
    // The store with a blank name is left out of the menu and the numbering closes up, so 3 means
    // "Third" although that store was added fourth.
    for (const char* name : {"First", "  ", "Second", "Third"}) {
      add_mail(h.store(name).root->add_folder("Inbox"), name, days_ago(1));
    }
    h.input.str(c.answers);
    const std::string out = h.run(RunMode::kFull);
    const SnapshotDocument doc = h.snapshot();
    EXPECT_EQ(event_ids(doc), (std::vector<std::string>{c.chosen})) << out;
    EXPECT_EQ(doc.export_metadata["source_mailbox"], c.source_mailbox);
    EXPECT_EQ(doc.events[0].source_mailbox, c.source_mailbox);
    EXPECT_TRUE(contains(out, "  [1] First\n  [2] Second\n  [3] Third\n"));
    if (std::string(c.answers).starts_with("0")) {
      EXPECT_TRUE(contains(out, "Please enter a number between 1 and 3, or 'q' to cancel."));
    }
  }
  // Without a console to ask on (a refresh from the page) the run takes the default store and
  // says which.
  RunHarness h;
  add_mail(h.store("Only").root->add_folder("Inbox"), "o", days_ago(1));
  add_mail(h.store("Other").root->add_folder("Inbox"), "x", days_ago(1));
  // An empty stream is at its end at once, which means nobody can answer. That differs from the
  // "\n" case above, where an empty line is an answer.
  h.input.str("");
  const std::string out = h.run(RunMode::kFull);
  EXPECT_EQ(event_ids(h.snapshot()), (std::vector<std::string>{"o"})) << out;
  EXPECT_TRUE(contains(out, "[INFO] No console to ask on; using the default store for this run."));
  EXPECT_TRUE(contains(out, "[INFO] Using Outlook DefaultStore: Only")) << out;
  EXPECT_EQ(h.progress()["status"], "complete");
}

// Holds the lock in this thread while a second thread starts a run on the same snapshot, then
// releases it and expects that run to complete normally.
TEST(RunLockTest, ASecondRunWaitsForTheFirst) {
  RunHarness h;
  add_mail(h.store().root->add_folder("Inbox"), "A", days_ago(1));
  std::atomic<bool> finished{false};
  // Kept in an optional so that it can be released before the end of the scope. The order below
  // matters: joining before the reset would wait forever for a thread that is itself waiting for
  // this lock.
  std::optional<RunLock> held(std::in_place, h.snapshot_path());
  std::thread second([&] {
    h.run(RunMode::kFull);
    finished = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // These checks are EXPECT and not ASSERT because leaving the function early would destroy a
  // thread that has not been joined, which terminates the program.
  EXPECT_FALSE(finished);
  // The waiting run must not touch the progress file yet, as that would overwrite what the run
  // holding the lock reports.
  EXPECT_FALSE(std::filesystem::exists(h.dir.path() / "export_progress.json"));
  held.reset();
  second.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(h.snapshot().events.size(), 1u);
}

}  // namespace
}  // namespace kivrel::indexer::testing
