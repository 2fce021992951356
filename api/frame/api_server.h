#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "api/frame/frame_limits.h"

namespace kivrel::outlook {
class Installation;
}

namespace kivrel::indexer {
enum class RunMode;
}

namespace kivrel::api {

struct ApiContext;
class BoundedServer;

struct ApiServerOptions {
  std::string host = "127.0.0.1";
  int port = 8000;  // 0: the system picks a free port
  // Empty: the program's resource folder.
  std::filesystem::path resource_dir;
  // Empty: the program's data directory (which also runs the one-time data migration).
  std::filesystem::path data_dir;
  // Where "/open-email" finds the mail program; null: it is never reachable.
  std::shared_ptr<outlook::Installation> installation;
  // Ends the process for "/api/shutdown", a second after the answer; null: at once, with no
  // clean-up. Tests pass a hook of their own so their process lives on.
  std::function<void(int)> exit_process;
  // One indexing run for "/refresh-data", on the calling thread; null: an indexer of the
  // server's own over its data directory and mailbox layer.
  std::function<void(indexer::RunMode)> run_indexing;
  FrameLimits limits;
};

// The query server: one per process in the program, several in tests. Owns its context (token,
// shared data) for its whole life.
//
// The launcher makes one with the port it chose (8000, or a fallback) and the mailbox layer,
// calls start() before an indexing run so "/progress" is served while the run writes
// "export_progress.json", and keeps the same server for the main interface afterwards: the next
// "/meta" or "/threads" call notices the replaced snapshot and reloads it. stop() (or the
// destructor) ends serving.
class ApiServer {
 public:
  explicit ApiServer(ApiServerOptions options = {});
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Binds and serves on a background thread; false when the port cannot be bound.
  bool start();
  // Serves on the calling thread until stop() (the standalone executable).
  bool run();
  // Waits for in-flight requests; idempotent.
  void stop();

  int port() const;
  ApiContext& context() { return *ctx_; }

 private:
  bool bind();

  ApiServerOptions options_;
  std::unique_ptr<ApiContext> ctx_;
  std::unique_ptr<BoundedServer> server_;
  std::thread thread_;
};

}  // namespace kivrel::api
