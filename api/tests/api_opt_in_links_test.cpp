// The opt-in References pass through the real server: off (no setting, or set false) the
// answers are those of the standard passes byte for byte; on, a reply whose parent is missing
// hangs below the grandparent its References header names, in the detail and the audit trail.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "api_test_support.h"

namespace kivrel::api {
namespace {

using testing::Ev;
using testing::LiveServer;
using Json = nlohmann::ordered_json;

// g1 <- (g2, not in the mailbox) <- g3: g3's In-Reply-To names g2, its References g1 and g2.
std::vector<EventRecord> broken_chain() {
  std::vector<EventRecord> events = {
      Ev("g1")
          .subject("Site visit")
          .from("ann@acme.com")
          .to("ben@client.de")
          .at("2024-03-01T09:00:00")
          .message_id("<g1@x>"),
      Ev("g3")
          .subject("Visit notes")
          .from("cy@else.org")
          .to("dan@else.org")
          .at("2024-03-09T09:00:00")
          .message_id("<g3@x>")
          .reply_to("<g2@x>"),
  };
  events[1].threading.references = "<g1@x> <g2@x>";
  return events;
}

void write_config(const LiveServer& live, const Json& threading) {
  Json cfg = Json::object();
  if (!threading.is_null()) cfg["threading"] = threading;
  std::ofstream(live.data().path() / "config.json") << cfg.dump(2);
}

// The answer as sent, but for the moment it was made.
std::string body_of(const LiveServer& live, const std::string& path) {
  const auto res = live.get(path);
  EXPECT_TRUE(res && res->status == 200) << path;
  if (!res) return {};
  Json j = Json::parse(res->body);
  if (!j.is_object() || !j.contains("generatedAt")) return res->body;
  j.erase("generatedAt");
  return j.dump();
}

TEST(OptInLinks, ReferencesPassOnlyWhenAskedAndDefaultsUnchanged) {
  const std::vector<std::string> paths = {"/threads", "/threads/g1", "/threads/g3",
                                          "/audit-trail/g3"};
  std::vector<std::string> unset, off;
  {
    LiveServer live;
    live.write_snapshot(broken_chain());
    for (const auto& p : paths) unset.push_back(body_of(live, p));
  }
  {
    LiveServer live;
    write_config(live, {{"use_references", false}, {"use_quoted_headers", false}});
    live.write_snapshot(broken_chain());
    for (const auto& p : paths) off.push_back(body_of(live, p));
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(off[i], unset[i]);
  }
  // generatedAt aside, the audit trail keeps its four counts.
  const Json trail = Json::parse(unset[3]);
  EXPECT_EQ(trail["reconstructionSummary"].size(), 4u);
  EXPECT_EQ(Json::parse(unset[0]).size(), 2u);

  LiveServer live;
  write_config(live, {{"use_references", true}});
  live.write_snapshot(broken_chain());
  ASSERT_EQ(live.json("/threads").size(), 1u);
  const Json tree = live.json("/threads/g1")["tree"];
  ASSERT_EQ(tree["children"].size(), 1u);
  const Json& reply = tree["children"][0];
  EXPECT_EQ(reply["emailId"], "g3");
  EXPECT_EQ(reply["connectionMethod"], "references");
  EXPECT_EQ(reply["connectionConfidence"], 0.9);
  const Json on_trail = live.json("/audit-trail/g1");
  EXPECT_EQ(on_trail["reconstructionSummary"]["referencesLinked"], 1);
  EXPECT_FALSE(on_trail["reconstructionSummary"].contains("quotedHeaderLinked"));
  // The missing g2 is still missing, and sits between them with gaps=1.
  const Json gapped = live.json("/threads/g1?gaps=1")["tree"];
  ASSERT_EQ(gapped["children"].size(), 1u);
  EXPECT_EQ(gapped["children"][0]["missing"], true);
  EXPECT_EQ(gapped["children"][0]["messageId"], "<g2@x>");
  EXPECT_EQ(gapped["children"][0]["children"][0]["emailId"], "g3");
}

}  // namespace
}  // namespace kivrel::api
