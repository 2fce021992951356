/*
 * Checks how configuration is loaded, merged, updated and saved by running the real functions
 * against files in a temporary folder. Most tests share one path through a ConfigStore: a load or
 * an updater acts on its file, then the raw bytes or a fresh load show what was kept. Broken
 * files, saves that fail, eight threads and two forked processes put that same path under strain.
 * The range checks near the end take plain numbers and need no store.
 */
#include "foundation/config_manager.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using kivrel::testing::read_file;
using kivrel::testing::TempDir;
using kivrel::testing::write_file;

using kivrel::config::ConfigStore;
using kivrel::config::Json;
namespace config = kivrel::config;

// A first-run file, byte for byte: key order, two-space indent, no line end after the brace.
constexpr const char* kFirstRunFile = R"({
  "version": "0.9.0-beta",
  "first_run_complete": false,
  "setup_date": null,
  "mailbox": {
    "account_name": null,
    "folders": [
      "Inbox",
      "Sent Items"
    ],
    "selected_folders": []
  },
  "indexing": {
    "time_range_days": 180,
    "max_items_per_folder": 2000,
    "custom_date_range": null
  },
  "behaviour": {
    "auto_refresh_on_open": true,
    "auto_refresh_threshold_hours": 1
  },
  "privacy": {
    "header_metadata_only": true
  },
  "updates": {
    "check_on_startup": true
  },
  "last_indexed": null,
  "last_indexed_count": 0
})";

// The test framework builds a new fixture object for each test, so every test starts with its own
// folder and no configuration file left over from another one.
class ConfigStoreTest : public testing::Test {
 protected:
  // Must stay declared above store: members are initialised in declaration order, and store's path
  // is built from dir.
  TempDir dir;
  // The "data" folder does not exist yet. Tests that plant a file create it themselves; the others
  // rely on the code under test to create it.
  ConfigStore store{dir / "data" / "config.json"};
};

// The order matters here: is_first_run is the first call to touch the store, and the file must
// exist with the default text once it returns. Comparing dump() texts as well makes key order
// count, not just the values.
TEST_F(ConfigStoreTest, FirstLoadCreatesTheDefaultsFile) {
  EXPECT_TRUE(config::is_first_run(store));
  EXPECT_EQ(read_file(store.path()), kFirstRunFile);
  EXPECT_EQ(config::load_config(store), Json::parse(kFirstRunFile));
  EXPECT_EQ(config::load_config(store).dump(), config::default_config().dump());
}

// One file text and the values it must load to. Only the values of interest are listed, since the
// test itself checks that every default key is present.
struct MergeCase {
  const char* name;
  const char* file;
  std::vector<std::pair<Json::json_pointer, Json>> expected;  // values at pointers after load
};
// Found by the test framework through argument-dependent lookup, so a failing case is reported by
// its name and not as raw bytes.
void PrintTo(const MergeCase& c, std::ostream* os) {
  *os << c.name;
}

class ConfigMerge : public ConfigStoreTest, public testing::WithParamInterface<MergeCase> {};

// Follows one file through load, merge, save and reload, to show that merging happens in memory
// and reaches the disk only through save_config.
TEST_P(ConfigMerge, FillsDefaultsAndKeepsTheFileUntilSaved) {
  // Nothing has created the parent folder at this point, and opening a file for writing does not
  // create missing folders.
  std::filesystem::create_directories(store.path().parent_path());
  write_file(store.path(), GetParam().file);
  const Json loaded = config::load_config(store);
  for (const auto& [ptr, value] : GetParam().expected) {
    // at() throws when the pointer leads nowhere, so a missing key fails the case just as a wrong
    // value does.
    EXPECT_EQ(loaded.at(ptr), value) << ptr.to_string();
  }
  // Every default key is present, in the defaults' order, ahead of the file's own keys.
  size_t i = 0;
  // Walks both objects in step: the default key at index i must also be the loaded key at index i.
  // For extra_top_level_key the file lists eula_accepted before version, yet the ten default keys
  // must fill indexes 0 to 9 and eula_accepted must come after them. begin() and end() come from
  // separate calls, so default_config() has to return a reference to one lasting object.
  for (auto it = config::default_config().begin(); it != config::default_config().end(); ++it) {
    EXPECT_EQ(std::next(loaded.begin(), static_cast<long>(i++)).key(), it.key());
  }
  EXPECT_EQ(read_file(store.path()), GetParam().file);

  // The saved file now holds the merged record, so the second load has nothing left to fill in and
  // must give back an equal value.
  config::save_config(loaded, store);
  EXPECT_EQ(config::load_config(store), loaded);
}

// The mailbox case shows that defaults are filled in inside nested objects, beside a key the
// defaults do not know. The last case shows that an explicit null counts as a value: "updates"
// stays null and its default object is not brought back. The names become part of the test names,
// so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigMerge,
    testing::Values(
        MergeCase{"only_first_run_flag",
                  R"({"first_run_complete": true})",
                  {{"/first_run_complete"_json_pointer, true},
                   {"/indexing/time_range_days"_json_pointer, 180},
                   {"/mailbox/folders"_json_pointer, Json::array({"Inbox", "Sent Items"})}}},
        MergeCase{"mailbox_without_selected_folders",
                  R"({"mailbox": {"account_name": "me@example.com", "account_store_id": "ab"}})",
                  {{"/mailbox/selected_folders"_json_pointer, Json::array()},
                   {"/mailbox/account_name"_json_pointer, "me@example.com"},
                   {"/mailbox/account_store_id"_json_pointer, "ab"},
                   {"/mailbox/folders"_json_pointer, Json::array({"Inbox", "Sent Items"})}}},
        MergeCase{"extra_top_level_key",
                  R"({"eula_accepted": true, "version": "2"})",
                  {{"/eula_accepted"_json_pointer, true}, {"/version"_json_pointer, "2"}}},
        MergeCase{"null_replaces_a_default_object",
                  R"({"updates": null})",
                  {{"/updates"_json_pointer, nullptr}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Three ways to be unusable: text cut off in the middle, valid JSON whose top level is an array,
// and an object nested 100,000 deep. Each must end in defaults and a printed notice, not in an
// exception or a crash.
TEST_F(ConfigStoreTest, BrokenFileGivesDefaultsUntilTheNextSave) {
  // Brackets are balanced, so this is well-formed JSON. It has to be refused for its depth, before
  // parsing or destroying it can exhaust the stack.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  for (const std::string& broken : {std::string("{\"first_run_complete\": tru"),
                                    std::string("[1, 2]"), "{\"a\": " + deep + "}"}) {
    // The deep text is over 200,000 characters long, so only its start goes into the failure
    // message.
    SCOPED_TRACE(broken.substr(0, 40));
    std::filesystem::create_directories(store.path().parent_path());
    write_file(store.path(), broken);
    testing::internal::CaptureStdout();
    const Json loaded = config::load_config(store);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(loaded, config::default_config());
    // rfind with position 0 can match at the very start only, which makes this a "starts with"
    // check.
    EXPECT_EQ(out.rfind("Error loading config: ", 0), 0u) << out;
    EXPECT_NE(out.find("\nUsing default configuration\n"), std::string::npos) << out;
    // A failed load must not write defaults over the broken text, which may still hold something
    // the user wants back.
    EXPECT_EQ(read_file(store.path()), broken);

    // The update starts from the defaults the failed load gives and saves them with the new count,
    // so the next load parses again and finds 42.
    config::update_last_indexed(42, store);
    EXPECT_EQ(config::load_config(store)["last_indexed_count"], 42);
  }
}

// Covers one save that works and two that fail at different stages: while encoding the record, and
// while moving the finished file into place.
TEST_F(ConfigStoreTest, SaveIsAtomicAndAFailedSaveKeepsTheOldFile) {
  Json c = config::load_config(store);
  c["mailbox"]["account_name"] = "Jörg Müller";
  config::save_config(c, store);
  // Non-ASCII is written as it is, not escaped.
  EXPECT_NE(read_file(store.path()).find("\"account_name\": \"Jörg Müller\""), std::string::npos);
  const std::string before = read_file(store.path());
  const auto tmp = std::filesystem::path(store.path().string() + ".tmp");

  // A record that cannot be encoded (invalid UTF-8) fails before anything is written.
  Json bad = c;
  // The bytes 0xFF and 0xFE cannot occur in UTF-8, so turning this record into text fails. The
  // caller must see that as a ConfigError, with the previous file unchanged.
  bad["mailbox"]["account_name"] = std::string("\xff\xfe");
  testing::internal::CaptureStdout();
  EXPECT_THROW(config::save_config(bad, store), config::ConfigError);
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Error saving config: ", 0), 0u);
  EXPECT_EQ(read_file(store.path()), before);

  // A rename that fails leaves neither a changed file nor the temporary file behind.
  const ConfigStore blocked(dir / "blocked");
  // Makes the target path a directory with something in it. A file cannot be renamed onto a
  // directory, so the save gets as far as its last step and fails there.
  std::filesystem::create_directories(dir / "blocked" / "child");
  testing::internal::CaptureStdout();
  EXPECT_THROW(config::save_config(c, blocked), config::ConfigError);
  // The text is not checked, but the capture has to be ended: the framework allows one capture of
  // standard output at a time.
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(std::filesystem::exists(dir / "blocked.tmp"));
  EXPECT_FALSE(std::filesystem::exists(tmp));
}

// Eight threads make ten rounds each, so the counter must end at 80. If two threads could read the
// same count before either saved, one increment would be lost and the total would fall short.
TEST_F(ConfigStoreTest, ConcurrentUpdatesKeepEveryChange) {
  config::load_config(store);
  constexpr int kThreads = 8, kRounds = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable changes while the threads run. The other
    // captures are references, which stay valid because all threads are joined before the test
    // ends.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        config::update_config(
            [&](Json& c) {
              // Reading and writing the count in one callback is what makes this a test of
              // locking: the lock must cover the load, this change and the save together.
              c["last_indexed_count"] = c["last_indexed_count"].get<int>() + 1;
              c["writers"]["t" + std::to_string(t)] = r;
            },
            store);
        // The named updaters share the same lock.
        config::update_behaviour_config(std::nullopt, t, store);
      }
    });
  }
  for (auto& th : threads) th.join();
  const Json c = config::load_config(store);
  EXPECT_EQ(c["last_indexed_count"], kThreads * kRounds);
  // Each thread has its own key and overwrites it every round, so 9, its last round number, must
  // remain.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(c["writers"]["t" + std::to_string(t)], kRounds - 1);
}

// std::nullopt means "leave this field alone". Each call sets part of a section, and the checks
// look at the fields that were not mentioned.
TEST_F(ConfigStoreTest, UpdatersChangeOnlyWhatTheyAreGiven) {
  config::update_behaviour_config(false, std::nullopt, store);
  // Sets the threshold alone. The refresh flag written by the call before must still be false
  // afterwards.
  config::update_behaviour_config(std::nullopt, 6, store);
  config::update_indexing_config(30, std::nullopt, store);
  config::update_mailbox_config("me@example.com", {"Inbox"}, std::nullopt, store);
  Json c = config::load_config(store);
  EXPECT_EQ(c["behaviour"], Json::parse(R"({"auto_refresh_on_open": false,
                                           "auto_refresh_threshold_hours": 6})"));
  // The JSON library treats 6 and 6.0 as equal, so the comparison above would not notice a
  // threshold stored as a floating-point number.
  EXPECT_TRUE(c["behaviour"]["auto_refresh_threshold_hours"].is_number_integer());
  EXPECT_EQ(c["indexing"]["max_items_per_folder"], 2000);
  // No selection was passed, so the empty list from the defaults must still be there.
  EXPECT_EQ(c["mailbox"]["selected_folders"], Json::array());

  config::update_mailbox_config("me@example.com", {"Inbox"}, std::vector<std::string>{"A/B"},
                                store);
  EXPECT_EQ(config::get_selected_folders(store), std::vector<std::string>{"A/B"});

  testing::internal::CaptureStdout();
  config::complete_first_run(store);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "✓ First-run setup marked as complete\n");
  EXPECT_FALSE(config::is_first_run(store));
  // Local time, microseconds only when they are not zero.
  EXPECT_TRUE(testing::internal::RE::FullMatch(
      config::load_config(store)["setup_date"].get<std::string>(),
      R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{6})?)"));
}

// No file exists beforehand, so every line comes from the defaults. It fixes the wording for nulls
// ("Not configured", "Never"), the capitalised True and False, and "1 hours" without a singular
// form. The item limit appears as 2000 here, without the separator that describe_item_limit adds.
TEST_F(ConfigStoreTest, SummaryOfAnUnconfiguredStore) {
  EXPECT_EQ(config::get_config_summary(store),
            "Selvarin Configuration\n" + std::string(50, '=') +
                "\nVersion: 0.9.0-beta\nFirst run complete: False\n\nMailbox:\n"
                "  Account: Not configured\n  Folders: Inbox + Sent Items (default)\n\n"
                "Indexing:\n  Time range: 180 days\n  Max items: 2000\n\nBehaviour:\n"
                "  Auto-refresh on open: True\n  Auto-refresh threshold: 1 hours\n\n"
                "Last indexed:\n  Date: Never\n  Count: 0 emails");
}

}  // namespace

// Accepted ranges are 1 to 3650 days plus the single value 36500, which stands for all mail. The
// cases sit on both sides of each edge: 3651 and 36499 are refused although they lie between
// accepted values, yet they still get a plain description.
TEST(ConfigRanges, AllMailAndNoLimitAreNamed) {
  struct Case {
    long long days;
    bool accepted;
    const char* text;
  };
  for (const Case& c : {Case{0, false, "0 days"}, Case{1, true, "1 days"},
                        Case{3650, true, "3650 days"}, Case{3651, false, "3651 days"},
                        Case{36499, false, "36499 days"}, Case{36500, true, "all mail"}}) {
    EXPECT_EQ(config::is_accepted_time_range(c.days), c.accepted) << c.days;
    EXPECT_EQ(config::describe_time_range(c.days), c.text) << c.days;
  }
  EXPECT_EQ(config::describe_item_limit(2000), "2,000");
  EXPECT_EQ(config::describe_item_limit(999998), "999,998");
  // 999999 is the first value read as no limit, and larger ones are treated alike; 999998 is still
  // shown as a number.
  EXPECT_EQ(config::describe_item_limit(999999), "UNLIMITED");
  EXPECT_EQ(config::describe_item_limit(5000000), "UNLIMITED");
}

namespace {

// The query server and the setup server both change one data directory's file: neither may
// lose the other's change, and a change reported as failed must not have landed.
TEST_F(ConfigStoreTest, TwoProcessesUpdatingOneFileLoseNoChange) {
  // Two writers with 200 distinct keys each, a0 to a199 and b0 to b199, so a lost update shows up
  // as a missing key.
  constexpr int kWrites = 200;
  config::load_config(store);
  std::vector<pid_t> children;
  for (const char* writer : {"a", "b"}) {
    // Each child gets its own copy of store naming the same file. A lock held in ordinary memory
    // would not reach across the two processes, so the updates have to be serialised by something
    // both can see.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it runs no destructors or exit handlers inherited from
    // the parent. An exit status carries eight bits, and 256 failures would read as 0, hence the
    // cap at 100.
    if (pid == 0) {
      int failed = 0;
      for (int i = 0; i < kWrites; ++i) {
        try {
          config::update_config(
              [&](Json& c) { c["writes"][std::string(writer) + std::to_string(i)] = i; }, store);
        } catch (const config::ConfigError&) {
          ++failed;
        }
      }
      ::_exit(failed > 100 ? 100 : failed);
    }
    children.push_back(pid);
  }
  // Both children must have ended before the file is read, or updates still on their way would
  // look lost.
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "updates reported as failed";
  }
  const Json writes = config::load_config(store)["writes"];
  for (const char* writer : {"a", "b"})
    for (int i = 0; i < kWrites; ++i)
      EXPECT_TRUE(writes.contains(std::string(writer) + std::to_string(i))) << writer << i;
  // Searches for the name as a prefix, so a temporary file with a further suffix after ".tmp" is
  // caught too.
  for (const auto& entry : std::filesystem::directory_iterator(store.path().parent_path()))
    EXPECT_EQ(entry.path().filename().string().find("config.json.tmp"), std::string::npos)
        << entry.path();
}

}  // namespace
