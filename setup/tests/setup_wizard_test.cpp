// The wizard's endpoints over a fake profile, a real PST and a Maildir.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "outlook/fake_outlook.h"
#include "outlook/installation.h"
#include "setup/system_check.h"
#include "setup_test_support.h"

namespace kivrel::setup {
namespace {

namespace fs = std::filesystem;
using testing::Json;
using testing::LiveSetup;
using testing::TempDir;

fs::path corpus(const char* name) {
  return fs::path(KIVREL_SHARED_DIR) / "corpora" / name;
}

// Wraps one mailbox on disk, a Maildir folder or a PST file, as an installation with a single
// store. The PST tests pass an empty name.
std::shared_ptr<outlook::Installation> files(const fs::path& source, const std::string& name) {
  outlook::Profile profile;
  profile.stores.push_back({source, name});
  return outlook::mailbox_files_installation(profile);
}

// A setup server over the small Maildir of write_maildir, as the mailbox me@example.org.
struct MaildirSetup {
  // Declared before the server, so it is destroyed after it: the server has stopped by the time
  // the mail folder goes away.
  TempDir mail;
  std::unique_ptr<LiveSetup> server;
  MaildirSetup() {
    testing::write_maildir(mail.path() / "Maildir");
    SetupServerOptions options;
    options.installation = files(mail.path() / "Maildir", "me@example.org");
    server = std::make_unique<LiveSetup>(options);
  }
};

// The JSON type keeps keys in the order they were parsed, so comparing this list checks the order
// of the fields as well as their names.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Runs the same check against three servers in turn: a fake profile without stores, a Maildir and
// a PST file.
TEST(SystemCheck, FieldsForNoStoreAPstAndAMaildir) {
  const std::vector<std::string> order = {
      "windows_ok",      "outlook_ok",         "outlook_accessible",
      "outlook_version", "new_outlook_active", "is_classic_outlook",
      "stores",          "has_local_data",     "outlook_error",
      "disk_space_ok",   "port_available"};
  {
    LiveSetup live;  // a fake profile that runs but has no store
    const Json c = live.json(live.get("/api/setup/system-check"));
    EXPECT_EQ(keys(c), order);
    EXPECT_EQ(c["windows_ok"], true);
    EXPECT_EQ(c["outlook_accessible"], true);
    EXPECT_EQ(c["stores"], Json::array());
    EXPECT_EQ(c["has_local_data"], false);
    // Being reachable is not enough: with no store to read, outlook_accessible is true and
    // outlook_ok is still false.
    EXPECT_EQ(c["outlook_ok"], false);
  }
  TempDir mail;
  // This folder must outlive the server below, which reads it when a request comes in; the order
  // of declaration sees to that.
  testing::write_maildir(mail.path() / "Maildir");
  SetupServerOptions maildir_options;
  maildir_options.installation = files(mail.path() / "Maildir", "me@example.org");
  LiveSetup maildir(maildir_options);
  const Json m = maildir.json(maildir.get("/api/setup/system-check"));
  EXPECT_EQ(m["outlook_ok"], true);
  EXPECT_EQ(m["has_local_data"], true);
  EXPECT_EQ(m["outlook_error"], "");
  EXPECT_EQ(m["stores"][0]["name"], "me@example.org");
  EXPECT_EQ(m["stores"][0]["file_type"], "maildir");
  EXPECT_EQ(m["stores"][0]["file_exists"], true);

  // The skip leaves the test at this point, so the fake and Maildir checks above have already run
  // on a machine without the corpora.
  if (!fs::exists(corpus("folders-and-contacts.pst")))
    GTEST_SKIP() << "../shared/corpora is absent";
  SetupServerOptions pst_options;
  pst_options.installation = files(corpus("folders-and-contacts.pst"), "");
  LiveSetup pst(pst_options);
  const Json p = pst.json(pst.get("/api/setup/system-check"));
  EXPECT_EQ(p["outlook_ok"], true);
  EXPECT_EQ(p["stores"][0]["file_type"], "pst");
  EXPECT_EQ(p["stores"][0]["file_path"], corpus("folders-and-contacts.pst").string());
}

TEST(SystemCheck, DiskAndPortAndMissingMailbox) {
  TempDir mail;
  SetupServerOptions options;
  // The profile names a store whose path was never created, which is how this test gets a mailbox
  // that cannot be opened.
  options.installation = files(mail.path() / "gone", "gone");
  // 400 MiB, reported in place of the real disk's free space, so the result does not depend on the
  // machine.
  options.free_space = [] { return std::optional<std::uintmax_t>(400ull << 20); };
  httplib::Server busy;
  // Binding first gives the port number before the thread starts, and the system picks one that is
  // free.
  const int busy_port = busy.bind_to_any_port("127.0.0.1");
  std::thread t([&] { busy.listen_after_bind(); });
  // stop() before the loop has started is lost, and the join below would wait for ever.
  while (!busy.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The checked port is the one the main server would use, here held by the busy server. The setup
  // server itself listens on another port.
  options.main_port = busy_port;
  LiveSetup live(options);
  const Json c = live.json(live.get("/api/setup/system-check"));
  EXPECT_EQ(c["disk_space_ok"], false);
  EXPECT_EQ(c["port_available"], false);
  EXPECT_EQ(c["outlook_ok"], false);
  EXPECT_NE(c["outlook_error"].get<std::string>().find("not currently open"), std::string::npos);
  // Both steps are needed before asking again: stop() ends the listening and join() waits until
  // the loop has returned.
  busy.stop();
  t.join();
  // The same setup server now gives the other answer, so the port is probed on each request and
  // not remembered from the first.
  EXPECT_EQ(live.json(live.get("/api/setup/system-check"))["port_available"], true);

  // Unknown free space counts as too little, and the limit itself is not enough: it takes at least
  // one byte more.
  EXPECT_FALSE(disk_space_ok(std::nullopt));
  EXPECT_FALSE(disk_space_ok(kMinimumFreeBytes));
  EXPECT_TRUE(disk_space_ok(kMinimumFreeBytes + 1));
}

TEST(WizardMailbox, AccountsAndFolderTreeOfAMaildir) {
  MaildirSetup maildir;
  LiveSetup& live = *maildir.server;

  const Json accounts = live.json(live.get("/api/setup/accounts"));
  // An assertion that ends the test, because the lines below index the first element and an empty
  // array has none.
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(keys(accounts[0]), (std::vector<std::string>{"name", "store_id", "inbox_count",
                                                         "sent_count", "total_folders"}));
  EXPECT_EQ(accounts[0]["name"], "me@example.org");
  EXPECT_EQ(accounts[0]["inbox_count"], 3);
  EXPECT_EQ(accounts[0]["sent_count"], 2);

  // %40 is the encoded "@" of the mailbox name.
  const Json flat = live.json(live.get("/api/setup/folders?account=me%40example.org"));
  std::map<std::string, int> counts;
  for (const auto& f : flat) counts[f["path"]] = f["count"];
  EXPECT_EQ(counts["Inbox"], 3);
  EXPECT_EQ(counts["Projects"], 1);
  // The flat list joins folder names with a backslash, while the tree further down uses a slash
  // for the same folder: "Projects\Acme" here, "Projects/Acme" there.
  EXPECT_EQ(counts["Projects\\Acme"], 1);

  const Json tree = live.json(live.get("/api/setup/folder-tree?account=me%40example.org"));
  EXPECT_EQ(keys(tree),
            (std::vector<std::string>{"folders", "status", "message", "selected_folders", "span"}));
  EXPECT_EQ(tree["status"], "ok");
  std::vector<std::string> paths;
  // A std::function and not a plain lambda, since the walk has to call itself by name for the
  // children.
  std::function<void(const Json&)> walk = [&](const Json& nodes) {
    for (const auto& n : nodes) {
      paths.push_back(n["path"]);
      walk(n["children"]);
    }
  };
  walk(tree["folders"]);
  EXPECT_NE(std::find(paths.begin(), paths.end(), "Projects/Acme"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "Inbox"), paths.end());
}

TEST(WizardMailbox, AccountsAndFolderTreeOfAPst) {
  if (!fs::exists(corpus("folders-and-contacts.pst")))
    GTEST_SKIP() << "../shared/corpora is absent";
  SetupServerOptions options;
  options.installation = files(corpus("folders-and-contacts.pst"), "");
  LiveSetup live(options);
  const Json accounts = live.json(live.get("/api/setup/accounts"));
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_FALSE(accounts[0]["store_id"].get<std::string>().empty());
  // No account is given and this test writes no config.json, so the tree has to come from the only
  // store there is.
  const Json tree = live.json(live.get("/api/setup/folder-tree"));
  EXPECT_EQ(tree["status"], "ok");
  std::vector<std::string> top;
  // Collects the top level only; a hidden name deeper in the tree would not be noticed here.
  for (const auto& n : tree["folders"]) top.push_back(n["name"]);
  EXPECT_NE(std::find(top.begin(), top.end(), "Inbox"), top.end());
  // The default tree hides the system folders.
  for (const char* hidden : {"Calendar", "Contacts", "Deleted Items", "Junk E-mail"}) {
    EXPECT_EQ(std::find(top.begin(), top.end(), hidden), top.end()) << hidden;
  }
}

// Each fake store holds one folder named after the store, so the first folder of the answer tells
// which mailbox was read.
TEST(WizardMailbox, FolderTreeWithEmptyAccountUsesTheConfiguredOneAndItsSelection) {
  auto profile = std::make_shared<outlook::fake::FakeProfile>();
  for (const char* name : {"first@x.org", "second@x.org"}) {
    auto store = std::make_shared<outlook::fake::FakeStore>();
    store->display_name = name;
    store->file_path = std::string("/tmp/") + name + ".pst";
    store->root->add_folder(std::string("Only-") + name);
    profile->stores.push_back(store);
  }
  SetupServerOptions options;
  options.installation = outlook::fake::fake_installation(profile);
  LiveSetup live(options);
  // Written after the server has started. That works because the endpoint loads the configuration
  // anew for every request.
  live.data().write("config.json",
                    R"({"mailbox": {"account_name": "second@x.org",
                        "selected_folders": ["Only-second@x.org"]}})");
  // An empty parameter and an absent one both reach the endpoint as an empty text, so both must
  // fall back to the configured account.
  for (const char* path : {"/api/setup/folder-tree?account=", "/api/setup/folder-tree"}) {
    const Json tree = live.json(live.get(path));
    EXPECT_EQ(tree["folders"][0]["name"], "Only-second@x.org") << path;
    EXPECT_EQ(tree["selected_folders"], Json::array({"Only-second@x.org"}));
  }
  const Json asked = live.json(live.get("/api/setup/folder-tree?account=first"));
  EXPECT_EQ(asked["folders"][0]["name"], "Only-first@x.org");
}

TEST(WizardSave, StoresTheSixKeysAndMarksTheFirstRun) {
  // A mailbox with real folders is needed here, because the save refuses selected paths that the
  // mailbox does not have.
  MaildirSetup maildir;
  LiveSetup& live = *maildir.server;
  // Only selected_folders is checked against the mailbox. The store id and the plain folders list
  // are stored as sent, which is why a made-up id and the bare name "Acme" go through.
  const Json answer = live.json(live.post("/api/setup/save-config", R"({
      "account": "me@example.org", "account_store_id": "ABC123",
      "folders": ["Inbox", "Acme"], "selected_folders": ["Inbox", "Projects/Acme"],
      "timeRangeDays": 365, "maxItemsPerFolder": 5000})"));
  EXPECT_EQ(answer, Json({{"status", "success"}, {"message", "Configuration saved"}}));
  const Json c = live.config();
  EXPECT_EQ(c["mailbox"]["account_name"], "me@example.org");
  EXPECT_EQ(c["mailbox"]["account_store_id"], "ABC123");
  EXPECT_EQ(c["mailbox"]["folders"], Json::array({"Inbox", "Acme"}));
  EXPECT_EQ(c["mailbox"]["selected_folders"], Json::array({"Inbox", "Projects/Acme"}));
  EXPECT_EQ(c["indexing"]["time_range_days"], 365);
  EXPECT_EQ(c["indexing"]["max_items_per_folder"], 5000);
  EXPECT_EQ(c["first_run_complete"], true);
  // The value is the time of the save, so only its type can be compared.
  EXPECT_TRUE(c["setup_date"].is_string());
  // The save does not set this key, so finishing the wizard must not make the mailbox look
  // indexed.
  EXPECT_TRUE(c["last_indexed"].is_null());
  EXPECT_FALSE(config::is_first_run(live.ctx().config));
}

TEST(WizardSave, DefaultsAndAllMail) {
  // The default fake profile has no stores. The saves below still pass because they select no
  // folders, so there is no path to look up.
  LiveSetup live;
  const Json answer = live.json(live.post(
      "/api/setup/save-config",
      R"({"account": "me", "folders": ["Inbox"], "timeRangeDays": 36500, "maxItemsPerFolder": null})"));
  EXPECT_EQ(answer["status"], "success");
  const Json c = live.config();
  // 36500 stands for all mail and is accepted although the ordinary range ends at 3650.
  EXPECT_EQ(c["indexing"]["time_range_days"], 36500);
  // A null limit is treated like a missing one and keeps the default of 999999, which stands for
  // no limit.
  EXPECT_EQ(c["indexing"]["max_items_per_folder"], 999999);
  EXPECT_EQ(c["mailbox"]["selected_folders"], Json::array());
  EXPECT_EQ(c["mailbox"]["account_store_id"], "");
  // Without a typed address the key is left out altogether, not stored as an empty text.
  EXPECT_FALSE(c["mailbox"].contains("owner_address"));
  // The same default again, this time with maxItemsPerFolder missing instead of null.
  live.post("/api/setup/save-config", R"({"account": "me", "folders": [], "timeRangeDays": 30})");
  EXPECT_EQ(live.config()["indexing"]["max_items_per_folder"], 999999);
  // The owner's address the user typed in the summary, for the reports.
  live.post(
      "/api/setup/save-config",
      R"({"account": "me", "folders": [], "timeRangeDays": 30, "ownerAddress": " Me@Org.example "})");
  EXPECT_EQ(live.config()["mailbox"]["owner_address"], "me@org.example");
}

TEST(WizardSave, ABadRequestAnswersErrorAndLeavesTheFileUnchanged) {
  LiveSetup live;
  // A small file with a value of its own, so that a partial save or a rewrite with defaults would
  // show in the comparison at the end.
  live.data().write("config.json", R"({"indexing": {"time_range_days": 90}})");
  std::ifstream before_in(live.config_file());
  const std::string before((std::istreambuf_iterator<char>(before_in)), {});
  // Each body breaks one rule, and "why" is a piece of the message expected for it. The range 3651
  // is a valid positive number and fails only the range check; so does 9223372036854775807, the
  // largest value a long long holds. Only the last body passes the reading of the request and is
  // refused by the folder check.
  const struct {
    const char* body;
    const char* why;
  } cases[] = {
      {R"({"account": "me", "folders": ["Inbox"]})", "timeRangeDays"},
      {R"({"folders": ["Inbox"], "timeRangeDays": 30})", "account"},
      {R"({"account": "me", "timeRangeDays": 30})", "folders"},
      {R"({"account": "me", "folders": "Inbox", "timeRangeDays": 30})", "folders"},
      {R"({"account": "me", "folders": [], "timeRangeDays": "30"})", "timeRangeDays"},
      {R"({"account": "me", "folders": [], "timeRangeDays": 0})", "timeRangeDays"},
      {R"({"account": "me", "folders": [], "timeRangeDays": 30, "maxItemsPerFolder": -5})",
       "maxItemsPerFolder"},
      // Beyond ten years only "all mail" is a range: wider ones overflow the indexer's cutoff.
      {R"({"account": "me", "folders": [], "timeRangeDays": 3651})", "timeRangeDays"},
      {R"({"account": "me", "folders": [], "timeRangeDays": 9223372036854775807})",
       "timeRangeDays"},
      {R"({"account": "me", "folders": [], "timeRangeDays": 30, "selected_folders": "Inbox"})",
       "selected_folders"},
      {R"({"account": "me", "folders": [], "timeRangeDays": 30, "selected_folders": [7]})",
       "selected_folders"},
      {R"({"account": "me", "folders": [], "timeRangeDays": 30, "ownerAddress": "Me Myself"})",
       "ownerAddress"},
      // The mailbox has no such folder (this one has no folders at all).
      {R"({"account": "me", "folders": [], "timeRangeDays": 30, "selected_folders": ["Inbox"]})",
       "selected_folders names folders the mailbox does not have: Inbox"},
  };
  for (const auto& c : cases) {
    // Refusals also come with HTTP status 200, which json() expects by default; the error is told
    // by the status field in the body.
    const Json answer = live.json(live.post("/api/setup/save-config", c.body));
    EXPECT_EQ(answer["status"], "error") << c.body;
    EXPECT_NE(answer["message"].get<std::string>().find(c.why), std::string::npos) << c.body;
  }
  std::ifstream after_in(live.config_file());
  const std::string after((std::istreambuf_iterator<char>(after_in)), {});
  // Compares the raw bytes, so even a rewrite with the same values in another layout would fail.
  EXPECT_EQ(after, before);
}

TEST(WizardSave, RefusesAFolderTheChosenMailboxDoesNotHave) {
  MaildirSetup maildir;
  LiveSetup& live = *maildir.server;
  // Of the three paths only Projects/Gone is reported: Inbox exists, and projects/ACME matches
  // Projects/Acme because letter case does not count.
  const Json answer = live.json(live.post("/api/setup/save-config", R"({
      "account": "me@example.org", "folders": ["Inbox"], "timeRangeDays": 30,
      "selected_folders": ["Inbox", "Projects/Gone", "projects/ACME"]})"));
  EXPECT_EQ(answer["status"], "error");
  EXPECT_EQ(answer["message"],
            "selected_folders names folders the mailbox does not have: "
            "Projects/Gone");
  // The folder check comes before the single write, so a refused save does not set the first-run
  // mark either.
  EXPECT_TRUE(config::is_first_run(live.ctx().config));
}

// Per-folder totals count the subfolders' mail, and the span says how old the mail is, so a
// range that leaves all of it out can be seen before the first index.
TEST(WizardMailbox, FolderTreeCarriesCountsTotalsAndTheMailboxSpan) {
  MaildirSetup maildir;
  LiveSetup& live = *maildir.server;
  const Json tree = live.json(live.get("/api/setup/folder-tree?account=me%40example.org"));
  // Nodes are kept by full path, so nested folders can be looked up directly without repeating the
  // walk.
  std::map<std::string, Json> nodes;
  std::function<void(const Json&)> walk = [&](const Json& list) {
    for (const auto& n : list) {
      nodes[n["path"]] = n;
      walk(n["children"]);
    }
  };
  walk(tree["folders"]);
  EXPECT_EQ(nodes["Projects"]["count"], 1);
  // One message of its own plus the one in Projects/Acme; count above leaves out the subfolder.
  EXPECT_EQ(nodes["Projects"]["total"], 2);
  EXPECT_EQ(nodes["Projects/Acme"]["total"], 1);
  // The messages per day cover the subtree too: both mails carry the date 1 May 2024, so that day
  // holds 2.
  EXPECT_EQ(nodes["Projects"]["days"], Json({{"2024-05-01", 2}}));
  EXPECT_EQ(nodes["Inbox"]["total"], 3);
  EXPECT_TRUE(nodes["Inbox"]["newest"].get<std::string>().starts_with("2024-05-01"))
      << nodes["Inbox"];
  // The whole mailbox: 3 in Inbox, 2 in Sent, 1 in Projects and 1 in Projects/Acme.
  EXPECT_EQ(tree["span"]["total"], 7);
  EXPECT_TRUE(tree["span"]["oldest"].get<std::string>().starts_with("2024-05-01"));

  // The Maildir checks above are done by now; only the run over a larger PST is skipped.
  if (!fs::exists(corpus("enron-lokay.pst"))) GTEST_SKIP() << "../shared/corpora is absent";
  SetupServerOptions pst_options;
  pst_options.installation = files(corpus("enron-lokay.pst"), "");
  LiveSetup pst(pst_options);
  const Json span = pst.json(pst.get("/api/setup/folder-tree"))["span"];
  EXPECT_GT(span["total"].get<long>(), 0);
  // The prefix allows any year from 2000 to 2009 for the oldest mail, while the newest must be
  // from 2001.
  EXPECT_TRUE(span["oldest"].get<std::string>().starts_with("200")) << span;
  EXPECT_TRUE(span["newest"].get<std::string>().starts_with("2001")) << span;
}

// Names and paths from the disk need not be UTF-8; the answers replace the bad bytes.
TEST(WizardMailbox, BadBytesInAFolderNameOrPathAreReplaced) {
  TempDir mail;
  // The byte FF never occurs in UTF-8. The file system must accept such names for this test to
  // run.
  const fs::path box = mail.path() / "Mail\xff";
  testing::write_maildir(box);
  // A lone E9 at the end of a name opens a sequence that is never finished, so it is not valid
  // UTF-8 either. Only this folder is renamed; .Projects.Acme keeps its name.
  fs::rename(box / ".Projects", box / ".Caf\xe9");
  SetupServerOptions options;
  options.installation = files(box, "me@example.org");
  LiveSetup live(options);
  for (const char* path : {"/api/setup/system-check", "/api/setup/folders?account=me%40example.org",
                           "/api/setup/folder-tree?account=me%40example.org"}) {
    const auto res = live.get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    // These three bytes are U+FFFD in UTF-8. The system check shows it through the mailbox path,
    // the two folder endpoints through the renamed folder.
    EXPECT_NE(res->body.find("\xEF\xBF\xBD"), std::string::npos) << path;
  }
}

TEST(WizardMailboxSource, SaysWhereTheListComesFrom) {
  TempDir mail;
  testing::write_maildir(mail.path() / "Maildir");
  // The server runs on the default fake profile without stores. The endpoint works from the data
  // folder alone, so it still lists the Maildir named in profile.json.
  LiveSetup live;
  ::unsetenv("KIVREL_PROFILE");
  // Written while the server is running, so the file has to be read at the time of the request.
  live.data().write("profile.json",
                    R"({"stores": [{"path": ")" + (mail.path() / "Maildir").string() + R"("}]})");
  const Json s = live.json(live.get("/api/setup/mailbox-source"));
  EXPECT_EQ(s["source"], "profile");
  EXPECT_EQ(s["location"], (live.data().path() / "profile.json").string());
  EXPECT_EQ(s["stores"][0]["kind"], "maildir");
  EXPECT_EQ(s["stores"][0]["exists"], true);
  EXPECT_NE(s["how_to_point"].get<std::string>().find("KIVREL_PROFILE"), std::string::npos);
}

}  // namespace
}  // namespace kivrel::setup
