// Settings and diagnostics endpoints against a real server on loopback and real mailbox files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "api_request_support.h"
#include "api_test_support.h"
#include "foundation/config_manager.h"
#include "foundation/root_logger.h"
#include "foundation/rotating_file_writer.h"
#include "outlook/installation.h"

namespace kivrel::api::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A braced list made up only of pairs that begin with a string becomes an object, while {"Inbox"}
// stays an array of one. The record leaves out auto_refresh_threshold_hours and checked_at on
// purpose, so that reading it shows what stands in for them.
const Json kSaved = {
    {"first_run_complete", true},
    {"mailbox", {{"account_name", "Ann@Example.org"}, {"selected_folders", {"Inbox"}}}},
    {"indexing", {{"time_range_days", 90}, {"max_items_per_folder", 999999}}},
    {"behaviour", {{"auto_refresh_on_open", false}}},
    {"updates", {{"check_on_startup", true}, {"latest_version", "1.4.9"}}}};

TEST(SettingsTest, ReadAnswersTheStoredValuesWithNoLimitAsNull) {
  LiveServer server;
  write_config(server, kSaved);
  // The stored 999999 means no limit and reads as null. The absent threshold reads as its default,
  // 1, and the absent checked_at as null.
  EXPECT_EQ(
      server.json("/get-config"),
      Json({{"success", true},
            {"time_range_days", 90},
            {"max_emails_per_folder", nullptr},
            {"behaviour", {{"auto_refresh_on_open", false}, {"auto_refresh_threshold_hours", 1}}},
            {"updates",
             {{"check_on_startup", true}, {"latest_version", "1.4.9"}, {"checked_at", nullptr}}}}));
}

TEST(SettingsTest, WritesAreValidatedInOrderAndRefusalsChangeNothing) {
  LiveServer server;
  write_config(server, kSaved);
  const Json before = read_config(server);
  // The text names 1 to 3650, yet 36500 is accepted too, as the next test shows. 3651 and 36499
  // are refused, so the values between the two are not open.
  const char* range = "Invalid time range (must be 1-3650 days)";
  const char* limit = "Invalid email limit (must be a positive integer)";
  const char* list = "selected_folders must be a list";
  const char* strings = "selected_folders must be a list of non-empty strings";
  const char* flag = "auto_refresh_on_open must be true or false";
  const char* hours = "auto_refresh_threshold_hours must be 1-168";
  const char* check = "check_on_startup must be true or false";
  const char* account = "account_name must be a non-empty string";
  struct Case {
    const char* body;
    const char* refusal;
  };
  for (const Case& c : {
           Case{R"({"time_range_days": 0})", range},
           Case{R"({"time_range_days": 3651})", range},
           Case{R"({"time_range_days": 36499})", range},
           Case{R"({"time_range_days": "90"})", range},
           Case{R"({"max_emails_per_folder": 0})", limit},
           Case{R"({"max_emails_per_folder": 2.5})", limit},
           Case{R"({"selected_folders": "Inbox"})", list},
           Case{R"({"selected_folders": ["Inbox", "  "]})", strings},
           Case{R"({"selected_folders": ["Inbox", 3]})", strings},
           Case{R"({"auto_refresh_on_open": "yes"})", flag},
           Case{R"({"auto_refresh_threshold_hours": 0})", hours},
           Case{R"({"auto_refresh_threshold_hours": 169})", hours},
           Case{R"({"auto_refresh_threshold_hours": 1.5})", hours},
           Case{R"({"check_on_startup": 1})", check},
           Case{R"({"account_name": "   "})", account},
           Case{R"({"account_name": 7, "time_range_days": 30})", account},
           // The first failing key in the fixed order answers.
           Case{R"({"check_on_startup": 1, "selected_folders": [""], "time_range_days": 0})",
                range},
           Case{R"({"check_on_startup": 1, "auto_refresh_threshold_hours": 0})", hours},
       }) {
    EXPECT_EQ(post_json(server, "/update-config", c.body),
              Json({{"success", false}, {"message", c.refusal}}))
        << c.body;
    // The file is compared after each refusal. The case with a valid range of 30 beside a bad
    // account shows that nothing is stored unless the whole request passes.
    EXPECT_EQ(read_config(server), before) << c.body;
  }
  // A body that is not an object is refused with status 422, not with a message about one of the
  // keys.
  post_json(server, "/update-config", "[]", 422);
}

TEST(SettingsTest, AcceptedWritesChangeOnlyTheirKeys) {
  LiveServer server;
  write_config(server, kSaved);
  // Every accepted write gives the same answer, whichever keys it carries. What was changed shows
  // only in the file.
  const auto ok = [&](const char* body) {
    EXPECT_EQ(post_json(server, "/update-config", body),
              Json({{"success", true}, {"message", "Configuration updated successfully"}}))
        << body;
  };
  // A write saves the whole record, defaults merged in.
  Json expected = config::deep_merge(config::default_config(), read_config(server));
  ok(R"({"auto_refresh_threshold_hours": 24})");
  // The expected record changes by one key and is then compared whole, so a write that touched
  // another key would fail here.
  expected["behaviour"]["auto_refresh_threshold_hours"] = 24;
  EXPECT_EQ(read_config(server), expected);

  // Null counts as missing.
  ok(R"({"time_range_days": null, "account_name": null, "check_on_startup": null})");
  EXPECT_EQ(read_config(server), expected);

  ok(R"({"time_range_days": 36500, "max_emails_per_folder": 500, "check_on_startup": false,
         "auto_refresh_on_open": true, "selected_folders": ["Inbox", "Clients/Acme"]})");
  // The request and the file use different names: max_emails_per_folder is stored as
  // max_items_per_folder under "indexing".
  expected["indexing"]["time_range_days"] = 36500;
  expected["indexing"]["max_items_per_folder"] = 500;
  expected["updates"]["check_on_startup"] = false;
  expected["behaviour"]["auto_refresh_on_open"] = true;
  expected["mailbox"]["selected_folders"] = {"Inbox", "Clients/Acme"};
  EXPECT_EQ(read_config(server), expected);
  EXPECT_EQ(server.json("/get-config")["time_range_days"], 36500);
}

// The drawer's tree hides the system folders, so its list never holds them.
TEST(SettingsTest, HiddenFoldersChosenElsewhereStayChosen) {
  LiveServer server;
  Json saved = kSaved;
  saved["mailbox"]["selected_folders"] = {"Inbox",    "Deleted Items", "Junk E-mail/Old",
                                          "Calendar", "Drafts",        "Clients"};
  write_config(server, saved);
  // Deleted Items, Junk E-mail/Old and Calendar are kept and follow the new list in their stored
  // order. Drafts is in both lists and must appear once. Clients is dropped, because the user
  // could see that folder and left it out.
  post_json(server, "/update-config", R"({"selected_folders": ["Inbox", "Sent", "Drafts"]})");
  EXPECT_EQ(read_config(server)["mailbox"]["selected_folders"],
            Json({"Inbox", "Sent", "Drafts", "Deleted Items", "Junk E-mail/Old", "Calendar"}));
}

// One default range everywhere: the stored settings' own.
TEST(SettingsTest, AMissingRangeReadsAsTheStoredDefault) {
  LiveServer server;
  Json saved = kSaved;
  // Null in the file counts like an absent key and must not reach the page as null.
  saved["indexing"]["time_range_days"] = nullptr;
  write_config(server, saved);
  EXPECT_EQ(server.json("/get-config")["time_range_days"], 180);
}

TEST(SettingsTest, AnotherAccountClearsTheFolderSelection) {
  LiveServer server;
  write_config(server, kSaved);
  // The same account in other capitals and blanks keeps the new selection.
  post_json(server, "/update-config",
            R"({"account_name": "  ann@EXAMPLE.org ", "selected_folders": ["Sent"]})");
  Json mailbox = read_config(server)["mailbox"];
  // The name is stored trimmed but in the capitals that were sent. Only the comparison ignores
  // case.
  EXPECT_EQ(mailbox["account_name"], "ann@EXAMPLE.org");
  EXPECT_EQ(mailbox["selected_folders"], Json({"Sent"}));
  // Another account wins over a selection sent with it.
  post_json(server, "/update-config",
            R"({"account_name": "bob@example.org", "selected_folders": ["Inbox/Bob"]})");
  mailbox = read_config(server)["mailbox"];
  EXPECT_EQ(mailbox["account_name"], "bob@example.org");
  // The selection sent along is dropped as well, so a folder of one account is never taken over
  // for another.
  EXPECT_EQ(mailbox["selected_folders"], Json::array());
}

// Lowercasing only ASCII letters would leave É and é different, take the same person for a new
// account and clear the selection.
TEST(SettingsTest, NonAsciiAccountNamesCompareAsTheIndexerComparesThem) {
  LiveServer server;
  write_config(server,
               {{"mailbox", {{"account_name", "Éric Müller"}, {"selected_folders", {"Inbox"}}}}});
  // Unicode capitals name the same account: the selection sent with it stays.
  post_json(server, "/update-config",
            R"({"account_name": "ÉRIC MÜLLER", "selected_folders": ["Clients/Acme"]})");
  Json mailbox = read_config(server)["mailbox"];
  EXPECT_EQ(mailbox["account_name"], "ÉRIC MÜLLER");
  EXPECT_EQ(mailbox["selected_folders"], Json({"Clients/Acme"}));
  post_json(server, "/update-config",
            R"({"account_name": "Érica Müller", "selected_folders": ["Inbox"]})");
  EXPECT_EQ(read_config(server)["mailbox"]["selected_folders"], Json::array());
}

TEST(SettingsTest, AccountsAndFolderTreeOfRealMailboxFiles) {
  TempDir mail;
  const fs::path maildir = mail.path() / "Maildir";
  // In this Maildir layout a subfolder is a directory whose name starts with a dot and separates
  // the levels by dots, so ".Clients.Acme" appears as "Clients/Acme".
  for (const char* sub : {"cur", "new", "tmp", ".Clients.Acme/cur", ".Clients.Acme/new"}) {
    fs::create_directories(maildir / sub);
  }
  outlook::Profile profile;
  profile.stores.push_back({maildir, "ann@example.org"});
  ApiServerOptions options;
  // The installation has to be in the options before the server is built from them.
  options.installation = outlook::mailbox_files_installation(profile);
  LiveServer server(options);
  write_config(
      server,
      {{"mailbox", {{"account_name", "ann@example.org"}, {"selected_folders", {"Clients/Acme"}}}}});

  const Json accounts = server.json("/accounts");
  ASSERT_EQ(accounts["accounts"].size(), 1u) << accounts.dump();
  EXPECT_EQ(accounts["accounts"][0]["name"], "ann@example.org");
  EXPECT_EQ(accounts["current_account"], "ann@example.org");

  const Json tree = server.json("/folders?account=%20%20");  // blanks: the configured account
  EXPECT_EQ(tree["status"], "ok") << tree.dump();
  EXPECT_NE(tree["folders"].dump().find("Clients/Acme"), std::string::npos) << tree.dump();
  EXPECT_EQ(tree["selected_folders"], Json({"Clients/Acme"}));
  // An account that is not among the stores still gets an answer, and the selection in it is the
  // stored one, not one for the account asked about.
  const Json other = server.json("/folders?account=nobody@example.org");
  EXPECT_EQ(other["selected_folders"], Json({"Clients/Acme"}));
  // The ordered JSON type keeps the keys as they were sent, so this checks which one comes first.
  EXPECT_EQ(other.begin().key(), "folders");
}

TEST(DiagnosticsTest, BugReportsInOneSecondEachGetAFile) {
  LiveServer server;
  std::set<std::string> names;
  // File names carry a time stamp in whole seconds, so quick reports would share a name. The
  // optional number at the end of the pattern keeps them apart.
  for (int i = 0; i < 3; ++i) {
    const Json answer =
        post_json(server, "/save-bug-report",
                  Json{{"what_happened", "Säule " + std::to_string(i)}, {"expected", "ok"}}.dump());
    ASSERT_EQ(answer["success"], true) << answer.dump();
    const std::string name = answer["filename"];
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(bug_report_\d{8}_\d{6}(_\d+)?\.json)")))
        << name;
    EXPECT_EQ(answer["message"], "Bug report saved successfully");
    EXPECT_EQ(fs::path(answer["absolute_path"].get<std::string>()),
              fs::absolute(server.data().path() / "bug_reports" / name));
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 3u);
  std::set<std::string> contents;
  for (const auto& f : fs::directory_iterator(server.data().path() / "bug_reports")) {
    std::ifstream in(f.path(), std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    // The ä is stored as an escape, which keeps the file plain ASCII. Parsing it gives the letter
    // back, so the texts below compare equal.
    EXPECT_NE(text.find("\\u00e4"), std::string::npos) << text;  // non-ASCII escaped
    contents.insert(Json::parse(text)["what_happened"].get<std::string>());
  }
  // Three different texts show that no report overwrote another, which counting the returned names
  // alone would not prove.
  EXPECT_EQ(contents, (std::set<std::string>{"Säule 0", "Säule 1", "Säule 2"}));
  post_json(server, "/save-bug-report", R"("just text")", 422);
}

TEST(DiagnosticsTest, BugReportsArePrivateAndBounded) {
  LiveServer server;
  struct Umask {
    // With this mask, ordinary creation would give 0755 for a folder and 0644 for a file. The
    // stricter modes expected below must therefore be set by the code that saves the report.
    mode_t old = ::umask(022);  // a typical desktop session's
    // The mask belongs to the whole process, so it is put back even when an ASSERT leaves the test
    // early.
    ~Umask() { ::umask(old); }
  } umask;
  const size_t limit = 1024 * 1024;
  const std::string frame = R"({"what_happened": ""})";
  // The empty frame takes 21 bytes, so 1048576 - 21 = 1048555 letters fill the body to exactly the
  // limit.
  const std::string at_limit =
      R"({"what_happened": ")" + std::string(limit - frame.size(), 'a') + R"("})";
  ASSERT_EQ(at_limit.size(), limit);
  const Json saved = post_json(server, "/save-bug-report", at_limit);
  ASSERT_EQ(saved["success"], true) << saved.dump().substr(0, 200);
  const fs::path folder = server.data().path() / "bug_reports";
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(folder / saved["filename"].get<std::string>()).permissions(),
            fs::perms(0600));

  // One blank more is still valid JSON, so only the size can cause the refusal.
  const Json refused = post_json(server, "/save-bug-report", at_limit + " ", 413);
  EXPECT_EQ(refused, Json({{"detail", "Bug report too large (at most 1 MiB)"}}));
  // The refused report must leave no file behind, not even a partial one.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// A line break in request text stays inside its one record of the diagnostic log, so no
// caller can plant a record of its own.
TEST(DiagnosticsTest, RequestTextCannotForgeALogRecord) {
  LiveServer server;
  server.write_snapshot({Ev("m1").subject("Budget").from("ann@client.com")});
  TempDir logs;
  std::string error;
  auto writer = RotatingFileWriter::open(logs / "kivrel_debug.log", error);
  ASSERT_TRUE(writer) << error;
  logging::root::attach_file(std::move(writer));
  // Detaches the file on every way out of the test. It is declared after the temporary folder and
  // so runs before that folder is destroyed.
  struct Detach {
    ~Detach() { logging::root::attach_file(nullptr); }
  } detach;

  // This text arrives in a JSON body. The second one below comes through a URL, where %0A and %0D
  // are the line breaks and %7C is the bar.
  post_json(server, "/ui_error",
            Json{{"message", "x\n2026-01-01 00:00:00 | ERROR    | forged\r\n"}}.dump());
  const auto brief =
      server.get("/project-brief?q=y%0A2026-01-01%2000:00:00%20%7C%20ERROR%20%7C%20forged%0D");
  ASSERT_TRUE(brief);
  EXPECT_EQ(brief->status, 200) << brief->body;
  // Detached before reading, so that the log no longer changes while it is checked.
  logging::root::attach_file(nullptr);

  const std::string log = kivrel::testing::read_file(logs / "kivrel_debug.log");
  // The breaks must appear as a backslash and a letter. Only the last \n in the expected text is a
  // real line end, the one that closes the record.
  EXPECT_NE(log.find("| [UI ERROR] x\\n2026-01-01 00:00:00 | ERROR    | forged\\r\\n\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("PROJECT-BRIEF: q='y\\n2026-01-01 00:00:00 | ERROR | forged\\r'"),
            std::string::npos)
      << log;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // The first and the last "forged" coincide when a line holds the word once or not at all, so
    // the two requests cannot have run into one line.
    EXPECT_EQ(line.find("forged"), line.rfind("forged")) << line;
    // rfind with position 0 only tests the start of the line. A record at that place with the date
    // from the request would mean that a break got through.
    EXPECT_NE(line.rfind("2026-01-01 00:00:00", 0), 0u) << "a planted record: " << line;
  }
}

TEST(DiagnosticsTest, PageErrorsAndActivitySnapshots) {
  LiveServer server;
  EXPECT_EQ(post_json(server, "/ui_error", R"({"message": "TypeError: x is undefined"})"),
            Json({{"status", "logged"}}));
  // A report without a message is accepted too, so a broken page never gets an error for reporting
  // one.
  EXPECT_EQ(post_json(server, "/ui_error", "{}"), Json({{"status", "logged"}}));

  const Json snap = post_json(server, "/api/snapshot-logs");
  ASSERT_EQ(snap["success"], true) << snap.dump();
  EXPECT_TRUE(fs::exists(snap["snapshot_file"].get<std::string>()));
  EXPECT_TRUE(snap["entries"].is_number_integer());

  // A snapshot that could not be written is a failure, not a success with an empty path.
  fs::remove_all(server.data().path() / "logs");
  // A plain file now has the name of the folder, so the snapshot cannot be written there. The
  // temporary stream closes at the end of the statement, before the request is sent.
  std::ofstream(server.data().path() / "logs") << "not a folder";
  const Json failed = post_json(server, "/api/snapshot-logs");
  EXPECT_EQ(failed["success"], false) << failed.dump();
  EXPECT_TRUE(failed["error"].is_string());
}

}  // namespace
}  // namespace kivrel::api::testing
