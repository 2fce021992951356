/*
 * Guards against recursion: JSON nested 200,000 levels deep, and reply chains just as long, must
 * be written, threaded and served without exhausting the stack. One half calls compact_json
 * directly on values built by nested(). The other half writes a snapshot made by reply_chain(),
 * starts requests against a LiveServer and checks the answers, or posts deeply nested bodies to
 * it. Where a server is involved, a missing response counts as a crash, so the tests assert on the
 * response before reading its status.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "api/frame/json_reply.h"
#include "api_test_support.h"

namespace kivrel::api {
namespace {

using testing::Ev;
using testing::LiveServer;
using Json = nlohmann::ordered_json;

// Nests `leaf` `depth` times, alternately in an array and in an object's member.
Json nested(std::size_t depth, Json leaf) {
  // The first pass makes the innermost level, so even levels counted from the leaf are arrays:
  // depth 3 around 7 gives [{"c":[7]}]. Moving the value at each step keeps the cost linear;
  // copying would clone the whole chain on every pass.
  for (std::size_t i = 0; i < depth; ++i) {
    Json outer = i % 2 ? Json::object() : Json::array();
    if (i % 2) {
      outer["c"] = std::move(leaf);
    } else {
      outer.push_back(std::move(leaf));
    }
    leaf = std::move(outer);
  }
  return leaf;
}

TEST(CompactJson, WritesWhatTheLibraryWritesForValidText) {
  const Json cases[] = {
      nullptr,
      true,
      Json::array(),
      Json::object(),
      -9223372036854775807LL - 1,
      18446744073709551615ULL,
      0.1,
      -2.5e-300,
      "quote \" backslash \\ tab \t newline \n bell \x07 del \x7f",
      "Ärger \u3000 \U0001F600",
      Json::parse(R"({"a":[1,[],{},[{"b":null,"c":[true,false]}]],"d":{"e":{"f":"g"}},"":""})"),
      nested(40, Json{{"x", Json::array({1, "y", nullptr})}, {"z", Json::object()}}),
  };
  // dump() serves as the reference here because these values are shallow. It recurses once per
  // level, so the test below builds its expected text by hand instead.
  for (const Json& v : cases) EXPECT_EQ(compact_json(v), v.dump()) << v.dump();
}

TEST(CompactJson, AChainOfTwoHundredThousandLevels) {
  constexpr std::size_t kDepth = 200'000;
  std::string expected;
  // Openers run from the outermost level down to 0 and closers from 0 back up, mirroring nested().
  // Level 199,999 is odd, so the text starts with an object and ends with its brace.
  for (std::size_t i = kDepth; i-- > 0;) expected += i % 2 ? "{\"c\":" : "[";
  expected += "7";
  for (std::size_t i = 0; i < kDepth; ++i) expected += i % 2 ? "}" : "]";
  EXPECT_EQ(compact_json(nested(kDepth, 7)), expected);
}

std::string timestamp_at(int second) {
  char buf[32];
  // Counts seconds from the start of January 2025: 199,999 becomes 2025-01-03T07:33:19. The day is
  // not carried into another month, so the argument must stay below 31 days, or 2,678,400.
  std::snprintf(buf, sizeof buf, "2025-01-%02dT%02d:%02d:%02d", 1 + second / 86400,
                second / 3600 % 24, second / 60 % 60, second % 60);
  return buf;
}

// A chain of `depth` replies, each with stored text.
std::vector<EventRecord> reply_chain(int depth) {
  std::vector<EventRecord> events;
  events.reserve(depth);
  for (int i = 0; i < depth; ++i) {
    const std::string id = "m" + std::to_string(i);
    Ev e(id);
    e.subject(i ? "Re: chain" : "chain")
        .from("ann@x.org")
        .at(timestamp_at(i))
        .message_id("<" + id + ">")
        .body("Reply");
    // Each message after the first answers its direct predecessor, which makes one branch as deep
    // as the chain is long. Times rise by one second per message, so date order and reply order
    // agree.
    if (i) e.reply_to("<m" + std::to_string(i - 1) + ">");
    events.push_back(e);
  }
  return events;
}

// The thread as the page asks for it, with each message's stored text.
TEST(ThreadDetail, AReplyChainOfTwoHundredThousandMessages) {
  constexpr int kDepth = 200'000;
  LiveServer live;
  live.write_snapshot(reply_chain(kDepth));
  live.json("/threads");  // loads

  auto client = live.client();
  client.set_read_timeout(300);
  const auto res = client.Get("/threads/m0?snippets=1", live.auth());
  ASSERT_TRUE(res) << "no answer: the server died";
  ASSERT_EQ(res->status, 200);
  // Checked as text: even a validating pass over the 70 MB answer doubles the time under ASan.
  const std::string& text = res->body;
  // The trailing comma makes each number match in full. Depth counts from zero, so the last of
  // 200,000 messages sits at 199,999.
  EXPECT_NE(text.find(R"("messageCount":200000,)"), std::string::npos);
  EXPECT_NE(text.find(R"({"emailId":"m199999",)"), std::string::npos);
  EXPECT_NE(text.find(R"("depth":199999,)"), std::string::npos);
  // The deepest message closes first with an empty children list. Each of its 199,999 ancestors
  // then adds the end of its own list, its snippet and a brace, and the last brace closes the
  // answer itself.
  std::string closing = R"("children":[],"bodySnippet":"Reply"})";
  for (int i = 1; i < kDepth; ++i) closing += R"(],"bodySnippet":"Reply"})";
  closing += "}";
  EXPECT_TRUE(text.ends_with(closing)) << "every level closes after the deepest message";
  EXPECT_EQ(live.get("/health")->status, 200);
}

TEST(ThreadDetail, EveryAnswerAboutADeepChain) {
  LiveServer live;
  live.write_snapshot(reply_chain(20'000));
  auto client = live.client();
  client.set_read_timeout(300);
  for (const char* path :
       {"/threads", "/threads?q=chain", "/thread-facets?q=chain", "/timeline/months",
        "/attachments", "/threads/m5?snippets=1&whole=1", "/audit-trail/m0",
        "/relationship-intelligence/ann@x.org", "/project-brief", "/demo/timeline?q=chain"}) {
    const auto res = client.Get(path, live.auth());
    ASSERT_TRUE(res) << path << ": no answer, the server died";
    EXPECT_EQ(res->status, 200) << path;
  }
}

TEST(RequestBodies, NestingBeyondTheLimitIsRefusedAndTheServerAnswersOn) {
  LiveServer live;
  auto client = live.client();
  // The brackets are balanced, so the text is valid JSON and only its depth of 100,001 can be the
  // ground for refusal.
  const std::string deep =
      "{\"message\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  for (const char* path : {"/ui_error", "/save-bug-report", "/update-config"}) {
    const auto res = client.Post(path, live.auth(), deep, "application/json");
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 422) << path;
    EXPECT_EQ(Json::parse(res->body)["detail"][0]["msg"], "value nests too deeply") << path;
  }
  // With the enclosing object this is 201 levels and must still be accepted, so the limit has to
  // lie between that and the refused depth.
  const std::string fine = "{\"message\":" + std::string(200, '[') + std::string(200, ']') + "}";
  const auto res = client.Post("/ui_error", live.auth(), fine, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(live.get("/health")->status, 200);
}

}  // namespace
}  // namespace kivrel::api
