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

// Sent folders below other folders are found at any depth, under any of the localised names.
TEST(StoreOwner, NestedAndLocalisedSentFolders) {
  TempDir dir;
  const fs::path box = dir.path() / "Maildir";
  message(box, 1, "Bob <bob@client.org>", 1);
  message(box / ".Archive.2023.Gesendete Elemente", 2, "Me <me@example.com>", 2);
  EXPECT_EQ(store_name(box), "me@example.com");
}

// A Sent folder whose mail names the sender without an address leaves the owner to the mail
// received: the address most of it was sent to.
TEST(StoreOwner, SenderWithoutAddressFallsBackToTheReceivedMail) {
  TempDir dir;
  const fs::path box = dir.path() / "Maildir";
  message(box / ".Sent", 1, "Lokay", 1);
  for (int i = 0; i < 3; ++i) {
    fs::create_directories(box / "cur");
    std::ofstream(box / "cur" / ("r" + std::to_string(i) + ":2,S"))
        << "From: bob@client.org\nTo: Me <Me@Example.com>\nCc: third@x.org\n"
        << "Subject: r\nDate: Mon, 0" << i + 1 << " Jan 2024 10:00:00 +0000\n\nbody\n";
  }
  std::ofstream(box / "cur" / "r9:2,S")
      << "From: bob@client.org\nTo: other@client.org\n"
      << "Subject: r\nDate: Mon, 09 Jan 2024 10:00:00 +0000\n\nx\n";
  EXPECT_EQ(store_name(box), "me@example.com");
}

// A custodian's archive: its Sent Items two levels down, its sender written as a bare name.
TEST(StoreOwner, EnronCustodianArchive) {
  const fs::path pst = testing::corpus("enron-lokay.pst");
  if (!fs::exists(pst)) GTEST_SKIP() << "../shared/corpora is absent";
  EXPECT_EQ(store_name(pst), "michelle.lokay@enron.com");
}

TEST(StoreOwner, AddressShape) {
  for (const char* yes : {"me@example.com", "a@b"}) EXPECT_TRUE(files::looks_like_address(yes));
  for (const char* no : {"Maildir", "backup.pst", "@x", "x@", "a b@c", "<a@b>", "a@b@c", ""})
    EXPECT_FALSE(files::looks_like_address(no)) << no;
}

}  // namespace
}  // namespace kivrel::outlook
