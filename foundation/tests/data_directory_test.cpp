/*
 * Checks where the program keeps its data, how it recognises an installed copy, and how files from
 * an older location are carried over. The choice of directory is tested first as a pure function
 * of its inputs, then through the real environment in a child process. Installation and migration
 * tests build small folder trees and inspect what is found or copied. Migration depends on a
 * marker file that makes later runs do nothing.
 */
#include "foundation/data_directory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/support/temp_dir.h"

namespace {

using kivrel::testing::read_file;
using kivrel::testing::TempDir;
using kivrel::testing::write_file;

namespace fs = std::filesystem;
namespace dd = kivrel::data_dir;

// Inputs and both results of one resolution: the directory and the line announcing it. The paths
// need not exist, because these cases only compute names.
struct ResolutionCase {
  const char* name;
  dd::ResolutionInputs in;
  fs::path dir;
  std::string announcement;
};
void PrintTo(const ResolutionCase& c, std::ostream* os) {
  *os << c.name;
}

class DataDirResolution : public testing::TestWithParam<ResolutionCase> {};

// The rules have an order: an override beats everything, then installed mode, then development
// mode.
TEST_P(DataDirResolution, PicksTheFirstRuleThatApplies) {
  const dd::Resolution r = dd::resolve_data_dir(GetParam().in);
  EXPECT_EQ(r.dir, GetParam().dir);
  EXPECT_EQ(r.announcement, GetParam().announcement);
}

// Fixes the home folder at /home/u and the working folder at /work/run, so a case states only the
// inputs that choose the rule.
dd::ResolutionInputs inputs(std::optional<std::string> override_dir, bool installed,
                            std::optional<fs::path> local_app_data) {
  return {std::move(override_dir), installed, std::move(local_app_data), "/home/u", "/work/run"};
}

// A relative override is joined to the working folder: rel/d under /work/run gives
// /work/run/rel/d, and the announcement shows the joined path. In the development case /xdg is
// supplied but ignored, since it counts in installed mode only.
INSTANTIATE_TEST_SUITE_P(
    Rules, DataDirResolution,
    testing::Values(
        ResolutionCase{"override_wins_over_installed", inputs("/srv/kv", true, "/x"), "/srv/kv",
                       "[DATA] Using override directory: /srv/kv"},
        ResolutionCase{"relative_override_against_working_dir", inputs("rel/d", false, {}),
                       "/work/run/rel/d", "[DATA] Using override directory: /work/run/rel/d"},
        ResolutionCase{"installed_with_local_app_data", inputs({}, true, "/xdg"), "/xdg/KIVREL",
                       "[DATA] Using installed mode directory: /xdg/KIVREL"},
        ResolutionCase{"installed_without_local_app_data", inputs({}, true, {}),
                       "/home/u/.local/share/KIVREL",
                       "[DATA] Using installed mode directory: /home/u/.local/share/KIVREL"},
        ResolutionCase{"development", inputs({}, false, "/xdg"), "/work/run/data",
                       "[DATA] Using development mode directory: /work/run/data"}),
    [](const auto& info) { return std::string(info.param.name); });

// The whole chain from the environment, in a child process, since the directory is resolved
// once per process.
TEST(DataDirProcess, EmptyAndRelativeOverridesFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child works in this temporary folder
  const TempDir cwd;
  // An empty variable is treated as unset, so the first case falls through to the development
  // folder. The second is resolved against the folder the child is working in.
  const std::pair<const char*, fs::path> cases[] = {{"", cwd / "data"},
                                                    {"rel/dir", cwd / "rel" / "dir"}};
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    // The block runs in a child process, so its environment and working folder do not leak into
    // other tests. It moves to "/" after the first call: if the path were still relative, or
    // worked out again, the later calls would give another directory. The logs folder must exist
    // by then as well.
    EXPECT_EXIT(
        {
          setenv("KIVREL_DATA_DIR", value, 1);
          fs::current_path(cwd.path());
          const fs::path dir = dd::get_data_dir();
          fs::current_path("/");
          const bool ok = dir == expected && dd::get_data_dir() == expected &&
                          fs::is_directory(expected / "logs") &&
                          dd::get_log_file_path("x.log") == expected / "logs" / "x.log";
          std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

// An executable counts as installed when it lies in a bin folder with share/selvarin beside that
// folder. One tree satisfies both conditions and two satisfy one each.
TEST(InstalledMode, AnExecutableInBinBesideShareSelvarinWhereverTheTreeLies) {
  TempDir tmp;
  fs::create_directories(tmp / "opt/x/bin");
  fs::create_directories(tmp / "opt/x/share/selvarin");
  fs::create_directories(tmp / "build/bin");
  fs::create_directories(tmp / "loose/share/selvarin");
  // Empty files are enough, because the position in the tree decides and not the content.
  for (const char* exe : {"opt/x/bin/selvarin", "build/bin/selvarin", "loose/selvarin"})
    write_file(tmp / exe, "");
  fs::create_directories(tmp / "usr/bin");
  // A link in usr/bin, which has no share/selvarin of its own. The lookup has to follow it to the
  // real executable to find the prefix.
  fs::create_symlink(tmp / "opt/x/bin/selvarin", tmp / "usr/bin/selvarin");

  // Compared in canonical form, since the temporary folder may itself be reached through a
  // symbolic link.
  EXPECT_EQ(dd::installed_prefix(tmp / "opt/x/bin/selvarin"), fs::canonical(tmp / "opt/x"));
  EXPECT_EQ(dd::installed_prefix(tmp / "usr/bin/selvarin"), fs::canonical(tmp / "opt/x"));
  EXPECT_EQ(dd::installed_prefix(tmp / "build/bin/selvarin"), std::nullopt);  // no share/
  EXPECT_EQ(dd::installed_prefix(tmp / "loose/selvarin"), std::nullopt);      // no bin/
  EXPECT_EQ(dd::installed_prefix(""), std::nullopt);
  // After the move the prefix must follow the executable, which rules out a path fixed when the
  // program was built.
  fs::rename(tmp / "opt/x", tmp / "moved");
  EXPECT_EQ(dd::installed_prefix(tmp / "moved/bin/selvarin"), fs::canonical(tmp / "moved"));
  // A test executable of the build tree runs in development mode.
  EXPECT_FALSE(dd::is_frozen());
  EXPECT_EQ(dd::get_resource_dir(), fs::path(KIVREL_SOURCE_DIR) / "resources");
}

// Sets up an old installation and a new data folder. install and data are built from tmp, so tmp
// has to be declared first.
class Migration : public testing::Test {
 protected:
  TempDir tmp;
  fs::path install = tmp / "install";
  fs::path data = tmp / "data";
  // There is no install/logs here on purpose: a test that needs old logs creates that folder
  // itself.
  void SetUp() override {
    fs::create_directories(install / "data");
    fs::create_directories(data / "logs");
  }
  // Runs one migration and keeps what it printed in out, which is replaced on each call. The
  // output must therefore be checked before the next run.
  dd::MigrationResult migrate(bool installed = true) {
    testing::internal::CaptureStdout();
    auto r = dd::migrate_data(installed, install, data);
    out = testing::internal::GetCapturedStdout();
    return r;
  }
  std::string out;
};

// Three old files are offered, but config.json already exists in the new folder and is skipped.
// That leaves the snapshot and the log, hence "2 files" in the message.
TEST_F(Migration, CopiesMissingFilesOnceAndNeverOverwrites) {
  write_file(install / "data" / "config.json", "old config");
  write_file(install / "data" / "kivrel_snapshot.json", "old snapshot");
  write_file(data / "config.json", "new config");
  // Migration takes the files lying directly in the logs folder; this subfolder must not be
  // carried over.
  fs::create_directories(install / "logs" / "sub");
  write_file(install / "logs" / "kivrel_debug.log", "old log");
  // Sets the time back by 48 hours, so a copy stamped with the time of copying could not pass for
  // one that kept the original time.
  const auto old_time =
      fs::last_write_time(install / "data" / "kivrel_snapshot.json") - std::chrono::hours(48);
  fs::last_write_time(install / "data" / "kivrel_snapshot.json", old_time);

  const auto r = migrate();
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "Successfully migrated 2 files to " + data.string());
  EXPECT_EQ(read_file(data / "config.json"), "new config");
  EXPECT_EQ(read_file(data / "kivrel_snapshot.json"), "old snapshot");
  EXPECT_EQ(fs::last_write_time(data / "kivrel_snapshot.json"), old_time);
  EXPECT_EQ(read_file(data / "logs" / "kivrel_debug.log"), "old log");
  EXPECT_FALSE(fs::exists(data / "logs" / "sub"));
  EXPECT_EQ(read_file(install / "data" / "config.json"), "old config");  // copied, not moved
  EXPECT_EQ(out, "[MIGRATION] Migrating data from " + (install / "data").string() + " to " +
                     data.string() +
                     "\n[MIGRATION] Copied kivrel_snapshot.json\n"
                     "[MIGRATION] Copied log: kivrel_debug.log\n"
                     "[MIGRATION] Successfully migrated 2 files to " +
                     data.string() + "\n");
  EXPECT_EQ(read_file(data / ".migrated").rfind("Migrated on ", 0), 0u);

  // The marker written by the first run ends this one early, as a success and without any output.
  const auto again = migrate();
  EXPECT_EQ(again.message, "Data already migrated");
  EXPECT_TRUE(again.success);
  EXPECT_EQ(out, "");
}

// SetUp creates no old logs folder, so its absence must not count as a failure or hold back the
// marker.
TEST_F(Migration, WithoutAnOldLogsFolderCopiesDataAndWritesTheMarker) {
  write_file(install / "data" / "kivrel_config.json", "{}");
  const auto r = migrate();
  EXPECT_EQ(r.message, "Successfully migrated 1 files to " + data.string());
  EXPECT_TRUE(fs::exists(data / "kivrel_config.json"));
  EXPECT_TRUE(fs::exists(data / ".migrated"));
}

// Both early exits report no error but write no marker. With one, a later run in installed mode
// would answer "already migrated" and leave the old files behind.
TEST_F(Migration, DevelopmentModeAndMissingOldDataDoNothing) {
  write_file(install / "data" / "config.json", "old");
  EXPECT_EQ(migrate(false).message, "Development mode - no migration needed");
  EXPECT_FALSE(fs::exists(data / "config.json"));
  EXPECT_FALSE(fs::exists(data / ".migrated"));

  fs::remove_all(install / "data");
  const auto r = migrate();
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "No old data to migrate");
  EXPECT_FALSE(fs::exists(data / ".migrated"));
}

TEST_F(Migration, AFailureIsReportedAndLeavesNoMarker) {
  write_file(install / "data" / "config.json", "old");
  // Puts a regular file where the data folder belongs, so nothing can be created beneath it. The
  // failure has to come back in the result and be printed, not leave migrate_data as an exception.
  fs::remove_all(data);
  write_file(data, "a file where the data folder should be");
  const auto r = migrate();
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message.rfind("Migration failed: ", 0), 0u) << r.message;
  EXPECT_NE(out.find("[MIGRATION ERROR] Migration failed: "), std::string::npos) << out;
}

}  // namespace
