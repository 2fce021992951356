// The mailbox owner, outbound messages, open items, index coverage and the scope of a brief.

#include "reports/report_scope.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "reports/report_as_of.h"
#include "tests/support/temp_dir.h"
#include "thread_builder/tests/event_factory.h"

namespace kivrel {
namespace {

using nlohmann::ordered_json;
using testing::Ev;
namespace fs = std::filesystem;

// 2025-06-30T12:00:00 UTC.
const ReportClock::time_point kNow =
    std::chrono::sys_days(std::chrono::year{2025} / 6 / 30) + std::chrono::hours(12);

// Owns a built thread forest for one test. The builder prints while it works, so its output is
// captured and dropped to keep the test log readable.
struct ScopeForest {
  std::shared_ptr<const EventArray> events;
  std::unique_ptr<ThreadBuilder> builder;
  // `events` is declared before `builder`, so it takes its copy of the shared pointer before `evs`
  // is moved into the builder. Swapping the two members would leave `events` null.
  explicit ScopeForest(std::shared_ptr<const EventArray> evs)
      : events(evs), builder(std::make_unique<ThreadBuilder>(std::move(evs))) {
    ::testing::internal::CaptureStdout();
    builder->build();
    ::testing::internal::GetCapturedStdout();
  }
  // These are plain pointers into the builder's forest, so tests keep the ScopeForest in a named
  // variable for as long as they use the roots.
  std::vector<const ThreadNode*> roots() const { return builder->threads(); }
};

// ordered_json iterates in insertion order, so comparing this list with an expected one checks the
// order of the fields as well as their names.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// The items are const, and operator[] on a const object requires the key to exist, so each item
// must carry "threadId".
std::vector<std::string> ids_of(const ordered_json& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item["threadId"]);
  return out;
}

using kivrel::testing::TempDir;

TEST(PrimaryMailboxTest, AccountNameTrimmedAndLowerCasedElseEmpty) {
  TempDir dir;
  struct Case {
    const char* text;  // config.json contents; nullptr: a directory stands where the file goes
    std::string owner;
  };
  // The literals are raw strings, so the \t reaches the JSON parser as an escape and becomes a tab
  // there. The first case therefore needs both spaces and a tab trimmed. The others show that a
  // null, blank or non-string name, a mailbox that is no object, broken JSON and an unreadable
  // path each give an empty owner instead of an exception.
  const Case cases[] = {
      {R"({"mailbox": {"account_name": "  Owner@Example.COM \t"}})", "owner@example.com"},
      {R"({"mailbox": {"account_name": null}})", ""},
      {R"({"mailbox": {"account_name": "   "}})", ""},
      {R"({"mailbox": {"account_name": 7}})", ""},
      {R"({"mailbox": "backup.pst"})", ""},
      {"{ not json", ""},
      {nullptr, ""},
  };
  // The counter gives each case its own path, so the directory made for the last case cannot
  // collide with a file written earlier.
  int n = 0;
  for (const Case& c : cases) {
    const fs::path file = dir / ("config" + std::to_string(n++) + ".json");
    if (c.text) {
      std::ofstream(file) << c.text;
    } else {
      // A directory makes the path exist while its contents cannot be read as a file, which is a
      // different failure from broken JSON.
      fs::create_directories(file);
    }
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Loading a bad config may print, so both streams are captured around this call. The check
    // comes after the captures end, so a failure message still reaches the log.
    const std::string owner = _get_primary_mailbox(config::ConfigStore(file));
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(owner, c.owner) << (c.text ? c.text : "(directory)");
  }
}

// The direction argument is set against the expected answer in the first two checks, so an
// implementation that trusted "direction" would fail both.
TEST(OutboundTest, SenderAddressDecidesNotDirection) {
  const auto message = [](ordered_json sender, const char* direction) {
    return ordered_json{{"sender", std::move(sender)}, {"direction", direction}};
  };
  const ordered_json other = {{"name", "Other"}, {"address", "other@x.org"}};
  const ordered_json owner = {{"name", "Me"}, {"address", " ME@X.org "}};
  EXPECT_FALSE(_is_outbound(message(other, "out"), "me@x.org"));       // Sent folder, someone else
  EXPECT_TRUE(_is_outbound(message(owner, "in"), "me@x.org"));         // Inbox, from the owner
  EXPECT_FALSE(_is_outbound(message(owner, "out"), ""));               // no owner known
  EXPECT_FALSE(_is_outbound(message("me@x.org", "out"), "me@x.org"));  // sender not a record
  EXPECT_FALSE(_is_outbound(ordered_json::object(), "me@x.org"));
}

// A thread of `n` messages a day apart, the last sent `age_days` before kNow by `last_from`.
std::vector<Ev> thread(const std::string& id, int n, int age_days, const std::string& last_from) {
  std::vector<Ev> evs;
  // Ages run down to `age_days` at the last message. With n = 3 and age_days = 10 the offsets are
  // 12, 11 and 10 days, giving 18, 19 and 20 June 2025.
  for (int i = 0; i < n; ++i) {
    const auto day =
        std::chrono::floor<std::chrono::days>(kNow) - std::chrono::days(age_days + (n - 1 - i));
    const std::chrono::year_month_day ymd(day);
    char ts[32];
    // Noon is also kNow's time of day, so each age is a whole number of days and the 90-day limit
    // can be tested exactly.
    std::snprintf(ts, sizeof ts, "%04d-%02u-%02uT12:00:00", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    const std::string mid = "<" + id + "." + std::to_string(i) + ">";
    // The first message takes the bare id, which is what tests later look up and expect as
    // "threadId". Each reply names the message id of the one before, so the builder gets a single
    // unbranched chain. Earlier senders alternate between carol (even i) and bob (odd i), so three
    // messages with the owner last have three participants.
    evs.push_back({.id = i == 0 ? id : id + "." + std::to_string(i),
                   .subject = i == 0 ? "Subject " + id : "Re: Subject " + id,
                   .ts = ts,
                   .mid = mid,
                   .irt = i == 0 ? "" : "<" + id + "." + std::to_string(i - 1) + ">",
                   .from = i == n - 1 ? last_from : (i % 2 ? "bob@client.org" : "carol@client.org"),
                   .to = {"bob@client.org"}});
  }
  return evs;
}

// Threads are laid end to end in one array; the builder separates them again by their reply links,
// so ids must differ between threads.
std::shared_ptr<const EventArray> events_of(const std::vector<std::vector<Ev>>& threads) {
  std::vector<Ev> all;
  for (const auto& t : threads) all.insert(all.end(), t.begin(), t.end());
  return testing::make_events(all);
}

TEST(OpenItemsTest, OwnerWroteLastRecentlyAfterAtLeastTwoMessages) {
  struct Case {
    const char* what;
    std::vector<Ev> events;
    bool open;
  };
  // Each rejected case breaks one condition of the accepted first case. With the arguments 90 and
  // 2, a thread of exactly two messages is refused and one of three is accepted, while an age of
  // 90 days is still accepted and 91 is not.
  const std::vector<Case> cases = {
      {"owner last, 10 days, other letter case", thread("t", 3, 10, "Me@Example.COM"), true},
      {"only two messages", thread("t", 2, 10, "me@example.com"), false},
      {"91 days old", thread("t", 3, 91, "me@example.com"), false},
      {"90 days old to the day", thread("t", 3, 90, "me@example.com"), true},
      {"someone else wrote last", thread("t", 3, 10, "bob@client.org"), false},
  };
  for (const Case& c : cases) {
    const ScopeForest f(testing::make_events(c.events));
    const auto roots = f.roots();
    const ordered_json items = _get_open_items(roots, "me@example.com", 90, 2, kNow);
    ASSERT_EQ(items.size(), c.open ? 1u : 0u) << c.what;
  }

  const ScopeForest f(testing::make_events(thread("t", 3, 10, "Me@Example.COM")));
  const auto roots = f.roots();
  // at(0) throws on an empty array, so a missing item fails the test here instead of reading past
  // the end.
  const ordered_json item = _get_open_items(roots, "me@example.com", 90, 2, kNow).at(0);
  EXPECT_EQ(keys_of(item),
            (std::vector<std::string>{"threadId", "subject", "lastOutboundAt",
                                      "lastOutboundPreview", "lastOutboundTo", "participantCount",
                                      "messageCount", "daysSinceLastOutbound"}));
  EXPECT_EQ(item["threadId"], "t");
  EXPECT_EQ(item["subject"], "Subject t");
  // kNow is 30 June, so ten days back is 20 June. The stored timestamp text is expected unchanged.
  EXPECT_EQ(item["lastOutboundAt"], "2025-06-20T12:00:00");
  EXPECT_EQ(item["lastOutboundTo"], ordered_json::array({"bob@client.org"}));
  EXPECT_EQ(item["participantCount"], 3);  // carol, bob and the owner
  EXPECT_EQ(item["messageCount"], 3);
  EXPECT_EQ(item["daysSinceLastOutbound"], 10);

  // No owner known: nothing is outbound.
  EXPECT_TRUE(_get_open_items(roots, "", 90, 2, kNow).empty());
  // A blank owner counts as unknown too, so it must not be compared with sender addresses as it
  // stands.
  EXPECT_TRUE(_get_open_items(roots, "  ", 90, 2, kNow).empty());
}

TEST(OpenItemsTest, MostOverdueFirstAndDetailsOfTheLastMessage) {
  const ScopeForest f(
      events_of({thread("forty", 3, 40, "me@example.com"), thread("five", 4, 5, "me@example.com"),
                 thread("sixty", 3, 60, "me@example.com"), thread("one", 3, 1, "me@example.com")}));
  // Roots in a fixed order, so the expected order does not depend on the forest's.
  std::vector<const ThreadNode*> roots;
  // The shared pointer returned by get_thread_by_id ends with the statement, so the raw pointers
  // stored here rely on the forest's builder keeping the nodes alive.
  for (const char* id : {"forty", "five", "sixty", "one"})
    roots.push_back(f.builder->get_thread_by_id(id).get());
  // The input ages are 40, 5, 60 and 1 days, neither rising nor falling, so the expected 60, 40,
  // 5, 1 can come only from sorting.
  const ordered_json items = _get_open_items(roots, "me@example.com", 90, 2, kNow);
  EXPECT_EQ(ids_of(items), (std::vector<std::string>{"sixty", "forty", "five", "one"}));

  // A last message without a usable timestamp never makes an open item; one without a subject
  // is listed as "(no subject)" with recipients by name.
  auto evs = thread("x", 3, 1, "me@example.com");
  // The first message loses its subject while the replies keep "Re: Subject x". The expected "(no
  // subject)" shows that a reply's subject is not used in its place.
  evs[0].subject.clear();
  auto events = std::make_shared<EventArray>();
  for (const Ev& e : evs) events->push_back(testing::make_event(e));
  // The three recipients cover the fallbacks in turn: a name is preferred, then the address, and
  // an entry with neither stays in the list as an empty string.
  events->back().to = {{"Bob Client", "bob@client.org"}, {"", "dan@client.org"}, {"", ""}};
  events->back().body_snippet = "Any news?";
  const ScopeForest g(events);
  const auto groots = g.roots();
  const ordered_json item = _get_open_items(groots, "me@example.com", 90, 2, kNow).at(0);
  EXPECT_EQ(item["subject"], "(no subject)");
  EXPECT_EQ(item["lastOutboundTo"], ordered_json::array({"Bob Client", "dan@client.org", ""}));
  EXPECT_EQ(item["lastOutboundPreview"], "Any news?");

  // Both time fields are spoiled so that neither can supply a date. The owner still wrote last in
  // a thread of three, which leaves the unreadable time as the reason for no item. A new forest is
  // built after the edit so that it sees the changed event.
  events->back().timestamp = "not a time";
  events->back().sent_at = "not a time";
  const ScopeForest h(events);
  const auto hroots = h.roots();
  EXPECT_TRUE(_get_open_items(hroots, "me@example.com", 90, 2, kNow).empty());
}

TEST(OpenItemsTest, CountedFromAnAsOfDate) {
  // Evidence of 2000-2001 examined as of 31 March 2001 (to the end of that day).
  const auto as_of = as_of_time(*parse_as_of("2001-03-31"), std::nullopt, kNow);
  // The first two messages are fixed and come from other people, so a case varies just the time
  // and sender of the third. The thread therefore passes the message count each time.
  const auto thread_ending = [](const std::string& last_ts, const std::string& last_from) {
    return std::vector<Ev>{{.id = "t",
                            .subject = "Offer",
                            .ts = "2000-12-01T09:00:00",
                            .mid = "<t0>",
                            .from = "carol@client.org",
                            .to = {"me@example.com"}},
                           {.id = "t.1",
                            .ts = "2000-12-02T09:00:00",
                            .mid = "<t1>",
                            .irt = "<t0>",
                            .from = "bob@client.org",
                            .to = {"me@example.com"}},
                           {.id = "t.2",
                            .ts = last_ts,
                            .mid = "<t2>",
                            .irt = "<t1>",
                            .from = last_from,
                            .to = {"bob@client.org"}}};
  };
  struct Case {
    const char* what;
    std::string last_ts, last_from, owner;
    int days;  // -1: no open item
  };
  // Ages are whole days up to the end of 31 March. From noon on 21 March that is about ten and a
  // half days, counted as 10; from noon on 30 December it is about 91 and a half, beyond the limit
  // of 90. A message dated after the as-of day stays open with 0 days, not a negative count.
  const std::vector<Case> cases = {
      {"owner wrote last 10 days before", "2001-03-21T12:00:00", "me@example.com", "me@example.com",
       10},
      {"owner wrote last that very evening", "2001-03-31T23:59:59", "me@example.com",
       "me@example.com", 0},
      {"owner wrote last 91 days before", "2000-12-30T12:00:00", "me@example.com", "me@example.com",
       -1},
      {"last message dated after the as-of day", "2001-04-05T08:00:00", "me@example.com",
       "me@example.com", 0},
      {"owner unknown", "2001-03-21T12:00:00", "me@example.com", "", -1},
  };
  for (const Case& c : cases) {
    const ScopeForest f(testing::make_events(thread_ending(c.last_ts, c.last_from)));
    const auto roots = f.roots();
    const ordered_json items = _get_open_items(roots, c.owner, 90, 2, as_of);
    ASSERT_EQ(items.size(), c.days < 0 ? 0u : 1u) << c.what;
    // Items are indexed only when one is expected, because items[0] on an empty array would be out
    // of range.
    if (c.days >= 0) {
      EXPECT_EQ(items[0]["daysSinceLastOutbound"], c.days) << c.what;
    }
  }
}

TEST(CoverageTest, MonthsRoundHalfToEvenAndNullsWithoutDatedEvents) {
  const ordered_json metadata = {{"export_time", "2025-06-01T08:00:00"}, {"version", "2.0"}};
  struct Case {
    std::vector<std::string> timestamps;
    ordered_json months;
  };
  // A month counts as 30 days. 45 days is 1.5 and rounds to 2, while 75 days is 2.5 and also
  // rounds to 2, the even neighbour. Ten days would round to 0 and a single event spans nothing,
  // yet both report 1. A time with an offset cannot be compared with one without, so the months
  // become null.
  const std::vector<Case> cases = {
      {{"2025-01-01T00:00:00", "2025-02-15T00:00:00"}, 2},              // 45 days
      {{"2025-03-17T00:00:00", "2025-01-01T00:00:00"}, 2},              // 75 days, unsorted
      {{"2025-01-01T00:00:00", "", "2025-01-11T00:00:00"}, 1},          // 10 days
      {{"2025-01-01T00:00:00"}, 1},                                     // one event
      {{"2025-01-01T00:00:00", "2025-05-01T00:00:00+02:00"}, nullptr},  // not comparable
  };
  for (const Case& c : cases) {
    EventArray events;
    for (const auto& t : c.timestamps) {
      EventRecord e;
      // An empty string leaves the timestamp unset, so the middle event of the third case must be
      // skipped without spoiling the span.
      if (!t.empty()) e.timestamp = t;
      events.push_back(e);
    }
    const ordered_json block =
        _get_index_coverage_disclosure(metadata, _compute_event_span(events));
    EXPECT_EQ(keys_of(block), (std::vector<std::string>{"indexedAt", "earliestEvent", "latestEvent",
                                                        "indexMonths"}));
    EXPECT_EQ(block["indexedAt"], "2025-06-01T08:00:00");
    EXPECT_EQ(block["indexMonths"], c.months) << c.timestamps.front();
  }
  // Three events without timestamps and metadata without an export time still give the four keys,
  // each null, so readers can rely on their presence.
  const EventSpan span = _compute_event_span(EventArray(3));
  const ordered_json empty = _get_index_coverage_disclosure(ordered_json::object(), span);
  EXPECT_EQ(empty, (ordered_json{{"indexedAt", nullptr},
                                 {"earliestEvent", nullptr},
                                 {"latestEvent", nullptr},
                                 {"indexMonths", nullptr}}));
  // The newer event comes first, so the earliest and latest must be chosen by time and not by
  // position. Missing metadata clears "indexedAt" without affecting the dates.
  EventArray two(2);
  two[0].timestamp = "2025-01-11T00:00:00";
  two[1].timestamp = "2025-01-01T00:00:00";
  const ordered_json block =
      _get_index_coverage_disclosure(ordered_json::object(), _compute_event_span(two));
  EXPECT_EQ(block["indexedAt"], nullptr);
  EXPECT_EQ(block["earliestEvent"], "2025-01-01T00:00:00");
  EXPECT_EQ(block["latestEvent"], "2025-01-11T00:00:00");
}

// A scope index over a small forest with the texts and participants written out.
class ScopeFakeIndex : public ScopeIndex {
 public:
  struct Entry {
    std::string id, last, text;
    std::vector<std::string> participants;
  };
  // The builder is held by reference and must outlive the index; the entries are owned by the
  // index.
  ScopeFakeIndex(const ThreadBuilder& builder, std::vector<Entry> entries)
      : builder_(builder), entries_(std::move(entries)) {}
  std::size_t size() const override { return entries_.size(); }
  std::string thread_id(std::size_t i) const override { return entries_[i].id; }
  std::string_view last_timestamp(std::size_t i) const override { return entries_[i].last; }
  std::function<bool(std::size_t)> text_matcher(
      const std::vector<std::string>& tokens) const override {
    // The tokens are copied into the returned function, but `this` is captured as a pointer, so
    // the function must not outlive the index. An empty token list matches every entry. Matching
    // is by case-sensitive substring, so the code under test has to lower-case the query first.
    return [this, tokens](std::size_t i) {
      return std::all_of(tokens.begin(), tokens.end(), [&](const std::string& t) {
        return entries_[i].text.find(t) != std::string::npos;
      });
    };
  }
  bool has_participant_in_domain(std::size_t i, std::string_view domain) const override {
    const std::string suffix = "@" + std::string(domain);
    return std::any_of(entries_[i].participants.begin(), entries_[i].participants.end(),
                       [&](const std::string& p) { return p.ends_with(suffix); });
  }
  std::shared_ptr<const ThreadNode> find_root(std::string_view id) const override {
    return builder_.get_thread_by_id(id);
  }

 private:
  const ThreadBuilder& builder_;
  std::vector<Entry> entries_;
};

TEST(ScopeTest, TextDomainEitherAndDateWindow) {
  // The events carry no times because the date window is judged by the index's last_timestamp. The
  // index also lists "gone", which has no thread in this forest; it is inside the window and
  // matches "budget review", so its absence from the results shows that entries without a root are
  // dropped.
  const ScopeForest f(testing::make_events({{.id = "budget", .mid = "<b>"},
                                            {.id = "acme", .mid = "<a>"},
                                            {.id = "old", .mid = "<o>"},
                                            {.id = "undated", .mid = "<u>"},
                                            {.id = "both", .mid = "<x>"}}));
  // kNow is 2025-06-30: 30 days earlier is 2025-05-31.
  const ScopeFakeIndex index(
      *f.builder, {
                      {"budget", "2025-06-29T10:00:00", "q3 budget review", {"ann@home.net"}},
                      {"acme", "2025-05-31T00:00:01", "hello", {"joe@acme.com"}},
                      {"old", "2025-05-30T23:59:59", "budget review", {"x@acme.com"}},
                      {"undated", "", "nothing", {"y@other.org"}},
                      {"both", "2025-06-01T00:00:00", "review budget", {"z@acme.com"}},
                      {"gone", "2025-06-01T00:00:00", "budget review", {}},
                  });
  // Ids are collected in the order returned, so the comparisons below also require results in
  // index order.
  const auto ids = [&](std::string_view q, std::string_view domain, int days = 30) {
    std::vector<std::string> out;
    for (const auto& root : _scope_threads_for_brief(q, domain, days, &index, kNow))
      out.push_back(root->get_thread_id());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids("", ""), (V{"budget", "acme", "undated", "both"}));  // "old" is 31 days back
  // Case and repeated spaces are ignored and the words may come in either order, as "both" holds
  // "review budget". "old" matches as text but lies outside the window.
  EXPECT_EQ(ids("Budget  REVIEW", ""), (V{"budget", "both"}));
  EXPECT_EQ(ids("", "  @@ACME.com "), (V{"acme", "both"}));
  // Text and domain widen each other: "q3" finds just "budget", and the domain adds "acme" and
  // "both".
  EXPECT_EQ(ids("q3", "acme.com"), (V{"budget", "acme", "both"}));
  EXPECT_EQ(ids("", "cme.com"), V{});  // the whole domain after "@"
  // With 400 days "old" comes inside the window. "undated" passes the date test but lacks the
  // word.
  EXPECT_EQ(ids("budget", "", 400), (V{"budget", "old", "both"}));
  EXPECT_TRUE(_scope_threads_for_brief("", "", 30, nullptr, kNow).empty());
}

}  // namespace
}  // namespace kivrel
