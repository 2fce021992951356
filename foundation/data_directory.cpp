/*
 * Settles which folders the program works in and brings old data into the current one. Whether the
 * run counts as installed follows from where the executable sits; that answer, the environment and
 * the working directory go into resolve_data_dir, which itself reads neither disk nor environment.
 * get_data_dir creates the folders and keeps its first result for the rest of the process, so the
 * path helpers and migrate_old_data build on a folder that already exists. Migration copies and
 * does not move: the old files stay where they were.
 */
#include "foundation/data_directory.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>

#include "foundation/console.h"
#include "foundation/platform_env.h"
#include "foundation/platform_process.h"
#include "foundation/private_files.h"

namespace kivrel::data_dir {

namespace fs = std::filesystem;

namespace {

const std::string kRule(60, '=');

// weakly_canonical resolves symbolic links in the part of the path that exists; on an error the
// path comes back unchanged instead of an exception.
fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p : c;
}

fs::path current_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

// Throws when the target exists or a step fails, which migrate_data turns into a failed result.
// Only the owner bits survive: a source with mode 0644 gives a copy with 0600.
void copy_keeping_times(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::none);
  fs::last_write_time(to, fs::last_write_time(from));
  // The copy is private whatever the old file allowed.
  fs::permissions(to, fs::status(from).permissions() & fs::perms::owner_all);
}

}  // namespace

// /opt/k/bin/app gives /opt/k, provided /opt/k/share/selvarin is a folder; a path that cannot be
// examined counts as not installed.
std::optional<fs::path> installed_prefix(const fs::path& executable) {
  if (executable.empty()) return std::nullopt;
  const fs::path bin = canonical_or_self(executable).parent_path();
  if (bin.filename() != "bin") return std::nullopt;
  const fs::path prefix = bin.parent_path();
  std::error_code ec;
  if (!fs::is_directory(prefix / kResourceSubdir, ec)) return std::nullopt;
  return prefix;
}

namespace {

// Found once from where the executable is now, so an installed tree works wherever it is put.
const std::optional<fs::path>& own_prefix() {
  static const std::optional<fs::path> prefix = installed_prefix(platform::own_executable_path());
  return prefix;
}

}  // namespace

bool is_frozen() {
  return own_prefix().has_value();
}

fs::path get_install_dir() {
  if (is_frozen()) return *own_prefix() / "bin";
  return current_dir();
}

fs::path get_resource_dir() {
  if (is_frozen()) return *own_prefix() / kResourceSubdir;
  return fs::path(KIVREL_SOURCE_DIR) / "resources";
}

// The first rule that applies wins: override, then installed, then development. An override of "d"
// with the working directory /w gives /w/d.
Resolution resolve_data_dir(const ResolutionInputs& in) {
  if (in.override_dir) {
    // Absolute now, so a later change of working directory cannot move the data.
    const fs::path dir = fs::path(*in.override_dir).is_absolute() ? fs::path(*in.override_dir)
                                                                  : in.cwd / *in.override_dir;
    return {dir, "[DATA] Using override directory: " + dir.string()};
  }
  if (in.installed) {
    const fs::path base = in.local_app_data ? *in.local_app_data : in.home / ".local" / "share";
    const fs::path dir = base / "KIVREL";
    return {dir, "[DATA] Using installed mode directory: " + dir.string()};
  }
  const fs::path dir = in.cwd / "data";
  return {dir, "[DATA] Using development mode directory: " + dir.string()};
}

fs::path get_data_dir() {
  // The static runs this once, even with several threads calling; if creating a folder throws,
  // nothing is kept and the next call resolves again.
  static const fs::path dir = [] {
    ResolutionInputs in;
    in.override_dir = platform::env_value("KIVREL_DATA_DIR");
    in.installed = is_frozen();
    if (auto xdg = platform::env_value("XDG_DATA_HOME")) in.local_app_data = fs::path(*xdg);
    in.home = platform::home_dir();
    in.cwd = current_dir();
    Resolution r = resolve_data_dir(in);
    console::print(r.announcement);
    // Folders of an earlier version may be open to every local user.
    tighten_private_dir(r.dir);
    tighten_private_dir(r.dir / "logs");
    make_private_dir(r.dir);
    make_private_dir(r.dir / "logs");
    return r.dir;
  }();
  return dir;
}

fs::path get_data_file_path(std::string_view filename) {
  return get_data_dir() / filename;
}

fs::path get_log_file_path(std::string_view filename) {
  return get_data_dir() / "logs" / filename;
}

// Files already in data_dir win over the old ones and are not counted. The marker is written last,
// so a run that fails earlier leaves none and the next call tries again, passing over targets that
// exist by then.
MigrationResult migrate_data(bool installed, const fs::path& install_dir,
                             const fs::path& data_dir) {
  if (!installed) return {true, "Development mode - no migration needed"};
  const fs::path old_dir = install_dir / "data";
  std::error_code ec;
  // The error_code overloads make a path that cannot be examined count as absent; these checks
  // stand outside the try block, where a throw would reach the caller.
  if (!fs::is_directory(old_dir, ec)) return {true, "No old data to migrate"};
  if (fs::exists(data_dir / ".migrated", ec)) return {true, "Data already migrated"};

  try {
    console::print("[MIGRATION] Migrating data from " + old_dir.string() + " to " +
                   data_dir.string());
    int migrated = 0;
    static constexpr std::array kDataFiles = {"config.json", "kivrel_snapshot.json",
                                              "kivrel_config.json", ".kivrel_loading.lock"};
    for (const char* name : kDataFiles) {
      const fs::path from = old_dir / name;
      const fs::path to = data_dir / name;
      if (fs::exists(from) && !fs::exists(to)) {
        copy_keeping_times(from, to);
        console::print(std::string("[MIGRATION] Copied ") + name);
        ++migrated;
      }
    }
    const fs::path old_logs = install_dir / "logs";
    if (fs::is_directory(old_logs)) {
      make_private_dir(data_dir / "logs");
      for (const auto& entry : fs::directory_iterator(old_logs)) {
        if (!entry.is_regular_file()) continue;
        const fs::path to = data_dir / "logs" / entry.path().filename();
        if (fs::exists(to)) continue;
        copy_keeping_times(entry.path(), to);
        console::print("[MIGRATION] Copied log: " + entry.path().filename().string());
        ++migrated;
      }
    }
    // The stamp is the old folder's modification time in seconds since 1970 with six decimals,
    // such as 1700000000.500000; to_sys is needed because file_clock may count from another epoch.
    const auto mtime = std::chrono::file_clock::to_sys(fs::last_write_time(old_dir));
    const double secs = std::chrono::duration<double>(mtime.time_since_epoch()).count();
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%.6f", secs);
    write_private_file(data_dir / ".migrated", std::string("Migrated on ") + stamp);

    const std::string message =
        "Successfully migrated " + std::to_string(migrated) + " files to " + data_dir.string();
    console::print("[MIGRATION] " + message);
    return {true, message};
  } catch (const std::exception& e) {
    const std::string message = std::string("Migration failed: ") + e.what();
    console::print("[MIGRATION ERROR] " + message);
    return {false, message};
  }
}

MigrationResult migrate_old_data() {
  // get_data_dir runs before migrate_data is entered, so the folders are created in development
  // mode too, and its exceptions reach the caller instead of becoming a failed result.
  return migrate_data(is_frozen(), get_install_dir(), get_data_dir());
}

void print_data_locations() {
  console::print();
  console::print(kRule);
  console::print("KIVREL DATA LOCATIONS");
  console::print(kRule);
  console::print(is_frozen() ? "Mode: Installed (cmake --install)" : "Mode: Development");
  console::print("Install directory: " + get_install_dir().string());
  // If this is the first use of the data folder, its [DATA] line is printed here, inside the
  // block.
  console::print("Data directory: " + get_data_dir().string());
  console::print("Logs directory: " + (get_data_dir() / "logs").string());
  console::print(kRule);
  console::print();
}

}  // namespace kivrel::data_dir
