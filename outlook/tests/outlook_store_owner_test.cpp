// A store without a name from the profile is named after the owner found in its Sent folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "outlook/installation.h"
#include "outlook/outlook.h"
#include "outlook/store_owner.h"
#include "outlook_test_support.h"

namespace kivrel::outlook {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// One message file in a Maildir folder; `day` orders them (2024-01-<day>).
void message(const fs::path& folder, int n, const std::string& from, int day) {
  fs::create_directories(folder / "cur");
  fs::create_directories(folder / "new");
  fs::create_directories(folder / "tmp");
  char date[64];
  std::snprintf(date, sizeof date, "Mon, %02d Jan 2024 10:00:00 +0000", day);
  std::ofstream(folder / "cur" / ("m" + std::to_string(n) + ":2,S"))
      << "From: " << from << "\nTo: someone@else.org\nSubject: note " << n << "\nDate: " << date
      << "\nMessage-ID: <m" << n << "@x>\n\nbody\n";
}

std::string store_name(const fs::path& path, const std::string& profile_name = "") {
  auto inst = mailbox_files_installation(Profile{{{path, profile_name}}, ""});
  ComSession session;
  Namespace ns = inst->create_application().GetNamespace("MAPI");
  Store store = ns.Stores().Item(1);
  const std::string name = store.DisplayName();
  EXPECT_EQ(store.GetRootFolder().Name(), name);  // the top folder carries the same name
  return name;
}

TEST(StoreOwner, SentFolderNamesAStoreWhoseNameIsNotAnAddress) {
  TempDir dir;
  const fs::path box = dir.path() / "Maildir";
  message(box, 1, "Bob <bob@client.org>", 1);
  for (int i = 0; i < 3; ++i) message(box / ".Sent", 10 + i, "Me <Me@Example.COM>", 2 + i);
  message(box / ".Sent", 20, "Assistant <helper@example.com>", 9);
  EXPECT_EQ(store_name(box), "me@example.com");
  // A name from the profile always stands.
  EXPECT_EQ(store_name(box, "Work mailbox"), "Work mailbox");
}

TEST(StoreOwner, WithoutSentMessagesTheFolderNameStays) {
  TempDir dir;
  const fs::path box = dir.path() / "Maildir";
  message(box, 1, "Bob <bob@client.org>", 1);
  EXPECT_EQ(store_name(box), "Maildir");
  message(box / ".Drafts", 2, "me@example.com", 2);  // not a Sent folder
  EXPECT_EQ(store_name(box), "Maildir");
}

TEST(StoreOwner, NewestTwoHundredDecideAndTiesGoToTheNewest) {
  TempDir dir;
  const fs::path box = dir.path() / "mail";
  // An old address sent many messages; the newest 200 are split evenly between two others.
  for (int i = 0; i < 150; ++i) message(box / ".Sent Items", i, "old@example.com", 1);
  for (int i = 0; i < 100; ++i) message(box / ".Sent Items", 200 + i, "early@example.com", 10);
  for (int i = 0; i < 100; ++i) message(box / ".Sent Items", 400 + i, "late@example.com", 20);
  EXPECT_EQ(store_name(box), "late@example.com");
}

TEST(StoreOwner, AddressShape) {
  for (const char* yes : {"me@example.com", "a@b"}) EXPECT_TRUE(files::looks_like_address(yes));
  for (const char* no : {"Maildir", "backup.pst", "@x", "x@", "a b@c", "<a@b>", "a@b@c", ""})
    EXPECT_FALSE(files::looks_like_address(no)) << no;
}

}  // namespace
}  // namespace kivrel::outlook
