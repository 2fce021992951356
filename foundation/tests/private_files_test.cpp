#include "foundation/private_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/atomic_file.h"
#include "tests/support/temp_dir.h"

namespace {

using kivrel::testing::read_file;
using kivrel::testing::TempDir;
using kivrel::testing::write_file;

namespace fs = std::filesystem;

fs::perms mode_of(const fs::path& p) {
  return fs::symlink_status(p).permissions();
}

// The umask of a typical desktop session for the whole test.
class PrivateFiles : public testing::Test {
 protected:
  void SetUp() override { old_ = ::umask(022); }
  void TearDown() override { ::umask(old_); }
  TempDir dir;
  mode_t old_ = 0;
};

TEST_F(PrivateFiles, NewAndExistingFilesAndFoldersLoseGroupAndOtherAccess) {
  const fs::path data = dir / "a" / "data";
  kivrel::make_private_dir(data);
  EXPECT_EQ(mode_of(data), fs::perms(0700));

  write_file(data / "old.json", "{}");
  fs::permissions(data / "old.json", fs::perms(0644), fs::perm_options::replace);
  const int fd = kivrel::open_private_file(data / "old.json", O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(mode_of(data / "old.json"), fs::perms(0600));

  kivrel::write_file_atomically(data / "config.json", "{}");
  kivrel::write_private_file(data / ".marker", "x");
  EXPECT_EQ(mode_of(data / "config.json"), fs::perms(0600));
  EXPECT_EQ(mode_of(data / ".marker"), fs::perms(0600));

  // An earlier version's folder: tightened, except what is not a plain file of its own.
  fs::permissions(data, fs::perms(0755), fs::perm_options::replace);
  write_file(data / "summary.txt", "x");
  fs::create_directory(data / "Maildir");
  fs::permissions(data / "Maildir", fs::perms(0755), fs::perm_options::replace);
  kivrel::tighten_private_dir(data);
  EXPECT_EQ(mode_of(data), fs::perms(0700));
  EXPECT_EQ(mode_of(data / "summary.txt"), fs::perms(0600));
  EXPECT_EQ(mode_of(data / "Maildir"), fs::perms(0755));
}

TEST_F(PrivateFiles, WritesNeverFollowALinkPlantedAtTheTemporaryName) {
  const fs::path victim = dir / "victim.txt";
  write_file(victim, "untouched");
  fs::create_symlink(victim, dir / "config.json.tmp");
  kivrel::write_file_atomically(dir / "config.json", "new");
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_EQ(read_file(dir / "config.json"), "new");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "config.json.tmp")));

  fs::create_symlink(victim, dir / "log.txt");
  EXPECT_LT(kivrel::open_private_file(dir / "log.txt", O_WRONLY | O_APPEND), 0);
  EXPECT_EQ(errno, ELOOP);
}

// Each writer has a temporary file of its own: another live writer's is left alone, while the
// leftovers of a killed writer (its process gone) are cleared by the next write.
TEST_F(PrivateFiles, TemporaryFilesAreEachWritersOwn) {
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const fs::path target = dir / "snapshot.json";
  const fs::path live = target.string() + ".tmp." + std::to_string(::getppid()) + ".7";
  const fs::path dead = target.string() + ".tmp." + std::to_string(gone) + ".0";
  write_file(live, "another writer's part");
  write_file(dead, "a killed writer's part");

  kivrel::AtomicTempFile tmp(target);
  EXPECT_EQ(tmp.path().parent_path(), dir.path());
  EXPECT_NE(tmp.path(), live);
  tmp.write("mine");
  EXPECT_EQ(read_file(live), "another writer's part");
  EXPECT_FALSE(fs::exists(dead));
  tmp.commit();
  EXPECT_EQ(read_file(target), "mine");
  EXPECT_FALSE(fs::exists(tmp.path()));

  // A failed replace removes only its own file and leaves the target as it was.
  fs::create_directories(dir / "blocked" / "inside");
  EXPECT_THROW(kivrel::write_file_atomically(dir / "blocked", "x"), std::system_error);
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().rfind("blocked.tmp", 0), std::string::npos);
  EXPECT_EQ(read_file(live), "another writer's part");
}

}  // namespace
