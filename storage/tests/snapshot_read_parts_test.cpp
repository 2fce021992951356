#include <gtest/gtest.h>

#include <string>

#include "storage/snapshot_io.h"
#include "storage/tests/storage_test_support.h"

namespace kivrel {
namespace {

using testing::TempDir;

// A large file is read in parts on several threads: every byte must land in its own place,
// whatever the size (parts of unequal length, one byte past a part), with the zero padding
// after it.
TEST(SnapshotFileParts, ReadsALargeFileInPartsByteForByte) {
  TempDir dir;
  for (const std::size_t size :
       {(std::size_t{64} << 20) + 1, (std::size_t{96} << 20) + 4093, std::size_t{5} << 20}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    unsigned x = 12345;
    for (char& c : content) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 23);
    const auto path = dir / "large.bin";
    testing::write_file(path, content);
    const snapshot_io::FileRead read = snapshot_io::read_file(path);
    ASSERT_EQ(read.status, SnapshotReadStatus::kOk) << read.error;
    ASSERT_EQ(read.bytes->size, size);
    EXPECT_TRUE(read.bytes->view() == content);
    const char* end = read.bytes->view().data() + size;
    EXPECT_EQ(std::string(end, kParsePadding), std::string(kParsePadding, '\0'));
  }
  EXPECT_EQ(snapshot_io::read_file(dir / "absent.bin").status, SnapshotReadStatus::kMissing);
}

}  // namespace
}  // namespace kivrel
