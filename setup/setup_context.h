#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/config_manager.h"

namespace httplib {
class Server;
}

namespace kivrel::outlook {
class Installation;
}

namespace kivrel::setup {

// What the setup server's handlers share. Owned by the SetupServer for its whole life; handlers
// run on the server's threads and touch only the atomics and the configuration store.
struct SetupContext {
  std::filesystem::path resource_dir;
  std::filesystem::path data_dir;
  config::ConfigStore config{{}};
  std::shared_ptr<outlook::Installation> installation;
  // The query API's port, probed by the system check.
  int main_port = 8000;
  // Free bytes on the working directory's volume; nullopt when it cannot be measured.
  std::function<std::optional<std::uintmax_t>()> free_space;
  // The port the server listens on, once bound.
  int port = 0;
  // Set once by the launcher's signal; never cleared.
  std::atomic<bool> main_ready{false};
  // The main server's port as the signal named it, 0 when it named none; and whether the
  // wizard goes to its progress page rather than the main page.
  std::atomic<int> main_ready_port{0};
  std::atomic<bool> main_ready_progress{false};
  // What "/api/setup/instance" answers: the nonce the launcher started the server with.
  std::string instance_nonce;
  // The running server, for the shutdown endpoint; null outside run/start.
  std::atomic<httplib::Server*> server{nullptr};

  std::filesystem::path resource_path(const std::string& name) const { return resource_dir / name; }
};

}  // namespace kivrel::setup
