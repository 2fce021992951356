#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/frame/api_context.h"
#include "api/frame/api_server.h"
#include "storage/snapshot_document.h"
#include "tests/support/temp_dir.h"

namespace kivrel::api::testing {

// The shared temporary folder of every subsystem's tests.
using kivrel::testing::TempDir;

// One message for a fixture; chain the setters.
struct Ev {
  EventRecord e;
  explicit Ev(std::string id);
  Ev& subject(std::string s);
  Ev& from(std::string address, std::string name = "");
  Ev& to(std::string address, std::string name = "");
  Ev& cc(std::string address, std::string name = "");
  Ev& bcc(std::string address, std::string name = "");
  Ev& at(std::string timestamp);
  Ev& message_id(std::string id);
  Ev& reply_to(std::string id);
  Ev& body(std::string text);
  Ev& attach(std::string filename, std::optional<std::int64_t> size = {});
  operator EventRecord() const { return e; }
};

SnapshotDocument document(std::vector<EventRecord> events);

// The stored form of a time `days` days before now (written as UTC, as the fixtures need).
std::string days_ago(int days);

// A real query server on a loopback port the system picks, with its own resource and data
// folders. Snapshots are written through the server's own secrets store.
class LiveServer {
 public:
  explicit LiveServer(ApiServerOptions options = {});
  ~LiveServer();

  ApiServer& server() { return *server_; }
  ApiContext& ctx() { return server_->context(); }
  const std::string& token() const;
  int port() const { return server_->port(); }
  const TempDir& resources() const { return resources_; }
  // The data folder of its own (unused when the options named one).
  const TempDir& data() const { return data_; }

  void write_snapshot(const SnapshotDocument& doc);
  void write_snapshot(std::vector<EventRecord> events) {
    write_snapshot(document(std::move(events)));
  }
  // Moves the snapshot's file time by `seconds` (the loader compares file times).
  void touch_snapshot(int seconds);

  httplib::Client client() const;
  httplib::Headers auth() const { return {{"X-KIVREL-Token", token()}}; }
  httplib::Result get(const std::string& path, bool with_token = true) const;
  // GET with the token; fails the test unless the answer is `status`; the parsed body.
  nlohmann::ordered_json json(const std::string& path, int status = 200) const;

 private:
  TempDir resources_;
  TempDir data_;
  std::unique_ptr<ApiServer> server_;
};

}  // namespace kivrel::api::testing
