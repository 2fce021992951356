/*
 * Runs the scanner against an in-memory Outlook profile and checks the records it hands back. A
 * test fills a FakeProfile with stores, folders and items, wraps it with fake_installation, and
 * passes that to a scanner call. Entries in a faults map, on the profile, a store or a folder,
 * make the call of that name fail; an entry with default values is enough. The installation shares
 * the profile with the test, so a fault added later affects the next call.
 */
#include "outlook/outlook_scanner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "outlook/fake_outlook.h"
#include "tests/support/temp_dir.h"

namespace kivrel::outlook {
namespace {

using fake::FakeProfile;
namespace fs = std::filesystem;

// The fault on create_application acts as a tripwire: had the scanner gone that far, the error
// would not equal kOutlookNotOpenError. The store added above it must stay out of the answer as
// well. The JSON is compared as text, so the order of its keys is fixed here too.
TEST(OutlookScanner, ClosedOutlookAnswersWithoutTouchingTheObjectModel) {
  auto p = std::make_shared<FakeProfile>();
  p->running = false;
  p->add_store("me", "/x.ost");
  p->faults["create_application"] = {hresult::kFail, "must not be called"};
  auto r = check_prerequisites(*fake::fake_installation(p));
  EXPECT_FALSE(r.outlook_accessible);
  EXPECT_EQ(r.error, kOutlookNotOpenError);
  EXPECT_TRUE(r.stores.empty());
  EXPECT_EQ(
      to_json(r).dump(),
      R"({"outlook_accessible":false,"is_classic_outlook":false,"outlook_version":"","new_outlook_active":false,"stores":[],"has_local_data":false,"error":")" +
          std::string(kOutlookNotOpenError) + "\"}");
}

// One missing file outweighs an online store beside it: paths "" and "/no/such.pst" give false,
// while two online stores alone give true. A profile without stores gives false. Whatever the
// files are like, Outlook itself still counts as accessible.
TEST(OutlookScanner, HasLocalDataByStoreKinds) {
  const kivrel::testing::TempDir dir;
  // The extension is in capitals on purpose: the file must be recognised whatever its case, and
  // the last check expects the type as lower-case "ost".
  dir.write("store.OST", "x");
  const fs::path ost = dir / "store.OST";
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    bool expected;
  } cases[] = {
      {"only online stores", {"", ""}, true},
      {"one store whose file is missing", {"/no/such/file.ost"}, false},
      {"no stores", {}, false},
      {"an existing file ending in .OST", {ost.string()}, true},
      {"an online store and a missing pst", {"", "/no/such.pst"}, false},
  };
  for (auto& c : cases) {
    auto p = std::make_shared<FakeProfile>();
    for (auto& path : c.paths) p->add_store("s", path);
    auto r = check_prerequisites(*fake::fake_installation(p));
    EXPECT_EQ(r.has_local_data, c.expected) << c.what;
    EXPECT_TRUE(r.outlook_accessible) << c.what;
  }
  auto p = std::make_shared<FakeProfile>();
  p->add_store("s", ost.string());
  EXPECT_EQ(check_prerequisites(*fake::fake_installation(p)).stores.at(0).file_type, "ost");
}

// A failing property costs only its own field, whereas a store that cannot be fetched is left out.
// Of the four stores added, the fourth fails in Stores.Item, so three remain. A blank name is
// trimmed to "", but a name that cannot be read becomes "Store 2", counted from one.
TEST(OutlookScanner, UnreadableStoresDegradeEntryByEntry) {
  auto p = std::make_shared<FakeProfile>();
  p->add_store("   ", "");
  p->add_store("two", "/a.pst").faults["DisplayName"] = {hresult::kRpcServerUnavailable, "gone"};
  p->add_store("three", "/b.txt").faults["FilePath"] = {};
  p->add_store("four", "/c.pst").faults["Stores.Item"] = {};
  p->faults["Version"] = {};
  auto r = check_prerequisites(*fake::fake_installation(p));
  ASSERT_EQ(r.stores.size(), 3u);
  EXPECT_EQ(r.stores[0].name, "");
  EXPECT_EQ(r.stores[0].file_type, "online");
  EXPECT_EQ(r.stores[1].name, "Store 2");
  EXPECT_EQ(r.stores[1].file_type, "pst");
  EXPECT_FALSE(r.stores[1].file_exists);
  EXPECT_EQ(r.stores[2].file_path, "");
  EXPECT_EQ(r.outlook_version, "");
  EXPECT_FALSE(r.is_classic_outlook);
  EXPECT_TRUE(r.outlook_accessible);

  // Failing to create the application, unlike the faults above, makes the whole check fail. The
  // error text holds the HRESULT as a signed decimal, then the message in single quotes.
  p->faults["create_application"] = {hresult::kRpcServerUnavailable,
                                     "The RPC server is unavailable."};
  auto failed = check_prerequisites(*fake::fake_installation(p));
  EXPECT_FALSE(failed.outlook_accessible);
  EXPECT_EQ(failed.error, "(-2147023174, 'The RPC server is unavailable.')");
}

// One store with two top-level folders: Posteingang with one item, and an empty Archive whose
// subfolder Sent holds two. The sent mail can thus be found only by looking below the top level.
std::shared_ptr<FakeProfile> account_profile() {
  auto p = std::make_shared<FakeProfile>();
  auto& s = p->add_store("me@example.com", "/me.ost");
  s.root->add_folder("Posteingang").add_item();
  auto& archive = s.root->add_folder("Archive");
  auto& nested = archive.add_folder("Sent");
  nested.add_item();
  nested.add_item();
  return p;
}

// The cases settle which folder wins. "Unsent" counts for "Sent Items" because part of a name may
// match, but an exact name goes first: with "Consent forms" (2) ahead of "Sent Items" (7), the
// answer is 7. Case is ignored, and no match gives 0.
TEST(OutlookScanner, FolderCountsByNameAndWordLists) {
  struct Case {
    std::vector<std::pair<std::string, int>> folders;  // name, items
    const char* wanted;
    long expected;
  } cases[] = {
      {{{"Inbox", 3}}, "Inbox", 3},
      {{{"Posteingang", 2}}, "Inbox", 2},
      {{{"Sent", 4}}, "Sent Items", 4},
      {{{"Drafts", 1}, {"Unsent", 5}}, "Sent Items", 5},
      {{{"Consent forms", 2}, {"Sent Items", 7}}, "Sent Items", 7},
      {{{"Archive", 0}}, "Sent Items", 0},
      {{{"Notes", 2}}, "notes", 2},
  };
  for (auto& c : cases) {
    auto p = std::make_shared<FakeProfile>();
    auto& s = p->add_store("s");
    for (auto& [name, n] : c.folders) {
      auto& f = s.root->add_folder(name);
      for (int i = 0; i < n; ++i) f.add_item();
    }
    // Declared before root, and so destroyed after it, as locals go in reverse order.
    ComSession session;
    auto root = fake::fake_installation(p)
                    ->create_application()
                    .GetNamespace("MAPI")
                    .Stores()
                    .Item(1)
                    .GetRootFolder();
    EXPECT_EQ(folder_count(root, c.wanted), c.expected)
        << c.wanted << " among " << c.folders.front().first;
  }
  auto p = account_profile();
  ComSession session;
  auto root = fake::fake_installation(p)
                  ->create_application()
                  .GetNamespace("MAPI")
                  .Stores()
                  .Item(1)
                  .GetRootFolder();
  EXPECT_EQ(folder_count(root, "Sent Items"), 2) << "nested one level below another folder";
}

// Starts offline and expects one logon to bring the profile online. Later blocks add faults
// without removing earlier ones, so each leaves the scanner fewer routes to the same account. The
// total of two folders covers Posteingang and Archive only, although the two sent items come from
// the Sent folder nested in Archive.
TEST(OutlookScanner, AccountsFallThroughTheThreeStrategies) {
  auto p = account_profile();
  p->offline = true;
  p->offline_reads_before_online = 2;
  auto inst = fake::fake_installation(p);
  auto accounts = get_accounts(*inst, std::chrono::milliseconds(1));
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(
      to_json(accounts[0]).dump(),
      R"({"name":"me@example.com","store_id":"0000000038A1BB1005E5101AA1BB08002B2A56C26D65406578616D706C652E636F6D","inbox_count":1,"sent_count":2,"total_folders":2})");
  EXPECT_FALSE(p->offline);
  EXPECT_EQ(p->logon_calls, 1);

  p->faults["Folders"] = {};  // strategy 2 fails: the stores give the record
  p->faults["Logon"] = {};    // and a failing logon is harmless
  EXPECT_EQ(get_accounts(*inst, std::chrono::milliseconds(1)).size(), 1u);

  p->faults["Stores"] = {};  // strategy 3 fails too: the default Inbox gives it
  // This is the Posteingang folder, the first that account_profile adds; its single item is the
  // inbox count expected below.
  p->stores[0]->root->folders[0]->name = "Inbox";
  auto last = get_accounts(*inst, std::chrono::milliseconds(1));
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].inbox_count, 1);

  // With every route closed the result is an empty list, not an exception.
  p->faults["GetDefaultFolder"] = {};
  EXPECT_TRUE(get_accounts(*inst, std::chrono::milliseconds(1)).empty());
  p->faults["GetNamespace"] = {};
  EXPECT_TRUE(get_accounts(*inst, std::chrono::milliseconds(1)).empty());
}

// The list goes parent first, then its children, and stops at the second level: "2024" is absent
// and Acme reports no subfolders. A folder whose name cannot be read is left out without ending
// the walk. The store is found although "ME" differs in case from "me".
TEST(OutlookScanner, FlatFolderListHasTwoLevels) {
  auto p = std::make_shared<FakeProfile>();
  auto& s = p->add_store("me");
  auto& clients = s.root->add_folder("Clients");
  clients.add_folder("Acme").add_folder("2024");
  clients.add_folder("Broken").faults["Name"] = {};
  s.root->add_folder("Inbox").add_item();
  auto list = get_folders(*fake::fake_installation(p), "ME");
  std::vector<std::string> got;
  for (auto& e : list) got.push_back(to_json(e).dump());
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"name":"Clients","count":0,"has_subfolders":true,"path":"Clients"})",
                     R"({"name":"Acme","count":0,"has_subfolders":false,"path":"Clients\\Acme"})",
                     R"({"name":"Inbox","count":1,"has_subfolders":false,"path":"Inbox"})"}));
  EXPECT_TRUE(get_folders(*fake::fake_installation(p), "nobody").empty());
}

}  // namespace
}  // namespace kivrel::outlook
