/*
 * Compares two readings of the same large text by parse_snapshot: one as the writer lays it out,
 * one with a blank in front. A table of variants, each built around thousands of ordinary events,
 * must give the same status, error, metadata and events both ways. The status is also fixed per
 * variant, so two readings that are wrong alike still fail. At the end the regular text is checked
 * against its source events and serialised back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/event_json.h"
#include "storage/snapshot_document.h"
#include "storage/tests/storage_test_support.h"

namespace kivrel {
namespace {

// Shifts an event from its own indentation to its place in the events list. Blanks go in after
// each newline only, so the caller supplies those of the first line: a member indented by 2 ends
// up at 6.
std::string indented(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

// A large text in the writer's layout is cut into events by its lines; anything that only looks
// like that layout must read exactly as the parse of the whole text reads it. The same text
// after a leading blank is no longer the writer's layout, so it is read by that parse: the
// reference, with the same value.
TEST(SnapshotDocument, ReadsTheWritersLayoutAsTheWholeParseDoes) {
  const std::string regular = event_json_text(testing::full_event());
  std::string verbatim = event_json_text(testing::golden_document().events[1]);
  // The 8 characters replaced are the empty list with its key. A plain string is not a recipient
  // record, so the reader has to keep this event verbatim.
  verbatim.replace(verbatim.find("\"to\": []"), 8, "\"to\": [\n    \"bob@x\"\n  ]");
  const std::size_t n = 3000;
  // Inserts item as given at index at, so regular events must be passed through indented first.
  // Elsewhere every seventh event, from index 3 on, is the verbatim one: 3, 10, 17 and so on.
  auto large = [&](std::size_t at, const std::string& item, const std::string& meta = "{}",
                   const std::string& tail = "\n  ]\n}") {
    std::string events;
    for (std::size_t i = 0; i < n; ++i) {
      events += i ? ",\n    " : "\n    ";
      events += i == at ? item : indented(i % 7 == 3 ? verbatim : regular);
    }
    return "{\n  \"export_metadata\": " + meta + ",\n  \"events\": [" + events + tail;
  };
  // Beyond the limit of 256 levels, yet balanced, so depth is the one thing wrong with it.
  std::string deep(300, '[');
  deep += std::string(300, ']');
  struct Case {
    const char* what;
    std::string text;
    SnapshotParseStatus status;
  };
  const Case cases[] = {
      {"the writer's own text", large(5, indented(regular)), SnapshotParseStatus::kOk},
      {"metadata with keys", large(5, indented(regular), "{\n    \"version\": \"1.4\"\n  }"),
       SnapshotParseStatus::kOk},
      {"an event broken across lines at the events' indentation",
       large(7, "{\"id\": \"x\",\n    \"subject\": \"s\"}"), SnapshotParseStatus::kOk},
      {"two events on one line", large(9, "{\"id\": \"a\"}, {\"id\": \"b\"}"),
       SnapshotParseStatus::kOk},
      {"an item that is not an object", large(11, "42"), SnapshotParseStatus::kOk},
      {"an item after a blank line", large(12, "\n    {\"id\": \"c\"}"), SnapshotParseStatus::kOk},
      {"a second events array after the first",
       large(3, indented(regular), "{}", "\n  ],\n  \"events\": [\n    {\"id\": \"last\"}\n  ]\n}"),
       SnapshotParseStatus::kOk},
      {"a broken item late in the list", large(n - 2, "{\"id\": tru}"),
       SnapshotParseStatus::kNotJson},
      {"text that is not UTF-8 in an event", large(40, "{\"id\": \"\xFF\"}"),
       SnapshotParseStatus::kNotJson},
      {"an unclosed item", large(41, "{\"id\": [\"x\"}"), SnapshotParseStatus::kNotJson},
      {"metadata nested too deeply", large(1, indented(regular), deep),
       SnapshotParseStatus::kTooDeep},
      {"metadata that is not one value", large(1, indented(regular), "{}, {}"),
       SnapshotParseStatus::kNotJson},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GT(c.text.size(), std::size_t{1} << 20);
    const SnapshotParseResult parsed = parse_snapshot(c.text);
    const SnapshotParseResult reference = parse_snapshot(" " + c.text);
    ASSERT_EQ(parsed.status, c.status) << parsed.error;
    EXPECT_EQ(reference.status, c.status) << reference.error;
    EXPECT_EQ(parsed.error, reference.error);
    EXPECT_EQ(parsed.document.bare_array, reference.document.bare_array);
    EXPECT_EQ(parsed.document.export_metadata, reference.document.export_metadata);
    // Fatal, because the loop indexes both lists by one count.
    ASSERT_EQ(parsed.document.events.size(), reference.document.events.size());
    for (std::size_t i = 0; i < parsed.document.events.size(); ++i)
      ASSERT_EQ(parsed.document.events[i], reference.document.events[i]) << "event " << i;
  }
  // The writer's own text reads back into what was written.
  const SnapshotParseResult own = parse_snapshot(cases[0].text);
  ASSERT_EQ(own.document.events.size(), n);
  EXPECT_EQ(own.document.events[0], testing::full_event());
  // Index 3 is the first verbatim slot (3 % 7 == 3), and this case replaces only index 5.
  EXPECT_TRUE(own.document.events[3].is_verbatim());
  EXPECT_EQ(serialize_snapshot(own.document), cases[0].text);
}

}  // namespace
}  // namespace kivrel
