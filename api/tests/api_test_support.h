#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "api/api_server.h"

namespace kivrel::api::testing {

// A fresh temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  void write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// A real query server on a loopback port the system picks, with its own resource and data
// folders.
class LiveServer {
 public:
  LiveServer();
  ~LiveServer();

  ApiServer& server() { return *server_; }
  const std::string& token() const;
  int port() const { return server_->port(); }
  const TempDir& resources() const { return resources_; }

  // A client whose Host header names 127.0.0.1 and the server's port.
  httplib::Client client() const;
  httplib::Headers auth() const { return {{"X-KIVREL-Token", token()}}; }
  httplib::Result get(const std::string& path, bool with_token = true) const;

 private:
  TempDir resources_;
  std::unique_ptr<ApiServer> server_;
};

}  // namespace kivrel::api::testing
