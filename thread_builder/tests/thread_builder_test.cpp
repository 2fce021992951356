// Linking: node creation, the three passes with their orders, scores and ties, loops in reply
// headers, the latest-activity order, node records and the console lines.

#include "thread_builder/thread_builder.h"

#include <gtest/gtest.h>

#include "thread_builder/tests/event_factory.h"

namespace kivrel {
namespace {

using testing::Ev;
using testing::make_events;

// The result of one build with all that the tests look at. Members are destroyed in reverse order,
// so the builder goes before the events it was given.
struct Built {
  std::shared_ptr<const EventArray> events;
  std::unique_ptr<ThreadBuilder> builder;
  std::string console;

  // `id` must belong to a node; the message names the id when it does not.
  const ThreadNode& node(const std::string& id) const {
    const ThreadNode* n = builder->find_node(id);
    EXPECT_NE(n, nullptr) << id;
    return *n;
  }
  // Gives "-" for a root, so that expected parents can be written as plain strings.
  std::string parent_of(const std::string& id) const {
    const ThreadNode* p = node(id).parent;
    return p ? std::string(*p->email_id) : "-";
  }
  // Keeps the order of threads(), which the sorting tests compare.
  std::vector<std::string> thread_ids() const {
    std::vector<std::string> out;
    for (const ThreadNode* r : builder->threads()) out.push_back(r->get_thread_id());
    return out;
  }
};

// Runs a build with standard output captured. The builder is constructed before the capture
// starts, so `console` holds just what build() prints, and the capture ends before a test makes
// its assertions.
Built build(const std::vector<Ev>& evs) {
  Built b{make_events(evs), nullptr, ""};
  b.builder = std::make_unique<ThreadBuilder>(b.events);
  ::testing::internal::CaptureStdout();
  b.builder->build();
  b.console = ::testing::internal::GetCapturedStdout();
  return b;
}

// The console text is compared whole, so this also pins the wording and order of the lines, and
// that each pass reports its count even when it has nothing to link.
TEST(ThreadBuilderTest, EmptyArrayPrintsZeroCounts) {
  const Built b = build({});
  EXPECT_TRUE(b.builder->threads().empty());
  EXPECT_EQ(b.console,
            "[ThreadBuilder] Building threads from 0 events\n"
            "[ThreadBuilder] Created 0 nodes\n"
            "[ThreadBuilder] Indexed 0 Message-IDs\n"
            "[ThreadBuilder] Linked 0 nodes via In-Reply-To headers\n"
            "[ThreadBuilder] Linked 0 additional nodes via Conversation-Index\n"
            "[ThreadBuilder] Linked 0 additional nodes via heuristics\n"
            "[ThreadBuilder] Found 0 conversation threads\n");
}

TEST(ThreadBuilderTest, EventsWithoutIdAreNoNodesAndRepeatedIdsReplaceInPlace) {
  // The factory turns the blank id into an absent one. Of the five events, that one gets no node
  // and the second "a" takes the place of the first, which leaves the three nodes a, b and r.
  const Built b = build({{.id = "a", .subject = "first a", .mid = "<a1>"},
                         {.id = "", .mid = "<blank>"},
                         {.id = "b", .mid = "<b>"},
                         {.id = "a", .subject = "second a", .mid = "<a2>"},
                         {.id = "r", .irt = "<blank>"}});
  ASSERT_EQ(b.builder->nodes().size(), 3u);
  EXPECT_EQ(b.builder->nodes()[0]->subject, "second a");  // later event, first position
  EXPECT_EQ(*b.builder->nodes()[1]->email_id, "b");
  EXPECT_EQ(b.parent_of("r"), "-");  // the event without id cannot be a parent
  EXPECT_NE(b.console.find("Building threads from 5 events\n"), std::string::npos);
  EXPECT_NE(b.console.find("Created 3 nodes\n"), std::string::npos);
  EXPECT_EQ(b.thread_ids().size(), 3u);
}

TEST(ThreadBuilderTest, ReplyToAReplacedNodeStaysInTheForest) {
  // "a" is replaced by a later event with another Message-ID: a reply to the first one's
  // Message-ID must not hang below a node that is no longer part of the forest.
  const Built b = build({{.id = "a", .mid = "<old>"},
                         {.id = "r", .ts = "2025-01-02T00:00:00", .irt = "<old>"},
                         {.id = "a", .mid = "<new>"}});
  EXPECT_EQ(b.parent_of("r"), "-");
  EXPECT_EQ(b.builder->find_by_message_id("<old>"), nullptr);
  // "r" is dated and "a" is not, so "r" sorts first although "a" holds the first position among
  // the events.
  EXPECT_EQ(b.thread_ids(), (std::vector<std::string>{"r", "a"}));
}

TEST(ThreadBuilderTest, InReplyToLinksReplyUnderItsParent) {
  // The reply A stands before its parent B in the array, so a link must not depend on the parent
  // having been seen first.
  const Built b = build({{.id = "A", .irt = "<b>"},
                         {.id = "B", .mid = "<b>"},
                         {.id = "S", .mid = "<s>", .irt = "<s>"}});
  const ThreadNode& a = b.node("A");
  EXPECT_EQ(b.parent_of("A"), "B");
  EXPECT_EQ(a.connection_method, ConnectionMethod::kInReplyTo);
  EXPECT_EQ(a.connection_confidence, 1.0);
  EXPECT_EQ(a.get_depth(), 1);
  EXPECT_EQ(a.get_thread_id(), "B");
  EXPECT_TRUE(b.node("B").is_root());
  // A message that no pass has linked keeps the unknown method and a confidence of 0.
  EXPECT_EQ(b.node("B").connection_method, ConnectionMethod::kUnknown);
  EXPECT_EQ(b.node("B").connection_confidence, 0.0);
  EXPECT_EQ(b.parent_of("S"), "-");  // names its own Message-ID
  EXPECT_NE(b.console.find("Linked 1 nodes via In-Reply-To headers"), std::string::npos);
}

TEST(ThreadBuilderTest, HeaderLoopsAreBrokenSoEveryMessageKeepsAThread) {
  struct Case {
    const char* name;
    std::vector<Ev> events;
    std::vector<std::string> parents;  // parent of each event, in event order
  };
  // The last event of each case stays the root, because its link would close the loop. In the ring
  // of three, A goes below C and B below A; C below B would then make C its own ancestor, so that
  // link is dropped.
  const std::vector<Case> cases = {
      {"two name each other",
       {{.id = "A", .mid = "<a>", .irt = "<b>"}, {.id = "B", .mid = "<b>", .irt = "<a>"}},
       {"B", "-"}},
      {"ring of three",
       {{.id = "A", .mid = "<a>", .irt = "<c>"},
        {.id = "B", .mid = "<b>", .irt = "<a>"},
        {.id = "C", .mid = "<c>", .irt = "<b>"}},
       {"C", "A", "-"}},
      {"two copies replying to their shared Message-ID",
       {{.id = "A", .mid = "<m>", .irt = "<m>"}, {.id = "B", .mid = "<m>", .irt = "<m>"}},
       {"B", "-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Built b = build(c.events);
    for (std::size_t i = 0; i < c.events.size(); ++i)
      EXPECT_EQ(b.parent_of(c.events[i].id), c.parents[i]) << c.events[i].id;
    // One thread with the full count shows that dropping a link neither split the conversation nor
    // lost a message.
    ASSERT_EQ(b.builder->threads().size(), 1u);
    const auto summary = ThreadBuilder::get_thread_summary(*b.builder->threads()[0]);
    EXPECT_EQ(summary["messageCount"], c.events.size());
    // Trees built on demand end too, each message once.
    for (const Ev& e : c.events) {
      // The tree is asked for from each member in turn, since a walk along the reply headers can
      // enter the loop at any of them.
      const auto tree = b.builder->build_thread_on_demand(e.id);
      ASSERT_NE(tree, nullptr);
      EXPECT_EQ(ThreadBuilder::get_thread_summary(*tree)["messageCount"], c.events.size());
    }
  }
}

TEST(ThreadBuilderTest, ConversationIndexHangsRepliesUnderTheNearestShallowerLevel) {
  // The header is 44 hex digits, or 22 bytes, and each block of ten digits adds one reply level.
  // So "top" has 44 digits, "mid1" and "mid2" have 54 and "deep" has 64.
  const std::string h(44, 'a');
  const std::string block = "0000000a00";
  const Built b =
      build({{.id = "deep", .ts = "2025-01-04T00:00:00", .ci = h + block + block},
             {.id = "top", .ts = "2025-01-01T00:00:00", .ci = h},
             {.id = "mid2", .ts = "2025-01-03T00:00:00", .ci = h + block},
             {.id = "mid1", .ts = "2025-01-02T00:00:00", .ci = h + block},
             {.id = "lone", .ci = std::string(44, 'b') + block},
             {.id = "twinA", .ci = std::string(44, 'c') + block},
             {.id = "twinB", .ci = std::string(44, 'c') + block},
             {.id = "shortA", .ci = "0102"},
             {.id = "shortB", .ci = "0102"},
             // Headers alike in their first 11 bytes: two conversations.
             {.id = "halfA", .ci = std::string(22, 'd') + std::string(22, 'e')},
             {.id = "halfB", .ci = std::string(22, 'd') + std::string(22, 'f') + block}});
  EXPECT_EQ(b.parent_of("mid1"), "top");
  EXPECT_EQ(b.parent_of("mid2"), "top");
  // Both "mid1" and "mid2" are one level above "deep"; the later one, of 3 January, becomes the
  // parent.
  EXPECT_EQ(b.parent_of("deep"), "mid2");
  EXPECT_EQ(b.node("deep").connection_method, ConnectionMethod::kConversationIndex);
  EXPECT_EQ(b.node("deep").connection_confidence, 0.8);
  // Children in link order: the sorted order of the group.
  ASSERT_EQ(b.node("top").children.size(), 2u);
  EXPECT_EQ(*b.node("top").children[0]->email_id, "mid1");
  // These stay roots for different reasons. "top" is the shallowest of its group, "lone" has no
  // other message with its header, and the twins are equally deep. "0102" is shorter than a
  // header, so two equal values make no conversation, and the halves differ in the second part of
  // their headers.
  for (const char* root : {"top", "lone", "twinA", "twinB", "shortA", "shortB", "halfA", "halfB"})
    EXPECT_EQ(b.parent_of(root), "-") << root;
  EXPECT_NE(b.console.find("Linked 3 additional nodes via Conversation-Index"), std::string::npos);
}

TEST(ThreadBuilderTest, HeuristicScoreThresholdsAndWindow) {
  struct Case {
    const char* name;
    // With no sender, cc or bcc set, these lists are the complete participant sets.
    std::vector<std::string> parent_people, child_people;
    std::string parent_ts, child_ts;
    bool linked;
  };
  const std::string t0 = "2025-03-01T00:00:00";
  // The score is shared ÷ union × (1 - hours/168) and must be above 0.3. At 100 hours, 2/3 ×
  // 68/168 gives 0.270. With equal sets the limit is 117.6 hours, and 21:35 on the fifth day is
  // 117.58. The case of exactly 0.3 shares 3 of 5 at 84 hours, 0.6 × 0.5; halving is exact in
  // binary, so it tests that the comparison is strict.
  const std::vector<Case> cases = {
      {"ratio 2/3 at 24 hours scores 0.571",
       {"a", "b"},
       {"a", "b", "c"},
       t0,
       "2025-03-02T00:00:00",
       true},
      {"ratio 2/3 at 100 hours scores 0.270",
       {"a", "b"},
       {"a", "b", "c"},
       t0,
       "2025-03-05T04:00:00",
       false},
      {"equal times are not earlier", {"a", "b"}, {"a", "b"}, t0, t0, false},
      {"168 hours scores zero", {"a", "b"}, {"a", "b"}, t0, "2025-03-08T00:00:00", false},
      {"just inside 117.6 hours", {"a", "b"}, {"a", "b"}, t0, "2025-03-05T21:35:00", true},
      {"score of exactly 0.3 links nothing",
       {"a", "b", "c", "d"},
       {"a", "b", "c", "e"},
       t0,
       "2025-03-04T12:00:00",
       false},
      {"ratio 0.3 never links",
       {"a", "b", "c"},
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"},
       t0,
       "2025-03-01T00:00:01",
       false},
      {"unparseable child time", {"a"}, {"a"}, t0, "soon", false},
      {"unparseable parent time", {"a"}, {"a"}, "yesterday", t0, false},
      {"fractions of a second count",
       {"a"},
       {"a"},
       "2025-03-01T00:00:00.000001",
       "2025-03-01T00:00:00.000002",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two subjects differ in prefix and case but normalise to the same "plan", so people and
    // times alone decide each case.
    const Built b =
        build({{.id = "P", .subject = "Plan", .ts = c.parent_ts, .to = c.parent_people},
               {.id = "C", .subject = "RE: plan", .ts = c.child_ts, .to = c.child_people}});
    EXPECT_EQ(b.parent_of("C"), c.linked ? "P" : "-");
    // The earlier message must never hang below the later one, nor below one of equal or
    // unreadable time.
    EXPECT_EQ(b.parent_of("P"), "-");
    if (c.linked) {
      EXPECT_EQ(b.node("C").connection_method, ConnectionMethod::kHeuristic);
    }
  }
}

TEST(ThreadBuilderTest, HeuristicPrefersTheBestScoreAndThenTheFirstCandidate) {
  // All have the same people, so only time separates the candidates. For "child" at 18:00, "late"
  // is 6 hours away and scores 1 - 6/168 = 0.964, while each tie is 12 hours away and scores
  // 0.929.
  const Built b = build({
      {.id = "late", .subject = "x", .ts = "2025-03-01T12:00:00", .to = {"a", "b"}},
      {.id = "tieA", .subject = "x", .ts = "2025-03-01T06:00:00", .to = {"a", "b"}},
      {.id = "tieB", .subject = "x", .ts = "2025-03-01T06:00:00", .to = {"a", "b"}},
      {.id = "child", .subject = "Fwd: X", .ts = "2025-03-01T18:00:00", .to = {"a", "b"}},
      {.id = "other", .subject = "y", .ts = "2025-03-01T06:00:00", .to = {"a", "b"}},
      {.id = "blank", .subject = "Re:", .ts = "2025-03-01T19:00:00", .to = {"a", "b"}},
  });
  EXPECT_EQ(b.parent_of("child"), "late");  // closest in time scores best
  EXPECT_EQ(b.parent_of("late"), "tieA");   // equal scores: first in nodes order
  // A parent must be strictly earlier, so neither of the two ties can take the other.
  EXPECT_EQ(b.parent_of("tieB"), "-");      // same time as tieA
  // No other message has the subject "y", so there is no candidate even though people and times
  // would fit.
  EXPECT_EQ(b.parent_of("other"), "-");
  EXPECT_EQ(b.parent_of("blank"), "-");  // empty normalised subject takes no part
  // The two links are "child" below "late" and "late" below "tieA".
  EXPECT_NE(b.console.find("Linked 2 additional nodes via heuristics"), std::string::npos);
}

TEST(ThreadBuilderTest, PassesOnlyConsiderMessagesStillWithoutParent) {
  const std::string h(44, 'f');
  // The index of "reply" lies between those of "root" and "conv" in length and in text order, so
  // "conv" could meet it before "root" if it still took part in the second pass.
  const Built b = build({
      {.id = "root", .subject = "s", .ts = "2025-01-01T00:00:00", .mid = "<r>", .ci = h},
      {.id = "reply", .subject = "s", .ts = "2025-01-01T01:00:00", .irt = "<r>", .ci = h + "00"},
      {.id = "conv", .subject = "s", .ts = "2025-01-01T02:00:00", .ci = h + "0000000000"},
  });
  EXPECT_EQ(b.node("reply").connection_method, ConnectionMethod::kInReplyTo);
  EXPECT_EQ(b.parent_of("conv"), "root");  // "reply" left the group after pass 1
  EXPECT_EQ(b.node("conv").connection_method, ConnectionMethod::kConversationIndex);
}

TEST(ThreadBuilderTest, ThreadsSortByLatestActivityKeepingFirstAppearanceOnTies) {
  const Built b = build({
      {.id = "old", .ts = "2025-01-01T00:00:00", .mid = "<old>"},
      {.id = "tie1", .ts = "2025-02-01T00:00:00"},
      {.id = "none"},
      {.id = "tie2", .ts = "2025-02-01T00:00:00"},
      {.id = "late-reply", .ts = "2025-03-01T00:00:00", .irt = "<old>"},
  });
  // "old" leads because of its reply in March, not its own date in January. The ties keep their
  // array order, and "none", which has no time at all, goes last although it stands before "tie2"
  // in the array.
  EXPECT_EQ(b.thread_ids(), (std::vector<std::string>{"old", "tie1", "tie2", "none"}));
  // The result is the timestamp text as the reply carries it, not a parsed value.
  EXPECT_EQ(ThreadBuilder::_get_thread_latest_timestamp(*b.builder->threads()[0]),
            "2025-03-01T00:00:00");
  EXPECT_NE(b.console.find("Found 4 conversation threads"), std::string::npos);
}

TEST(ThreadBuilderTest, NodeRecordNestsChildrenWithDepthAndKeyOrder) {
  // A chain of three, r above c above g, linked by reply headers alone; c and g have no subject,
  // time or sender.
  auto events = make_events(
      {{.id = "r", .subject = "Plan", .ts = "2025-01-01T00:00:00", .mid = "<r>", .from = "a@x"},
       {.id = "c", .mid = "<c>", .irt = "<r>"},
       {.id = "g", .irt = "<c>"}});
  ThreadBuilder builder(events);
  ::testing::internal::CaptureStdout();
  // The captured lines are thrown away; the capture just keeps them out of the test's own output.
  builder.build();
  ::testing::internal::GetCapturedStdout();
  const auto record = builder.threads()[0]->to_dict();
  std::vector<std::string> keys;
  // An ordered JSON object keeps insertion order, so comparing this list checks the order of the
  // keys as well as their presence.
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"emailId", "subject", "timestamp", "messageId",
                                            "inReplyTo", "depth", "isRoot", "childCount",
                                            "connectionMethod", "connectionConfidence", "sender",
                                            "to", "cc", "attachments", "direction", "children"}));
  // The factory sets no sender name, and the missing name must appear as null and not be left out.
  EXPECT_EQ(record["sender"], (nlohmann::ordered_json{{"name", nullptr}, {"address", "a@x"}}));
  EXPECT_EQ(record["inReplyTo"], nullptr);
  const auto& child = record["children"][0];
  const auto& grandchild = child["children"][0];
  EXPECT_EQ(record["depth"], 0);
  EXPECT_EQ(child["depth"], 1);
  EXPECT_EQ(grandchild["depth"], 2);
  EXPECT_EQ(record["childCount"], 1);
  EXPECT_EQ(grandchild["childCount"], 0);
  // A leaf carries an empty list, so readers can walk `children` without testing for the key.
  EXPECT_EQ(grandchild["children"], nlohmann::ordered_json::array());
  EXPECT_EQ(child["connectionMethod"], "in-reply-to");
  EXPECT_EQ(grandchild["timestamp"], nullptr);
  // Without nesting the key is left out altogether, but the depth is still counted from the root:
  // 2 for g.
  EXPECT_FALSE(builder.find_node("c")->to_dict(false).contains("children"));
  EXPECT_EQ(builder.find_node("g")->to_dict(false)["depth"], 2);
}

TEST(ThreadBuilderTest, SubjectNormalisation) {
  // Known prefixes are stripped repeatedly and in any case, while "AW:", "Re[2]:" and "Re :" are
  // not among them and are just lower-cased. Trimming covers the no-break and the ideographic
  // space. Lower-casing follows Unicode: capital sigma becomes ς at the end of a word, and İ
  // becomes i with a combining dot. An invalid byte passes through unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"RE: Fwd: Budget", "budget"},
      {"re:re:budget", "budget"},
      {"  Sv: VS: antw: Antwoord: Plan  ", "plan"},
      {"Re[2]: Budget", "re[2]: budget"},
      {"Re : Budget", "re : budget"},
      {"AW: Budget", "aw: budget"},
      {"Re:", ""},
      {"", ""},
      {"\u00a0FW:\u3000ÄRGER Über", "ärger über"},
      {"RE: ΟΔΟΣ ΣΑΣ", "οδος σας"},
      {"Re: İstanbul", "i\u0307stanbul"},
      {"Re: \xff broken", "\xff broken"},
  };
  for (const auto& [subject, want] : cases)
    EXPECT_EQ(ThreadBuilder::_normalize_subject(subject), want) << subject;
}

TEST(ThreadBuilderTest, ParticipantsAreLowerCasedTrimmedAndSkipBlanks) {
  EventRecord e = testing::make_event({.from = " Alice@X.org ",
                                       .to = {"bob@x.org", ""},
                                       .cc = {"ALICE@x.org"},
                                       .bcc = {"  ", "eve@x.org"}});
  // Alice is both sender and cc in different spellings and counts once; the empty and the
  // all-blank address disappear. The list is sorted, which heuristic_evidence needs for its set
  // intersection.
  EXPECT_EQ(ThreadBuilder::_get_participants(e),
            (std::vector<std::string>{"alice@x.org", "bob@x.org", "eve@x.org"}));
}

TEST(ThreadBuilderTest, TimestampParsing) {
  struct Case {
    const char* text;
    bool ok;
    // Expected sort_us() less `midnight`: negative for an earlier day, and not looked at when `ok`
    // is false.
    std::int64_t us_from_midnight;
  };
  const std::int64_t midnight = parse_iso_timestamp("2025-03-01")->clock_us;
  // An offset is subtracted, so 14:02:07+02:00 is 12:02:07 and 14:02:07-0130 is 15:32:07.
  // parse_iso_timestamp by itself refuses "ZZ", because text is left after the offset, so
  // accepting it is up to _parse_timestamp. 29 February is valid in 2028 and refused in 2025.
  const std::vector<Case> cases = {
      {"2025-03-01T14:02:07", true, (14 * 3600 + 2 * 60 + 7) * 1000000LL},
      {"2025-03-01 14:02:07.5", true, (14 * 3600 + 2 * 60 + 7) * 1000000LL + 500000},
      {"2025-03-01T14:02:07.123456Z", true, (14 * 3600 + 2 * 60 + 7) * 1000000LL + 123456},
      {"2025-03-01", true, 0},
      {"2025-03-01T14:02", true, (14 * 3600 + 2 * 60) * 1000000LL},
      {"2025-03-01T14:02:07+02:00", true, (12 * 3600 + 2 * 60 + 7) * 1000000LL},
      {"2025-03-01T14:02:07-0130", true, (15 * 3600 + 32 * 60 + 7) * 1000000LL},
      {"2025-03-01T14:02:07+02", true, (12 * 3600 + 2 * 60 + 7) * 1000000LL},
      {"2025-02-28T23:00:00", true, -3600LL * 1000000},
      {"2028-02-29T00:00:00", true, parse_iso_timestamp("2028-02-29")->clock_us - midnight},
      {"2025-02-29T00:00:00", false, 0},
      {"2025-03-01T24:00:00", false, 0},
      {"2025-3-1", false, 0},
      {"2025-03-01T14:02:07ZZ", true, (14 * 3600 + 2 * 60 + 7) * 1000000LL},
      {"", false, 0},
      {"garbage", false, 0},
  };
  for (const Case& c : cases) {
    const auto t = ThreadBuilder::_parse_timestamp(std::string_view(c.text));
    // ASSERT stops at the first wrong outcome and names the text that caused it.
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    if (t) {
      EXPECT_EQ(t->sort_us() - midnight, c.us_from_midnight) << c.text;
    }
  }
  // An event without a timestamp gives no value, the same result as unreadable text.
  EXPECT_FALSE(ThreadBuilder::_parse_timestamp(std::nullopt));
}

}  // namespace
}  // namespace kivrel
