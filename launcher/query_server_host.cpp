/*
 * Starts the query API servers of this process and keeps them until they are stopped. Each attempt
 * builds a server and starts it, and only one that serves joins the list, which a mutex guards.
 * stop_query_servers works from that list; it stops the servers but does not delete them. All
 * servers share one mailbox installation.
 */
#include "launcher/query_server_host.h"

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/frame/api_server.h"
#include "foundation/console.h"
#include "foundation/data_directory.h"
#include "indexer/kivrel_pellwick_export_enhanced.h"
#include "outlook/installation.h"

namespace kivrel::launcher {

namespace {

std::mutex g_servers_mutex;
// Never destroyed: a server thread may still be answering while the process exits.
std::vector<api::ApiServer*>& servers() {
  static auto* list = new std::vector<api::ApiServer*>();
  return *list;
}

}  // namespace

std::shared_ptr<outlook::Installation> mailbox_installation() {
  // Built on the first call, from the data directory as it is then; later calls return the same
  // object.
  static const std::shared_ptr<outlook::Installation> installation = [] {
    outlook::MailboxFilesOptions options;
    options.data_directory = data_dir::get_data_dir();
    return outlook::mailbox_files_installation(options);
  }();
  return installation;
}

namespace {

// kPortTaken lets a search move on to the next port, while kNoApi ends it.
enum class Start { kServing, kPortTaken, kNoApi };

Start try_query_server(int port) {
  api::ApiServer* server = nullptr;
  try {
    api::ApiServerOptions options;
    options.port = port;
    options.installation = mailbox_installation();
    // Interface refreshes share the launcher's indexer (its mailbox choice lives on).
    options.run_indexing = [](indexer::RunMode mode) { indexer::main(mode); };
    server = new api::ApiServer(options);
  } catch (const std::exception& e) {
    console::print_error(std::string("[ERROR] Could not initialise the query API: ") + e.what());
    return Start::kNoApi;
  }
  // Another program holds the port: this server never served, so nothing can still use it.
  if (!server->start()) {
    delete server;
    return Start::kPortTaken;
  }
  // The lock covers only the list, not the slower construction and start above.
  std::lock_guard lock(g_servers_mutex);
  servers().push_back(server);
  return Start::kServing;
}

}  // namespace

bool start_query_server(int port) {
  const Start started = try_query_server(port);
  if (started == Start::kPortTaken) {
    console::print_error("[ERROR] Could not listen on http://127.0.0.1:" + std::to_string(port));
  }
  return started == Start::kServing;
}

// Both ends of the range are included. With 8000 to 8009 and the first two ports taken, it prints
// two notices and returns 8002; the notice is left out for the last port, which has no successor
// to name.
std::optional<int> start_query_server_from(int first_port, int last_port) {
  for (int port = first_port; port <= last_port; ++port) {
    const Start started = try_query_server(port);
    if (started == Start::kServing) return port;
    if (started == Start::kNoApi) return std::nullopt;
    if (port < last_port) {
      console::print("⚠ Port " + std::to_string(port) + " is in use by another program - trying " +
                     std::to_string(port + 1) + "...");
    }
  }
  console::print_error("[ERROR] Could not listen on any port from " + std::to_string(first_port) +
                       " to " + std::to_string(last_port));
  return std::nullopt;
}

void stop_query_servers() {
  std::vector<api::ApiServer*> list;
  {
    std::lock_guard lock(g_servers_mutex);
    // Copied under the lock and stopped outside it, so a stop that waits for requests does not
    // hold the mutex. The list keeps its entries, so a second call would call stop on the same
    // servers again.
    list = servers();
  }
  for (api::ApiServer* s : list) s->stop();
}

}  // namespace kivrel::launcher
