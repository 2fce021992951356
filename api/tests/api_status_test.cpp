/*
 * Queries a live server's status and open-email endpoints over HTTP and compares the JSON that
 * comes back. A test first plants files in the server's data folder, or hands the server a fake or
 * file-backed Outlook installation through its options, and then asks. The options must be filled
 * in before the server is built, because its constructor starts it. Some requests change what the
 * next one sees, such as the skipped-refresh marker, so their order matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "api_test_support.h"
#include "outlook/fake_outlook.h"
#include "outlook/installation.h"

namespace kivrel::api {
namespace {

using testing::Ev;
using testing::LiveServer;
using testing::TempDir;
using Json = nlohmann::ordered_json;

// With no snapshot the answer takes the short form, which has no autoRefreshSkipped key. The
// marker must therefore outlive it, or the skipped refresh would go unreported.
TEST(Meta, EmptyFormLeavesTheSkippedRefreshFlag) {
  LiveServer live;
  live.data().write(".auto_refresh_skipped_outlook", "");
  const Json meta = live.json("/meta");
  // An ordered_json dumps its keys in the order they arrived, so this string pins the key order as
  // well as the values.
  EXPECT_EQ(
      meta.dump(),
      R"({"eventCount":0,"threadCount":0,"dateRange":{"earliest":null,"latest":null},"mailboxName":null,"appVersion":"1.4.4"})");
  EXPECT_TRUE(std::filesystem::exists(live.data().path() / ".auto_refresh_skipped_outlook"));
}

TEST(Meta, FullFormReportsTheSkippedRefreshOnce) {
  LiveServer live;
  live.data().write(
      "config.json",
      R"({"mailbox": {"account_name": "me@x.org"}, "updates": {"latest_version": "1.5.0"}})");
  // Event 1 has a message id and a cc, event 2 has only a reply header and event 3 has none of
  // them, so the three threading counts are 1 each. The dated events stand newest first and the
  // third has no date, so the expected range shows that neither matters.
  live.write_snapshot(
      {Ev("1").subject("a").at("2025-01-02T00:00:00").message_id("<1>").cc("c@x.org"),
       Ev("2").subject("b").at("2025-01-01T00:00:00").reply_to("<1>"), Ev("3").subject("c")});
  live.data().write(".auto_refresh_skipped_outlook", "");
  const Json meta = live.json("/meta");
  std::vector<std::string> keys;
  for (const auto& [k, v] : meta.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"eventCount", "threadCount", "dateRange", "mailboxName",
                                            "threadingStats", "exportMetadata", "exportTime",
                                            "lastIncrementalRefresh", "appVersion", "latestVersion",
                                            "downloadUrl", "checkOnStartup", "autoRefreshSkipped",
                                            "skippedFolders"}));
  EXPECT_EQ(meta["dateRange"],
            (Json{{"earliest", "2025-01-01T00:00:00"}, {"latest", "2025-01-02T00:00:00"}}));
  EXPECT_EQ(meta["mailboxName"], "me@x.org");
  EXPECT_EQ(meta["threadingStats"],
            (Json{{"withMessageId", 1}, {"withInReplyTo", 1}, {"withCC", 1}}));
  // This is the fixed export_time that document() puts into the metadata of its snapshots.
  EXPECT_EQ(meta["exportTime"], "2025-03-01T10:00:00");
  EXPECT_TRUE(meta["lastIncrementalRefresh"].is_null());
  EXPECT_EQ(meta["latestVersion"], "1.5.0");
  EXPECT_EQ(meta["checkOnStartup"], true);
  EXPECT_EQ(meta["autoRefreshSkipped"], true);
  // The first full answer uses up the marker, so asking again gives false. Another /meta request
  // before the first one would break the check for true.
  EXPECT_EQ(live.json("/meta")["autoRefreshSkipped"], false);
}

TEST(ExportProgress, WaitingWithoutAFileOtherwiseTheFileAsItIs) {
  LiveServer live;
  const std::string waiting =
      R"({"status":"waiting","message":"Waiting for export to start...","current":0,"total":0})";
  EXPECT_EQ(live.json("/export-progress").dump(), waiting);
  // Valid JSON is passed on whatever its shape, even an array where an object is usual. The space
  // after the comma disappears in this test's own parse and dump.
  live.data().write("export_progress.json", "[1, 2]");
  EXPECT_EQ(live.json("/export-progress").dump(), "[1,2]");
  live.data().write("export_progress.json", R"({"status": "run)");  // met half-written
  // A file that cannot be parsed gives the same answer as no file, so a poll during a write sees
  // waiting and no error.
  EXPECT_EQ(live.json("/export-progress").dump(), waiting);
}

TEST(OpenEmail, OpensKnownItemsAndReportsEachFailure) {
  // The test keeps its own pointer to the profile, so it can add a fault further down while the
  // server is already running on it.
  auto profile = std::make_shared<outlook::fake::FakeProfile>();
  auto& inbox = profile->add_store("me@x.org").root->add_folder("Inbox");
  auto& item = inbox.add_item();
  item.entry_id = outlook::Value("E1");
  item.subject = outlook::Value("Quarterly plan");
  ApiServerOptions options;
  options.installation = outlook::fake::fake_installation(profile);
  LiveServer live(options);

  EXPECT_EQ(live.json("/open-email?entry_id=E1").dump(),
            R"({"success":true,"message":"Email opened in Outlook","subject":"Quarterly plan"})");
  // The count on the fake item shows that the message was really displayed and not just reported
  // as opened.
  EXPECT_EQ(item.display_calls, 1);

  const Json unknown = live.json("/open-email?entry_id=nope");
  EXPECT_EQ(unknown["success"], false);
  EXPECT_EQ(unknown["error"],
            "Could not find email with this EntryID. It may have been deleted or moved.");
  EXPECT_TRUE(unknown["details"].is_string());

  // From here on creating the application fails, so E1, which opened a moment ago, now gets the
  // connection error.
  profile->faults["create_application"] = {outlook::hresult::kRpcServerUnavailable,
                                           "The RPC server is unavailable."};
  const Json down = live.json("/open-email?entry_id=E1");
  EXPECT_EQ(down["error"],
            "Could not connect to Outlook. Make sure Outlook is installed and running.");
  // The details carry the HRESULT as a signed decimal: 0x800706BA read as a signed 32-bit number
  // is -2147023174.
  EXPECT_NE(down["details"].get<std::string>().find("-2147023174"), std::string::npos);

  // A missing entry_id is rejected by HTTP status, whereas the failures above answer 200 with
  // success false.
  EXPECT_EQ(live.get("/open-email")->status, 422);
}

// The private folder for opened copies, planted by another user, is refused; the answer says
// so and where, rather than that the message is gone.
TEST(OpenEmail, APrivateFolderTakenByAnotherUserIsNamed) {
  // Giving a folder to another user takes root, so the test is skipped for anyone else.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a folder owned by another user";
  TempDir mail, runtime;
  const auto mbox = mail.path() / "Inbox";
  std::ofstream(mbox, std::ios::binary)
      << "From a@x Mon Jan  1 10:00:00 2024\nSubject: one\n\nbody\n";
  // The name must match the one the server forms from the runtime folder and the effective user
  // id, or the planted folder would not be met.
  const auto planted = runtime.path() / ("kivrel-open-" + std::to_string(::geteuid()));
  ASSERT_EQ(::mkdir(planted.c_str(), 0777), 0);
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string kept = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  // Puts the variable back on the way out, also when an exception leaves the test, and tells an
  // unset variable from an empty one. It is declared before the server, so the server has stopped
  // by the time the environment changes again.
  struct Restore {
    bool had;
    std::string value;
    ~Restore() {
      if (had) {
        ::setenv("XDG_RUNTIME_DIR", value.c_str(), 1);
      } else {
        ::unsetenv("XDG_RUNTIME_DIR");
      }
    }
  } restore{old != nullptr, kept};

  ApiServerOptions options;
  options.installation = outlook::mailbox_files_installation(outlook::Profile{{{mbox, ""}}, ""});
  std::string entry_id;
  {
    // Reads the id through the same installation the server will use, in a session that ends
    // before the server starts. The collections count from 1.
    outlook::ComSession session;
    entry_id = options.installation->create_application()
                   .GetNamespace("MAPI")
                   .Stores()
                   .Item(1)
                   .GetRootFolder()
                   .Folders()
                   .Item(1)
                   .Items()
                   .Item(1)
                   .EntryID()
                   .to_text();
  }
  LiveServer live(options);
  const Json answer = live.json("/open-email?entry_id=" + entry_id);
  EXPECT_EQ(answer["success"], false);
  // The text must name both the folder and its owner; 65534 is the id given to chown above.
  EXPECT_EQ(answer["error"], "The private folder for opened messages, " + planted.string() +
                                 ", is taken by another user of this computer (user id 65534). "
                                 "Remove it, or ask that user or an administrator to, then open "
                                 "the message again.")
      << answer.dump();
}

TEST(OpenEmail, NoReachableMailboxSourceAnswersNotReachable) {
  TempDir gone;
  // Two ways to have no source: a profile without stores, and one whose only store points to a
  // Maildir that was not created. Both must read as a failed connection, not as an unknown
  // message.
  for (outlook::Profile profile :
       {outlook::Profile{}, outlook::Profile{{{gone.path() / "Maildir", ""}}, ""}}) {
    ApiServerOptions options;
    options.installation = outlook::mailbox_files_installation(profile);
    LiveServer live(options);
    const Json answer = live.json("/open-email?entry_id=ABC");
    EXPECT_EQ(answer["success"], false);
    EXPECT_EQ(answer["error"],
              "Could not connect to Outlook. Make sure Outlook is installed and running.");
  }
}

}  // namespace
}  // namespace kivrel::api
