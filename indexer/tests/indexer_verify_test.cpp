// The fixity check over a real Maildir: a byte changed in one message file makes
// `selvarin-indexer --verify` name exactly that message and exit 1; an untouched mailbox
// exits 0; the snapshot is never changed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "indexer/tests/indexer_test_support.h"

extern char** environ;

namespace kivrel::indexer::testing {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Ran {
  int exit_code = -1;
  std::string output;
};

Ran run_indexer(const fs::path& data, const fs::path& mailbox, std::vector<std::string> args) {
  std::vector<std::string> env = {"KIVREL_DATA_DIR=" + data.string(),
                                  "KIVREL_PROFILE=" + mailbox.string(),
                                  "XDG_DATA_HOME=" + (data.parent_path() / "xdg").string()};
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (!v.starts_with("KIVREL_DATA_DIR=") && !v.starts_with("KIVREL_PROFILE=") &&
        !v.starts_with("XDG_DATA_HOME="))
      env.push_back(v);
  }
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  const fs::path in = data.parent_path() / "enter.txt";
  const fs::path out = data.parent_path() / "indexer.out";
  std::ofstream(in) << "\n";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string exe = kIndexer.string();
  std::vector<char*> argv{exe.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_all(out)};
}

std::string message(int n, const std::string& body) {
  return "Message-ID: <v" + std::to_string(n) + "@verify.test>\nFrom: Ann <ann@acme.test>\n" +
         "To: Bob <bob@acme.test>\nSubject: Verify " + std::to_string(n) +
         "\nDate: " + rfc_date(std::time(nullptr) - 86400 * (n + 1)) +
         "\nMIME-Version: 1.0\nContent-Type: text/plain\n\n" + body + "\n";
}

TEST(FixityCheck, ABytesChangeIsNamedAndAnUntouchedMailboxMatches) {
  ASSERT_TRUE(fs::exists(kIndexer)) << "selvarin-indexer not built at " << kIndexer;
  TempDir dir;
  const fs::path mail = dir.path() / "Maildir", data = dir.path() / "data";
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(mail / sub);
  fs::create_directories(data);
  std::ofstream(data / "config.json")
      << R"({"indexing": {"time_range_days": 36500, "max_items_per_folder": 999999}})";
  for (int n = 0; n < 5; ++n)
    std::ofstream(mail / "cur" / (std::to_string(n) + ".M1:2,S"), std::ios::binary)
        << message(n, "Body number " + std::to_string(n));
  ASSERT_EQ(run_indexer(data, mail, {"--mode", "full"}).exit_code, 0);
  const std::string sealed = read_all(data / "kivrel_snapshot.json");

  const Ran clean = run_indexer(data, mail, {"--verify"});
  EXPECT_EQ(clean.exit_code, 0) << clean.output;
  EXPECT_NE(clean.output.find("Result: ALL MATCH"), std::string::npos) << clean.output;

  // One byte of one message's body.
  const fs::path victim = mail / "cur" / "3.M1:2,S";
  std::string bytes = read_all(victim);
  bytes[bytes.rfind("number")] = 'N';
  std::ofstream(victim, std::ios::binary | std::ios::trunc) << bytes;
  const Ran changed = run_indexer(data, mail, {"--verify"});
  EXPECT_EQ(changed.exit_code, 1) << changed.output;
  EXPECT_NE(changed.output.find("Messages whose bytes changed: 1\n  - Verify 3"), std::string::npos)
      << changed.output;
  for (int n : {0, 1, 2, 4})
    EXPECT_EQ(changed.output.find("- Verify " + std::to_string(n)), std::string::npos) << n;
  EXPECT_NE(changed.output.find("Messages gone from the mailbox: 0"), std::string::npos);
  EXPECT_NE(changed.output.find("Messages added since indexing: 0"), std::string::npos);

  // The summary file and the activity log say the same; the snapshot is as it was.
  bool summary = false;
  for (const auto& e : fs::directory_iterator(data / "logs")) {
    if (!e.path().filename().string().starts_with("fixity_check_")) continue;
    summary |= read_all(e.path()).find("Messages whose bytes changed: 1") != std::string::npos;
  }
  EXPECT_TRUE(summary);
  const std::string activity = read_all(data / "logs" / "kivrel_activity.log");
  EXPECT_NE(activity.find("[FIXITY_CHECK] result=differences found"), std::string::npos)
      << activity;
  EXPECT_EQ(read_all(data / "kivrel_snapshot.json"), sealed);

  // A message gone and one added are named as such.
  fs::remove(mail / "cur" / "1.M1:2,S");
  std::ofstream(mail / "cur" / "9.M1:2,S", std::ios::binary) << message(9, "Late arrival");
  const Ran moved = run_indexer(data, mail, {"--verify"});
  EXPECT_EQ(moved.exit_code, 1);
  EXPECT_NE(moved.output.find("Messages gone from the mailbox: 1\n  - Verify 1"), std::string::npos)
      << moved.output;
  EXPECT_NE(moved.output.find("Messages added since indexing: 1\n  - Verify 9"), std::string::npos)
      << moved.output;
}

}  // namespace
}  // namespace kivrel::indexer::testing
