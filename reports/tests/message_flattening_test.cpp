// Flattening a thread tree into numbered chronological message records.

#include "reports/message_flattening.h"

#include <gtest/gtest.h>

#include "thread_builder/tests/event_factory.h"
#include "thread_builder/thread_builder.h"

namespace kivrel {
namespace {

using nlohmann::ordered_json;
using testing::Ev;

// Builds the threads of one list of events and keeps the builder next to them, because root() and
// find_node() hand out nodes reached through it. Hold a FlatForest in a named variable for as long
// as a node is in use. What build() prints is captured and dropped, which keeps it out of the test
// output.
struct FlatForest {
  std::unique_ptr<ThreadBuilder> builder;
  explicit FlatForest(std::shared_ptr<const EventArray> events)
      : builder(std::make_unique<ThreadBuilder>(std::move(events))) {
    ::testing::internal::CaptureStdout();
    builder->build();
    ::testing::internal::GetCapturedStdout();
  }
  // The first thread; at(0) throws if the events produced none.
  const ThreadNode& root() const { return *builder->threads().at(0); }
};

std::vector<std::string> ids(const ordered_json& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m["emailId"]);
  return out;
}

TEST(MessageFlatteningTest, SortsByTimestampTextWithMissingFirstAndTiesInWalkOrder) {
  // Walk order: root, a, a1, b.
  const FlatForest f(testing::make_events({
      {.id = "root", .ts = "2025-01-02T00:00:00", .mid = "<root>"},
      {.id = "a", .ts = "2025-01-03T00:00:00", .mid = "<a>", .irt = "<root>"},
      {.id = "a1", .irt = "<a>"},
      {.id = "b", .ts = "2025-01-02T00:00:00", .irt = "<root>"},
  }));
  const ordered_json messages = _flatten_thread_messages(f.root());
  // a1 has no timestamp and leads. root and b share 2025-01-02, so walk order puts root ahead of
  // b. a is dated a day later and comes last, although the walk meets it second.
  EXPECT_EQ(ids(messages), (std::vector<std::string>{"a1", "root", "b", "a"}));
  // Numbers are given after sorting and start at 1.
  for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(messages[i]["sequenceNumber"], i + 1);
  EXPECT_EQ(messages[0]["timestamp"], nullptr);
  EXPECT_EQ(messages[0]["depth"], 2);
  EXPECT_EQ(messages[1]["isRoot"], true);
  EXPECT_EQ(messages[1]["connectionMethod"], "unknown");
  // Index 2 is b, tied to root by its reply id, which earns full confidence.
  EXPECT_EQ(messages[2]["connectionConfidence"], 1.0);
}

TEST(MessageFlatteningTest, UndatedThreadKeepsWalkOrder) {
  const FlatForest f(testing::make_events({{.id = "r", .mid = "<r>"},
                                           {.id = "x", .mid = "<x>", .irt = "<r>"},
                                           {.id = "y", .irt = "<x>"},
                                           {.id = "z", .irt = "<r>"}}));
  // Without dates all four records tie. y precedes z because the walk goes down through x before
  // it turns to the next child of r.
  EXPECT_EQ(ids(_flatten_thread_messages(f.root())),
            (std::vector<std::string>{"r", "x", "y", "z"}));
}

TEST(MessageFlatteningTest, RecordCarriesStoredValuesInKeyOrder) {
  auto events = std::make_shared<EventArray>();
  EventRecord plain = testing::make_event(
      {.id = "p", .subject = "S", .ts = "2025-01-01T00:00:00", .from = "a@x", .bcc = {"hid@x"}});
  plain.sender.name = "Ann";
  plain.body_snippet = "snippet text";
  plain.attachments = {{"f.pdf", std::nullopt}};
  events->push_back(plain);
  EventRecord old = testing::make_event({.id = "o"});
  // Subject, timestamp and preview of this record are given in its stored JSON text and nowhere
  // else, so the checks on o hold only if the text is read. It carries both preview keys to show
  // that body_preview wins over body_snippet.
  old.verbatim =
      R"({"id": "o", "subject": "Old", "timestamp": "2024-01-01T00:00:00", "body_preview": "from an older snapshot", "body_snippet": "ignored"})";
  events->push_back(old);
  const FlatForest f(events);

  // p and o are separate threads, hence the lookup by id. The element is copied out because the
  // flattened array is a temporary that ends with this statement.
  const ordered_json m = _flatten_thread_messages(*f.builder->find_node("p"))[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.items()) keys.push_back(k);
  // ordered_json keeps insertion order, so the layout is checked along with the names. The Bcc
  // address given to p has no key in the record.
  EXPECT_EQ(keys, (std::vector<std::string>{"sequenceNumber", "emailId", "timestamp", "subject",
                                            "sender", "to", "cc", "bodyPreview", "attachments",
                                            "direction", "depth", "isRoot", "connectionMethod",
                                            "connectionConfidence"}));
  EXPECT_EQ(m["sender"], (ordered_json{{"name", "Ann"}, {"address", "a@x"}}));
  EXPECT_EQ(m["bodyPreview"], "snippet text");
  EXPECT_EQ(m["attachments"], (ordered_json::array({{{"filename", "f.pdf"}, {"size", nullptr}}})));
  EXPECT_EQ(m["direction"], "in");

  const ordered_json o = _flatten_thread_messages(*f.builder->find_node("o"))[0];
  EXPECT_EQ(o["bodyPreview"], "from an older snapshot");
  // The stored text has no sender or recipients; they come out as an empty object and an empty
  // array, not as null.
  EXPECT_EQ(o["sender"], ordered_json::object());
  EXPECT_EQ(o["to"], ordered_json::array());
  EXPECT_EQ(o["subject"], "Old");
}

}  // namespace
}  // namespace kivrel
