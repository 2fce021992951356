/*
 * Writes a burst of progress records and checks that the newest one can be read back after a
 * flush, and again once the writer is destroyed.
 */
#include <gtest/gtest.h>

#include "indexer/progress_writer.h"
#include "indexer/tests/indexer_test_support.h"
#include "storage/export_progress.h"

namespace kivrel::indexer::testing {
namespace {

TEST(ProgressWriterTest, TheLastRecordGivenIsOnDiskAfterFlushAndAfterDestruction) {
  TempDir dir;
  const auto path = dir.path() / "export_progress.json";
  {
    ProgressWriter writer(path);
    for (int i = 1; i <= 500; ++i) writer.write("running", i, 0, "Indexing Inbox...");
    writer.flush();
    EXPECT_EQ(read_progress(path)["current"], 500);
    // No flush follows, so it is the writer's destruction at the end of this block that must bring
    // this record to disk.
    writer.write("error", 0, 0, "Indexing failed", "", {}, "Could not connect");
  }
  const auto record = read_progress(path);
  EXPECT_EQ(record["status"], "error");
  EXPECT_EQ(record["error"], "Could not connect");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "export_progress.json.tmp"));
}

}  // namespace
}  // namespace kivrel::indexer::testing
