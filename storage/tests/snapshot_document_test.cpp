/*
 * Checks the snapshot document as text: serialize_snapshot must give an exact layout, and
 * parse_snapshot must read it back to the same document. Most tests send a document through both
 * and compare records, bytes or both. Events that fit the record are read typed; the others are
 * kept verbatim, so that writing them back loses nothing. Large lists get tests of their own
 * because they are handled in slices, and their result must equal that of one pass. Older layouts,
 * text that is not UTF-8 and input that is no snapshot complete the set.
 */
#include "storage/snapshot_document.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "storage/event_json.h"
#include "storage/tests/storage_test_support.h"

namespace kivrel {
namespace {

using testing::golden_document;
using testing::golden_text;

// A document around one event given as its stored text at top level.
std::string document_with_event(const std::string& event_text) {
  // Only lines after the first are indented here; the first gets its four spaces from the literal
  // in the return. The result must match the writer's layout exactly, as it is compared with
  // serialize_snapshot's output.
  std::string indented;
  for (char c : event_text) {
    indented += c;
    if (c == '\n') indented += "    ";
  }
  return "{\n  \"export_metadata\": {},\n  \"events\": [\n    " + indented + "\n  ]\n}";
}

TEST(SnapshotDocument, SerialisesTheExactForm) {
  // Layout, key order and escapes are all part of the stored form, hence a comparison of the whole
  // text and not of parsed values.
  EXPECT_EQ(serialize_snapshot(golden_document()), golden_text());
}

TEST(SnapshotDocument, ParsesTheExactFormIntoTypedEventsAndBack) {
  SnapshotParseResult parsed = parse_snapshot(golden_text());
  ASSERT_EQ(parsed.status, SnapshotParseStatus::kOk) << parsed.error;
  const SnapshotDocument expected = golden_document();
  ASSERT_EQ(parsed.document.events.size(), 2u);
  EXPECT_EQ(parsed.document.events[0], expected.events[0]);
  EXPECT_EQ(parsed.document.events[1], expected.events[1]);
  // Without this check a reader that kept events only as stored text could still pass the
  // comparison of bytes at the end.
  EXPECT_FALSE(parsed.document.events[0].is_verbatim());
  EXPECT_EQ(parsed.document.export_metadata, expected.export_metadata);
  EXPECT_EQ(parsed.document.export_version(), "1.4.4");
  EXPECT_EQ(serialize_snapshot(parsed.document), golden_text());
}

TEST(SnapshotDocument, ALargeListSerialisesAsEachEventDoesAlone) {
  // Large lists are built in slices; the bytes must be those of the events one after another.
  const SnapshotDocument golden = golden_document();
  SnapshotDocument doc;
  doc.export_metadata = golden.export_metadata;
  // The events differ in number, length and content, so one that is lost, doubled or moved at the
  // border of a slice changes the text. Every seventh subject, beginning with number 0, also ends
  // in characters that need care: a non-ASCII letter, a quote and a newline.
  for (int i = 0; i < 9000; ++i) {
    EventRecord e = golden.events[static_cast<std::size_t>(i % 2)];
    e.subject = "Message " + std::to_string(i) + (i % 7 ? "" : " \u00e9\"\n");
    doc.events.push_back(std::move(e));
  }
  const std::string head_mark = "\"events\": [";
  const std::string tail = "\n  ]\n}";
  std::string expected;
  // Builds the expected text from documents of one event each, which are too small to need slices.
  // The part between the opening bracket and the tail is cut from each and joined with commas.
  for (std::size_t i = 0; i < doc.events.size(); ++i) {
    SnapshotDocument one;
    one.export_metadata = doc.export_metadata;
    one.events.push_back(doc.events[i]);
    const std::string alone = serialize_snapshot(one);
    // The offset just behind the "[" of the list. The mark starts with a quote, so a metadata key
    // such as "total_events" does not match it.
    const std::size_t head = alone.find(head_mark) + head_mark.size();
    ASSERT_TRUE(alone.ends_with(tail));
    if (i == 0) expected = alone.substr(0, head);
    if (i) expected += ',';
    // The cut begins with the newline and indentation before the event, so a bare comma is enough
    // to join two of them.
    expected += alone.substr(head, alone.size() - head - tail.size());
  }
  expected += tail;
  const std::string text = serialize_snapshot(doc);
  EXPECT_EQ(text, expected);
  SnapshotParseResult parsed = parse_snapshot(text);
  ASSERT_EQ(parsed.status, SnapshotParseStatus::kOk) << parsed.error;
  EXPECT_EQ(parsed.document.events, doc.events);
}

TEST(SnapshotDocument, RunWithoutMessagesWritesEmptyEvents) {
  ExportMetadata m;
  m.version = "1.4.4";
  SnapshotDocument doc;
  doc.export_metadata = export_metadata_json(m);
  const std::string text = serialize_snapshot(doc);
  EXPECT_NE(text.find("\n    \"total_events\": 0,\n"), std::string::npos);
  EXPECT_NE(text.find("\n    \"skipped_folders\": [],\n"), std::string::npos);
  // An empty list stays on one line as "[]", without the line breaks a filled list has.
  EXPECT_TRUE(text.ends_with("\n  },\n  \"events\": []\n}")) << text;
  SnapshotParseResult parsed = parse_snapshot(text);
  ASSERT_EQ(parsed.status, SnapshotParseStatus::kOk);
  EXPECT_TRUE(parsed.document.events.empty());
}

TEST(SnapshotDocument, CleansTextThatIsNotUtf8) {
  // raw is what a field holds in memory, stored what must be read back after writing.
  struct Case {
    std::string raw;
    std::string stored;
  };
  // A question mark stands for one malformed piece, not for one byte: a surrogate of three bytes
  // or a truncated sequence gives a single "?", while the overlong C0 AF gives two because neither
  // byte can be part of a character. The literal with FF is split because the "b" after it would
  // otherwise be read as another hex digit.
  const Case cases[] = {
      {"a\xED\xA0\x80z", "a?z"},           // lone high surrogate from the mailbox layer
      {"\xED\xB0\x80", "?"},               // lone low surrogate
      {"\xED\xA0\xBD\xED\xB8\x80", "??"},  // a pair encoded as two surrogates
      {"a\xFF"
       "b\x80",
       "a?b?"},                                    // bytes that never start a character
      {"x\xE2\x82", "x?"},                         // truncated at the end
      {"\xF0\x9F\x98z", "?z"},                     // truncated before another character
      {"\xC0\xAF", "??"},                          // overlong encoding
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "café 😀"},  // valid text is kept
  };
  for (const Case& c : cases) {
    // The same text goes into a plain field, a nested one, a list and the metadata, since each
    // must be cleaned before it is written.
    SnapshotDocument doc;
    EventRecord e;
    e.subject = c.raw;
    e.sender.name = c.raw;
    e.to = {{c.raw, c.raw}};
    doc.events.push_back(e);
    doc.export_metadata["source_mailbox"] = c.raw;
    // parse_snapshot refuses text that is not UTF-8, so the status alone already shows that the
    // writer's output was valid.
    SnapshotParseResult parsed = parse_snapshot(serialize_snapshot(doc));
    ASSERT_EQ(parsed.status, SnapshotParseStatus::kOk) << parsed.error;
    const EventRecord& back = parsed.document.events.at(0);
    EXPECT_EQ(back.subject, c.stored);
    EXPECT_EQ(back.sender.name, c.stored);
    EXPECT_EQ(back.to.at(0).address, c.stored);
    EXPECT_EQ(parsed.document.export_metadata["source_mailbox"], c.stored);
  }
}

// The writer scans plain text a word at a time: a character that needs care must be caught at
// any offset within a word, and text around it copied intact.
TEST(SnapshotDocument, EscapesCharactersAtEveryOffset) {
  for (const std::string special : {"\"", "\\", "\n", "\x01", "\x7f", "é", "😀"}) {
    // Offsets 0 to 16 put the character at each place of two eight-byte words and at the start of
    // a third. The nine letters behind it make the scan go on past a further whole word.
    for (std::size_t offset = 0; offset < 17; ++offset) {
      std::string text(offset, 'a');
      text += special;
      text += std::string(9, 'b');
      SnapshotDocument doc;
      EventRecord e;
      e.subject = text;
      doc.events.push_back(e);
      const std::string stored = serialize_snapshot(doc);
      // Read with the JSON library and not with parse_snapshot, so that a mistake shared by the
      // project's own writer and reader cannot cancel itself out.
      const auto parsed = nlohmann::json::parse(stored);
      ASSERT_EQ(parsed["events"][0]["subject"], text) << "offset " << offset;
    }
  }
}

// Events the typed record cannot hold are kept as stored, and written back byte for byte.
TEST(SnapshotDocument, KeepsIrregularEventsAsStored) {
  // A regular event with one piece changed; check looks at what can still be read from the record
  // once it is kept verbatim.
  struct Case {
    const char* what;
    std::string text;
    std::function<void(const EventRecord&)> check;
  };
  // The second golden event is used because its empty lists and null fields give short pieces to
  // replace.
  const std::string regular = event_json_text(golden_document().events[1]);
  // A piece that is not found makes find return npos, and replace then throws std::out_of_range,
  // so an outdated pattern fails the test instead of leaving the event regular.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = regular;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // One irregular value makes the whole event verbatim, yet the fields that fit are still filled.
  // In the recipient case the list holds a bare string and a record: e.to gets only the record
  // c@x, while event_to_json still shows both. A value that does not fit, such as the size 1.5, is
  // left unset.
  const Case cases[] = {
      {"older extra key",
       with("\"source_mailbox\": \"\"", "\"source_mailbox\": \"\",\n  \"body_preview\": \"Hi\""),
       [](const EventRecord& e) {
         EXPECT_EQ(event_to_json(e)["body_preview"], "Hi");
         EXPECT_EQ(e.direction, "out");
       }},
      {"sender not a record",
       with("\"sender\": {\n    \"name\": null,\n    \"address\": null\n  }",
            "\"sender\": \"Ann <ann@x>\""),
       [](const EventRecord& e) {
         EXPECT_EQ(event_to_json(e)["sender"], "Ann <ann@x>");
         EXPECT_FALSE(e.sender.address);
       }},
      {"recipient not a record",
       with("\"to\": []",
            "\"to\": [\n    \"bob@x\",\n    {\n      \"name\": \"C\",\n"
            "      \"address\": \"c@x\"\n    }\n  ]"),
       [](const EventRecord& e) {
         ASSERT_EQ(e.to.size(), 1u);
         EXPECT_EQ(e.to[0].address, "c@x");
         EXPECT_EQ(event_to_json(e)["to"][0], "bob@x");
       }},
      {"size not a whole number",
       with("\"attachments\": []",
            "\"attachments\": [\n    {\n      \"filename\": \"a.pdf\",\n      \"size\": 1.5\n    "
            "}\n  ]"),
       [](const EventRecord& e) {
         ASSERT_EQ(e.attachments.size(), 1u);
         EXPECT_EQ(e.attachments[0].filename, "a.pdf");
         EXPECT_FALSE(e.attachments[0].size);
       }},
      {"missing key", with("  \"body_snippet\": null,\n", ""),
       [](const EventRecord& e) { EXPECT_FALSE(event_to_json(e).contains("body_snippet")); }},
      {"keys in another order",
       with("\"subject\": \"\",\n  \"direction\": \"out\"",
            "\"direction\": \"out\",\n  \"subject\": \"\""),
       [](const EventRecord& e) { EXPECT_EQ(e.direction, "out"); }},
      {"null subject", with("\"subject\": \"\"", "\"subject\": null"),
       [](const EventRecord& e) { EXPECT_TRUE(event_to_json(e)["subject"].is_null()); }},
      {"not an object", "42", [](const EventRecord& e) { EXPECT_EQ(event_to_json(e), 42); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = document_with_event(c.text);
    SnapshotParseResult parsed = parse_snapshot(text);
    ASSERT_EQ(parsed.status, SnapshotParseStatus::kOk) << parsed.error;
    ASSERT_EQ(parsed.document.events.size(), 1u);
    const EventRecord& e = parsed.document.events[0];
    EXPECT_TRUE(e.is_verbatim());
    c.check(e);
    // Writing from the typed fields would drop whatever they could not hold, so equal bytes show
    // that the stored text was used.
    EXPECT_EQ(serialize_snapshot(parsed.document), text);
  }
}

TEST(SnapshotDocument, ReadsOlderForms) {
  const std::string event = event_json_text(testing::full_event());
  {
    // The oldest form is a bare array without metadata. It is reported as version "old" and
    // written back as an array, with its events indented by two spaces instead of four, so reading
    // and saving a file does not change its form.
    SnapshotParseResult bare = parse_snapshot("[" + event + "]");
    ASSERT_EQ(bare.status, SnapshotParseStatus::kOk);
    EXPECT_TRUE(bare.document.bare_array);
    EXPECT_EQ(bare.document.export_version(), "old");
    EXPECT_EQ(bare.document.events.at(0), testing::full_event());
    EXPECT_EQ(serialize_snapshot(bare.document).substr(0, 6), "[\n  {\n");
  }
  struct Case {
    std::string text;
    std::size_t events;
    std::string version;
  };
  // Missing parts are not errors: no "events" key reads as an empty list, and metadata that is
  // absent or has no version gives "unknown". "old" is kept for the bare array.
  const Case cases[] = {
      {"{\"events\": [" + event + "]}", 1, "unknown"},
      {"{\"export_metadata\": {\"days_back\": 7}}", 0, "unknown"},
      {"{\"export_metadata\": {\"version\": \"1.2.0\"}, \"events\": []}", 0, "1.2.0"},
  };
  for (const Case& c : cases) {
    SnapshotParseResult parsed = parse_snapshot(c.text);
    ASSERT_EQ(parsed.status, SnapshotParseStatus::kOk) << c.text;
    EXPECT_FALSE(parsed.document.bare_array);
    EXPECT_EQ(parsed.document.events.size(), c.events);
    EXPECT_EQ(parsed.document.export_version(), c.version);
  }
}

// Large lists are read in slices on several threads; the result must be that of one pass, also
// when an item sends the reader back to one pass or breaks the text.
TEST(SnapshotDocument, ReadsALargeListAsOnePassWould) {
  const std::string regular = event_json_text(testing::full_event());
  const std::string verbatim = event_json_text(golden_document().events[1]);
  // Made irregular by a recipient that is a bare string, so that each large list has a verbatim
  // event among the typed ones.
  std::string odd = verbatim;
  // 8 is the length of the piece replaced, "to": [] with its quotes; change both together.
  odd.replace(odd.find("\"to\": []"), 8, "\"to\": [\n    \"bob@x\"\n  ]");
  const std::size_t n = 3000;  // well past a megabyte
  // item is put in after odd, so at must not be 1 or the irregular event would be lost. In the
  // first case the item equals the one it replaces, and the list stays as it was built.
  auto large = [&](std::size_t at, const std::string& item) {
    std::vector<std::string> items(n, regular);
    items[1] = odd;
    items[at] = item;
    std::string events;
    for (const std::string& e : items) {
      std::string indented;
      for (char c : e) {
        indented += c;
        if (c == '\n') indented += "    ";
      }
      events += (events.empty() ? "\n    " : ",\n    ") + indented;
    }
    return "{\n  \"export_metadata\": {},\n  \"events\": [" + events + "\n  ]\n}";
  };
  struct Case {
    const char* what;
    std::size_t at;
    std::string item;
    SnapshotParseStatus status;
  };
  // The number 42 is valid JSON but no object, and it stands in the middle of the list, far from
  // both ends. The broken item is the last but one, so nearly all of the list is sound before the
  // fault and must still not be returned.
  const Case cases[] = {
      {"typed and verbatim events", n - 1, regular, SnapshotParseStatus::kOk},
      {"an item not an object", n / 2, "42", SnapshotParseStatus::kOk},
      {"a broken item late in the list", n - 2, "{\"id\": tru}", SnapshotParseStatus::kNotJson},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = large(c.at, c.item);
    // Makes sure the text is long enough for this test to be about large lists, should the sample
    // events ever get shorter.
    ASSERT_GT(text.size(), std::size_t{1} << 20);
    SnapshotParseResult parsed = parse_snapshot(text);
    ASSERT_EQ(parsed.status, c.status) << parsed.error;
    if (c.status != SnapshotParseStatus::kOk) {
      // The message must equal that of a tiny text with the same fault, so it may depend neither
      // on the position in the text nor on which slice met the fault first.
      EXPECT_EQ(parsed.error, parse_snapshot("[{\"id\": tru}]").error);
      EXPECT_TRUE(parsed.document.events.empty());
      continue;
    }
    ASSERT_EQ(parsed.document.events.size(), n);
    EXPECT_EQ(parsed.document.events[0], testing::full_event());
    EXPECT_TRUE(parsed.document.events[1].is_verbatim());
    // Covers the order of the events as well: slices put together in the wrong order would change
    // the text.
    EXPECT_EQ(serialize_snapshot(parsed.document), text);
  }
}

TEST(SnapshotDocument, RejectsWhatIsNotASnapshot) {
  struct Case {
    std::string text;
    SnapshotParseStatus status;
  };
  // kNotJson covers text that cannot be parsed, including empty input, anything after the closing
  // brace and bytes that are not UTF-8. kUnexpectedFormat is for valid JSON of the wrong shape: a
  // top level that is neither object nor array, or an "events" value that is not a list.
  const Case cases[] = {
      {"{\"events\": [", SnapshotParseStatus::kNotJson},
      {"", SnapshotParseStatus::kNotJson},
      {"{\"events\": []} {}", SnapshotParseStatus::kNotJson},
      {"[{\"id\": tru}]", SnapshotParseStatus::kNotJson},
      {"{\"subject\": \"\xFF\"}", SnapshotParseStatus::kNotJson},
      {"\"just text\"", SnapshotParseStatus::kUnexpectedFormat},
      {"{\"events\": {}}", SnapshotParseStatus::kUnexpectedFormat},
  };
  for (const Case& c : cases) {
    SnapshotParseResult parsed = parse_snapshot(c.text);
    EXPECT_EQ(parsed.status, c.status) << c.text;
    // Every refusal must carry a text, because callers pass it on as the reason.
    EXPECT_FALSE(parsed.error.empty());
  }
}

}  // namespace
}  // namespace kivrel
