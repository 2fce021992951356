/*
 * Follows text from its source to the log file: the wrapper that splits output into lines, the
 * layout of one record, rotation by size, and finally the complete set-up with crash reports. The
 * first parts run in the test process on small objects. The set-up and crash tests run in child
 * processes, because logging takes over the standard descriptors and a crash ends the process. The
 * parent then reads the files the child left behind.
 */
#include "foundation/logging.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

#include "foundation/crash_capture.h"
#include "foundation/logger_setup.h"
#include "foundation/rotating_file_writer.h"
#include "foundation/stream_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using kivrel::testing::read_file;
using kivrel::testing::TempDir;

namespace fs = std::filesystem;
using kivrel::logging::Level;

// ---- stream wrapper line rules ----

struct StreamLineCase {
  const char* name;
  // Kept as separate writes because the wrapper holds state between them: where the text is split
  // is part of the case.
  std::vector<const char*> writes;  // "<flush>" stands for a flush() call
  std::vector<std::string> records;
  std::string pending;
};
void PrintTo(const StreamLineCase& c, std::ostream* os) {
  *os << c.name;
}

class StreamLines : public testing::TestWithParam<StreamLineCase> {};

// Records are collected through the callback in the order they are emitted. What remains
// unfinished is compared separately, so text that is neither logged nor still waiting would be
// noticed.
TEST_P(StreamLines, FollowTheLineRules) {
  std::vector<std::string> records;
  kivrel::logging::StreamToLogger w(Level::kWarning, [&](Level l, std::string_view m) {
    EXPECT_EQ(l, Level::kWarning);  // the wrapper's level, whatever the text says
    records.emplace_back(m);
  });
  for (const char* text : GetParam().writes) {
    if (std::string_view(text) == "<flush>") {
      w.flush();
    } else {
      w.write(text);
    }
  }
  EXPECT_EQ(records, GetParam().records);
  EXPECT_EQ(w.pending(), GetParam().pending);
}

// Trailing blanks and carriage returns are removed while leading blanks stay, so "  x  \r\n"
// becomes "  x". Flushing a blank remainder emits nothing but keeps it: the two spaces then join
// the later "x\n" and give "  x".
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamLines,
    testing::Values(
        StreamLineCase{"blank_lines_dropped", {"a\n\nb\n"}, {"a", "b"}, ""},
        StreamLineCase{"trailing_space_and_cr_go", {"  x  \r\n"}, {"  x"}, ""},
        StreamLineCase{"partial_waits_for_line_feed", {"abc"}, {}, "abc"},
        StreamLineCase{"flush_emits_partial", {"abc", "<flush>"}, {"abc"}, ""},
        StreamLineCase{"line_split_over_writes", {"ab", "c\nd"}, {"abc"}, "d"},
        StreamLineCase{"blank_flush_keeps_blanks", {"  ", "<flush>", "x\n"}, {"  x"}, ""},
        StreamLineCase{"tag_prefix_is_text", {"[INFO] started\n"}, {"[INFO] started"}, ""},
        StreamLineCase{"whitespace_only_lines", {" \t \n\r\n"}, {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The level is padded to eight characters so the messages line up. CRITICAL fills the width
// exactly, so one space follows it where INFO has five.
TEST(LogRecord, Layout) {
  const std::string r =
      kivrel::logging::format_record(kivrel::Clock::now(), Level::kInfo, "Log file: x");
  EXPECT_TRUE(testing::internal::RE::FullMatch(
      r, "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\| INFO     \\| Log file: x\n"))
      << r;
  EXPECT_NE(kivrel::logging::format_record(kivrel::Clock::now(), Level::kCritical, "m")
                .find(" | CRITICAL | m\n"),
            std::string::npos);
}

// Request text in a message cannot end its record or plant one of its own.
TEST(LogRecord, ControlCharactersAreWrittenOut) {
  // The third message needs its length, 17, given explicitly, because a plain C string would end
  // at the embedded zero byte. Line feed and carriage return become \n and \r, and other control
  // characters below 0x20 become \x and two digits. The byte 0x7F, non-ASCII text and a backslash
  // already in the message pass unchanged.
  const struct {
    std::string message, shown;
  } cases[] = {
      {"x\n2026-01-01 00:00:00 | ERROR    | forged", "x\\n2026-01-01 00:00:00 | ERROR    | forged"},
      {"a\r\nb", "a\\r\\nb"},
      {std::string("nul\0tab\tesc\x1b[31m\x7f", 17), "nul\\x00tab\\x09esc\\x1b[31m\x7f"},
      {"Jörg – ok \\n", "Jörg – ok \\n"},
  };
  for (const auto& c : cases) {
    const std::string r =
        kivrel::logging::format_record(kivrel::Clock::now(), Level::kInfo, c.message);
    // The searched separator is 14 characters long, so adding 14 skips the time and level and
    // leaves the message with its closing line feed.
    EXPECT_EQ(r.substr(r.find(" | INFO     | ") + 14), c.shown + "\n") << c.shown;
    EXPECT_EQ(kivrel::logging::escape_control_characters(c.message), c.shown);
  }
}

// ---- rotation ----

class Rotation : public testing::Test {
 protected:
  // 5 × 1024 × 1024 bytes. It has to equal the writer's own limit, since the tests place writes
  // one byte to either side of it.
  static constexpr std::uint64_t kMax = 5'242'880;
  TempDir dir;
  fs::path log = dir / "kivrel_debug.log";
  std::unique_ptr<kivrel::RotatingFileWriter> open() {
    std::string error;
    auto w = kivrel::RotatingFileWriter::open(log, error);
    EXPECT_TRUE(w) << error;
    return w;
  }
  // Number 1 is the newest backup, and higher numbers are older.
  fs::path backup(int n) const { return log.string() + "." + std::to_string(n); }
};

// The file may grow to kMax - 1, which is 5,242,879 bytes. One more byte would reach the limit, so
// the writer rolls before writing it and the new file holds just "c".
TEST_F(Rotation, RollsWhenTheNextRecordWouldReachTheLimit) {
  auto w = open();
  w->write(std::string(kMax - 2, 'a'));
  w->write("b");  // brings the file to kMax - 1: stays
  EXPECT_FALSE(fs::exists(backup(1)));
  EXPECT_EQ(fs::file_size(log), kMax - 1);
  w->write("c");  // would bring it to kMax: rolls first
  EXPECT_EQ(fs::file_size(backup(1)), kMax - 1);
  EXPECT_EQ(read_file(log), "c");
}

TEST_F(Rotation, KeepsTwoBackupsAndAppendsAcrossOpenings) {
  {
    // The inner scope closes the first writer before the file is opened again.
    auto w = open();
    w->write("gen0\n");
  }
  auto w = open();  // a new run appends
  // "gen0\n" is 5 bytes, so adding kMax - 6 brings the file to kMax - 1, one byte short of the
  // limit. Had the second opening emptied the file, "gen1\n" would still fit and the generations
  // would not land in the files checked below.
  w->write(std::string(kMax - 6, '0'));
  for (const char* gen : {"gen1\n", "gen2\n", "gen3\n"}) {
    // Five more bytes would pass the limit, so each marker opens a new file, and the filler after
    // it brings that file to kMax - 1 again. After three rolls the log starts with gen3, backup 1
    // with gen2 and backup 2 with gen1.
    w->write(gen);
    w->write(std::string(kMax - 6, gen[3]));
  }
  EXPECT_EQ(read_file(backup(2)).substr(0, 5), "gen1\n");
  EXPECT_EQ(read_file(backup(1)).substr(0, 5), "gen2\n");
  EXPECT_EQ(read_file(log).substr(0, 5), "gen3\n");
  EXPECT_FALSE(fs::exists(backup(3)));  // the first generation is gone
}

// ---- the set-up, in a child process: it takes over the process's descriptors ----

void start_logging_in(const fs::path& xdg) {
  // The environment has to be in place before the set-up runs. The log then lies in KIVREL/logs
  // under this folder, where the tests look for it.
  setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  unsetenv("DISPLAY");
  unsetenv("KIVREL_DEV_MODE");
  kivrel::logging::setup_logging();
}

TEST(LoggingSetup, CapturesBothDescriptorsIntoTheLog) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this temporary folder
  const TempDir xdg;
  // Writes through stdio and directly to the descriptors, since libraries may bypass stdio.
  // Standard output is logged as INFO and standard error as WARNING, even when the text itself
  // says "[INFO]".
  EXPECT_EXIT(
      {
        ::umask(022);
        start_logging_in(xdg.path());
        std::printf("stdio line\n");
        std::fprintf(stderr, "[INFO] an error line\n");
        [[maybe_unused]] ssize_t n = write(STDOUT_FILENO, "library line  \r\n", 16);
        n = write(STDERR_FILENO, "partial", 7);  // no line feed: logged when the process ends
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  const std::string log = read_file(xdg / "KIVREL" / "logs" / "kivrel_debug.log");
  for (const char* record : {" | INFO     | KIVREL v1.4.4 started\n", " | INFO     | stdio line\n",
                             " | WARNING  | [INFO] an error line\n", " | INFO     | library line\n",
                             " | WARNING  | partial\n"}) {
    EXPECT_NE(log.find(record), std::string::npos) << record << "\nin:\n" << log;
  }
  // The child's mask of 022 would leave read access for group and others, so the absence of all
  // such bits must come from the logging code itself.
  for (const fs::path& p :
       {xdg / "KIVREL", xdg / "KIVREL" / "logs", xdg / "KIVREL" / "logs" / "kivrel_debug.log"}) {
    EXPECT_EQ(fs::status(p).permissions() & fs::perms(077), fs::perms::none) << p;
  }
}

}  // namespace

// Outside the anonymous namespace, so the traces can name them.
namespace crash_probe {
[[noreturn]] void throw_failure() {
  throw std::runtime_error("boom on the main thread");
}
// raise can return if the signal is handled or ignored, and abort keeps the noreturn promise in
// that case.
[[noreturn]] void raise_segv() {
  std::raise(SIGSEGV);
  std::abort();
}
// Volatile makes the compiler load the pointer at each call, so it cannot assume throw_failure and
// fold it into the caller. The child process points it at the failure of its case.
void (*volatile g_fail)() = throw_failure;
// noexcept: the failure escapes straight to std::terminate, past any handler of the test.
// Not inlined, so an optimised build's trace still names it.
[[gnu::noinline]] void fail_uncaught() noexcept {
  g_fail();
}
// A failure handled here: the trace names this function and ends with the failure. Not inlined
// either, for the same reason.
[[gnu::noinline]] std::string trace_of_handled_failure() {
  try {
    throw std::out_of_range("thread 7 of 3");
  } catch (const std::exception&) {
    // Has to be called while the exception is being handled, because that is when the current
    // exception can still be looked up.
    return kivrel::logging::caught_failure_trace();
  }
}
}  // namespace crash_probe

namespace {
using crash_probe::fail_uncaught;
using crash_probe::g_fail;
using crash_probe::raise_segv;
using crash_probe::throw_failure;

// One way to die and the line it must leave in the crash report.
struct CrashCase {
  const char* name;
  void (*fail)();
  std::string exception_line;
  bool drains_output;  // console lines printed just before reach the log ahead of the record
};
void PrintTo(const CrashCase& c, std::ostream* os) {
  *os << c.name;
}

class CrashCapture : public testing::TestWithParam<CrashCase> {};

TEST_P(CrashCapture, WritesTheCrashFileAndTheCriticalRecord) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this temporary folder
  const TempDir xdg;
  EXPECT_EXIT(
      {
        start_logging_in(xdg.path());
        g_fail = GetParam().fail;
        std::printf("last words\n");
        fail_uncaught();
      },
      [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }, "");

  // The child is gone by now, so both files are complete and nothing is still writing to them.
  const fs::path logs = xdg / "KIVREL" / "logs";
  std::vector<fs::path> crashes;
  // The name is not known in advance, so the file is found by its prefix.
  for (const auto& e : fs::directory_iterator(logs)) {
    if (e.path().filename().string().rfind("kivrel_crash_", 0) == 0) crashes.push_back(e.path());
  }
  // Stops the test here if there is no file or more than one, since crashes[0] is read next.
  ASSERT_EQ(crashes.size(), 1u);
  const std::string report = read_file(crashes[0]);
  EXPECT_EQ(report.rfind("KIVREL CRASH REPORT\n" + std::string(60, '=') + "\nTime:    ", 0), 0u)
      << report;
  EXPECT_NE(report.find("\n" + GetParam().exception_line + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("fail_uncaught"), std::string::npos) << report;  // the chain of calls

  const std::string log = read_file(logs / "kivrel_debug.log");
  const std::string record =
      " | CRITICAL | UNHANDLED EXCEPTION — crash file: " + crashes[0].string() + "\n";
  // The position is kept so that the search for the trace starts at the record, which proves that
  // the trace follows it and does not merely occur somewhere in the log.
  const auto at = log.find(record);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find("fail_uncaught", at), std::string::npos) << log;  // the trace follows
  if (GetParam().drains_output) {
    // A missing line gives npos, the largest possible position, so it fails this comparison as
    // well as a line that came too late.
    EXPECT_LT(log.find(" | INFO     | last words\n"), at) << log;
  }
}

// The trace starts with a fixed heading, names the function that handled the failure, and ends
// with the exception's type and message. The last check calls it with no exception being handled,
// which must give a fixed text and not a crash.
TEST(FailureTrace, NamesWhereTheFailureWasHandledAndTheFailure) {
  const std::string trace = crash_probe::trace_of_handled_failure();
  EXPECT_EQ(trace.rfind("Traceback (most recent call last):\n  ", 0), 0u) << trace;
  EXPECT_NE(trace.find("trace_of_handled_failure"), std::string::npos) << trace;
  EXPECT_TRUE(trace.ends_with("\nstd::out_of_range: thread 7 of 3")) << trace;
  EXPECT_TRUE(kivrel::logging::caught_failure_trace().ends_with("unknown: (no failure)"));
}

// One failure is a C++ exception reaching std::terminate, the other a signal raised directly.
// Output printed earlier must precede the record in the first case, but that is not required after
// a fatal signal.
INSTANTIATE_TEST_SUITE_P(
    Cases, CrashCapture,
    testing::Values(CrashCase{"uncaught_exception", throw_failure,
                              "Exception: std::runtime_error: boom on the main thread", true},
                    CrashCase{"fatal_signal", raise_segv, "Exception: SIGSEGV: Segmentation fault",
                              false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
