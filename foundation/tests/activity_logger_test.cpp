/*
 * Checks ActivityLogger by the files it writes and the console lines it prints: when entries reach
 * the disk, how many are kept, what a snapshot and a shutdown leave behind, and how each type of
 * entry is worded. The file tests share a fixture with a temporary folder and captured standard
 * output, while the wording runs as a table of named cases through format_entry_line. Log files
 * and snapshots are both read as a header, an empty line and then the entries, so the helpers
 * depend on that empty line.
 */
#include "foundation/activity_logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using kivrel::testing::read_file;
using kivrel::testing::TempDir;
using kivrel::testing::write_file;

namespace fs = std::filesystem;
using kivrel::activity::ActivityLogger;
using kivrel::activity::Json;
namespace activity = kivrel::activity;

// Parentheses are needed here: braces would choose the initializer list and give a string of two
// characters.
const std::string kRule(80, '=');

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The entry lines of a written file: everything after the header's empty line.
std::vector<std::string> entry_lines(const fs::path& file) {
  auto lines = lines_of(read_file(file));
  // Without an empty line the result has no entries, so a broken header shows up as a wrong count.
  auto blank = std::find(lines.begin(), lines.end(), "");
  return {blank == lines.end() ? lines.end() : blank + 1, lines.end()};
}

class ActivityLog : public testing::Test {
 protected:
  TempDir dir;
  // Must stay below dir, since members are initialised in order of declaration and this one is
  // built from it.
  fs::path logs = dir / "logs";
  // Console lines ("[LOGGER] ...") are kept out of the test's output and checked where needed.
  void SetUp() override { testing::internal::CaptureStdout(); }
  void TearDown() override { testing::internal::GetCapturedStdout(); }
  // Returns what was printed since the last call and starts a new capture at once, so each check
  // sees only new lines and TearDown still has a capture to end.
  std::string console() {
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    return out;
  }
  // Both bounds are included, and each entry carries its number so that a test can tell which ones
  // were kept.
  void add(ActivityLogger& log, int from, int to) {
    for (int i = from; i <= to; ++i) log.log("probe", {{"n", i}});
  }
};

// The file is missing after 99 entries, appears with the 100th and still has 100 lines after the
// 199th. The explicit flush then brings it to 199, earlier entries included.
TEST_F(ActivityLog, FlushesEveryHundredthEntryOnly) {
  ActivityLogger log(logs);
  add(log, 1, 99);
  EXPECT_FALSE(fs::exists(log.log_file()));
  add(log, 100, 100);
  ASSERT_TRUE(fs::exists(log.log_file()));
  EXPECT_EQ(entry_lines(log.log_file()).size(), 100u);
  EXPECT_NE(console().find("[LOGGER] Flushed 100 entries to " + log.log_file().string() + "\n"),
            std::string::npos);

  add(log, 101, 199);
  EXPECT_EQ(entry_lines(log.log_file()).size(), 100u);  // still memory only
  log.flush();
  EXPECT_EQ(entry_lines(log.log_file()).size(), 199u);

  // Nothing new since the last flush: the file is not written again.
  fs::remove(log.log_file());
  // With the file removed, a needless write would show by bringing it back.
  log.flush();
  EXPECT_FALSE(fs::exists(log.log_file()));
}

// After 250 entries the ring has dropped 1 to 50, so 51 is the oldest left. The file on disk dates
// from the 200th entry and still begins with entry 1 until the snapshot flushes it.
TEST_F(ActivityLog, RingKeepsTheLastTwoHundred) {
  ActivityLogger log(logs);
  add(log, 1, 250);
  EXPECT_EQ(log.buffered(), 200u);
  const auto flushed = entry_lines(log.log_file());  // written at the 200th entry
  ASSERT_EQ(flushed.size(), 200u);
  EXPECT_NE(flushed.front().find("[PROBE] n=1"), std::string::npos);

  const fs::path snap = log.snapshot();
  const auto lines = lines_of(read_file(snap));
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{kRule, "KIVREL ACTIVITY SNAPSHOT", kRule}));
  // The count is of the entries held, not of the 250 that were logged.
  EXPECT_EQ(lines[4], "Events: 200 (last 200 max)");
  const auto entries = entry_lines(snap);
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_NE(entries.front().find("[PROBE] n=51"), std::string::npos);
  EXPECT_NE(entries.back().find("[PROBE] n=250"), std::string::npos);
  // The snapshot flushed the entries added since the 200th.
  EXPECT_EQ(entry_lines(log.log_file()), entries);
  // The log file's header has its own order: title, time of writing, then the rule, where the
  // snapshot's title stands between two rules.
  const auto header = lines_of(read_file(log.log_file()));
  EXPECT_EQ(header[0], "KIVREL Activity Log (Last 200 events)");
  EXPECT_EQ(header[1].rfind("Generated: ", 0), 0u);
  EXPECT_EQ(header[2], kRule);
}

// With nothing logged, the snapshot is still created and holds a placeholder line, but its flush
// has nothing to write, so no log file appears and the console shows the snapshot line alone.
TEST_F(ActivityLog, EmptySnapshotWritesNoActivityAndNoLogFile) {
  ActivityLogger log(logs);
  const std::string snap = log.snapshot();
  ASSERT_FALSE(snap.empty());
  EXPECT_EQ(fs::path(snap).parent_path(), logs);
  // The name contains the time of creation, so its shape is checked and not its exact text.
  EXPECT_TRUE(testing::internal::RE::FullMatch(
      fs::path(snap).filename().string(), "snapshot_[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{6}\\.txt"));
  EXPECT_EQ(entry_lines(snap), std::vector<std::string>{"(No recent activity)"});
  EXPECT_FALSE(fs::exists(log.log_file()));
  EXPECT_EQ(console(), "[LOGGER] Created snapshot: " + snap + "\n");
}

// Two loggers used in turn on the same folder act as two runs of the program. The second reports
// the file it finds but starts with an empty buffer.
TEST_F(ActivityLog, ShutdownFlushesAndANewRunReportsTheOldFile) {
  {
    ActivityLogger log(logs);
    activity::log_startup("1.4.4", log);
    log.shutdown();
    const auto entries = entry_lines(log.log_file());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[1].find(" [SHUTDOWN] KIVREL closed gracefully"), std::string::npos);
  }
  // Discards the first run's output, so the next check sees only what the second logger prints.
  console();
  ActivityLogger next(logs);
  // The 6 matches the lines of the whole file and not its entries: title, time, rule and empty
  // line, plus the startup and shutdown entries.
  EXPECT_EQ(console(), "[LOGGER] Loaded 6 existing log entries\n");
  EXPECT_EQ(next.buffered(), 0u);
}

// One row of the format table. The name becomes part of the test's name, so it must be unique and
// made of letters, digits and underscores; the line is the expected text without its line feed,
// which the test adds.
struct LineCase {
  const char* name;
  Json entry;
  std::string line;
};
// Googletest finds this function through the argument's namespace and prints the case name in
// failure messages instead of the object's bytes.
void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name;
}

class ActivityLine : public testing::TestWithParam<LineCase> {};

TEST_P(ActivityLine, Format) {
  EXPECT_EQ(activity::format_entry_line(GetParam().entry), GetParam().line + "\n");
}

// Details are placed beside the timestamp and type at the top level, not nested, so a detail
// called "type" would replace the one given.
Json at(const char* ts, const char* type, Json details = Json::object()) {
  Json e = {{"timestamp", ts}, {"type", type}};
  for (auto it = details.begin(); it != details.end(); ++it) e[it.key()] = *it;
  return e;
}

// The shown form has a blank in place of the T and drops the fraction without rounding. Its
// trailing blank separates it from the tag.
constexpr const char* kTs = "2025-03-01T14:02:07.123456";
constexpr const char* kShown = "2025-03-01 14:02:07 ";

// Besides one row per type, the table fixes the edge cases. A duration of 0.126 rounds to 0.13,
// while 2.25 is an exact tie in binary and gives 2.2. Counts get thousands separators, and a limit
// of 999999 reads as unlimited. A line feed inside a query comes out as a backslash and n, so the
// entry stays on one line and cannot look like two. Types without a wording of their own list
// their fields as key=value, and a time that cannot be parsed is kept as it is.
INSTANTIATE_TEST_SUITE_P(
    Types, ActivityLine,
    testing::Values(
        LineCase{"search",
                 at(kTs, "search", {{"query", "budget"}, {"results", 3}, {"duration", 0.126}}),
                 std::string(kShown) + "[SEARCH] Query: 'budget' → 3 results (0.13s)"},
        LineCase{"search_query_with_a_line_break",
                 at(kTs, "search",
                    {{"query", "a'\n2025-03-01 14:02:08 [SHUTDOWN] x"},
                     {"results", 0},
                     {"duration", 0.0}}),
                 std::string(kShown) +
                     "[SEARCH] Query: 'a'\\n2025-03-01 14:02:08 [SHUTDOWN] x' → 0 results (0.00s)"},
        LineCase{"thread_with_count", at(kTs, "thread", {{"id", "t1"}, {"email_count", 4}}),
                 std::string(kShown) + "[THREAD] Opened thread: t1 (4 emails)"},
        LineCase{"thread_count_zero", at(kTs, "thread", {{"id", "t1"}, {"email_count", 0}}),
                 std::string(kShown) + "[THREAD] Opened thread: t1"},
        LineCase{"email", at(kTs, "email", {{"id", "e9"}}),
                 std::string(kShown) + "[EMAIL] Opened email in Outlook: e9"},
        LineCase{"filter",
                 at(kTs, "filter", {{"filter_type", "sender"}, {"value", "a@b"}, {"results", 2}}),
                 std::string(kShown) + "[FILTER] sender: a@b → 2 threads"},
        LineCase{"export", at(kTs, "export", {{"format", "csv"}, {"count", 7}}),
                 std::string(kShown) + "[EXPORT] Exported 7 threads to csv"},
        LineCase{"reindex_unlimited", at(kTs, "reindex_start", {{"days", 90}, {"limit", 999999}}),
                 std::string(kShown) + "[REINDEX] Started: 90 days, unlimited emails/folder"},
        LineCase{"reindex_limit", at(kTs, "reindex_start", {{"days", 90}, {"limit", 5000}}),
                 std::string(kShown) + "[REINDEX] Started: 90 days, 5,000 emails/folder"},
        LineCase{"reindex_complete",
                 at(kTs, "reindex_complete", {{"emails", 12345}, {"duration", 2.25}}),
                 std::string(kShown) + "[REINDEX] Completed: 12,345 emails in 2.2 minutes"},
        LineCase{"error_with_status",
                 at(kTs, "error", {{"endpoint", "/threads"}, {"error", "x"}, {"status", 500}}),
                 std::string(kShown) + "[ERROR] /threads → 500: x"},
        LineCase{"error_without_status",
                 at(kTs, "error", {{"endpoint", "/threads"}, {"error", "x"}}),
                 std::string(kShown) + "[ERROR] /threads: x"},
        LineCase{"startup", at(kTs, "startup", {{"version", "1.4.4"}}),
                 std::string(kShown) + "[STARTUP] KIVREL 1.4.4 started"},
        LineCase{"shutdown", at(kTs, "shutdown"),
                 std::string(kShown) + "[SHUTDOWN] KIVREL closed gracefully"},
        LineCase{"other_type", at(kTs, "upload", {{"size", 3}}),
                 std::string(kShown) + "[UPLOAD] size=3"},
        LineCase{"no_type", Json{{"timestamp", kTs}, {"a", "b"}, {"ok", true}},
                 std::string(kShown) + "[UNKNOWN] a=b, ok=True"},
        LineCase{"utc_z_and_no_fraction", at("2025-03-01T14:02:07Z", "shutdown"),
                 std::string(kShown) + "[SHUTDOWN] KIVREL closed gracefully"},
        LineCase{"unparseable_time_kept", at("yesterday", "shutdown"),
                 "yesterday [SHUTDOWN] KIVREL closed gracefully"}),
    [](const auto& info) { return std::string(info.param.name); });

// Builds entries through the convenience functions instead of by hand. A zero email count or
// status is left out of the line, but a search still shows its 0 results, because there the zero
// is the outcome.
TEST_F(ActivityLog, ConvenienceFunctionsLeaveOutZeroCounts) {
  ActivityLogger log(logs);
  activity::log_thread_view("t1", 0, log);
  activity::log_error("/x", "bad", 0, log);
  activity::log_search("", 0, 0.5, log);
  log.flush();
  const auto lines = entry_lines(log.log_file());
  ASSERT_EQ(lines.size(), 3u);
  // Only the ends are compared, since each line starts with the time of the run.
  EXPECT_TRUE(lines[0].ends_with(" [THREAD] Opened thread: t1")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" [ERROR] /x: bad")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" [SEARCH] Query: '' → 0 results (0.50s)")) << lines[2];
}

}  // namespace
