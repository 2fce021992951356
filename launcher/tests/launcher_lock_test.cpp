#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "foundation/config_manager.h"
#include "launcher_process_support.h"

namespace {

// No mailbox in the sandbox: start-up ends waiting at the prerequisites gate.
constexpr const char* kWaiting = "⚠ Prerequisites check failed — opening failure page…";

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

// Interrupts a waiting run and expects the orderly exit.
void stop_cleanly(LauncherProcess& p) {
  p.interrupt();
  ASSERT_EQ(p.wait_exit(), 0) << p.output();
  EXPECT_NE(p.output().find("✓ Selvarin stopped"), std::string::npos);
}

TEST(LauncherStart, EmptyDataDirGetsDefaultsLockAndStartRecords) {
  LauncherProcess::Sandbox box;
  LauncherProcess p(box);
  // The failed check is recorded before the setup server starts.
  ASSERT_TRUE(p.wait_for_output("✓ Setup server running on port 9000")) << p.output();

  EXPECT_EQ(read_text(box.lock_file()), std::to_string(p.pid()));
  auto expected = kivrel::config::default_config();
  expected["prereqs_passed"] = false;  // the gate's record of its failed check
  EXPECT_EQ(read_text(box.data / "config.json"), expected.dump(2));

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
  EXPECT_NE(log.find(" | INFO     | Checking prerequisites…\n"), std::string::npos) << log;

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
  ASSERT_TRUE(p.wait_for_output(kWaiting)) << p.output();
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
  ASSERT_TRUE(first.wait_for_output(kWaiting)) << first.output();

  LauncherProcess second(box, {"--force"});
  ASSERT_TRUE(second.wait_for_output(kWaiting)) << second.output();
  EXPECT_NE(second.output().find("⚠ Force start mode - removing any existing lock file...\n"
                                 "✓ Lock file removed"),
            std::string::npos)
      << second.output();
  EXPECT_EQ(read_text(box.lock_file()), std::to_string(second.pid()));

  // The first holds the setup port as a leftover instance of this program would, so the
  // second ends it before serving that port itself.
  EXPECT_NE(second.output().find(
                "✓ Killed zombie process on port 9000 (PID: " + std::to_string(first.pid()) + ")"),
            std::string::npos)
      << second.output();
  EXPECT_EQ(first.wait_exit(), 128 + SIGKILL);
  stop_cleanly(second);
  EXPECT_FALSE(std::filesystem::exists(box.lock_file()));
}

}  // namespace
