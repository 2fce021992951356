// Missing messages: named by In-Reply-To, by References and by conversation-index levels, each
// once, with the time bracket, the probable sender and where each value came from.

#include "thread_builder/thread_gaps.h"

#include <gtest/gtest.h>

#include "thread_builder/tests/event_factory.h"

namespace kivrel {
namespace {

using testing::Ev;

// A conversation index is one hex string: a 44-digit head, then ten digits for each reply level.
// Cutting the last ten digits gives the parent's index, so head + kLevel1 + kLevel2 implies a
// parent at head + kLevel1 and, above that, the head itself.
constexpr const char* kHead = "01d0aa00bb00cc00dd00ee00ff0011223344556677ab";  // 44 hex digits
constexpr const char* kLevel1 = "0000000001";
constexpr const char* kLevel2 = "0000000002";

// Keeps the events and the builder together with the gaps, because the gaps name events by
// position in this array and the thread queries take nodes that the builder hands out.
struct Found {
  std::shared_ptr<EventArray> events;
  std::unique_ptr<ThreadBuilder> builder;
  ThreadGaps gaps;

  // The position of the event with this id.
  std::uint32_t at(const std::string& id) const {
    for (std::uint32_t i = 0; i < events->size(); ++i)
      if ((*events)[i].id == id) return i;
    // ADD_FAILURE does not stop the test, so an unknown id fails here and the caller goes on with
    // position 0.
    ADD_FAILURE() << id;
    return 0;
  }
  // Writes each reply as "id:via", with "~" after the id when the reply is not direct.
  // "c~:references" means c names the message only as an ancestor further up, not as its parent.
  std::vector<std::string> ids_of(const MissingMessage& m) const {
    std::vector<std::string> out;
    for (const auto& r : m.replies)
      out.push_back(*(*events)[r.event].id + (r.direct ? "" : "~") + ":" +
                    std::string(gap_via_text(r.via)));
    return out;
  }
};

// refs: the References header of each event, by position.
Found find(const std::vector<Ev>& evs, const std::vector<std::string>& refs = {}) {
  Found f;
  f.events = std::make_shared<EventArray>();
  for (std::size_t i = 0; i < evs.size(); ++i) {
    EventRecord e = testing::make_event(evs[i]);
    // refs may be shorter than evs, and an empty entry leaves the event as make_event built it.
    if (i < refs.size() && !refs[i].empty()) e.threading.references = refs[i];
    f.events->push_back(std::move(e));
  }
  f.builder = std::make_unique<ThreadBuilder>(f.events);
  ::testing::internal::CaptureStdout();
  f.builder->build();
  ::testing::internal::GetCapturedStdout();
  // The gaps are derived from the threads the builder has made, so build() has to come first.
  f.gaps = ThreadGaps::find(*f.builder);
  return f;
}

// Where a header and an index level point at the same absent parent, one entry is expected, under
// the Message-ID and with in-reply-to as its source.
TEST(ThreadGaps, MissingMessagesByHeaderAndIndex) {
  const std::string head = kHead;
  struct Case {
    const char* name;
    std::vector<Ev> events;
    std::vector<std::string> refs;
    // Per missing message: its Message-ID (or the index it has) and the replies naming it.
    std::vector<std::pair<std::string, std::vector<std::string>>> expected;
  } cases[] = {
      {"in-reply-to names an absent parent",
       {{.id = "a", .ts = "2024-01-01T08:00:00", .mid = "<a@x>"},
        {.id = "c", .ts = "2024-01-01T10:00:00", .mid = "<c@x>", .irt = "<b@x>"}},
       {"", "<a@x> <b@x>"},
       {{"<b@x>", {"c:in-reply-to"}}}},
      {"an absent References entry further up",
       {{.id = "b", .ts = "2024-01-01T09:00:00", .mid = "<b@x>", .irt = "<a@x>"},
        {.id = "c", .ts = "2024-01-01T10:00:00", .mid = "<c@x>", .irt = "<b@x>"}},
       {"", "<a@x>\r\n <b@x>"},
       {{"<a@x>", {"b:in-reply-to", "c~:references"}}}},
      {"named by two replies: one missing message",
       {{.id = "c1", .ts = "2024-01-01T10:00:00", .mid = "<c1@x>", .irt = "<b@x>"},
        {.id = "c2", .ts = "2024-01-01T11:00:00", .mid = "<c2@x>", .irt = "<b@x>"}},
       {},
       {{"<b@x>", {"c1:in-reply-to", "c2:in-reply-to"}}}},
      {"two absent levels of References",
       {{.id = "d", .mid = "<d@x>", .irt = "<c@x>"}},
       {"<a@x> <b@x> <c@x>"},
       {{"<a@x>", {"d~:references"}}, {"<b@x>", {"d~:references"}}, {"<c@x>", {"d:in-reply-to"}}}},
      {"an index level nobody has, no Message-ID anywhere",
       {{.id = "a", .ts = "2024-01-01T08:00:00", .ci = head},
        {.id = "c", .ts = "2024-01-01T10:00:00", .ci = head + kLevel1 + kLevel2}},
       {},
       {{"ci:" + head + kLevel1, {"c:conversation-index"}}}},
      {"an absent index header is missing too",
       {{.id = "b", .ci = head + kLevel1}},
       {},
       {{"ci:" + head, {"b:conversation-index"}}}},
      {"header and index name the same absent parent: once",
       {{.id = "a", .mid = "<a@x>", .ci = head},
        {.id = "c", .mid = "<c@x>", .irt = "<b@x>", .ci = head + kLevel1 + kLevel2}},
       {"", "<a@x> <b@x>"},
       {{"<b@x>", {"c:in-reply-to"}}}},
      {"a parent present by Message-ID but without an index is not missing",
       {{.id = "b", .mid = "<b@x>"}, {.id = "c", .irt = "<b@x>", .ci = head + kLevel1}},
       {},
       {}},
      {"nothing absent",
       {{.id = "a", .mid = "<a@x>"}, {.id = "b", .mid = "<b@x>", .irt = "<a@x>"}},
       {"", "<a@x>"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Found f = find(c.events, c.refs);
    // A missing message without a Message-ID is keyed by "ci:" and its index. One with neither
    // would show as "ci:?", which no expected row contains.
    std::vector<std::pair<std::string, std::vector<std::string>>> got;
    for (const MissingMessage& m : f.gaps.missing())
      got.emplace_back(m.message_id ? *m.message_id : "ci:" + m.conversation_index.value_or("?"),
                       f.ids_of(m));
    // Sorts by key only to make the rows comparable, so the expected rows must be in ascending
    // order as well. The replies inside a row are not sorted, and their order is part of the
    // check.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.expected);
  }
}

// c2 stands before c1 in the array but was sent later, so a value taken by event order and one
// taken by time come from different replies.
TEST(ThreadGaps, InferredFieldsAndWhereTheyCameFrom) {
  const Found f = find(
      {{.id = "a", .subject = "Plan", .ts = "2024-01-01T08:00:00", .mid = "<a@x>", .from = "ann@x"},
       {.id = "c2",
        .subject = "RE: Plan",
        .ts = "2024-01-02T09:00:00",
        .mid = "<c2@x>",
        .irt = "<b@x>",
        .from = "dan@x",
        .to = {"ben@x"}},
       {.id = "c1",
        .subject = "Re: Re: Plan",
        .ts = "2024-01-01T12:00:00",
        .mid = "<c1@x>",
        .irt = "<b@x>",
        .from = "ann@x",
        .to = {"ben@x", "cat@x"},
        .cc = {"eve@x"}}},
      {"", "<a@x> <b@x>", "<a@x> <b@x>"});
  // Has to be an ASSERT, since the next line reads element 0.
  ASSERT_EQ(f.gaps.missing().size(), 1u);
  const MissingMessage& m = f.gaps.missing()[0];
  // Both replies list <a@x> just before <b@x> in References, which places a above the missing
  // message.
  EXPECT_EQ(m.parent_event, f.at("a"));
  // After its present ancestor, before its earliest reply (not the first in event order).
  EXPECT_EQ(m.earliest, "2024-01-01T08:00:00");
  EXPECT_EQ(m.earliest_from, f.at("a"));
  EXPECT_EQ(m.latest, "2024-01-01T12:00:00");
  EXPECT_EQ(m.latest_from, f.at("c1"));
  // The first direct reply in event order answers who and what.
  EXPECT_EQ(m.sender, "ben@x");
  // c2 went to ben@x alone, so he probably wrote what it answers, and c2's own sender dan@x
  // becomes the recipient. c1 would have offered two addresses.
  EXPECT_EQ(m.sender_from, f.at("c2"));
  EXPECT_EQ(m.recipients, std::vector<std::string>{"dan@x"});
  EXPECT_EQ(m.subject, "Plan");
  EXPECT_EQ(m.subject_from, f.at("c2"));
  // The result is a position in missing(), so 0 means the first entry; having no missing parent is
  // kNone.
  EXPECT_EQ(f.gaps.missing_parent_of(f.at("c1")), 0u);
  EXPECT_EQ(f.gaps.missing_parent_of(f.at("a")), MissingMessage::kNone);
  EXPECT_EQ(f.gaps.naming_events(), (std::vector<std::uint32_t>{1, 2}));
}

TEST(ThreadGaps, ThreadStatusFollowsTheForest) {
  // c hangs below a through the subject heuristic; d's thread has nothing missing.
  const Found f =
      find({{.id = "a",
             .subject = "Plan",
             .ts = "2024-01-01T08:00:00",
             .mid = "<a@x>",
             .from = "ann@x",
             .to = {"ben@x"}},
            {.id = "c",
             .subject = "Re: Plan",
             .ts = "2024-01-01T10:00:00",
             .mid = "<c@x>",
             .irt = "<b@x>",
             .from = "ann@x",
             .to = {"ben@x"}},
            {.id = "d", .subject = "Other", .ts = "2024-01-03T10:00:00", .mid = "<d@x>"}});
  const ThreadNode* c = f.builder->find_node("c");
  const ThreadNode* d = f.builder->find_node("d");
  ASSERT_TRUE(c && d);
  while (c->parent) c = c->parent;
  // The loop above has moved c up to its root, so the gap is found from the top of the thread
  // although a reply below names it.
  EXPECT_TRUE(f.gaps.thread_has_gaps(*c));
  EXPECT_FALSE(f.gaps.thread_has_gaps(*d));
  EXPECT_EQ(f.gaps.threads_with_gaps().size(), 1u);
}

TEST(ThreadGaps, ReplyPrefixesAndNamedIds) {
  // Prefixes are removed repeatedly, in either case and with or without a space between them.
  // "Reply all" stays whole because no colon follows the word.
  const std::pair<const char*, const char*> subjects[] = {{"RE: Fwd: Plan", "Plan"},
                                                          {"  re:re:  Plan B ", "Plan B"},
                                                          {"Antw: SV: Plan", "Plan"},
                                                          {"Reply all", "Reply all"},
                                                          {"", ""}};
  for (const auto& [in, out] : subjects) EXPECT_EQ(ThreadGaps::strip_reply_prefixes(in), out) << in;
  // Once there are angle brackets, only complete, non-empty <...> entries count: the loose word,
  // "<>" and the unclosed "<c" are dropped.
  EXPECT_EQ(ThreadGaps::named_ids(" <a@x>\r\n\t<b@x> junk <> <c"),
            (std::vector<std::string_view>{"<a@x>", "<b@x>"}));
  // Without any brackets the text is split at whitespace instead. The results are string_views, so
  // the header text must outlive them, as these literals do.
  EXPECT_EQ(ThreadGaps::named_ids("a@x b@x"), (std::vector<std::string_view>{"a@x", "b@x"}));
}

}  // namespace
}  // namespace kivrel
