#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "foundation/config_manager.h"
#include "launcher_process_support.h"

namespace {

constexpr const char* kIdle = "Running... (waiting for Ctrl+C)";

// Where it can, every run gets a network namespace of its own: a start-up clears a leftover
// instance of this program from the setup port, which must never be another test's program.
// Without root the runs share the machine's loopback as before.
class PrivateNetwork : public testing::Environment {
 public:
  void SetUp() override { enter_private_network(); }
};
const auto* const kPrivateNetwork = testing::AddGlobalTestEnvironment(new PrivateNetwork);

void write_lock(const LauncherProcess::Sandbox& box, const std::string& content) {
  std::ofstream(box.lock_file(), std::ios::binary) << content;
}

// A process id that belonged to a process which has ended and been reaped.
pid_t ended_pid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

// Interrupts a run that reached its idle loop and expects the orderly exit.
void stop_cleanly(LauncherProcess& p) {
  p.interrupt();
  ASSERT_EQ(p.wait_exit(), 0) << p.output();
  EXPECT_NE(p.output().find("✓ Selvarin stopped"), std::string::npos);
}

TEST(LauncherStart, EmptyDataDirGetsDefaultsLockAndStartRecords) {
  LauncherProcess::Sandbox box;
  LauncherProcess p(box);
  ASSERT_TRUE(p.wait_for_output(kIdle)) << p.output();

  EXPECT_EQ(read_text(box.lock_file()), std::to_string(p.pid()));
  EXPECT_EQ(read_text(box.data / "config.json"), kivrel::config::default_config().dump(2));
  EXPECT_NE(p.output().find("Welcome to Selvarin!"), std::string::npos);

  const std::string log = read_text(box.debug_log());
  const std::string rule(60, '=');
  const std::string records[] = {rule, "KIVREL v1.4.4 started",
                                 "Log file: " + box.debug_log().string(), rule};
  size_t pos = 0;
  for (const auto& r : records) {
    const std::string line = " | INFO     | " + r + "\n";
    const size_t at = log.find(line, pos);
    ASSERT_NE(at, std::string::npos) << "missing start record " << r << " in:\n" << log;
    pos = at + line.size();
  }
  // Console lines printed after set-up reach the log through the captured standard output.
  EXPECT_NE(log.find(" | INFO     | Welcome to Selvarin!\n"), std::string::npos) << log;

  stop_cleanly(p);
  EXPECT_FALSE(std::filesystem::exists(box.lock_file()));
}

struct LeftoverLock {
  const char* name;
  std::string content;
  std::string message;
};

void PrintTo(const LeftoverLock& c, std::ostream* os) {
  *os << c.name;
}

// Stands for the id of an ended process, made when the case runs.
constexpr const char* kEndedPid = "<ended pid>";

class LauncherLeftoverLock : public testing::TestWithParam<LeftoverLock> {};

TEST_P(LauncherLeftoverLock, IsRemovedAndReplacedByTheNewOwner) {
  LauncherProcess::Sandbox box;
  const std::string content = GetParam().content;
  write_lock(box, content == kEndedPid ? std::to_string(ended_pid()) : content);
  LauncherProcess p(box);
  ASSERT_TRUE(p.wait_for_output(kIdle)) << p.output();
  EXPECT_NE(p.output().find(GetParam().message), std::string::npos) << p.output();
  EXPECT_EQ(read_text(box.lock_file()), std::to_string(p.pid()));
  stop_cleanly(p);
  EXPECT_FALSE(std::filesystem::exists(box.lock_file()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherLeftoverLock,
    testing::Values(LeftoverLock{"stale_id", kEndedPid,
                                 "⚠ Found stale lock file (process not running), removing...\n"
                                 "✓ Stale lock removed"},
                    // Ids below 1 would make the null signal reach a whole process group.
                    LeftoverLock{"zero_id", "0", "⚠ Found stale lock file (process not running)"},
                    LeftoverLock{"letters", "abc", "⚠ Found problematic lock file, removing... ("},
                    LeftoverLock{"empty", "", "⚠ Found problematic lock file, removing... ("}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LauncherLock, LiveOwnerEndsTheNewInstanceAndKeepsTheFile) {
  LauncherProcess::Sandbox box;
  const std::string owner = std::to_string(getpid()) + "\n";
  write_lock(box, owner);
  LauncherProcess p(box);
  ASSERT_EQ(p.wait_exit(), 0) << p.output();
  const std::string out = p.output();
  EXPECT_NE(out.find("⚠ Selvarin is already running!\n   Existing process ID: " +
                     std::to_string(getpid())),
            std::string::npos)
      << out;
  // No display: the console prompt stands in for the message box, and no input ends it.
  EXPECT_NE(out.find("Press Enter to exit..."), std::string::npos) << out;
  EXPECT_EQ(out.find("Welcome"), std::string::npos) << out;
  EXPECT_EQ(read_text(box.lock_file()), owner);
}

TEST(LauncherLock, ForceStartBesideARunningInstance) {
  LauncherProcess::Sandbox box;
  LauncherProcess first(box);
  ASSERT_TRUE(first.wait_for_output(kIdle)) << first.output();

  LauncherProcess second(box, {"--force"});
  ASSERT_TRUE(second.wait_for_output(kIdle)) << second.output();
  EXPECT_NE(second.output().find("⚠ Force start mode - removing any existing lock file...\n"
                                 "✓ Lock file removed"),
            std::string::npos)
      << second.output();
  EXPECT_EQ(read_text(box.lock_file()), std::to_string(second.pid()));

  // The first of the two to end deletes the file, whoever wrote it.
  stop_cleanly(second);
  EXPECT_FALSE(std::filesystem::exists(box.lock_file()));
  EXPECT_FALSE(first.wait_exit(std::chrono::milliseconds(200)).has_value());
  stop_cleanly(first);
}

}  // namespace
