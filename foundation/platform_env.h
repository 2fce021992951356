#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Linux stand-ins for the Windows environment values the program reads.
namespace kivrel::platform {

// The variable's value when it is set and not empty.
std::optional<std::string> env_value(const char* name);

// HOME, else the password database's home directory, else the working directory.
std::filesystem::path home_dir();

// Stands in for LOCALAPPDATA: XDG_DATA_HOME when set and not empty, else ~/.local/share.
std::filesystem::path local_app_data_dir();

// Stands in for TEMP: TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

// Stands in for USERNAME: USERNAME, else USER; nullopt when neither is set.
std::optional<std::string> user_name();

}  // namespace kivrel::platform
