/*
 * Checks the JSON record through which an export reports its progress: its exact text, its way
 * through a file, and what happens when either end fails. write_progress replaces the file at a
 * path and read_progress turns it back into JSON. Neither lets a file problem escape as an
 * exception: the writer prints a warning and returns false, the reader logs and answers a fixed
 * waiting record.
 */
#include "storage/export_progress.h"

#include <gtest/gtest.h>

#include "storage/tests/storage_test_support.h"

namespace kivrel {
namespace {

using testing::read_bytes;
using testing::write_bytes;

TEST(ExportProgress, SerialisesPureAsciiWithEscapes) {
  ProgressRecord r{"running",
                   100,
                   0,
                   "Indexing Posteingang/Bestätigt...",
                   "Processing email 100...",
                   "2025-03-01T14:02:07",
                   {"Processed 50 emails from Bestätigt (total: 50)", "😀 \x7f\""},
                   0,
                   std::nullopt};
  // As an independent JSON writer with ASCII output produces it.
  EXPECT_EQ(serialize_progress(r), R"json({
  "status": "running",
  "current": 100,
  "total": 0,
  "message": "Indexing Posteingang/Best\u00e4tigt...",
  "detail": "Processing email 100...",
  "timestamp": "2025-03-01T14:02:07",
  "logs": [
    "Processed 50 emails from Best\u00e4tigt (total: 50)",
    "\ud83d\ude00 \u007f\""
  ],
  "threads": 0
})json");
}

TEST(ExportProgress, WritesRecordsThatReadBackAsWritten) {
  testing::TempDir dir;
  const auto path = dir / kExportProgressFileName;
  ASSERT_TRUE(write_progress(path, "running", 120, 0, "Indexing Entwürfe...", "", {"line"}));
  const std::string text = read_bytes(path);
  EXPECT_EQ(text.find_first_of("\x80\xff"), std::string::npos) << "pure ASCII";
  const auto back = read_progress(path);
  EXPECT_EQ(back["message"], "Indexing Entwürfe...");
  EXPECT_EQ(back["logs"], nlohmann::ordered_json::array({"line"}));
  EXPECT_FALSE(back.contains("error"));
  const std::string ts = back["timestamp"];
  // "2025-03-01T14:02:07" has 19 characters; a fraction of a point and six digits makes 26. Both
  // are accepted, and the T is at index 10 in either.
  EXPECT_TRUE(ts.size() == 19 || ts.size() == 26) << ts;
  EXPECT_EQ(ts[10], 'T');

  ASSERT_TRUE(write_progress(path, "error", 0, 0, "Export failed", "", {}, 0, "No Inbox found"));
  const auto error = read_progress(path);
  // Collected by iteration to compare the order of the keys as well as their presence; "error"
  // comes last, and only when there is a text for it.
  std::vector<std::string> keys;
  for (const auto& [k, v] : error.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "current", "total", "message", "detail",
                                            "timestamp", "logs", "threads", "error"}));
  EXPECT_EQ(error["error"], "No Inbox found");
  EXPECT_EQ(error["status"], "error");

  ASSERT_TRUE(write_progress(path, "complete", 5, 5, "Indexing complete!", "", {}, 0, ""));
  EXPECT_FALSE(read_progress(path).contains("error")) << "an empty error text adds no key";
  // No temporary file may stay beside the record after a successful write.
  EXPECT_FALSE(std::filesystem::exists(dir / "export_progress.json.tmp"));
}

TEST(ExportProgress, FailedWriteWarnsAndReturns) {
  testing::TempDir dir;
  ::testing::internal::CaptureStdout();
  // The parent directory does not exist and is not created by the call, so the write fails.
  // Progress is a side matter of an export, hence a return value and a line on stdout.
  EXPECT_FALSE(write_progress(dir / "missing" / kExportProgressFileName, "running", 0, 0, "x"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.starts_with("[WARN] Could not write progress: ")) << out;
}

TEST(ExportProgress, ReaderAnswersTheWaitingRecordForNoUsableFile) {
  const std::string waiting =
      R"({"status":"waiting","message":"Waiting for export to start...","current":0,"total":0})";
  testing::TempDir dir;
  const auto path = dir / kExportProgressFileName;
  EXPECT_EQ(read_progress(path).dump(), waiting);
  // One text is cut off in the middle of a string, as a half-written file would be, and the other
  // holds a byte that is not UTF-8. Both fail to parse, which is logged as transient because a
  // later read may find a whole record.
  for (const std::string bad : {"{\"status\": \"runn", "{\"message\": \"\xff\"}"}) {
    write_bytes(path, bad);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(read_progress(path).dump(), waiting);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Transient progress file read error (will retry): "), std::string::npos)
        << log;
  }
  // A directory exists at the path but has no content to read. That is a different failure from
  // bad JSON and has its own log text, though the caller gets the same waiting record.
  std::filesystem::create_directory(dir / "a_directory");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(read_progress(dir / "a_directory").dump(), waiting);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Unexpected error reading progress file: "), std::string::npos) << log;
  // Any other content is passed on unchanged.
  write_bytes(path, "[1, \"two\"]");
  // The reader checks only that the content is JSON, not that it is an object, so callers can
  // receive an array here.
  EXPECT_EQ(read_progress(path).dump(), "[1,\"two\"]");
}

}  // namespace
}  // namespace kivrel
