// Missing messages over real Maildir files: a reply chain with its middle message removed and a
// conversation-index chain with a level removed, through the thread detail, the thread list,
// the search syntax and the gap list.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "api/control/refresh_endpoints.h"
#include "api_request_support.h"
#include "api_test_support.h"
#include "outlook/installation.h"

namespace kivrel::api::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The 22-byte index header and the same with two reply levels; the one-level index between
// them belonged to the removed message.
constexpr const char* kIndexRoot = "ARAREhMUFRYXGBkaGxwdHh8gISIjJA==";
constexpr const char* kIndexTwoLevels = "ARAREhMUFRYXGBkaGxwdHh8gISIjJAAAABABAAAAIAI=";
// The removed message's index as the API reports it, in hex instead of base64. Its 54 digits are
// 27 bytes: the 22-byte header and one 5-byte reply level, where the two-level index above has 32
// bytes.
constexpr const char* kIndexRemovedHex = "01101112131415161718191a1b1c1d1e1f20212223240000001001";

// The headers must end with a line break, since MIME-Version is appended straight after them. The
// blank line and a one-word body follow.
void write_mail(const fs::path& dir, const std::string& name, const std::string& headers) {
  kivrel::testing::write_file(dir / name, headers +
                                              "MIME-Version: 1.0\r\nContent-Type: text/plain; "
                                              "charset=utf-8\r\n\r\nHello\r\n");
}

// Gives each test its own Maildir and a server that has imported it through a full refresh. The
// five messages make three threads: one with a gap shown by reply headers, one with a gap shown by
// the conversation index, and one without a gap.
class ThreadGapsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path cur = mail_.path() / "Maildir" / "cur";
    for (const char* sub : {"cur", "new", "tmp"})
      fs::create_directories(mail_.path() / "Maildir" / sub);
    // <m2@gaps.test> (Bob to Ann, 10:00) and the index's first reply level were removed.
    write_mail(cur, "1.M1:2,S",
               "Message-ID: <m1@gaps.test>\r\nFrom: Ann <ann@acme.test>\r\nTo: Bob "
               "<bob@acme.test>\r\nSubject: Budget\r\nDate: Mon, 01 Jan 2024 09:00:00 +0000\r\n");
    // In-Reply-To names the removed m2, and the folded References header lists m1 just before it.
    // Together they place the gap between m1 and m3.
    write_mail(cur, "3.M3:2,S",
               "Message-ID: <m3@gaps.test>\r\nIn-Reply-To: <m2@gaps.test>\r\nReferences: "
               "<m1@gaps.test>\r\n <m2@gaps.test>\r\nFrom: Ann <ann@acme.test>\r\nTo: Bob "
               "<bob@acme.test>\r\nCc: cat@acme.test\r\nSubject: Re: Re: Budget\r\nDate: Mon, 01 "
               "Jan 2024 11:00:00 +0000\r\n");
    // This message and the next carry no In-Reply-To or References, so their indexes are the only
    // header evidence that a message between them is missing.
    write_mail(cur, "4.M4:2,S",
               std::string("Message-ID: <t1@gaps.test>\r\nThread-Index: ") + kIndexRoot +
                   "\r\nFrom: dan@acme.test\r\nTo: eve@acme.test\r\nSubject: Plans\r\nDate: Tue, "
                   "02 Jan 2024 09:00:00 +0000\r\n");
    write_mail(cur, "6.M6:2,S",
               std::string("Message-ID: <t3@gaps.test>\r\nThread-Index: ") + kIndexTwoLevels +
                   "\r\nFrom: dan@acme.test\r\nTo: eve@acme.test\r\nSubject: RE: Plans\r\nDate: "
                   "Tue, 02 Jan 2024 11:00:00 +0000\r\n");
    // A lone message with nothing missing, against which the gap filters are checked.
    write_mail(cur, "7.M7:2,S",
               "Message-ID: <x1@gaps.test>\r\nFrom: fay@acme.test\r\nTo: gil@acme.test\r\n"
               "Subject: Lunch\r\nDate: Wed, 03 Jan 2024 12:00:00 +0000\r\n");

    outlook::Profile profile;
    profile.stores.push_back({mail_.path() / "Maildir", "me@acme.test"});
    ApiServerOptions options;
    options.installation = outlook::mailbox_files_installation(profile);
    live_ = std::make_unique<LiveServer>(options);
    // Written before the refresh starts, because the refresh depends on it. A range of 36500 days,
    // about a hundred years, keeps the 2024 messages inside the indexed period.
    write_config(*live_, Json{{"first_run_complete", true},
                              {"mailbox", {{"account_name", "me@acme.test"}}},
                              {"indexing", {{"time_range_days", 36500}}}});
    live_->json("/meta");
    ASSERT_EQ(post_json(*live_, "/refresh-data", R"({"mode": "full"})")["status"], "started");
    // The refresh runs in the background after answering started, so this waits up to 600 times
    // 100 ms, one minute, for it to end.
    for (int i = 0; i < 600 && live_->ctx().refresh->running; ++i)
      std::this_thread::sleep_for(100ms);
    // Catches a refresh that timed out as well as one that missed a file. A fatal failure in SetUp
    // keeps the test body from running.
    ASSERT_EQ(live_->json("/meta")["eventCount"], 5);
  }

  // The listed thread whose messages include the one with this subject.
  Json thread_with(const std::string& subject) {
    // Asks with gaps=1 so that the returned record carries status and missingCount, which the
    // plain list leaves out.
    for (const Json& t : live_->json("/threads?gaps=1")) {
      const Json detail = live_->json("/threads/" + t["threadId"].get<std::string>());
      // Searches the dumped text, so a subject at any depth of the tree is found. The quotes make
      // it match whole: Budget does not match inside Re: Re: Budget. A subject that JSON would
      // escape could not be found this way.
      if (detail.dump().find("\"subject\":\"" + subject + "\"") != std::string::npos) return t;
    }
    // No match fails the test and returns null, so the caller's later checks fail as well.
    ADD_FAILURE() << subject;
    return Json();
  }

  // Declared before the server, so the mail folder is removed only after the server has stopped.
  TempDir mail_;
  std::unique_ptr<LiveServer> live_;
};

// The nodes of a tree, depth-first.
void nodes_of(const Json& tree, std::vector<const Json*>& out) {
  // Stores pointers into the tree rather than copies, so the tree must outlive the list.
  out.push_back(&tree);
  for (const Json& c : tree["children"]) nodes_of(c, out);
}

TEST_F(ThreadGapsTest, EachRemovedMessageIsFoundOnceWithItsEvidence) {
  const Json gaps = live_->json("/gaps");
  EXPECT_EQ(gaps["missingCount"], 2);
  EXPECT_EQ(gaps["threadsWithGaps"], 2);
  // Keyed by subject, so the checks below do not depend on the order in which the threads are
  // listed.
  std::map<std::string, Json> by_subject;
  for (const Json& t : gaps["threads"]) {
    ASSERT_EQ(t["missing"].size(), 1u);
    by_subject[t["missing"][0]["subject"].get<std::string>()] = t["missing"][0];
  }
  ASSERT_EQ(by_subject.size(), 2u);

  const Json& budget = by_subject["Budget"];
  EXPECT_EQ(budget["messageId"], "<m2@gaps.test>");
  EXPECT_EQ(budget["sender"]["address"], "bob@acme.test");  // the real sender
  ASSERT_EQ(budget["namedBy"].size(), 1u);
  EXPECT_EQ(budget["namedBy"][0]["via"], "in-reply-to");
  // Sent after the message it answered and before its reply, as the removed one was.
  const Json m1 = live_->json("/threads/" + budget["parentId"].get<std::string>());
  // Compared with the stored timestamps and not with the Date headers, so the check holds whatever
  // form the import gives a time.
  EXPECT_EQ(budget["earliest"], m1["tree"]["timestamp"]);
  EXPECT_EQ(budget["latest"], budget["namedBy"][0]["timestamp"]);
  // The times share one layout that runs from year to second, so comparing them as text compares
  // them in time.
  EXPECT_LT(budget["earliest"].get<std::string>(), budget["latest"].get<std::string>());
  std::vector<std::string> fields;
  for (const Json& e : budget["evidence"]) fields.push_back(e["field"]);
  // The fields that were worked out rather than read, in the order the answer gives them. The
  // message id is not among them, as m3 names it outright.
  EXPECT_EQ(fields, (std::vector<std::string>{"earliest", "latest", "sender", "to", "subject"}));

  const Json& plans = by_subject["Plans"];
  // No surviving header names this message, so it has no message id and is known only by its
  // index.
  EXPECT_TRUE(plans["messageId"].is_null());
  EXPECT_EQ(plans["conversationIndex"], kIndexRemovedHex);
  // Both surviving messages go from dan to eve, so the one between them is expected to be eve's
  // reply.
  EXPECT_EQ(plans["sender"]["address"], "eve@acme.test");
  EXPECT_EQ(plans["namedBy"][0]["via"], "conversation-index");
  EXPECT_LT(plans["earliest"].get<std::string>(), plans["latest"].get<std::string>());

  // Filters: by probable sender and by the dates it can have been sent in.
  EXPECT_EQ(live_->json("/gaps?sender=BOB")["threads"].size(), 1u);
  // The Budget gap lies between 09:00 and 11:00 on 1 January and the Plans gap between the same
  // hours on 2 January, so one is left here.
  EXPECT_EQ(live_->json("/gaps?after=2024-01-02")["threads"].size(), 1u);
  // The named day itself counts: Budget's gap falls on 1 January and is still found.
  EXPECT_EQ(live_->json("/gaps?before=2024-01-01")["threads"].size(), 1u);
  EXPECT_EQ(live_->json("/gaps?after=2024-02-01")["threads"].size(), 0u);
}

TEST_F(ThreadGapsTest, ThreadDetailPlacesTheGapOnlyWhenAsked) {
  const Json listed = thread_with("Re: Re: Budget");
  EXPECT_EQ(listed["status"], "gaps");
  EXPECT_EQ(listed["missingCount"], 1);
  const std::string id = listed["threadId"];

  // The default answer is the forest's own record, byte for byte.
  const auto plain = live_->get("/threads/" + id);
  ASSERT_EQ(plain->status, 200);
  const Json body = Json::parse(plain->body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"threadId", "subject", "messageCount", "participants",
                                            "participantMap", "tree"}));
  // Takes the thread straight from the server's loaded data, past HTTP, to compare the answer with
  // what the forest itself writes.
  const auto root = live_->ctx().data()->builder->get_thread_by_id(id);
  ASSERT_TRUE(root);
  EXPECT_EQ(body["tree"].dump(), root->to_dict(true).dump());

  const Json with = live_->json("/threads/" + id + "?gaps=1");
  EXPECT_EQ(with["missingCount"], 1);
  std::vector<const Json*> nodes;
  nodes_of(with["tree"], nodes);
  // The two stored messages and the one missing between them.
  ASSERT_EQ(nodes.size(), 3u);
  const Json* gap = nullptr;
  // Only a gap node has the missing key, which is how a reader of the tree tells it from a stored
  // message.
  for (const Json* n : nodes)
    if (n->contains("missing")) gap = n;
  ASSERT_NE(gap, nullptr);
  EXPECT_EQ((*gap)["messageId"], "<m2@gaps.test>");
  // Below the message it answered, its reply below it.
  EXPECT_EQ((*gap)["depth"], 1);
  ASSERT_EQ((*gap)["children"].size(), 1u);
  EXPECT_EQ((*gap)["children"][0]["subject"], "Re: Re: Budget");
  EXPECT_EQ((*gap)["children"][0]["depth"], 2);
  EXPECT_EQ(with["tree"]["subject"], "Budget");
  // The reply has moved below the gap and is not also listed under the root, so the root still has
  // one child.
  EXPECT_EQ(with["tree"]["childCount"], 1);

  // The audit trail names it too, only when asked.
  EXPECT_FALSE(live_->json("/audit-trail/" + id).contains("gaps"));
  const Json trail = live_->json("/audit-trail/" + id + "?gaps=1")["gaps"];
  EXPECT_EQ(trail["missingCount"], 1);
  EXPECT_EQ(trail["missing"][0]["messageId"], "<m2@gaps.test>");
}

TEST_F(ThreadGapsTest, StatusInTheListAndAsASearchTerm) {
  EXPECT_EQ(thread_with("Lunch")["status"], "complete");
  // Without gaps=1 the list records carry no status at all, not even for complete threads.
  for (const Json& t : live_->json("/threads")) EXPECT_FALSE(t.contains("status"));
  // Sorts the subjects so that list order does not matter. The query goes into the URL as written,
  // so callers encode spaces as %20 themselves.
  const auto subjects = [&](const std::string& q) {
    std::vector<std::string> out;
    for (const Json& t : live_->json("/threads?syntax=extended&q=" + q))
      out.push_back(t["subject"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(subjects("has:gaps"), (std::vector<std::string>{"Budget", "Plans"}));
  EXPECT_EQ(subjects("-has:gaps"), (std::vector<std::string>{"Lunch"}));
  EXPECT_EQ(subjects("has:gaps%20OR%20lunch"),
            (std::vector<std::string>{"Budget", "Lunch", "Plans"}));
  // Terms side by side must both hold: has:gaps alone finds two threads and the word plans narrows
  // them to one.
  EXPECT_EQ(subjects("has:gaps%20plans"), (std::vector<std::string>{"Plans"}));
}

}  // namespace
}  // namespace kivrel::api::testing
