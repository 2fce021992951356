/*
 * Takes one mailbox listing through a write, a reopen and a series of refused lookups. Each step
 * builds a new MboxCache on the same path, so what passes between steps is the text on disk, not
 * memory. That text is read once while good, damaged in three ways, then put back for the time
 * zone check. TZ belongs to the whole process, so it is saved first and restored last.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "outlook/mbox_cache.h"
#include "outlook_test_support.h"

namespace kivrel::outlook::files {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A remembered listing holds only for the file with every part of its stamp as it was, under
// the zone its dates were read in, from a cache file that reads whole; a file changed within
// the last seconds is not remembered at all.
TEST(MboxCache, ListingsHoldForTheSameStampFromAnIntactCacheOnly) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "mbox_messages.cache";
  const char* old_tz = std::getenv("TZ");
  // The value is copied because setenv may overwrite or free the text getenv points to; at the end
  // old_tz just tells an unset variable from an empty one.
  const std::string saved_tz = old_tz ? old_tz : "";
  ::setenv("TZ", "UTC", 1);
  const std::int64_t long_ago = (static_cast<std::int64_t>(std::time(nullptr)) - 3600) * 1000000000;
  const MboxCache::Stamp stamp{42, 5000, long_ago, long_ago + 7};
  // Both messages end within the stamp's 5000 bytes: 50 + 1200 = 1250 and 1300 + 3600 = 4900. The
  // absent values must survive the round trip too.
  const std::vector<MboxCache::Message> listed = {{50, 1200, 1704103200, 1704100000, std::nullopt},
                                                  {1300, 3600, std::nullopt, std::nullopt, 17}};
  {
    MboxCache cache(file);
    cache.record("Inbox", stamp, listed);
    MboxCache::Stamp fresh = stamp;
    fresh.ctime_ns = static_cast<std::int64_t>(std::time(nullptr)) * 1000000000;
    cache.record("Sent", fresh, listed);
  }
  {
    MboxCache cache(file);
    const auto* hit = cache.lookup("Inbox", stamp);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(*hit, listed);
    EXPECT_EQ(cache.lookup("Sent", stamp), nullptr) << "a file changed just now was remembered";
    const struct {
      const char* what;
      MboxCache::Stamp stamp;
    } changed[] = {
        {"inode", {43, 5000, long_ago, long_ago + 7}},
        {"size", {42, 5001, long_ago, long_ago + 7}},
        {"modification time", {42, 5000, long_ago + 1, long_ago + 7}},
        {"change time", {42, 5000, long_ago, long_ago + 8}},
    };
    for (const auto& c : changed) EXPECT_EQ(cache.lookup("Inbox", c.stamp), nullptr) << c.what;
  }

  const std::string intact = read_text(file);
  // Moved to 4999, the second message would end at 8599, past the 5000 bytes, although its line is
  // well formed.
  const struct {
    const char* what;
    std::string text;
  } broken[] = {
      {"a message line cut short", intact.substr(0, intact.size() - 4)},
      {"a message past the file's end",
       intact.substr(0, intact.find("\n1300\t")) + "\n4999\t3600\t-\t-\t17\n"},
      {"another format", "kivrel-mbox-messages 0" + intact.substr(intact.find('\t'))},
  };
  for (const auto& b : broken) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // cache opens it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << b.text;
    MboxCache cache(file);
    EXPECT_EQ(cache.lookup("Inbox", stamp), nullptr) << b.what;
  }

  // The loop left damaged text behind; with the good text back, the zone is what differs from the
  // lookup that succeeded.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << intact;
  ::setenv("TZ", "America/New_York", 1);
  {
    MboxCache cache(file);
    EXPECT_EQ(cache.lookup("Inbox", stamp), nullptr) << "dates read under another zone";
  }
  if (old_tz) {
    ::setenv("TZ", saved_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
}

}  // namespace
}  // namespace kivrel::outlook::files
