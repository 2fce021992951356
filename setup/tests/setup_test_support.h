#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "setup/setup_context.h"
#include "setup/setup_server.h"
#include "tests/support/temp_dir.h"

namespace kivrel::setup::testing {

using Json = nlohmann::ordered_json;

// The shared temporary folder of every subsystem's tests.
using kivrel::testing::TempDir;

// A small Maildir++ tree: Inbox (3 messages), Sent (2), Projects (1) and Projects/Acme (1).
void write_maildir(const std::filesystem::path& root);

// A real setup server on a loopback port the system picks, with its own data folder and, unless
// the options name them, an empty resource folder and a fake mailbox with no stores.
class LiveSetup {
 public:
  explicit LiveSetup(SetupServerOptions options = {});
  ~LiveSetup();

  SetupServer& server() { return *server_; }
  SetupContext& ctx() { return server_->context(); }
  int port() const { return server_->port(); }
  const TempDir& data() const { return data_; }
  const TempDir& resources() const { return resources_; }
  std::filesystem::path config_file() const { return data_.path() / "config.json"; }
  Json config() const;

  httplib::Client client() const;
  httplib::Result get(const std::string& path) const;
  httplib::Result post(const std::string& path, const std::string& body = "",
                       const httplib::Headers& headers = {}) const;
  // The parsed body of an answer that must have `status`.
  Json json(const httplib::Result& res, int status = 200) const;

 private:
  TempDir resources_;
  TempDir data_;
  std::unique_ptr<SetupServer> server_;
};

}  // namespace kivrel::setup::testing
