// The thread view's link facts, asked for with links=1: the message each one hangs below and,
// for a heuristic link, what decided it.
#include <gtest/gtest.h>

#include <vector>

#include "api_test_support.h"

namespace kivrel::api {
namespace {

using testing::Ev;
using testing::LiveServer;
using Json = nlohmann::ordered_json;

// h2 answers h1 by its header; h3 carries no header and joins h1 by subject, people and time.
std::vector<EventRecord> weak_thread() {
  return {
      Ev("h1")
          .subject("Budget plan")
          .from("ann@acme.com", "Ann")
          .to("ben@client.de")
          .cc("Cy@Acme.com ")
          .at("2024-03-01T09:00:00")
          .message_id("<h1@x>")
          .body("first"),
      Ev("h2")
          .subject("RE: Budget plan")
          .from("ben@client.de")
          .to("ann@acme.com")
          .at("2024-03-01T10:00:00")
          .message_id("<h2@x>")
          .reply_to("<h1@x>"),
      Ev("h3")
          .subject("  Re: FW: budget PLAN")
          .from("cy@acme.com")
          .to("ann@acme.com")
          .to("ben@client.de")
          .to("dan@else.org")
          .at("2024-03-02T09:30:00"),
  };
}

TEST(ThreadLinks, ParentsAndTheFactsOfAHeuristicLink) {
  LiveServer live;
  live.write_snapshot(weak_thread());
  ASSERT_EQ(live.json("/threads").size(), 1u);
  const Json detail = live.json("/threads/h1?links=1&snippets=1");
  const Json& root = detail["tree"];
  EXPECT_TRUE(root["parentId"].is_null());
  EXPECT_TRUE(root["linkEvidence"].is_null());
  ASSERT_EQ(root["children"].size(), 2u);
  const Json& header = root["children"][0];
  EXPECT_EQ(header["emailId"], "h2");
  EXPECT_EQ(header["parentId"], "h1");
  EXPECT_TRUE(header["linkEvidence"].is_null()) << "only heuristic links carry evidence";

  const Json& weak = root["children"][1];
  EXPECT_EQ(weak["connectionMethod"], "heuristic");
  EXPECT_EQ(weak["parentId"], "h1");
  const Json& why = weak["linkEvidence"];
  EXPECT_EQ(why["subject"], "budget plan");
  EXPECT_EQ(why["sharedParticipants"],
            Json({"ann@acme.com", "ben@client.de", "cy@acme.com"}));  // trimmed, lower-cased
  EXPECT_EQ(why["participantCount"], 4);
  EXPECT_EQ(why["gapSeconds"], 24 * 3600 + 1800);
  EXPECT_NEAR(why["score"].get<double>(), 3.0 / 4.0 * (1.0 - 24.5 / 168.0), 1e-9);

  // The new keys follow the record's own; without links=1 the records are as they were.
  std::vector<std::string> with, without;
  for (const auto& [k, v] : root.items()) with.push_back(k);
  const Json plain = live.json("/threads/h1?snippets=1");
  for (const auto& [k, v] : plain["tree"].items()) without.push_back(k);
  without.push_back("parentId");
  without.push_back("linkEvidence");
  EXPECT_EQ(with, without);
  EXPECT_EQ(live.get("/threads/h1")->body.find("parentId"), std::string::npos);
}

}  // namespace
}  // namespace kivrel::api
