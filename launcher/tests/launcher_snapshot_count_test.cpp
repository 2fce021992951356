/*
 * Checks the event count read from a snapshot file, for encrypted, plain and unreadable content.
 * Each case goes through a real file in a temporary folder.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "launcher/snapshot_count.h"
#include "storage/secrets_store.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class LauncherSnapshotCount : public testing::Test {
 protected:
  // Reuses one file name, so each call replaces the previous content; count a file before writing
  // the next.
  fs::path write(const std::string& bytes) {
    const fs::path p = dir_ / "kivrel_snapshot.json";
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  // Must stay declared before `dir_`, which is bound to this object's path during construction.
  kivrel::testing::TempDir tmp_;
  const fs::path& dir_ = tmp_.path();
};

TEST_F(LauncherSnapshotCount, CountsEncryptedAndOlderPlaintextForms) {
  kivrel::LocalSecretsStore store;
  const std::string doc = R"({"export_metadata": {}, "events": [{"id": "a"}, {"id": "b"}]})";
  EXPECT_EQ(kivrel::launcher::_read_snapshot_event_count(write(store.encrypt("snapshot", doc))), 2);
  EXPECT_EQ(kivrel::launcher::_read_snapshot_event_count(write(doc)), 2);
  EXPECT_EQ(kivrel::launcher::_read_snapshot_event_count(write(R"([{"id": 1}, {}, {}])")), 3);
  // An object without "events" counts as zero, not as an error.
  EXPECT_EQ(kivrel::launcher::_read_snapshot_event_count(write(R"({"export_metadata": {}})")), 0);
}

TEST_F(LauncherSnapshotCount, UnreadableFileGivesZeroAndTheWarningRecord) {
  // Covers both ways to fail: a file whose content cannot be parsed, and a path where no file
  // exists.
  for (const fs::path& p : {write("\x01\x02 not a snapshot"), dir_ / "missing.json"}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(kivrel::launcher::_read_snapshot_event_count(p), 0) << p;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("WARNING  | [KSEC-07] Could not read snapshot event count: "),
              std::string::npos)
        << err;
  }
}

}  // namespace
