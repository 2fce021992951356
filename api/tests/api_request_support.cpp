/*
 * Sends authorised JSON posts to a live test server and reads or writes its configuration file
 * directly on disk, so tests can compare answers with what was stored.
 */
#include "api_request_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kivrel::api::testing {

nlohmann::ordered_json post_json(const LiveServer& server, const std::string& path,
                                 const std::string& body, int status) {
  auto cli = server.client();
  auto res = cli.Post(path, server.auth(), body, "application/json");
  if (!res) {
    ADD_FAILURE() << "no answer for POST " << path;
    // The failure is recorded but the test goes on, with a JSON null as the answer.
    return nullptr;
  }
  EXPECT_EQ(res->status, status) << path << ": " << res->body;
  return nlohmann::ordered_json::parse(res->body, nullptr, false);
}

nlohmann::ordered_json read_config(const LiveServer& server) {
  std::ifstream in(server.data().path() / "config.json", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // Does not throw: a missing or broken file gives a discarded value.
  return nlohmann::ordered_json::parse(text.str(), nullptr, false);
}

void write_config(const LiveServer& server, const nlohmann::ordered_json& config) {
  server.data().write("config.json", config.dump(2));
}

}  // namespace kivrel::api::testing
