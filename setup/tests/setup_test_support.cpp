/*
 * Builds small Maildir trees on disk and runs a real setup server inside the test process, so that
 * tests can drive it over HTTP. The constructor fills in the options the caller left open and
 * starts the server; get and post then open a new client against its port for each request, and
 * json checks the status and parses the body. The saved configuration is read straight from the
 * data folder, past the server's own config object.
 */
#include "setup_test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "outlook/fake_outlook.h"

namespace kivrel::setup::testing {

namespace fs = std::filesystem;

namespace {

void write_message(const fs::path& folder, const std::string& name, const std::string& subject) {
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(folder / sub);
  // In a Maildir name, ":2,S" marks the message as seen. The name also forms the Message-ID, so it
  // must differ between messages of a folder, or one file replaces the other.
  std::ofstream(folder / "cur" / (name + ":2,S"), std::ios::binary)
      << "From: Ada <ada@example.org>\nTo: me@example.org\nSubject: " << subject
      << "\nDate: Wed, 01 May 2024 09:00:00 +0000\nMessage-ID: <" << name
      << "@example.org>\nMIME-Version: 1.0\nContent-Type: text/plain\n\nHello.\n";
}

}  // namespace

void write_maildir(const fs::path& root) {
  for (int i = 0; i < 3; ++i) write_message(root, "in" + std::to_string(i), "Inbox mail");
  for (int i = 0; i < 2; ++i) write_message(root / ".Sent", "out" + std::to_string(i), "Sent mail");
  write_message(root / ".Projects", "p0", "Project mail");
  write_message(root / ".Projects.Acme", "a0", "Acme mail");
}

LiveSetup::LiveSetup(SetupServerOptions options) {
  options.port = 0;
  if (options.resource_dir.empty()) options.resource_dir = resources_.path();
  if (options.data_dir.empty()) options.data_dir = data_.path();
  if (!options.installation) {
    options.installation =
        outlook::fake::fake_installation(std::make_shared<outlook::fake::FakeProfile>());
  }
  if (!options.free_space)
    options.free_space = [] { return std::optional<std::uintmax_t>(1ull << 40); };
  server_ = std::make_unique<SetupServer>(std::move(options));
  // A throw here skips the destructor, so stop() is not reached for a server that never started.
  if (!server_->start()) throw std::runtime_error("test setup server could not bind");
}

LiveSetup::~LiveSetup() {
  server_->stop();
}

Json LiveSetup::config() const {
  std::ifstream in(config_file(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // Parsing without exceptions turns a missing, empty or broken file into a non-object, which the
  // next line answers as {}.
  const Json parsed = Json::parse(text.str(), nullptr, false);
  return parsed.is_object() ? parsed : Json::object();
}

httplib::Client LiveSetup::client() const {
  httplib::Client cli("127.0.0.1", port());
  cli.set_connection_timeout(5);
  cli.set_read_timeout(60);
  return cli;
}

httplib::Result LiveSetup::get(const std::string& path) const {
  auto cli = client();
  return cli.Get(path);
}

httplib::Result LiveSetup::post(const std::string& path, const std::string& body,
                                const httplib::Headers& headers) const {
  auto cli = client();
  return cli.Post(path, headers, body, "application/json");
}

Json LiveSetup::json(const httplib::Result& res, int status) const {
  if (!res) {
    ADD_FAILURE() << "no answer";
    return nullptr;
  }
  EXPECT_EQ(res->status, status) << res->body;
  return Json::parse(res->body, nullptr, false);
}

}  // namespace kivrel::setup::testing
