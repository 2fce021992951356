#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "api/json_reply.h"

namespace kivrel::api {
namespace {

using Json = nlohmann::ordered_json;

std::string replied(const Json& body) {
  httplib::Response res;
  reply_json(res, body);
  return res.body;
}

// Deep answers (a thread tree follows its reply chain) are written without recursion, byte for
// byte as the compact dump.
TEST(JsonReply, DeepAnswersAreWrittenWholeAndAsTheShallowOnes) {
  Json deep = {{"id", "leaf"}, {"x", 1.5}, {"bad", "caf\xe9"}, {"children", Json::array()}};
  for (int i = 0; i < 300; ++i)
    deep = {{"id", "n" + std::to_string(i)}, {"n", nullptr}, {"children", Json::array({deep})}};
  EXPECT_EQ(replied(deep), deep.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));

  Json chain = Json::array();
  for (int i = 0; i < 200000; ++i) chain = Json::array({std::move(chain)});
  const std::string text = replied(chain);
  EXPECT_EQ(text.size(), 2u * 200001);
  EXPECT_EQ(text.substr(0, 3), "[[[");
  EXPECT_EQ(text.substr(text.size() - 3), "]]]");
  // Taken apart level by level, so the test itself does not recurse either.
  while (!chain.empty()) {
    Json inner = std::move(chain[0]);
    chain = std::move(inner);
  }
}

}  // namespace
}  // namespace kivrel::api
