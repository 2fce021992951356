// The timeline and the attachments lens under the thread list's filters, the timeline's pages,
// the lens's file view and the list with its trees. Without the new parameters every answer
// stays as it was.
#include <gtest/gtest.h>

#include <vector>

#include "api_test_support.h"

namespace kivrel::api {
namespace {

using testing::Ev;
using testing::LiveServer;
using Json = nlohmann::ordered_json;

// Three versions of one budget file from two senders, a logo beside one of them, a contract in
// another month and a message without files.
std::vector<EventRecord> files_mailbox() {
  return {
      Ev("b1")
          .subject("Budget")
          .from("ann@acme.com")
          .at("2024-01-05T09:00:00")
          .message_id("<b1>")
          .attach("budget.xlsx", 1000)
          .attach("logo.png", 50),
      Ev("b2")
          .subject("RE: Budget")
          .from("bob@client.de")
          .at("2024-01-20T09:00:00")
          .message_id("<b2>")
          .reply_to("<b1>")
          .attach("budget.xlsx", 1200),
      Ev("b3")
          .subject("RE: Budget")
          .from("ann@acme.com")
          .at("2024-02-02T09:00:00")
          .message_id("<b3>")
          .reply_to("<b2>")
          .attach("budget.xlsx", 1200)
          .body("final budget"),
      Ev("c1")
          .subject("Contract")
          .from("cy@law.net")
          .at("2024-02-10T09:00:00")
          .attach("contract.pdf", 900),
      Ev("n1").subject("Budget call").from("bob@client.de").at("2024-02-11T09:00:00"),
  };
}

std::vector<std::string> listed(const Json& list, const char* key = "emailId") {
  std::vector<std::string> out;
  for (const Json& e : list) out.push_back(e[key].get<std::string>());
  return out;
}

TEST(ResultTabs, OldRequestsAnswerAsBefore) {
  LiveServer live;
  live.write_snapshot(files_mailbox());
  live.json("/meta");  // loads
  for (const char* q : {"", "budget", "nothing"}) {
    const std::string query = q;
    EXPECT_EQ(live.get("/demo/timeline?q=" + query + "&offset=0&from=&since=")->body,
              live.get("/demo/timeline?q=" + query)->body);
    EXPECT_EQ(live.get("/attachments?q=" + query + "&files=0&mailbox=")->body,
              live.get("/attachments?q=" + query)->body);
    EXPECT_EQ(live.get("/threads?q=" + query + "&trees=0")->body,
              live.get("/threads?q=" + query)->body);
  }
  // The lens without the file view lists every file of the matching messages, logo included.
  EXPECT_EQ(live.json("/attachments?q=budget")["attachmentCount"], 3);
}

TEST(ResultTabs, FiltersNarrowTheTimelineAndTheLens) {
  LiveServer live;
  live.write_snapshot(files_mailbox());
  live.json("/meta");
  struct Case {
    std::string params;
    std::vector<std::string> timeline;  // newest first
    std::vector<std::string> files;     // groups, newest first
  } cases[] = {
      {"q=budget&since=2024-01-01&until=2024-01-31",
       {"b2", "b1"},
       {"budget.xlsx", "budget.xlsx", "logo.png"}},
      {"q=budget&from=bob@client.de", {"n1", "b2"}, {"budget.xlsx"}},
      // Without a query the filters alone choose; without either nothing is listed.
      {"since=2024-02-01&until=2024-02-31", {"n1", "c1", "b3"}, {"contract.pdf", "budget.xlsx"}},
      {"q=budget&direction=out", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(listed(live.json("/demo/timeline?syntax=extended&" + c.params)), c.timeline)
        << c.params;
    const Json lens = live.json("/attachments?syntax=extended&" + c.params);
    EXPECT_EQ(listed(lens["attachments"], "filename"), c.files) << c.params;
  }
  EXPECT_EQ(live.json("/demo/timeline").size(), 0u);
  EXPECT_EQ(live.get("/demo/timeline?q=budget&since=soon")->status, 422);
  EXPECT_EQ(live.get("/attachments?q=budget&direction=up")->status, 422);
}

TEST(ResultTabs, TimelinePagesThroughEveryMatch) {
  LiveServer live;
  std::vector<EventRecord> events;
  for (int i = 0; i < 450; ++i) {
    char ts[32];
    std::snprintf(ts, sizeof ts, "2024-01-01T%02d:%02d:00", i / 60, i % 60);
    events.push_back(Ev("m" + std::to_string(i)).subject("Plan").at(ts));
  }
  live.write_snapshot(events);
  live.json("/meta");
  const Json first = live.json("/demo/timeline?q=plan");
  const Json second = live.json("/demo/timeline?q=plan&offset=200");
  const Json last = live.json("/demo/timeline?q=plan&offset=400");
  ASSERT_EQ(first.size(), 200u);
  ASSERT_EQ(second.size(), 200u);
  ASSERT_EQ(last.size(), 50u);
  EXPECT_EQ(first[0]["emailId"], "m449");
  EXPECT_EQ(second[0]["emailId"], "m249");
  EXPECT_EQ(last[49]["emailId"], "m0");
  EXPECT_EQ(live.json("/demo/timeline?q=plan&offset=450").size(), 0u);
}

TEST(ResultTabs, FileViewListsTheNamedFilesWithTheirCarriers) {
  LiveServer live;
  live.write_snapshot(files_mailbox());
  live.json("/meta");
  struct Case {
    std::string query;
    std::vector<std::string> files;
  } cases[] = {
      // "budget" names the spreadsheet: the logo beside it goes.
      {"budget", {"budget.xlsx", "budget.xlsx"}},
      {"xlsx", {"budget.xlsx", "budget.xlsx"}},
      {"logo", {"logo.png"}},
      // A word no file holds leaves every file of the matching messages.
      {"final", {"budget.xlsx"}},
      {"ann", {"budget.xlsx", "budget.xlsx", "logo.png"}},
      // Words bound to a field or excluded name no file.
      {"subject:budget", {"budget.xlsx", "budget.xlsx", "logo.png"}},
  };
  for (const Case& c : cases) {
    const Json lens = live.json("/attachments?syntax=extended&files=1&q=" + c.query);
    EXPECT_EQ(listed(lens["attachments"], "filename"), c.files) << c.query;
  }
  const Json lens = live.json("/attachments?syntax=extended&files=1&q=budget");
  const Json& newest = lens["attachments"][0];
  EXPECT_EQ(newest["size"], 1200);
  EXPECT_EQ(newest["messageCount"], 2);
  EXPECT_EQ(newest["senders"], (Json::array({"ann@acme.com", "bob@client.de"})));
  EXPECT_EQ(
      newest["messages"],
      (Json::array(
          {Json{{"emailId", "b3"}, {"timestamp", "2024-02-02T09:00:00"}, {"from", "ann@acme.com"}},
           Json{{"emailId", "b2"},
                {"timestamp", "2024-01-20T09:00:00"},
                {"from", "bob@client.de"}}})));
}

TEST(ResultTabs, ListWithTreesCarriesEachThreadsDetail) {
  LiveServer live;
  live.write_snapshot(files_mailbox());
  const Json list = live.json("/threads?q=budget&trees=1");
  const Json plain = live.json("/threads?q=budget");
  ASSERT_EQ(list.size(), plain.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    Json entry = list[i];
    const Json detail =
        live.json("/threads/" + entry["threadId"].get<std::string>() + "?snippets=1");
    EXPECT_EQ(entry["tree"], detail["tree"]) << i;
    entry.erase("tree");
    EXPECT_EQ(entry, plain[i]) << i;
  }
}

}  // namespace
}  // namespace kivrel::api
