/*
 * Checks that the optional hash, control-number and quoted-header keys of an event pass unchanged
 * between records and stored text. The records of evidence_cases are written to text, wrapped as a
 * snapshot by document_with_events, then parsed, compared and written again, so a fault on either
 * side shows as a difference in a record or in bytes. Two further tests start from text instead:
 * an event without the new keys must load typed, and a form the writer does not produce must be
 * kept as stored. is_verbatim() tells these two outcomes apart.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/event_json.h"
#include "storage/json_text.h"
#include "storage/snapshot_document.h"
#include "storage/tests/storage_test_support.h"

namespace kivrel {
namespace {

using json = nlohmann::ordered_json;

// The prefix goes behind each newline, so the first line stays unindented and the caller must
// indent it. With four spaces, "{\n}" becomes "{\n    }". Newlines within JSON strings are stored
// as escapes, so only layout is touched.
std::string indented_by(const std::string& text, const std::string& prefix) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += prefix;
  }
  return out;
}

// Rebuilds by hand the layout serialize_snapshot gives, because the tests compare its output with
// this text byte for byte. Pass at least one event: an empty list would come out as "[" and "]" on
// separate lines, while the writer puts "[]" on one.
std::string document_with_events(const std::vector<std::string>& event_texts) {
  std::string events;
  for (const std::string& t : event_texts)
    events += (events.empty() ? "\n    " : ",\n    ") + indented_by(t, "    ");
  return "{\n  \"export_metadata\": {},\n  \"events\": [" + events + "\n  ]\n}";
}

// One record to send round; what names it in the trace of a failed check.
struct Case {
  const char* what;
  EventRecord event;
};

std::vector<Case> evidence_cases() {
  const EventRecord base = testing::full_event();
  const std::string hex64(64, 'a');
  // Changes a copy, so each case differs from the base event only by its own change and the cases
  // stay independent of one another.
  auto with = [&](auto&& change) {
    EventRecord e = base;
    change(e);
    return e;
  };
  // The values are picked to need care on the way: quotes and a backslash to escape, characters of
  // two and three UTF-8 bytes, an empty name and a negative offset.
  QuotedHeaderRecord full_quote;
  full_quote.name = "Zoë \"Z\" Ärmel";
  full_quote.address = "zoe@example.com";
  full_quote.sent_text = "Monday, March 3, 2025 9:15 AM";
  full_quote.sent_local = "2025-03-03T09:15:00";
  full_quote.sent_offset_minutes = -300;
  full_quote.to = {{"Björn", "bjorn@example.com"}, {"", "x@example.com"}};
  full_quote.cc = {{"日本", "nihon@example.jp"}};
  full_quote.subject = "Q3 \\ plan";
  // The writer leaves an empty recipient list out of the quote rather than storing "[]", so these
  // variants check that the remaining keys still join up correctly around the gap, down to a quote
  // with a single key.
  QuotedHeaderRecord no_recipients = full_quote;
  no_recipients.to.clear();
  no_recipients.cc.clear();
  QuotedHeaderRecord cc_only;
  cc_only.cc = full_quote.cc;
  QuotedHeaderRecord subject_only;
  subject_only.subject = "only";
  // The largest control number is 2^63 - 1, the top of a signed 64-bit integer. Passing it through
  // a double would round it to 2^63, so the case fails if a reader or writer takes that way.
  return {
      {"none set", base},
      {"sha256", with([&](EventRecord& e) { e.sha256 = hex64; })},
      {"md5", with([&](EventRecord& e) { e.md5 = std::string(32, 'f'); })},
      {"duplicate hash", with([&](EventRecord& e) { e.duplicate_hash = hex64; })},
      {"control number", with([&](EventRecord& e) { e.control_number = 1; })},
      {"largest control number",
       with([&](EventRecord& e) { e.control_number = 9223372036854775807LL; })},
      {"attachment hash", with([&](EventRecord& e) { e.attachments[1].sha256 = hex64; })},
      {"empty quoted header", with([&](EventRecord& e) { e.quoted_header.emplace(); })},
      {"quoted header, all fields", with([&](EventRecord& e) { e.quoted_header = full_quote; })},
      {"quoted header without recipients",
       with([&](EventRecord& e) { e.quoted_header = no_recipients; })},
      {"quoted header, cc only", with([&](EventRecord& e) { e.quoted_header = cc_only; })},
      {"quoted header, last field only",
       with([&](EventRecord& e) { e.quoted_header = subject_only; })},
      {"all set", with([&](EventRecord& e) {
         // Each hash repeats a different character, so two fields swapped by a reader or writer
         // would make the records unequal.
         e.sha256 = hex64;
         e.md5 = std::string(32, '0');
         e.duplicate_hash = std::string(64, 'b');
         e.control_number = 42;
         e.attachments[0].sha256 = std::string(64, 'c');
         e.attachments[1].sha256 = std::string(64, 'd');
         e.quoted_header = full_quote;
       })},
  };
}

// Every reader and writer of events agrees on the added keys: the text the writer produces is
// read back typed to the same record by each reader, and written again to the same bytes.
TEST(EvidenceFields, RoundTripThroughEveryReaderAndWriter) {
  std::vector<std::string> texts;
  std::vector<EventRecord> records;
  for (const Case& c : evidence_cases()) {
    SCOPED_TRACE(c.what);
    const std::string text = event_json_text(c.event);
    // The writer's fast path and the JSON form agree, keys in order.
    std::string via_json;
    // ordered_json keeps keys in insertion order, so this comparison also fails when event_to_json
    // adds them in another order than the direct writer does.
    json_text::append_value(via_json, event_to_json(c.event), 0);
    EXPECT_EQ(via_json, text);
    // The exact path.
    const EventRecord exact = event_from_json(json::parse(text));
    // Equal bytes alone would prove little, since an event kept as stored also writes back the
    // same. The check that it is not verbatim shows that the fields were really read.
    EXPECT_FALSE(exact.is_verbatim());
    EXPECT_EQ(exact, c.event);
    // The typed fast path of a small document, and its write-back.
    const std::string doc = document_with_events({text});
    SnapshotParseResult parsed = parse_snapshot(doc);
    ASSERT_EQ(parsed.status, SnapshotParseStatus::kOk) << parsed.error;
    ASSERT_EQ(parsed.document.events.size(), 1u);
    EXPECT_FALSE(parsed.document.events[0].is_verbatim());
    EXPECT_EQ(parsed.document.events[0], c.event);
    EXPECT_EQ(serialize_snapshot(parsed.document), doc);
    // The incremental run's skip over the writer's own form, at the snapshot's depth.
    for (int depth : {0, 2, 9}) {
      // The event is written at the same depth the skip is told to expect, because the indentation
      // is part of the form it recognises.
      std::string written;
      append_event_json(written, c.event, depth);
      const char* p = written.data();
      WrittenEventFacts facts;
      EXPECT_TRUE(skip_written_event(p, written.data() + written.size(), depth, facts)) << depth;
      // The skip moves p, and it must stop exactly behind the event: the next item of a list is
      // read from there.
      EXPECT_EQ(p, written.data() + written.size()) << depth;
    }
    texts.push_back(text);
    records.push_back(c.event);
  }
  // A large document goes through the sliced readers and the writer's layout cut.
  SnapshotDocument large;
  large.export_metadata = json::object();
  // 300 rounds of the 13 cases give 3900 events, with typed fields and gaps in every mixture next
  // to each other.
  for (int i = 0; i < 300; ++i)
    large.events.insert(large.events.end(), records.begin(), records.end());
  const std::string text = serialize_snapshot(large);
  // Guards the test itself: below 2^20 bytes the text might take the path of a small document, and
  // the checks that follow would pass without testing the large one.
  ASSERT_GT(text.size(), std::size_t{1} << 20);
  SnapshotParseResult parsed = parse_snapshot(text);
  ASSERT_EQ(parsed.status, SnapshotParseStatus::kOk) << parsed.error;
  EXPECT_EQ(parsed.document.events, large.events);
  EXPECT_EQ(serialize_snapshot(parsed.document), text);
}

// A snapshot of the form before the added keys: read typed, written back unchanged.
TEST(EvidenceFields, OldFormLoadsTyped) {
  const std::string old_event = R"({
  "id": "000000001",
  "subject": "Budget",
  "direction": "in",
  "sender": {
    "name": "Ann",
    "address": "ann@example.com"
  },
  "to": [
    {
      "name": "Bob",
      "address": "bob@example.com"
    }
  ],
  "cc": [],
  "bcc": [],
  "sent_at": "2019-05-01T09:00:00",
  "received_at": "2019-05-01T09:00:02",
  "timestamp": "2019-05-01T09:00:00",
  "attachments": [
    {
      "filename": "plan.pdf",
      "size": 2048
    }
  ],
  "threading": {
    "message_id": "<m1@example.com>",
    "in_reply_to": null,
    "references": null,
    "conversation_index": null
  },
  "body_snippet": "Numbers attached",
  "source_mailbox": "bob@example.com"
})";
  const std::string doc = document_with_events({old_event});
  SnapshotParseResult parsed = parse_snapshot(doc);
  ASSERT_EQ(parsed.status, SnapshotParseStatus::kOk) << parsed.error;
  const EventRecord& e = parsed.document.events.at(0);
  EXPECT_FALSE(e.is_verbatim());
  EXPECT_EQ(e.subject, "Budget");
  // A missing key leaves its field unset rather than filled with an empty or zero value; otherwise
  // the writer would add keys and the byte comparison at the end would fail.
  EXPECT_FALSE(e.sha256 || e.md5 || e.duplicate_hash || e.control_number || e.quoted_header);
  EXPECT_FALSE(e.attachments.at(0).sha256);
  EXPECT_EQ(serialize_snapshot(parsed.document), doc);
}

// Forms the writer never produces for the added keys are kept as stored, byte for byte.
TEST(EvidenceFields, OtherFormsOfTheAddedKeysAreKeptAsStored) {
  EventRecord base = testing::full_event();
  base.sha256 = std::string(64, 'a');
  base.md5 = std::string(32, 'b');
  base.control_number = 7;
  base.quoted_header.emplace().to = {{"Bob", "bob@example.com"}};
  const std::string regular = event_json_text(base);
  // Swaps one piece of the regular text. If the piece is no longer found, the check reports it and
  // the text stays regular, which avoids the std::out_of_range that replace would throw for npos.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = regular;
    const std::size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) t.replace(at, from.size(), to);
    return t;
  };
  // Both pieces are used alone and joined: the case with keys out of order finds sha256 directly
  // followed by md5 and turns the two round.
  const std::string md5 = "\"md5\": \"" + std::string(32, 'b') + "\"";
  const std::string sha = "\"sha256\": \"" + std::string(64, 'a') + "\"";
  // Each text is valid JSON that a typed record would not give back exactly. For example, 7.0 read
  // as the number 7 would be written as "7", and the stored bytes would be lost. The last case
  // cuts the text at quoted_header, which works because that key is the event's last.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"null hash", with(sha, "\"sha256\": null")},
      {"number as a text", with("\"control_number\": 7", "\"control_number\": \"7\"")},
      {"fractional number", with("\"control_number\": 7", "\"control_number\": 7.0")},
      {"keys out of order", with(sha + ",\n  " + md5, md5 + ",\n  " + sha)},
      {"unknown key after", with("\"control_number\": 7", "\"control_number\": 7,\n  \"x\": 1")},
      {"empty recipient list in the quote",
       with("\"to\": [\n      {\n        \"name\": \"Bob\",\n        \"address\": "
            "\"bob@example.com\"\n      }\n    ]",
            "\"to\": []")},
      {"quote not an object",
       regular.substr(0, regular.find("\"quoted_header\": ")) + "\"quoted_header\": \"On Mon\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string doc = document_with_events({c.text});
    SnapshotParseResult parsed = parse_snapshot(doc);
    // Reports and goes on to the next case, where an ASSERT would end the test and hide the
    // results of the cases after it.
    if (parsed.status != SnapshotParseStatus::kOk) {
      ADD_FAILURE() << parsed.error;
      continue;
    }
    const EventRecord& e = parsed.document.events.at(0);
    EXPECT_TRUE(e.is_verbatim());
    // A verbatim event still has its readable fields filled, so code that only looks at the
    // subject needs no special case.
    EXPECT_EQ(e.subject, base.subject);
    EXPECT_EQ(serialize_snapshot(parsed.document), doc);
    const char* p = c.text.data();
    WrittenEventFacts facts;
    const bool skipped = skip_written_event(p, c.text.data() + c.text.size(), 0, facts);
    // The skip may refuse the text or stop early, but it must not accept the whole of it as the
    // writer's own form.
    EXPECT_FALSE(skipped && p == c.text.data() + c.text.size());
  }
}

}  // namespace
}  // namespace kivrel
