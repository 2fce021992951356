#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kivrel::api {

// Everything a request handler may reach: written once before serving starts, except the shared
// data, which is published whole and read without locks.
struct ApiContext {
  std::string session_token;
  int port = 0;  // the port the server listens on (the Host check needs it)
  std::filesystem::path resource_dir;

  std::filesystem::path resource_path(std::string_view name) const { return resource_dir / name; }
};

}  // namespace kivrel::api
