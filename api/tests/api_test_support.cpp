#include "api_test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "api/api_context.h"

namespace kivrel::api::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kivrel-api-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
  std::ofstream(path_ / name, std::ios::binary) << content;
}

LiveServer::LiveServer() {
  ApiServerOptions options;
  options.port = 0;
  options.resource_dir = resources_.path();
  server_ = std::make_unique<ApiServer>(options);
  if (!server_->start()) throw std::runtime_error("test server could not bind");
}

LiveServer::~LiveServer() {
  server_->stop();
}

const std::string& LiveServer::token() const {
  return server_->context().session_token;
}

httplib::Client LiveServer::client() const {
  httplib::Client cli("127.0.0.1", port());
  cli.set_connection_timeout(5);
  cli.set_read_timeout(60);
  return cli;
}

httplib::Result LiveServer::get(const std::string& path, bool with_token) const {
  auto cli = client();
  return with_token ? cli.Get(path, auth()) : cli.Get(path);
}

}  // namespace kivrel::api::testing
