#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace kivrel::api {
class BoundedServer;
}

namespace kivrel::outlook {
class Installation;
}

namespace kivrel::setup {

struct SetupContext;

struct SetupServerOptions {
  std::string host = "127.0.0.1";
  int port = 9000;  // 0: the system picks a free port
  // Empty: the program's resource folder.
  std::filesystem::path resource_dir;
  // Where config.json and profile.json live; empty: the program's data directory.
  std::filesystem::path data_dir;
  // The mailbox layer; null: the mailbox files of the data directory's profile.
  std::shared_ptr<outlook::Installation> installation;
  // The query API's port, which the system check probes.
  int main_port = 8000;
  // Free bytes for the disk check; null: the working directory's volume.
  std::function<std::optional<std::uintmax_t>()> free_space;
  // Answered back by "/api/setup/instance": the launcher's proof that the server on the port is
  // the one it started.
  std::string instance_nonce;
};

// The setup server: the wizard, the gate pages and their endpoints on 127.0.0.1. Owns its
// context for its whole life. The shutdown endpoint stops it; stop() or the destructor too.
class SetupServer {
 public:
  explicit SetupServer(SetupServerOptions options = {});
  ~SetupServer();
  SetupServer(const SetupServer&) = delete;
  SetupServer& operator=(const SetupServer&) = delete;

  // Binds and serves on a background thread; false when the port cannot be bound.
  bool start();
  // Binds and serves on the calling thread until shut down; false when it cannot bind.
  bool run();
  // Waits for the requests in progress; idempotent.
  void stop();

  int port() const;
  SetupContext& context() { return *ctx_; }

 private:
  bool bind();

  SetupServerOptions options_;
  std::unique_ptr<SetupContext> ctx_;
  std::unique_ptr<api::BoundedServer> server_;
  std::thread thread_;
};

// The launcher's entry: serves on 127.0.0.1:port on the calling thread until the shutdown
// endpoint stops it. False when the port cannot be bound (another server holds it).
bool run_server(int port, std::shared_ptr<outlook::Installation> installation = nullptr,
                std::string instance_nonce = {});

// The first port from start_port upwards that can be bound on 127.0.0.1, or nullopt.
std::optional<int> find_available_port(int start_port = 9000, int max_attempts = 10);

// The resource folder joined with the name.
std::filesystem::path get_resource_path(const std::string& relative_path);

}  // namespace kivrel::setup
