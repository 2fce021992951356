/*
 * Builds mail directories in temporary folders and checks which stores are found and what kind
 * each path is taken for. The first test adds one source of configuration after another without
 * removing the earlier ones, so each step also shows which source outranks which. Its steps share
 * the same options, folders and KIVREL_PROFILE variable and depend on their order.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "outlook/installation.h"
#include "outlook_test_support.h"

namespace kivrel::outlook {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Clearing on entry keeps a value from the caller's shell out of the test, and clearing in the
// destructor covers an early return from a failed assertion. A value set beforehand is not brought
// back.
struct EnvGuard {
  EnvGuard() { unsetenv("KIVREL_PROFILE"); }
  ~EnvGuard() { unsetenv("KIVREL_PROFILE"); }
};

// No tmp folder is made, so cur and new have to be enough for a maildir to be recognised.
void make_maildir(const fs::path& p) {
  fs::create_directories(p / "cur");
  fs::create_directories(p / "new");
}

TEST(OutlookProfile, EnvironmentThenDataDirectoryThenDiscovery) {
  EnvGuard env;
  TempDir home, data;
  make_maildir(home.path() / "Maildir");
  fs::create_directories(home.path() / "Documents/old");
  std::ofstream(home.path() / "Documents/old/archive.PST") << "!BDN";
  fs::create_directories(home.path() / ".thunderbird/abc.default/Mail/Local Folders");
  std::ofstream(home.path() / ".thunderbird/abc.default/Mail/Local Folders/Inbox")
      << "From x Mon Jan  1 00:00:00 2024\n";
  MailboxFilesOptions o;
  o.home = home.path();
  o.data_directory = data.path();

  Profile found = resolve_profile(o);
  // The order is fixed: the maildir, then the Thunderbird folder, then the archive, whose
  // upper-case extension must still match. The Thunderbird store is the folder, not the Inbox file
  // in it.
  ASSERT_EQ(found.stores.size(), 3u);
  EXPECT_EQ(found.stores[0].path, home.path() / "Maildir");
  EXPECT_EQ(found.stores[1].path, home.path() / ".thunderbird/abc.default/Mail/Local Folders");
  EXPECT_EQ(found.stores[2].path, home.path() / "Documents/old/archive.PST");

  std::ofstream(data.path() / "profile.json")
      << R"({"stores": [{"path": "mail", "display_name": "Me"}]})";
  Profile from_data = resolve_profile(o);
  ASSERT_EQ(from_data.stores.size(), 1u);
  EXPECT_EQ(from_data.stores[0].path, data.path() / "mail");  // relative to the profile file
  EXPECT_EQ(from_data.stores[0].display_name, "Me");

  // The variable may name a mail folder directly, and that folder becomes the one store although
  // profile.json is still in place.
  setenv("KIVREL_PROFILE", (home.path() / "Maildir").c_str(), 1);
  Profile single = resolve_profile(o);
  ASSERT_EQ(single.stores.size(), 1u);
  EXPECT_EQ(single.stores[0].path, home.path() / "Maildir");

  std::ofstream(data.path() / "broken.json") << "{not json";
  setenv("KIVREL_PROFILE", (data.path() / "broken.json").c_str(), 1);
  // A profile that cannot be parsed gives no stores at all; there is no falling back to the valid
  // profile.json or to discovery.
  EXPECT_TRUE(resolve_profile(o).stores.empty());
  auto inst = mailbox_files_installation(o);
  EXPECT_FALSE(inst->is_running());
  ComSession session;
  try {
    inst->create_application();
    FAIL() << "no stores";
  } catch (const OutlookError& e) {
    EXPECT_EQ(e.hresult(), hresult::kRpcServerUnavailable);
  }
}

TEST(OutlookProfile, SourceKinds) {
  TempDir d;
  make_maildir(d.path() / "md");
  fs::create_directories(d.path() / "emls/sub");
  std::ofstream(d.path() / "emls/sub/a.eml") << "Subject: x\n\n";
  fs::create_directories(d.path() / "tb/Inbox.sbd");
  std::ofstream(d.path() / "mbox") << "From a Mon Jan  1 00:00:00 2024\nSubject: x\n\n";
  std::ofstream(d.path() / "notes.txt") << "hello";
  std::ofstream(d.path() / "x.Ost") << "";
  // MH: numbered files, in the folder itself or in its subfolders (~/Mail/inbox/1).
  fs::create_directories(d.path() / "nmh/inbox");
  std::ofstream(d.path() / "nmh/inbox/1") << "From a Mon Jan  1 00:00:00 2024\nSubject: x\n\n";
  fs::create_directories(d.path() / "claws");
  std::ofstream(d.path() / "claws/.mh_sequences") << "unseen: 1\n";
  std::ofstream(d.path() / "claws/12") << "Subject: x\n\n";
  // An empty kind covers both a file that is not mail and a path that does not exist. nmh/inbox/1
  // begins with a "From " line like an mbox, yet its numbered name makes the folder mh.
  struct Case {
    const char* path;
    const char* kind;
  } cases[] = {{"md", "maildir"}, {"emls", "eml"},   {"tb", "mbox"},
               {"mbox", "mbox"},  {"notes.txt", ""}, {"x.Ost", "ost"},
               {"missing", ""},   {"nmh", "mh"},     {"claws", "mh"}};
  for (auto& c : cases) EXPECT_EQ(source_kind(d.path() / c.path), c.kind) << c.path;
}

}  // namespace
}  // namespace kivrel::outlook
