/*
 * Checks the text of the index summary and the file it is written to. The tests start from one
 * fixed successful run, change the few fields a rule depends on, and compare the rendered text
 * whole or by fragments. Rendering is tested apart from writing, so only the file test needs a
 * temporary directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "indexer/index_summary.h"
#include "tests/support/temp_dir.h"

namespace kivrel::indexer {
namespace {

using std::chrono::milliseconds;

// Gives a local time on 1 March 2025: tm_year counts from 1900 and tm_mon from 0. With tm_isdst at
// -1, mktime works out daylight saving itself, so the expected clock times do not depend on the
// time zone of the machine.
Clock::time_point at(int h, int m, int s) {
  std::tm tm{};
  tm.tm_year = 125;
  tm.tm_mon = 2;
  tm.tm_mday = 1;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm));
}

// The figures agree with each other, so the derived lines can be checked by hand: 12,000 mails in
// 100 seconds is 120 per second, 345 in 20 seconds is 17.25, and the two counts add up to 12,345.
IndexSummaryInput success_run() {
  IndexSummaryInput in;
  in.start_time = at(14, 2, 7);
  // 125.4 seconds puts the end at 14:04:12.4, which tests both the dropped fraction in "2 minutes
  // 5 seconds" and the kept one in "125.4 seconds".
  in.end_time = in.start_time + milliseconds(125400);
  in.days_back = 30;
  in.max_items = 2000;
  in.inbox_stats = FolderStats{12000, 100.0, 120.0};
  in.sent_stats = FolderStats{345, 20.0, 17.25};
  ThreadStats t;
  // Four counts come first, then their percentages of 12,345 in the same order: Message-ID,
  // In-Reply-To, Conversation-Index, CC.
  t.headers = HeaderStats{12000, 6000, 0, 345, 97.2, 48.6, 0, 2.8};
  in.thread_stats = t;
  in.total_emails = 12345;
  // The path must not exist, because the text expected from this run has no line for the snapshot
  // size.
  in.snapshot_file = "/nonexistent/kivrel_snapshot.json";
  return in;
}

TEST(IndexSummaryTest, FullFormOfASuccessfulRun) {
  const std::string rule(80, '=');
  // Processing time is the sum of the folder times, 100 + 20 = 120 seconds, not the 125.4 seconds
  // between start and end. The average is 12,345 / 120 = 102.875, shown as 102.9. 17.25 lies
  // exactly between two tenths and comes out as 17.2, and 48.6 is shown as 49%.
  const std::string expected = rule + "\nKIVREL INDEX SUMMARY\n" + rule +
                               "\n"
                               "Date: 2025-03-01 14:02:07\n"
                               "Time Range: 30 days (30 days ago to now)\n"
                               "Max Items/Folder: 2,000\n"
                               "Status: SUCCESS\n\n" +
                               rule + "\nINDEXING PHASE\n" + rule +
                               "\n"
                               "Started: 14:02:07\n"
                               "Completed: 14:04:12\n"
                               "Duration: 2 minutes 5 seconds (125.4 seconds)\n\n"
                               "Inbox:\n"
                               "  - Emails processed: 12,000\n"
                               "  - Time: 100.0 seconds\n"
                               "  - Speed: 120.0 emails/second\n\n"
                               "Sent:\n"
                               "  - Emails processed: 345\n"
                               "  - Time: 20.0 seconds\n"
                               "  - Speed: 17.2 emails/second\n\n"
                               "Total Emails: 12,345\n"
                               "Total Processing Time: 120.0 seconds\n"
                               "Average Speed: 102.9 emails/second\n\n" +
                               rule + "\nTHREAD RECONSTRUCTION\n" + rule +
                               "\n"
                               "Threads built: N/A (built on first startup)\n"
                               "Average thread size: 0.0 emails\n"
                               "Largest thread: 0 emails\n"
                               "Orphaned messages: 0\n\n"
                               "Threading headers:\n"
                               "  - With Message-ID: 12,000 (97%)\n"
                               "  - With In-Reply-To: 6,000 (49%)\n"
                               "  - With Conversation-Index: 0 (0%)\n"
                               "  - With CC recipients: 345 (3%)\n\n" +
                               rule + "\nSUMMARY\n" + rule +
                               "\n"
                               "Status: SUCCESS\n"
                               "Total emails: 12,345\n"
                               "Total threads: 0\n"
                               "Total time: 2 minutes 5 seconds\n"
                               "Snapshot file: /nonexistent/kivrel_snapshot.json\n" +
                               rule + "\n";
  EXPECT_EQ(render_index_summary(success_run()), expected);
}

// 999,999 is the first limit shown as UNLIMITED, and 999,998 is still printed as a number. The
// Sent block disappears when no sent mail was processed, while the Inbox block stays even at zero.
TEST(IndexSummaryTest, LimitAndSentBlockRules) {
  struct Case {
    std::int64_t max_items;
    std::int64_t sent_emails;
    const char* limit_line;
    bool sent_block;
  };
  for (const Case& c : {Case{999999, 0, "Max Items/Folder: UNLIMITED\n", false},
                        Case{5000000, 3, "Max Items/Folder: UNLIMITED\n", true},
                        Case{999998, 1, "Max Items/Folder: 999,998\n", true}}) {
    IndexSummaryInput in = success_run();
    in.max_items = c.max_items;
    in.inbox_stats = FolderStats{};
    in.sent_stats = FolderStats{c.sent_emails, 1, 1};
    const std::string text = render_index_summary(in);
    EXPECT_NE(text.find(c.limit_line), std::string::npos) << c.max_items;
    EXPECT_NE(text.find("Inbox:\n  - Emails processed: 0\n"), std::string::npos);
    EXPECT_EQ(text.find("Sent:\n") != std::string::npos, c.sent_block) << c.sent_emails;
  }
  IndexSummaryInput all_mail = success_run();
  // 36500 days is the value that stands for all mail, so the line drops the day count.
  all_mail.days_back = 36500;
  EXPECT_NE(render_index_summary(all_mail).find("Time Range: all mail\n"), std::string::npos);
}

TEST(IndexSummaryTest, FailureFormAndFailedWithoutError) {
  IndexSummaryInput in = success_run();
  in.status = "FAILED";
  in.error = "Could not connect to Outlook. Please ensure Outlook is open and try again.";
  in.end_time = in.start_time + milliseconds(3250);
  const std::string rule(80, '=');
  const std::string text = render_index_summary(in);
  EXPECT_NE(text.find("Status: FAILED\n\n" + rule + "\nERROR DETAILS\n" + rule + "\n" + *in.error +
                      "\n\nIndexing failed after 3.2 seconds\n" + rule + "\n"),
            std::string::npos);
  EXPECT_EQ(text.find("INDEXING PHASE"), std::string::npos);
  EXPECT_TRUE(text.ends_with("seconds\n" + rule + "\n"));

  // With the error removed, the status is still FAILED but the full form with its phases returns.
  in.error.reset();
  EXPECT_NE(render_index_summary(in).find("INDEXING PHASE"), std::string::npos);
}

// The file name comes from the start time down to the second, so 14:02:07 gives 140207 and two
// summaries with the same start share one file.
TEST(IndexSummaryTest, WritesNamedFileWithSnapshotSizeAndReplacesSameSecond) {
  const kivrel::testing::TempDir tmp;
  const std::filesystem::path& dir = tmp.path();
  IndexSummaryInput in = success_run();
  in.snapshot_file = dir / "kivrel_snapshot.json";
  const auto logs = dir / "logs";
  std::filesystem::create_directories(dir);
  // Writes 1,572,864 bytes, which is 1.5 times 1,048,576 and so "1.5 MB". The temporary stream
  // closes with the statement, so the size is final when the summary is written.
  std::ofstream(in.snapshot_file) << std::string(3 * 1048576 / 2, 'x');

  const std::string first = write_index_summary(logs, in);
  EXPECT_EQ(std::filesystem::path(first).filename(), "refresh_data_2025-03-01_140207.txt");
  in.total_emails = 1;
  const std::string second = write_index_summary(logs, in);
  EXPECT_EQ(first, second);
  std::stringstream text;
  text << std::ifstream(second).rdbuf();
  // The line break is part of the search on purpose: the first text has "Total emails: 12,345",
  // which also begins with "Total emails: 1".
  EXPECT_NE(text.str().find("Total emails: 1\n"), std::string::npos);
  EXPECT_NE(text.str().find("Snapshot size: 1.5 MB\n"), std::string::npos);
  // The empty braces stand for the end iterator, so this counts the directory entries: the second
  // write replaced the first and left nothing else behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(logs), {}), 1);

  // A logs folder that cannot be created answers the empty text instead of failing.
  std::ofstream(dir / "blocker") << "x";
  // "blocker" is a regular file, so no directory can be created below it.
  EXPECT_EQ(write_index_summary(dir / "blocker" / "logs", in), "");
}

// The short form takes its values directly and not from an input struct. 90 seconds is also given
// as 90 / 60 = 1.5 minutes, and the error text gets a block of its own before the closing rule.
TEST(IndexSummaryTest, SimpleForm) {
  const std::string rule(80, '=');
  EXPECT_EQ(render_simple_index_summary(at(9, 0, 0), 1234, 90.0, "FAILED", "boom"),
            rule + "\nKIVREL INDEX SUMMARY\n" + rule +
                "\nDate: 2025-03-01 09:00:00\nStatus: FAILED\nTotal emails: 1,234\n"
                "Duration: 90.0 seconds (1.5 minutes)\n\nERROR:\nboom\n" +
                rule + "\n");
}

}  // namespace
}  // namespace kivrel::indexer
