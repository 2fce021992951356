#include "launcher/query_server_host.h"

#include <exception>
#include <mutex>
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
  static const std::shared_ptr<outlook::Installation> installation = [] {
    outlook::MailboxFilesOptions options;
    options.data_directory = data_dir::get_data_dir();
    return outlook::mailbox_files_installation(options);
  }();
  return installation;
}

bool start_query_server(int port) {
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
    return false;
  }
  {
    std::lock_guard lock(g_servers_mutex);
    servers().push_back(server);
  }
  if (!server->start()) {
    console::print_error("[ERROR] Could not listen on http://127.0.0.1:" + std::to_string(port));
  }
  return true;
}

void stop_query_servers() {
  std::vector<api::ApiServer*> list;
  {
    std::lock_guard lock(g_servers_mutex);
    list = servers();
  }
  for (api::ApiServer* s : list) s->stop();
}

}  // namespace kivrel::launcher
