/*
 * Finds the user's folders and name from environment variables, each folder with a fallback of its
 * own. Lookups go through env_value, so a variable set to an empty string counts as unset and the
 * next source is tried.
 */
#include "foundation/platform_env.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace kivrel::platform {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::filesystem::path home_dir() {
  if (auto home = env_value("HOME")) return *home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  // With an error code, current_path returns an empty path on failure; without one it would throw.
  std::error_code ec;
  return std::filesystem::current_path(ec);
}

std::filesystem::path local_app_data_dir() {
  if (auto xdg = env_value("XDG_DATA_HOME")) return *xdg;
  return home_dir() / ".local" / "share";
}

std::filesystem::path temp_dir() {
  if (auto tmp = env_value("TMPDIR")) return *tmp;
  return "/tmp";
}

std::optional<std::string> user_name() {
  if (auto name = env_value("USERNAME")) return name;
  return env_value("USER");
}

}  // namespace kivrel::platform
