// The opt-in passes: References after In-Reply-To, quoted headers over the heuristic, and what
// an unmatched quoted header tells the gap pass.

#include <gtest/gtest.h>
#include <time.h>

#include <ctime>

#include "thread_builder/tests/event_factory.h"
#include "thread_builder/thread_builder.h"
#include "thread_builder/thread_gaps.h"

namespace kivrel {
namespace {
namespace opt_in {

using testing::Ev;

struct QuoteFixture {
  std::string name, address, sent_local, subject;
  std::optional<std::int32_t> offset = std::nullopt;
};

struct OptInBuilt {
  std::shared_ptr<EventArray> events;
  std::unique_ptr<ThreadBuilder> builder;
  std::string console;

  const ThreadNode& node(const std::string& id) const {
    const ThreadNode* n = builder->find_node(id);
    EXPECT_NE(n, nullptr) << id;
    return *n;
  }
  // "parent method" of a node, "-" for a root.
  std::string link_of(const std::string& id) const {
    const ThreadNode& n = node(id);
    if (!n.parent) return "-";
    return std::string(*n.parent->email_id) + " " +
           std::string(connection_method_text(n.connection_method));
  }
};

// refs and quotes by event position; an empty entry stands for none.
OptInBuilt build_with(const std::vector<Ev>& evs, ThreadingOptions options,
                      const std::vector<std::string>& refs = {},
                      const std::vector<QuoteFixture>& quotes = {}) {
  OptInBuilt b;
  b.events = std::make_shared<EventArray>();
  for (std::size_t i = 0; i < evs.size(); ++i) {
    EventRecord e = testing::make_event(evs[i]);
    if (i < refs.size() && !refs[i].empty()) e.threading.references = refs[i];
    if (i < quotes.size() && !quotes[i].sent_local.empty()) {
      const QuoteFixture& q = quotes[i];
      QuotedHeaderRecord r;
      r.name = testing::opt(q.name);
      r.address = testing::opt(q.address);
      r.sent_local = q.sent_local;
      r.sent_text = q.sent_local;
      r.sent_offset_minutes = q.offset;
      r.subject = testing::opt(q.subject);
      e.quoted_header = r;
    }
    if (e.sender.address == "p@x") e.sender.name = "pat lee";
    b.events->push_back(std::move(e));
  }
  b.builder = std::make_unique<ThreadBuilder>(b.events, options);
  ::testing::internal::CaptureStdout();
  b.builder->build();
  b.console = ::testing::internal::GetCapturedStdout();
  return b;
}

constexpr ThreadingOptions kOff{};
constexpr ThreadingOptions kReferences{.use_references = true};
constexpr ThreadingOptions kQuotes{.use_quoted_headers = true};

TEST(ReferencesPass, LinksToTheNearestPresentEntryOnlyWhenAskedTo) {
  // A <- (B missing) <- C: C's In-Reply-To names the missing B, its References A and B.
  const std::vector<Ev> evs = {
      {.id = "A", .subject = "plan", .ts = "2025-03-01T10:00:00", .mid = "<a>"},
      {.id = "C",
       .subject = "other words",
       .ts = "2025-03-03T10:00:00",
       .mid = "<c>",
       .irt = "<b>"},
      // Nearest present entry wins over an older one; a self-reference is passed over.
      {.id = "D", .ts = "2025-03-04T10:00:00", .mid = "<d>", .irt = "<gone>"},
      // Its only present entry hangs below it: linking would close a loop.
      {.id = "E", .ts = "2025-03-05T10:00:00", .mid = "<e>"},
      {.id = "F", .ts = "2025-03-06T10:00:00", .mid = "<f>", .irt = "<e>"},
      // In-Reply-To still decides where it can.
      {.id = "G", .ts = "2025-03-07T10:00:00", .mid = "<g>", .irt = "<a>"},
  };
  const std::vector<std::string> refs = {"",           "<a> <b>", "<a> <c> <gone> <d>",
                                         "<f> <gone>", "",        "<c>"};
  const OptInBuilt off = build_with(evs, kOff, refs);
  EXPECT_EQ(off.link_of("C"), "-");
  EXPECT_EQ(off.link_of("D"), "-");
  EXPECT_EQ(off.console.find("References"), std::string::npos);

  const OptInBuilt on = build_with(evs, kReferences, refs);
  EXPECT_EQ(on.link_of("C"), "A references");
  EXPECT_EQ(on.node("C").connection_confidence, 0.9);
  EXPECT_EQ(on.link_of("D"), "C references");
  EXPECT_EQ(on.link_of("E"), "-");
  EXPECT_EQ(on.link_of("F"), "E in-reply-to");
  EXPECT_EQ(on.link_of("G"), "A in-reply-to");
  EXPECT_NE(on.console.find("[ThreadBuilder] Linked 2 additional nodes via References headers\n"),
            std::string::npos);
  EXPECT_EQ(on.node("C").to_dict(false)["connectionMethod"], "references");
}

// The real parent P is sent by p@x at 10:00 on this machine's clock; the reply R's heuristic
// parent would be H (same subject and people, closer in time).
std::vector<Ev> quoted_thread() {
  return {
      {.id = "P", .subject = "Budget", .ts = "2025-03-03T10:00:00", .from = "p@x", .to = {"r@x"}},
      {.id = "H",
       .subject = "RE: Budget",
       .ts = "2025-03-03T11:00:00",
       .from = "h@x",
       .to = {"r@x", "p@x"}},
      {.id = "R",
       .subject = "RE: Budget",
       .ts = "2025-03-03T12:00:00",
       .from = "r@x",
       .to = {"p@x", "h@x"}},
  };
}

// This machine's clock at a UTC moment, as "YYYY-MM-DDTHH:MM:SS" shifted by `minutes`.
std::string machine_clock(std::int64_t utc_seconds, int minutes) {
  const time_t t = static_cast<time_t>(utc_seconds);
  struct tm local {};
  localtime_r(&t, &local);
  const time_t shifted = static_cast<time_t>(utc_seconds + local.tm_gmtoff + minutes * 60);
  struct tm out {};
  gmtime_r(&shifted, &out);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &out);
  return buf;
}

TEST(QuotedHeaderPass, AQuoteMatchingAPresentMessageOverridesTheHeuristic) {
  // P's time as this machine writes it is 10:00; the instant that is here 10:00.
  std::int64_t p_utc = 1740996000;  // 2025-03-03T10:00:00Z
  {
    const time_t t = static_cast<time_t>(p_utc);
    struct tm local {};
    localtime_r(&t, &local);
    p_utc -= local.tm_gmtoff;
  }
  const std::string zoned_right = machine_clock(p_utc, 60);  // written at +01:00
  const struct {
    const char* label;
    QuoteFixture quote;
    const char* link;
  } cases[] = {
      {"same clock", {"", "P@x", "2025-03-03T10:00:00", "Budget"}, "P quoted-header"},
      {"the writer two hours east",
       {"", "p@x", "2025-03-03T12:00:30", "RE:Budget"},
       "P quoted-header"},
      {"half an hour west", {"", "p@x", "2025-03-03T09:30:00", "Budget"}, "P quoted-header"},
      {"zoned, the same instant", {"", "p@x", zoned_right, "Budget", 60}, "P quoted-header"},
      {"zoned, an hour off", {"", "p@x", zoned_right, "Budget", 0}, "H heuristic"},
      {"three minutes off", {"", "p@x", "2025-03-03T10:03:00", "Budget"}, "H heuristic"},
      {"no whole or half-hour offset", {"", "p@x", "2025-03-03T10:10:00", "Budget"}, "H heuristic"},
      {"another sender", {"", "q@x", "2025-03-03T10:00:00", "Budget"}, "H heuristic"},
      {"another subject", {"", "p@x", "2025-03-03T10:00:00", "Budget 2"}, "H heuristic"},
      {"German and French prefixes",
       {"", "p@x", "2025-03-03T10:00:00", "AW: TR : Budget"},
       "P quoted-header"},
      {"a prefix that is a word",
       {"", "p@x", "2025-03-03T10:00:00", "Plan: Budget"},
       "H heuristic"},
      {"no subject: the reply's own stands in",
       {"", "p@x", "2025-03-03T10:00:00", ""},
       "P quoted-header"},
      {"by name", {"Pat Lee", "", "2025-03-03T10:00:00", "Budget"}, "P quoted-header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<QuoteFixture> quotes = {{}, {}, c.quote};
    const OptInBuilt off = build_with(quoted_thread(), kOff, {}, quotes);
    EXPECT_EQ(off.link_of("R"), "H heuristic");
    const OptInBuilt on = build_with(quoted_thread(), kQuotes, {}, quotes);
    EXPECT_EQ(on.link_of("R"), c.link);
    if (std::string(c.link) == "P quoted-header") {
      EXPECT_EQ(on.node("R").connection_confidence, 0.85);
      EXPECT_TRUE(on.node("H").children.empty());  // moved, not copied
      EXPECT_EQ(on.node("P").children.size(), 2u);
    }
  }
}

TEST(QuotedHeaderPass, PrefersTheReadersClockAndLeavesHeaderLinksAlone) {
  // Two messages of p@x one hour apart: the quote at 10:00 fits P1 at this machine's clock and
  // P2 only at an offset of an hour.
  const std::vector<Ev> evs = {
      {.id = "P1", .subject = "x", .ts = "2025-03-03T10:00:00", .mid = "<p1>", .from = "p@x"},
      {.id = "P2", .subject = "x", .ts = "2025-03-03T11:00:00", .mid = "<p2>", .from = "p@x"},
      {.id = "R", .subject = "Re: x", .ts = "2025-03-03T12:00:00", .from = "r@x"},
      {.id = "S", .subject = "Re: x", .ts = "2025-03-03T12:30:00", .irt = "<p2>", .from = "r@x"},
      // A quote of a later message is no quote of its parent.
      {.id = "T", .subject = "Re: x", .ts = "2025-03-03T10:30:00", .from = "r@x"},
  };
  const std::vector<QuoteFixture> quotes = {{},
                                            {},
                                            {"", "p@x", "2025-03-03T10:00:00", "x"},
                                            {"", "p@x", "2025-03-03T10:00:00", "x"},
                                            {"", "p@x", "2025-03-03T11:00:00", "x"}};
  const OptInBuilt on = build_with(evs, kQuotes, {}, quotes);
  EXPECT_EQ(on.link_of("R"), "P1 quoted-header");
  EXPECT_EQ(on.link_of("S"), "P2 in-reply-to");
  EXPECT_NE(on.link_of("T"), "P2 quoted-header");
  EXPECT_EQ(on.builder->quoted_header_match(on.node("S")), &on.node("P1"));
}

TEST(QuotedHeaderGaps, AnUnmatchedQuoteDescribesTheMissingMessage) {
  const std::vector<Ev> evs = {
      {.id = "A", .subject = "Offer", .ts = "2025-03-01T09:00:00", .mid = "<a>", .from = "o@x"},
      // Replies to the missing <b>; R1 quotes it, so its quote is the sender and subject.
      {.id = "R1",
       .subject = "RE: Offer",
       .ts = "2025-03-03T12:00:00",
       .mid = "<r1>",
       .irt = "<b>",
       .from = "r@x",
       .to = {"someone@x"}},
      // Quotes A as it is: no missing message.
      {.id = "R2",
       .subject = "RE: Offer",
       .ts = "2025-03-04T12:00:00",
       .mid = "<r2>",
       .from = "r@x",
       .to = {"o@x"}},
      // Two messages without headers quoting one message that is not here.
      {.id = "F1", .subject = "FW: Terms", .ts = "2025-03-05T12:00:00", .from = "r@x"},
      {.id = "F2", .subject = "FW: Terms", .ts = "2025-03-06T12:00:00", .from = "s@x"},
  };
  const std::vector<QuoteFixture> quotes = {{},
                                            {"Bea", "b@x", "2025-03-02T08:00:00", "RE: Offer (v2)"},
                                            {"", "o@x", "2025-03-01T09:00:00", "Offer"},
                                            {"Kim", "k@x", "2025-02-01T08:00:00", "Terms"},
                                            {"Kim", "K@x", "2025-02-01T08:00:00", "Terms"}};
  for (const ThreadingOptions& options : {kOff, kQuotes}) {
    const OptInBuilt b = build_with(evs, options, {}, quotes);
    const ThreadGaps gaps = ThreadGaps::find(*b.builder);
    ASSERT_EQ(gaps.missing().size(), 2u);
    const MissingMessage& named = gaps.missing()[0];
    EXPECT_EQ(named.message_id, "<b>");
    EXPECT_EQ(named.sender, "b@x");
    EXPECT_EQ(named.sender_name, "Bea");
    EXPECT_TRUE(named.sender_quoted);
    EXPECT_EQ(named.subject, "Offer (v2)");
    EXPECT_TRUE(named.subject_quoted);
    const MissingMessage& quoted = gaps.missing()[1];
    EXPECT_FALSE(quoted.message_id);
    ASSERT_EQ(quoted.replies.size(), 2u);
    EXPECT_EQ(gap_via_text(quoted.replies[0].via), "quoted-header");
    EXPECT_EQ(quoted.sender, "k@x");
    EXPECT_EQ(quoted.subject, "Terms");
    EXPECT_EQ(quoted.latest, "2025-03-05T12:00:00");
    EXPECT_EQ(gaps.missing_parent_of(4), 1u);
  }
}

}  // namespace opt_in
}  // namespace
}  // namespace kivrel
