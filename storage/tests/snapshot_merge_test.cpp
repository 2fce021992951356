#include "storage/snapshot_merge.h"

#include <gtest/gtest.h>

#include <vector>

#include "storage/event_json.h"
#include "storage/tests/storage_test_support.h"

namespace kivrel {
namespace {

using json = nlohmann::ordered_json;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// An earlier snapshot in the writer's own form: regular events, events kept as stored
// (extra key, a fraction, a list that is not of records, not an object), an id that needs an
// escape, texts with every kind of escape.
SnapshotDocument mixed_document(int bulk) {
  SnapshotDocument doc = testing::golden_document();
  EventRecord escaped = testing::full_event();
  escaped.id = "id \"quoted\"";
  escaped.subject = std::string("ctl \x01\x1f\x7f \b\f\r\n\t end");
  escaped.attachments = {{"big", 9223372036854775807LL}, {"neg", -5}, {"zero", 0}};
  doc.events.push_back(escaped);
  doc.events.push_back(event_from_json(json::parse(
      R"({"id": "old-1", "subject": "s", "direction": "in", "body_preview": "kept"})")));
  doc.events.push_back(event_from_json(json::parse(
      R"({"id": "f", "subject": "s", "direction": "in", "sender": {"name": null, "address": null},
          "to": [{"name": "a", "address": "b"}, 7], "cc": [], "bcc": [],
          "sent_at": null, "received_at": null, "timestamp": null,
          "attachments": [{"filename": "x", "size": 1.5}],
          "threading": {"message_id": "<m>", "in_reply_to": null, "references": null,
                        "conversation_index": null},
          "body_snippet": null, "source_mailbox": ""})")));
  doc.events.push_back(event_from_json(json::parse("42")));
  EventRecord null_id = testing::full_event();
  null_id.id.reset();
  null_id.cc.clear();
  doc.events.push_back(null_id);
  for (int i = 0; i < bulk; ++i) {  // 3000: enough text to be read in several slices
    EventRecord e = testing::full_event();
    e.id = "bulk-" + std::to_string(i);
    e.body_snippet = std::string(400, 'x');
    doc.events.push_back(e);
  }
  return doc;
}

class SnapshotMerge : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path earlier = dir / "earlier.json";
  std::filesystem::path merged = dir / "merged.json";
  std::filesystem::path plain = dir / "plain.json";
  LocalSecretsStore store{std::string(64, 'c')};
  std::vector<EventRecord> added = {testing::full_event(), EventRecord{}};
  json metadata = json{{"version", "1.4.4"}, {"total_events", 9}};

  // Reads `text` (stored encrypted, or as it stands when plaintext) both ways and expects the
  // same outcome; for a readable snapshot, the merged file must hold exactly what the full
  // writer writes for the parsed events plus the added ones. Answers the stored reading.
  StoredSnapshot expect_same_as_plain_reading(const std::string& text, bool plaintext = false) {
    const std::string bytes = plaintext ? text : store.encrypt("snapshot", text);
    write_bytes(earlier, bytes);
    write_bytes(plain, bytes);
    StoredSnapshot stored = read_stored_snapshot(earlier, store);
    const SnapshotReadResult reference = read_snapshot(plain, store);
    EXPECT_EQ(stored.status, reference.status);
    EXPECT_EQ(stored.error, reference.error);
    EXPECT_EQ(stored.was_plaintext, reference.was_plaintext);
    if (reference.was_plaintext) {  // both migrated, under nonces of their own
      EXPECT_EQ(store.decrypt("snapshot", read_bytes(earlier)), text);
    } else {
      EXPECT_EQ(read_bytes(earlier), read_bytes(plain)) << "the same file left behind";
    }
    if (reference.status != SnapshotReadStatus::kOk) return stored;
    EXPECT_EQ(stored.bare_array, reference.document.bare_array);
    EXPECT_EQ(stored.export_metadata, reference.document.export_metadata);
    const auto& events = reference.document.events;
    EXPECT_EQ(stored.events.size(), events.size());
    for (std::size_t i = 0; i < std::min(stored.events.size(), events.size()); ++i) {
      const StoredEvent& s = stored.events[i];
      const EventRecord& e = events[i];
      EXPECT_EQ(s.has_id, e.id.has_value()) << i;
      if (e.id) {
        EXPECT_EQ(s.id, *e.id) << i;
      }
      EXPECT_EQ(s.message_id, e.threading.message_id && !e.threading.message_id->empty()) << i;
      EXPECT_EQ(s.cc, !e.cc.empty()) << i;
      if (!s.record) {
        std::string written;
        append_event_json(written, e, 2);
        EXPECT_EQ(s.text, written) << i;
      }
    }
    EXPECT_TRUE(write_merged_snapshot(merged, metadata, stored, added, store).ok);
    SnapshotDocument expected;
    expected.export_metadata = metadata;
    expected.events = events;
    expected.events.insert(expected.events.end(), added.begin(), added.end());
    EXPECT_EQ(store.decrypt("snapshot", read_bytes(merged)), serialize_snapshot(expected));
    return stored;
  }
};

TEST_F(SnapshotMerge, CarriesTheWritersOwnFormOverAsStoredText) {
  const SnapshotDocument doc = mixed_document(3000);
  const StoredSnapshot stored = expect_same_as_plain_reading(serialize_snapshot(doc));
  // All but the three events the typed record cannot hold, and the one with an escaped id.
  EXPECT_EQ(stored.events_as_text, doc.events.size() - 4);

  // A blob whose random first byte could begin JSON is still read as a blob.
  std::string blob;
  do {
    blob = store.encrypt("snapshot", serialize_snapshot(doc));
  } while (std::string_view("{[\"-0123456789tfn").find(blob[0]) == std::string_view::npos);
  write_bytes(earlier, blob);
  EXPECT_EQ(read_stored_snapshot(earlier, store).events_as_text, doc.events.size() - 4);

  SnapshotDocument empty = doc;
  empty.events.clear();
  EXPECT_EQ(expect_same_as_plain_reading(serialize_snapshot(empty)).events.size(), 0u);
  added.clear();
  expect_same_as_plain_reading(serialize_snapshot(empty));
  expect_same_as_plain_reading(serialize_snapshot(doc));
}

// Anything else is read by the parser, with the same outcome and the same bytes written.
TEST_F(SnapshotMerge, OtherFormsAndFailuresAreThoseOfThePlainReading) {
  const SnapshotDocument doc = mixed_document(20);
  const std::string own = serialize_snapshot(doc);
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string t = own;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  const std::vector<std::string> texts = {
      json::parse(own).dump(),                        // compact
      json::parse(own).dump(4),                       // other indentation
      own + "\n",                                     // trailing white space
      edited("\"Zo\xc3\xab", "\"Zo\\u00eb"),          // an escape the writer does not write
      edited("\"<a@b>\"", "\"<a\\/b>\""),             // another
      edited("\\u0001", "\\u0001\\u001F"),            // upper-case hex
      edited("123456", "-0"),                         // a number the writer does not write
      edited("\"subject\": \"", "\"subject\":  \""),  // extra blank inside an event
      edited("\"events\": [", "\"events\": [\n    42,"),
      R"({"events": [{"id": "a"}], "export_metadata": {"version": "1"}})",
      R"([{"id": "bare"}])",
      R"({"export_metadata": [1, 2], "events": []})",
      "{}",
      own.substr(0, own.size() / 2),  // cut short
      "17",
      "{\"export_metadata\": " + std::string(300, '[') + std::string(300, ']') +
          ", \"events\": []}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    expect_same_as_plain_reading(text);
  }
  // A plaintext file of an older version is migrated as the full reader migrates it.
  const StoredSnapshot migrated = expect_same_as_plain_reading(own, true);
  EXPECT_TRUE(migrated.was_plaintext);
}

// A large blob is decrypted part by part as it is read: every outcome must still be the plain
// reading's, whatever part a change falls in, and a nonce that begins like JSON text by chance
// must not make a blob pass for plaintext.
TEST_F(SnapshotMerge, LargeFilesDecryptedAsTheyAreReadGiveThePlainReading) {
  SnapshotDocument doc = mixed_document(0);
  for (int i = 0; i < 4300; ++i) {  // just over two parts of 8 MiB
    EventRecord e = testing::full_event();
    e.id = "large-" + std::to_string(i);
    e.body_snippet = std::string(4000, static_cast<char>('a' + i % 26));
    doc.events.push_back(e);
  }
  const std::string text = serialize_snapshot(doc);
  ASSERT_GT(text.size(), std::size_t{16} << 20);
  std::string sealed = store.encrypt("snapshot", text);
  std::string like_json;  // a blob whose first byte could begin a JSON text
  for (int tries = 0; tries < 2000 && like_json.empty(); ++tries) {
    std::string b = store.encrypt("snapshot", text);
    if (b[0] == '[' || b[0] == '{' || b[0] == '"') like_json = std::move(b);
  }
  ASSERT_FALSE(like_json.empty());
  auto changed_at = [&](std::size_t at) {
    std::string b = sealed;
    b[at] = static_cast<char>(b[at] ^ 0x20);
    return b;
  };
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"sealed", sealed},
      {"a nonce like JSON", like_json},
      {"a byte changed in a middle part", changed_at(sealed.size() / 2)},
      {"the tag changed", changed_at(sealed.size() - 1)},
      {"cut short", sealed.substr(0, sealed.size() - 5000)},
      {"plaintext", text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The reading of the whole blob at once, or of the plaintext as it stands.
    SnapshotReadResult expected;
    const bool plaintext = c.bytes == text;
    try {
      expected.document =
          parse_snapshot(plaintext ? text : store.decrypt("snapshot", c.bytes)).document;
    } catch (const SecretsStoreIntegrityError& e) {
      expected.status = SnapshotReadStatus::kIntegrityError;
      expected.error = e.what();
    }
    write_bytes(earlier, c.bytes);
    write_bytes(plain, c.bytes);
    const StoredSnapshot stored = read_stored_snapshot(earlier, store);
    const SnapshotReadResult full = read_snapshot(plain, store);
    EXPECT_EQ(stored.status, expected.status);
    EXPECT_EQ(stored.error, expected.error);
    EXPECT_EQ(full.status, expected.status);
    EXPECT_EQ(full.error, expected.error);
    EXPECT_EQ(stored.was_plaintext, plaintext);
    EXPECT_EQ(full.was_plaintext, plaintext);
    if (expected.status != SnapshotReadStatus::kOk) continue;
    EXPECT_EQ(serialize_snapshot(full.document), text);
    EXPECT_EQ(stored.export_metadata, expected.document.export_metadata);
    ASSERT_EQ(stored.events.size(), expected.document.events.size());
    for (std::size_t i = 0; i < stored.events.size(); ++i) {
      const std::optional<std::string>& id = expected.document.events[i].id;
      ASSERT_EQ(stored.events[i].has_id, id.has_value()) << i;
      if (id) {
        ASSERT_EQ(stored.events[i].id, *id) << i;
      }
    }
    if (!plaintext) {  // as for the small file
      EXPECT_EQ(stored.events_as_text, doc.events.size() - 4);
    }
  }
}

}  // namespace
}  // namespace kivrel
