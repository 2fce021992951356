/*
 * Starts the API process: logging is set up before anything else runs, the mailbox installation
 * built on the data directory goes to the server through its options, and a banner is printed
 * before the server runs.
 */
#include <string>

#include "api/frame/api_context.h"
#include "api/frame/api_server.h"
#include "foundation/console.h"
#include "foundation/data_directory.h"
#include "foundation/logger_setup.h"
#include "foundation/logging.h"
#include "outlook/display.h"
#include "outlook/installation.h"

using namespace kivrel;

int main() {
  logging::setup_logging();
  outlook::MailboxFilesOptions mailbox;
  mailbox.data_directory = data_dir::get_data_dir();
  api::ApiServerOptions options;
  options.installation = outlook::mailbox_files_installation(mailbox);
  outlook::files::remove_opened_copies();
  api::ApiServer server(options);

  // Taken before run(), so the banner shows the counts held at this moment; data published later
  // does not change it.
  const auto data = server.context().data();
  const std::string rule(60, '=');
  console::print();
  console::print(rule);
  console::print("Selvarin API - Thread Reconstruction MVP");
  console::print("Threads: " + std::to_string(data->threads.size()));
  console::print("Events: " + std::to_string(data->events->size()));
  console::print("Starting server on http://127.0.0.1:8000");
  console::print(rule);
  console::print();
  logging::info("Starting Kivrel Thread Reconstruction API");
  // A false result ends the process with exit code 1, a normal end with 0.
  if (!server.run()) {
    console::print_error(
        "[ERROR] Port 8000 is already in use (or cannot be bound): could not listen on "
        "http://127.0.0.1:8000");
    return 1;
  }
  return 0;
}
