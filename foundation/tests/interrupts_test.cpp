/*
 * Raises real signals in child processes to check both ways an interrupt is handled: outside a
 * scope it ends the process, inside one it only sets a flag.
 */
#include "foundation/interrupts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/temp_dir.h"

namespace {

using kivrel::testing::TempDir;
using kivrel::testing::write_file;

namespace fs = std::filesystem;
namespace interrupts = kivrel::interrupts;

TEST(Interrupts, OutsideAScopeEndWith130AndRemoveTheLock) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const TempDir dir;
  write_file(dir / "lock", "1");
  // exit(0) is reached only if the signal did nothing, so it cannot be mistaken for 130.
  EXPECT_EXIT(
      {
        interrupts::install();
        interrupts::remove_on_interrupt(dir / "lock");
        ::raise(SIGINT);
        std::exit(0);
      },
      ::testing::ExitedWithCode(130), "");
  EXPECT_FALSE(fs::exists(dir / "lock"));
}

TEST(Interrupts, InsideAScopeOnlyRaiseTheFlag) {
  GTEST_FLAG_SET(death_test_style, "fast");
  // The exit status tells the failures apart: 2 means the flag was not seen within about a second,
  // 3 that clear() left it set.
  EXPECT_EXIT(
      {
        interrupts::install();
        {
          const interrupts::InterruptScope scope;
          ::raise(SIGTERM);
          // The signal may reach another thread of the process; it is seen within moments.
          for (int i = 0; i < 100 && !interrupts::requested(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          if (!interrupts::requested()) std::exit(2);
          interrupts::clear();
        }
        std::exit(interrupts::requested() ? 3 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
