/*
 * Checks how a store's folders become a tree, are found by path and are classed as incoming or
 * outgoing, all against fake profiles. Faults are planted in a profile before its installation is
 * made, to see which failures are reported and which are passed over. get_folder_tree is called
 * here without a session, while the tests that walk the folders themselves open a ComSession
 * first.
 */
#include "outlook/outlook_folders.h"

#include <gtest/gtest.h>

#include "outlook/fake_outlook.h"

namespace kivrel::outlook {
namespace {

using fake::FakeProfile;

// The first store has no folders and the second holds them all, so the number of loaded folders
// tells which store was chosen.
std::shared_ptr<FakeProfile> gmail_profile() {
  auto p = std::make_shared<FakeProfile>();
  p->add_store("work@corp.example");
  auto& s = p->add_store("me@gmail.com");
  for (const char* hidden : {"Calendar", "Deleted Items", "{06967759-274D-40B2-A3EB-D7F9E73727D7}",
                             "Conflicts (This computer only)", "Norton AntiSpam"})
    s.root->add_folder(hidden);
  s.root->add_folder("Inbox");
  auto& gmail = s.root->add_folder("[Gmail]");
  gmail.add_folder("Sent Mail");
  gmail.add_folder("Trash");
  auto& clients = s.root->add_folder("Clients");
  clients.add_folder("Acme").add_folder("2024");
  clients.add_folder("Beta");
  s.root->add_folder("Geloschte Elemente");
  s.root->add_folder("Gelöschte Elemente");
  // A folder whose name cannot be read drops out of the tree without failing the rest.
  s.root->add_folder("Unreadable").faults["Name"] = {};
  return p;
}

// Lists a parent before its children and keeps siblings in order, so the expected paths read from
// the top of the tree down.
void flatten(const std::vector<FolderNode>& nodes, std::vector<std::string>& out) {
  for (auto& n : nodes) {
    out.push_back(n.path);
    flatten(n.children, out);
  }
}

TEST(OutlookFolders, TreeHidesSystemFoldersAndSplicesGmailContainers) {
  auto inst = fake::fake_installation(gmail_profile());
  auto tree = get_folder_tree(*inst, std::string("GMAIL"));
  ASSERT_EQ(tree.status, "ok");
  std::vector<std::string> paths;
  flatten(tree.folders, paths);
  // "[Gmail]" gets no node of its own. Its visible child moves up a level but keeps the container
  // in its path.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"Inbox", "[Gmail]/Sent Mail", "Clients", "Clients/Acme",
                                      "Clients/Acme/2024", "Clients/Beta", "Gelöschte Elemente"}));
  EXPECT_EQ(tree.message, "Loaded 7 folders.");
  EXPECT_EQ(tree.folders[0].name, "Inbox");
  EXPECT_EQ(to_json(tree.folders[1]).dump(),
            R"({"name":"Sent Mail","path":"[Gmail]/Sent Mail","children":[]})");

  auto first = get_folder_tree(*inst, std::nullopt);
  EXPECT_EQ(first.message, "Loaded 0 folders.");  // no name: the first store
}

TEST(OutlookFolders, TreeFailuresBecomeErrorResults) {
  struct Case {
    const char* where;
    const char* member;
    const char* prefix;
  } cases[] = {{"profile", "GetNamespace", "Could not connect to Outlook: "},
               {"profile", "Stores", "Could not access Outlook store: "},
               {"store", "GetRootFolder", "Could not access mailbox root: "}};
  for (auto& c : cases) {
    auto p = gmail_profile();
    // With no store name given the first store is used, so the store fault goes on position 0.
    auto& faults = std::string(c.where) == "profile" ? p->faults : p->stores[0]->faults;
    faults[c.member] = {hresult::kFail, "broken"};
    auto tree = get_folder_tree(*fake::fake_installation(p), std::nullopt);
    EXPECT_EQ(tree.status, "error");
    EXPECT_EQ(tree.message, std::string(c.prefix) + "(-2147467259, 'broken')");
  }
  auto p = gmail_profile();
  p->stores[0]->faults["Stores.Item"] = {};  // position 1 fails: the default store stands in
  // Counts from 1, so this is the store with the folders: 7 are loaded instead of the 0 of the
  // first store.
  p->default_store = 2;
  EXPECT_EQ(get_folder_tree(*fake::fake_installation(p), std::nullopt).message,
            "Loaded 7 folders.");
}

TEST(OutlookFolders, FindByPathExpandAndDirection) {
  auto inst = fake::fake_installation(gmail_profile());
  ComSession session;
  Folder root = inst->create_application().GetNamespace("MAPI").Stores().Item(2).GetRootFolder();
  struct Case {
    const char* path;
    // Case, doubled or trailing slashes and spaces around a part make no difference. Calendar is
    // found although the tree hides it.
    const char* found;  // name of the folder found, or "" for none
  } cases[] = {{"clients/ACME", "Acme"},
               {"Clients//Acme/", "Acme"},
               {" Clients / Beta ", "Beta"},
               {"", ""},
               {"/", ""},
               {"Clients/Gamma", ""},
               {"Calendar", "Calendar"}};
  for (auto& c : cases) {
    Folder f = find_folder_by_path(root, c.path);
    // The name is only asked of a folder that was found.
    EXPECT_EQ(f ? f.Name() : "", c.found) << c.path;
  }
  Folder clients = find_folder_by_path(root, "Clients");
  std::vector<std::string> paths;
  for (auto& [f, path] : _collect_folders_recursive(clients, "Clients")) paths.push_back(path);
  // The starting folder is listed too, under the path passed in.
  EXPECT_EQ(paths, (std::vector<std::string>{"Clients", "Clients/Acme", "Clients/Acme/2024",
                                             "Clients/Beta"}));

  // The last part of the path decides: "Sent Archive/Projects" is incoming, "Clients/Wysłane"
  // outgoing.
  struct Dir {
    const char* path;
    const char* direction;
  } dirs[] = {{"Archive/Sent 2024", "out"}, {"Sent Archive/Projects", "in"},
              {"Unsent drafts", "out"},     {"Éléments envoyés", "out"},
              {"Posteingang", "in"},        {"Clients/Wysłane", "out"}};
  for (auto& d : dirs) EXPECT_EQ(infer_direction(d.path), d.direction) << d.path;
}

// A path is split at its slashes, so "A/B" looks for a folder B inside A and never matches the
// single folder of that name.
TEST(OutlookFolders, NamesWithSlashesCannotBeFoundByPath) {
  auto p = std::make_shared<FakeProfile>();
  p->add_store("s").root->add_folder("A/B");
  ComSession session;
  Folder root = fake::fake_installation(p)
                    ->create_application()
                    .GetNamespace("MAPI")
                    .Stores()
                    .Item(1)
                    .GetRootFolder();
  EXPECT_FALSE(find_folder_by_path(root, "A/B"));
}

}  // namespace
}  // namespace kivrel::outlook
