// Duplicates over real Maildir files: one message filed in two folders is one item with two
// locations, and two messages with one Message-ID but different content are flagged; the
// answers without the flag stay as they were.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/control/refresh_endpoints.h"
#include "api_request_support.h"
#include "api_test_support.h"
#include "outlook/installation.h"

namespace kivrel::api::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Date, sender and recipient are fixed, so equal arguments give byte-identical mail, and a
// different body alone gives the same Message-ID with other content. The id is passed without its
// angle brackets.
std::string mail(const std::string& id, const std::string& subject, const std::string& body) {
  return "Message-ID: <" + id + ">\r\nFrom: Ann <ann@acme.test>\r\nTo: Bob <bob@acme.test>\r\n" +
         "Subject: " + subject + "\r\nDate: Mon, 01 Jan 2024 09:00:00 +0000\r\n" +
         "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
}

// Gives each test its own Maildir of five files, already indexed by a live server. The tests then
// only read, asking the same routes with and without the duplicates flag.
class DuplicatesTest : public ::testing::Test {
 protected:
  // The order matters: the files must exist and the configuration must select both folders before
  // the refresh starts, and the run must be over before a test looks at its results. A failed
  // assertion here keeps the test body from running.
  void SetUp() override {
    const fs::path root = mail_.path() / "Maildir";
    // In this layout a subfolder is a sibling directory whose name starts with a dot and uses dots
    // between levels, so .Archive.2019 is the folder selected below as Archive/2019.
    for (const fs::path& dir : {root, root / ".Archive.2019"})
      for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(dir / sub);
    // The same file in the Inbox and in Archive/2019.
    const std::string copied = mail("same@dup.test", "Budget", "Numbers attached");
    kivrel::testing::write_file(root / "cur" / "1.M1:2,S", copied);
    kivrel::testing::write_file(root / ".Archive.2019" / "cur" / "1.M1:2,S", copied);
    // One Message-ID, two contents.
    kivrel::testing::write_file(root / "cur" / "2.M2:2,S",
                                mail("clash@dup.test", "Plans", "First version"));
    // Only the body differs from the Inbox message; Message-ID, subject and date are equal, so
    // nothing but the content can tell the two apart.
    kivrel::testing::write_file(root / ".Archive.2019" / "cur" / "3.M3:2,S",
                                mail("clash@dup.test", "Plans", "Edited version"));
    // The control case: a message with neither a copy nor a shared Message-ID.
    kivrel::testing::write_file(root / "cur" / "4.M4:2,S",
                                mail("alone@dup.test", "Lunch", "Noon?"));

    outlook::Profile profile;
    profile.stores.push_back({root, "me@acme.test"});
    ApiServerOptions options;
    options.installation = outlook::mailbox_files_installation(profile);
    live_ = std::make_unique<LiveServer>(options);
    // The range of 36,500 days is about a century, so the fixed date in 2024 stays inside it
    // whenever the test runs.
    write_config(
        *live_,
        Json{{"first_run_complete", true},
             {"mailbox",
              {{"account_name", "me@acme.test"}, {"selected_folders", {"Inbox", "Archive/2019"}}}},
             {"indexing", {{"time_range_days", 36500}}}});
    live_->json("/meta");
    ASSERT_EQ(post_json(*live_, "/refresh-data", R"({"mode": "full"})")["status"], "started");
    // The refresh only reports that it has started and works in the background. This polls for up
    // to 600 times 100 ms, one minute; a run that takes longer is left to the count check below.
    for (int i = 0; i < 600 && live_->ctx().refresh->running; ++i)
      std::this_thread::sleep_for(100ms);
    // Two copies, two clashing messages and one single message make five, so the indexer keeps
    // both copies as events of their own.
    ASSERT_EQ(live_->json("/meta")["eventCount"], 5);
  }

  // The ids of the listed threads whose root has this subject.
  std::vector<std::string> threads_of(const std::string& subject) {
    std::vector<std::string> out;
    // The subject is read from each thread's detail, one request per listed thread. The result is
    // a list because messages with one subject may be spread over several threads.
    for (const Json& t : live_->json("/threads")) {
      const std::string id = t["threadId"];
      if (live_->json("/threads/" + id)["subject"] == subject) out.push_back(id);
    }
    return out;
  }

  // Declared before the server so that it is destroyed after it: the Maildir stays on disk for as
  // long as the server lives.
  TempDir mail_;
  std::unique_ptr<LiveServer> live_;
};

TEST_F(DuplicatesTest, ACopyInAnotherFolderIsOneItemWithTwoLocations) {
  const Json counts = live_->json("/duplicates");
  // A group is one distinct message with its copies, and only the surplus counts as a copy: two
  // files give one group and one copy. The last figure counts messages, not pairs, so one clash
  // gives two.
  EXPECT_EQ(counts["duplicateGroups"], 1);
  EXPECT_EQ(counts["duplicateCopies"], 1);
  EXPECT_EQ(counts["sameIdDifferentContent"], 2);
  ASSERT_EQ(counts["groups"].size(), 1u);
  // Collected in a set because the order of the locations is not part of what is checked.
  std::set<std::string> folders;
  for (const Json& l : counts["groups"][0]["locations"]) folders.insert(l["folder"]);
  EXPECT_EQ(folders, (std::set<std::string>{"Inbox", "Archive/2019"}));
  // Marked, never dropped: both copies stay in the counts.
  EXPECT_EQ(live_->json("/meta")["eventCount"], 5);

  const std::vector<std::string> budget = threads_of("Budget");
  ASSERT_FALSE(budget.empty());
  const std::string& id = budget.front();
  const Json plain = live_->json("/threads/" + id);
  EXPECT_FALSE(plain.contains("duplicates"));
  const Json marked = live_->json("/threads/" + id + "?duplicates=1");
  // The member is removed from a copy, since the marked answer is needed again below. Comparing
  // ordered JSON also compares the order of the members.
  Json without = marked;
  without.erase("duplicates");
  EXPECT_EQ(without, plain);  // the default answer is the flagged one without its addition
  ASSERT_EQ(marked["duplicates"].size(), 1u);
  // The marks are an object keyed by email id. A mark names its own folder and lists the other
  // copy under alsoIn, never itself.
  const Json& mark = marked["duplicates"].begin().value();
  ASSERT_EQ(mark["alsoIn"].size(), 1u);
  EXPECT_NE(mark["alsoIn"][0]["folder"], mark["folder"]);
  EXPECT_TRUE(mark["sameIdDifferentContent"].empty());

  const Json trail = live_->json("/audit-trail/" + id + "?duplicates=1");
  EXPECT_EQ(trail["duplicates"], marked["duplicates"]);
  EXPECT_FALSE(live_->json("/audit-trail/" + id).contains("duplicates"));
}

TEST_F(DuplicatesTest, OneMessageIdWithTwoContentsIsFlaggedOnBoth) {
  std::set<std::string> flagged_folders;
  for (const std::string& id : threads_of("Plans")) {
    // Held in a named variable because items() refers to the object it iterates over; on a
    // temporary it would dangle.
    const Json marks = live_->json("/threads/" + id + "?duplicates=1")["duplicates"];
    for (const auto& [email_id, mark] : marks.items()) {
      EXPECT_TRUE(mark["alsoIn"].empty());
      // Each of the two points at the other, so there is one entry and its id differs from the
      // key.
      ASSERT_EQ(mark["sameIdDifferentContent"].size(), 1u);
      EXPECT_NE(mark["sameIdDifferentContent"][0]["emailId"], email_id);
      flagged_folders.insert(mark["folder"]);
    }
  }
  // This also fails when no thread was found and the loop above never ran.
  EXPECT_EQ(flagged_folders, (std::set<std::string>{"Inbox", "Archive/2019"}));
  for (const std::string& id : threads_of("Lunch"))
    EXPECT_TRUE(live_->json("/threads/" + id + "?duplicates=1")["duplicates"].empty());
}

}  // namespace
}  // namespace kivrel::api::testing
