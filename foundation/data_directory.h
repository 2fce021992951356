#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Where the program's per-user data lives, resolved once per process.
namespace kivrel::data_dir {

// Where an install prefix keeps the page files, below the prefix.
inline constexpr const char* kResourceSubdir = "share/selvarin";

// The install prefix when `executable` sits in a bin/ folder beside share/selvarin/ (symbolic
// links resolved), else nothing. Decided at run time, so a moved install tree stays installed.
std::optional<std::filesystem::path> installed_prefix(const std::filesystem::path& executable);

// Installed mode: this executable sits in an install prefix (see installed_prefix).
bool is_frozen();

// Installed mode: the folder of the executable; development mode: the working directory.
std::filesystem::path get_install_dir();

// The page files: the prefix's share/selvarin when installed, else the source tree's resources.
std::filesystem::path get_resource_dir();

// Resolves on first use (printing its "[DATA] Using ..." line), creates the folder and its
// logs/ folder, and returns the same absolute path for the rest of the process.
// Throws std::filesystem::filesystem_error when the folders cannot be created.
std::filesystem::path get_data_dir();
std::filesystem::path get_data_file_path(std::string_view filename);
std::filesystem::path get_log_file_path(std::string_view filename);

struct MigrationResult {
  bool success = false;
  std::string message;
};

// One-time copy of data that older installed versions kept beside the executable.
MigrationResult migrate_old_data();

// Prints the block naming the mode and the install, data and logs folders.
void print_data_locations();

// The resolution rules, apart from the process's environment, so they can be checked alone.
struct ResolutionInputs {
  std::optional<std::string> override_dir;  // KIVREL_DATA_DIR, when set and not empty
  bool installed = false;
  std::optional<std::filesystem::path> local_app_data;  // XDG_DATA_HOME, when set and not empty
  std::filesystem::path home;
  std::filesystem::path cwd;
};
struct Resolution {
  std::filesystem::path dir;
  std::string announcement;
};
Resolution resolve_data_dir(const ResolutionInputs& in);

// The migration with its folders passed in; migrate_old_data() calls it with the real ones.
MigrationResult migrate_data(bool installed, const std::filesystem::path& install_dir,
                             const std::filesystem::path& data_dir);

}  // namespace kivrel::data_dir
