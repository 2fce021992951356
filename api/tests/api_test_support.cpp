/*
 * Builds message fixtures and runs a real server for the API tests. Ev fills one EventRecord
 * through chained setters, document() wraps records in fixed export metadata, and LiveServer
 * writes them to the data file named in the server's own context. Requests then travel over
 * loopback HTTP with the session token, as a client's would. The server starts in the constructor
 * and stops in the destructor, so a test only has to keep the object alive.
 */
#include "api_test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <fstream>

#include "outlook/fake_outlook.h"
#include "storage/snapshot_file.h"

namespace kivrel::api::testing {

Ev::Ev(std::string id) {
  e.id = std::move(id);
  e.direction = "in";
}
Ev& Ev::subject(std::string s) {
  e.subject = std::move(s);
  return *this;
}
Ev& Ev::from(std::string address, std::string name) {
  e.sender.address = std::move(address);
  // An empty name leaves the sender's name as it was, while to, cc and bcc store an empty name as
  // given.
  if (!name.empty()) e.sender.name = std::move(name);
  return *this;
}
Ev& Ev::to(std::string address, std::string name) {
  e.to.push_back({std::move(name), std::move(address)});
  return *this;
}
Ev& Ev::cc(std::string address, std::string name) {
  e.cc.push_back({std::move(name), std::move(address)});
  return *this;
}
Ev& Ev::bcc(std::string address, std::string name) {
  e.bcc.push_back({std::move(name), std::move(address)});
  return *this;
}
Ev& Ev::at(std::string timestamp) {
  // Copied first because the next line moves the string away.
  e.sent_at = timestamp;
  e.timestamp = std::move(timestamp);
  return *this;
}
Ev& Ev::message_id(std::string id) {
  e.threading.message_id = std::move(id);
  return *this;
}
Ev& Ev::reply_to(std::string id) {
  e.threading.in_reply_to = std::move(id);
  return *this;
}
Ev& Ev::body(std::string text) {
  e.body_snippet = std::move(text);
  return *this;
}
Ev& Ev::attach(std::string filename, std::optional<std::int64_t> size) {
  e.attachments.push_back({std::move(filename), size});
  return *this;
}

std::string days_ago(int days) {
  // Days are plain 24-hour steps, and the UTC conversion below keeps daylight saving out of the
  // result.
  const auto t = std::chrono::system_clock::now() - std::chrono::hours(24 * days);
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

SnapshotDocument document(std::vector<EventRecord> events) {
  SnapshotDocument doc;
  doc.export_metadata =
      nlohmann::ordered_json{{"version", "1.4.4"},
                             {"export_time", "2025-03-01T10:00:00"},
                             {"skipped_folders", nlohmann::ordered_json::array()}};
  doc.events = std::move(events);
  return doc;
}

LiveServer::LiveServer(ApiServerOptions options) {
  // The port and the resource folder are replaced whatever the caller passed; the data folder and
  // the installation are filled in only when left out. The default installation is an empty fake,
  // so a test that names none does not reach a real Outlook.
  options.port = 0;
  options.resource_dir = resources_.path();
  if (options.data_dir.empty()) options.data_dir = data_.path();
  if (!options.installation) {
    options.installation =
        outlook::fake::fake_installation(std::make_shared<outlook::fake::FakeProfile>());
  }
  server_ = std::make_unique<ApiServer>(options);
  if (!server_->start()) throw std::runtime_error("test server could not bind");
}

LiveServer::~LiveServer() {
  // Stops the server while its temporary folders still exist; the members are destroyed after this
  // body.
  server_->stop();
}

const std::string& LiveServer::token() const {
  return server_->context().session_token;
}

void LiveServer::write_snapshot(const SnapshotDocument& doc) {
  // The namespace is spelled out because the member function of the same name hides the free one.
  const auto result = kivrel::write_snapshot(ctx().data_file, doc, *ctx().secrets_store);
  if (!result.ok) throw std::runtime_error("snapshot write failed: " + result.error);
}

void LiveServer::touch_snapshot(int seconds) {
  // Shifts the file's present time, so a snapshot must already have been written; without one this
  // call throws.
  const auto t = std::filesystem::last_write_time(ctx().data_file);
  std::filesystem::last_write_time(ctx().data_file, t + std::chrono::seconds(seconds));
}

httplib::Client LiveServer::client() const {
  httplib::Client cli("127.0.0.1", port());
  cli.set_connection_timeout(5);
  cli.set_read_timeout(60);
  return cli;
}

httplib::Result LiveServer::get(const std::string& path, bool with_token) const {
  // A new client for this request, so no connection is carried over from an earlier one.
  auto cli = client();
  return with_token ? cli.Get(path, auth()) : cli.Get(path);
}

nlohmann::ordered_json LiveServer::json(const std::string& path, int status) const {
  auto res = get(path);
  if (!res) {
    // Without an answer the test is marked failed and gets a null value. A wrong status is
    // recorded too, but the body is still parsed, and text that is not JSON gives a discarded
    // value instead of an exception.
    ADD_FAILURE() << "no answer for " << path;
    return nullptr;
  }
  EXPECT_EQ(res->status, status) << path << ": " << res->body;
  return nlohmann::ordered_json::parse(res->body, nullptr, false);
}

}  // namespace kivrel::api::testing
