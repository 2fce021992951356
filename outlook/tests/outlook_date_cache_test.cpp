#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "outlook/date_cache.h"
#include "outlook_test_support.h"

namespace kivrel::outlook::files {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A remembered date holds only for the file as it was, under the zone it was read in.
TEST(DateCache, EntriesHoldForTheSameFileStampAndZoneOnly) {
  testing::TempDir dir;
  const fs::path cache_file = dir.path() / "dates.cache";
  const fs::path message = dir.path() / "1.msg";
  write(message, "Date: Mon, 01 Jan 2024 10:00:00\n\nx");
  const char* old_tz = std::getenv("TZ");
  const std::string saved_tz = old_tz ? old_tz : "";
  ::setenv("TZ", "UTC", 1);
  const auto stamp = DateCache::stamp_of(message.string());
  ASSERT_TRUE(stamp);
  {
    DateCache cache(cache_file);
    cache.load();
    cache.record(message.string(), *stamp, {1704103200, std::nullopt});
  }
  {
    DateCache cache(cache_file);
    cache.load();
    const auto* hit = cache.lookup(message.string(), *stamp);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->sent, 1704103200);
  }
  // Rewritten in place with the same size: only the modification time tells.
  write(message, "Date: Tue, 02 Jan 2024 10:00:00\n\nx");
  fs::last_write_time(message, fs::last_write_time(message) + std::chrono::seconds(5));
  const auto rewritten = DateCache::stamp_of(message.string());
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->size, stamp->size);
  {
    DateCache cache(cache_file);
    cache.load();
    EXPECT_EQ(cache.lookup(message.string(), *rewritten), nullptr);
  }
  // Dates without a zone were read in the old zone: none is trusted under another.
  ::setenv("TZ", "America/New_York", 1);
  {
    DateCache cache(cache_file);
    cache.load();
    EXPECT_EQ(cache.lookup(message.string(), *stamp), nullptr);
  }
  if (old_tz) {
    ::setenv("TZ", saved_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
}

}  // namespace
}  // namespace kivrel::outlook::files
