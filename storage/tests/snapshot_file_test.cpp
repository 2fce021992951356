/*
 * Checks that the snapshot writer, reader and counter agree about one file on disk, which holds
 * the text encrypted under the name "snapshot". The fixture gives each test its own directory, the
 * path in it and a store with a fixed fingerprint. Tests put known bytes at that path, through
 * write_snapshot or straight from the store's encrypt, then read or count them. They compare the
 * outcome with the known text or its plain parse, and often the file with the bytes it held
 * before.
 */
#include "storage/snapshot_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "storage/tests/storage_test_support.h"

namespace kivrel {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

const std::string kFingerprint(64, 'c');

class SnapshotFile : public ::testing::Test {
 protected:
  // Has to stay above path: members are initialised in declaration order, and path is built from
  // dir.
  TempDir dir;
  std::filesystem::path path = dir / kSnapshotFileName;
  LocalSecretsStore store{kFingerprint};

  // Lists the whole directory, so comparing with the one snapshot name also shows that no
  // temporary file stayed behind. The iteration order is unspecified, so expecting more than one
  // name would need a sort first.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
};

TEST_F(SnapshotFile, WritesTheEncryptedExactFormAndReadsItBack) {
  ASSERT_TRUE(write_snapshot(path, testing::golden_document(), store).ok);
  EXPECT_EQ(entries(), std::vector<std::string>{kSnapshotFileName});
  const std::string blob = read_bytes(path);
  // The nonce in front and the authentication tag at the end add 28 bytes; GCM does not pad the
  // text.
  EXPECT_EQ(blob.size(), testing::golden_text().size() + 28);
  EXPECT_EQ(store.decrypt("snapshot", blob), testing::golden_text());

  SnapshotReadResult r = read_snapshot(path, store);
  ASSERT_EQ(r.status, SnapshotReadStatus::kOk) << r.error;
  EXPECT_FALSE(r.was_plaintext);
  EXPECT_EQ(r.document.events, testing::golden_document().events);
  EXPECT_EQ(read_bytes(path), blob) << "reading an encrypted file never rewrites it";
}

// A large snapshot is sealed and written in parts as it is serialised; the file is still the
// one blob of the whole text, whether the writer keeps the events or consumes them.
TEST_F(SnapshotFile, LargeSnapshotsAreWrittenInPartsAsOneBlob) {
  SnapshotDocument doc = testing::golden_document();
  // Body lengths run from 0 to 499 and start again, so events differ in size. The bodies add about
  // 5 MB; the other fields bring the text past 16 MiB.
  for (int i = 0; i < 20000; ++i) {
    EventRecord e = testing::full_event();
    e.id = std::to_string(i);
    e.body_snippet = std::string(static_cast<std::size_t>(i % 500), 'b');
    doc.events.push_back(std::move(e));
  }
  // Taken before either write, since the second one moves doc away and it must not be used after
  // that.
  const std::string text = serialize_snapshot(doc);
  ASSERT_GT(text.size(), std::size_t{16} << 20);
  ASSERT_TRUE(write_snapshot(path, doc, store).ok);
  EXPECT_EQ(store.decrypt("snapshot", read_bytes(path)), text);
  ASSERT_TRUE(write_snapshot(path, std::move(doc), store).ok);
  EXPECT_EQ(store.decrypt("snapshot", read_bytes(path)), text);
  EXPECT_EQ(entries(), std::vector<std::string>{kSnapshotFileName});
}

TEST_F(SnapshotFile, MigratesPlaintextInPlaceKeepingItsBytes) {
  const std::vector<std::string> plaintexts = {
      testing::golden_text(),
      "[{\"id\": \"x\", \"subject\": \"compact bare array\"}]",  // oldest form, kept as such
  };
  for (const std::string& plaintext : plaintexts) {
    write_bytes(path, plaintext);
    std::vector<std::string> calls;
    // The first hook compares the file while the read is under way. A bool prints as 1 or 0, so
    // "start:1" means the plaintext was still on disk, unchanged, when migration began.
    SnapshotReadHooks hooks{
        [&] { calls.push_back("start:" + std::to_string(read_bytes(path) == plaintext)); },
        [&] { calls.push_back("done"); }};
    SnapshotReadResult r = read_snapshot(path, store, hooks);
    ASSERT_EQ(r.status, SnapshotReadStatus::kOk) << r.error;
    EXPECT_TRUE(r.was_plaintext);
    EXPECT_EQ(calls, (std::vector<std::string>{"start:1", "done"}));
    // The encrypted text must be the input itself, not a new serialisation, which would turn the
    // compact bare array into the writer's indented layout.
    EXPECT_EQ(store.decrypt("snapshot", read_bytes(path)), plaintext);
    EXPECT_EQ(entries(), std::vector<std::string>{kSnapshotFileName});

    SnapshotReadResult again = read_snapshot(path, store, hooks);
    ASSERT_EQ(again.status, SnapshotReadStatus::kOk) << again.error;
    EXPECT_FALSE(again.was_plaintext);
    EXPECT_EQ(again.document.bare_array, r.document.bare_array);
    EXPECT_EQ(again.document.events, r.document.events);
    EXPECT_EQ(calls.size(), 2u) << "no second migration";
  }
}

TEST_F(SnapshotFile, ReportsDecryptionFailuresDistinctly) {
  ASSERT_TRUE(write_snapshot(path, testing::golden_document(), store).ok);
  std::string blob = read_bytes(path);
  const std::string integrity =
      "AES-GCM authentication failed for secret 'snapshot'. The data may have been tampered "
      "with, or was encrypted on a different machine or user account.";

  // A different fingerprint stands for another machine. GCM cannot tell a wrong key from changed
  // bytes, so this case and the flipped bit below share one status and message.
  LocalSecretsStore other_machine(std::string(64, 'd'));
  SnapshotReadResult copied = read_snapshot(path, other_machine);
  EXPECT_EQ(copied.status, SnapshotReadStatus::kIntegrityError);
  EXPECT_EQ(copied.error, integrity);

  blob[blob.size() / 2] ^= 0x20;
  write_bytes(path, blob);
  SnapshotReadResult tampered = read_snapshot(path, store);
  EXPECT_EQ(tampered.status, SnapshotReadStatus::kIntegrityError);
  EXPECT_EQ(tampered.error, integrity);
  EXPECT_EQ(read_bytes(path), blob) << "a failed read leaves the file alone";

  // The explicit length covers 2 control bytes and 7 letters. Nine bytes cannot hold even the 28
  // of nonce and tag, so this is told apart from a failed authentication.
  write_bytes(path, std::string("\x01\x02garbage", 9));
  SnapshotReadResult short_file = read_snapshot(path, store);
  EXPECT_EQ(short_file.status, SnapshotReadStatus::kDecryptionError);
  EXPECT_EQ(short_file.error, "Encrypted data too short to be valid (9 bytes)");

  std::filesystem::remove(path);
  EXPECT_EQ(read_snapshot(path, store).status, SnapshotReadStatus::kMissing);
}

TEST_F(SnapshotFile, ReportsDecryptedContentThatIsNotASnapshot) {
  // Both texts are properly encrypted, so the status comes from the parse: the first is broken
  // JSON, while 17 is valid JSON but neither an object nor an array.
  write_bytes(path, store.encrypt("snapshot", "{\"events\": [}"));
  EXPECT_EQ(read_snapshot(path, store).status, SnapshotReadStatus::kNotJson);
  write_bytes(path, store.encrypt("snapshot", "17"));
  EXPECT_EQ(read_snapshot(path, store).status, SnapshotReadStatus::kUnexpectedFormat);
}

// On this malformed event (a member where a comma or the end belongs) the parser took text past
// the document's end. After decryption the bytes there are the authentication tag, new with every
// write, so the outcome depended on the nonce and the reading could run past the buffer; found by
// the snapshot fuzzer.
TEST_F(SnapshotFile, AMalformedEventReadsAlikeWhateverTheEncryption) {
  const std::string text = "[{\"id\":      \"WWWW_WWWWWWWWWWWWWWWwll=t\": \"truea\"\x02]";
  const SnapshotParseResult expected = parse_snapshot(text);
  ASSERT_EQ(expected.status, SnapshotParseStatus::kNotJson);
  // Each round encrypts anew, so different tag bytes follow the same text; status and error must
  // still match the plain parse.
  for (int i = 0; i < 300; ++i) {
    write_bytes(path, store.encrypt("snapshot", text));
    const SnapshotReadResult read = read_snapshot(path, store);
    ASSERT_EQ(read.status, SnapshotReadStatus::kNotJson) << "write " << i;
    ASSERT_EQ(read.error, expected.error) << "write " << i;
  }
}

// A large decrypted text is given back to the system as its events are read. When that reading
// gives up part way (an item the layout cannot cut, late in the list), the file is read again:
// the outcome is always that of parsing the plaintext.
TEST_F(SnapshotFile, ReadsLargeSnapshotsAsTheirPlaintextParses) {
  SnapshotDocument one;
  one.events = {testing::full_event()};
  const std::string alone = serialize_snapshot(one);
  // The match begins with a newline and four blanks, so adding 5 lands on the opening brace. The
  // item keeps the writer's indentation.
  const std::size_t start = alone.find("\n    {") + 5;
  const std::string item = alone.substr(start, alone.rfind("\n  ]\n}") - start);
  const std::size_t n = 4000;
  // Puts late at index n - 3, so with n = 4000 there are 3997 regular items before it and two
  // after. The inner += returns text, so separator and item are appended in turn.
  auto large = [&](const std::string& late) {
    std::string text = "{\n  \"export_metadata\": {},\n  \"events\": [";
    for (std::size_t i = 0; i < n; ++i)
      (text += i ? ",\n    " : "\n    ") += i == n - 3 ? late : item;
    return text + "\n  ]\n}";
  };
  const std::string cases[] = {large(item), large("{\"id\": \"a\"}, {\"id\": \"b\"}"),
                               large("{\"id\": tru}")};
  for (const std::string& text : cases) {
    ASSERT_GT(text.size(), std::size_t{2} << 20);
    const SnapshotParseResult expected = parse_snapshot(text);
    write_bytes(path, store.encrypt("snapshot", text));
    const SnapshotReadResult read = read_snapshot(path, store);
    // The two statuses are different enums, so only success is compared here; the error texts show
    // whether failures agree.
    ASSERT_EQ(read.status == SnapshotReadStatus::kOk, expected.status == SnapshotParseStatus::kOk)
        << read.error;
    EXPECT_EQ(read.error, expected.error);
    ASSERT_EQ(read.document.events.size(), expected.document.events.size());
    for (std::size_t i = 0; i < read.document.events.size(); ++i)
      ASSERT_EQ(read.document.events[i], expected.document.events[i]) << "event " << i;
  }
  // Pins the number itself, as the comparisons above would also pass if both readings dropped the
  // same events.
  EXPECT_EQ(parse_snapshot(cases[0]).document.events.size(), n);
}

// Input nested far beyond any record is refused as malformed, plaintext or encrypted, without
// being walked recursively (which would overflow the stack) and without touching the file.
TEST_F(SnapshotFile, RefusesNestingBeyondTheLimit) {
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::string deep = nested(100000);
  const std::vector<std::string> texts = {
      deep,                                                    // a bare array's event
      "{\"export_metadata\": " + deep + ", \"events\": []}",   // the metadata
      "{\"events\": [{\"id\": \"a\", \"x\": " + deep + "}]}",  // an event's extra key
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    write_bytes(path, text);
    SnapshotReadResult plain = read_snapshot(path, store);
    EXPECT_EQ(plain.status, SnapshotReadStatus::kNotJson);
    EXPECT_EQ(plain.error, "JSON nested more than 256 levels deep");
    // Stays false although the file is plain text, because the refused read migrated nothing.
    EXPECT_FALSE(plain.was_plaintext);
    EXPECT_EQ(read_bytes(path), text) << "a refused plaintext file is not migrated";
    EXPECT_TRUE(count_snapshot_events(path, store).count.has_value());

    write_bytes(path, store.encrypt("snapshot", text));
    EXPECT_EQ(read_snapshot(path, store).status, SnapshotReadStatus::kNotJson);
  }
  // The limit itself still reads: an event that is 256 nested arrays.
  write_bytes(path, "[" + nested(256) + "]");
  // With the outer array the text is 257 levels deep, so the limit counts from the event's own
  // first bracket. An array does not fit the typed record, so the event is kept verbatim.
  SnapshotReadResult at_limit = read_snapshot(path, store);
  ASSERT_EQ(at_limit.status, SnapshotReadStatus::kOk) << at_limit.error;
  ASSERT_EQ(at_limit.document.events.size(), 1u);
  EXPECT_TRUE(at_limit.document.events[0].is_verbatim());
}

TEST_F(SnapshotFile, UnreadableFileIsAccessDenied) {
  // Permission bits do not hold root back, so the read would not be denied.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write_bytes(path, "{}");
  std::filesystem::permissions(path, std::filesystem::perms::none);
  EXPECT_EQ(read_snapshot(path, store).status, SnapshotReadStatus::kAccessDenied);
}

TEST_F(SnapshotFile, FailedWriteLeavesThePreviousFileAndNoTemporary) {
  ASSERT_TRUE(write_snapshot(path, testing::golden_document(), store).ok);
  const std::string before = read_bytes(path);

  // The rename cannot replace a directory: the temporary file is written, then must go.
  const std::filesystem::path blocked = dir / "blocked.json";
  std::filesystem::create_directories(blocked / "inside");
  SnapshotWriteResult w = write_snapshot(blocked, testing::golden_document(), store);
  EXPECT_FALSE(w.ok);
  EXPECT_NE(w.error.find("blocked.json"), std::string::npos) << w.error;
  EXPECT_FALSE(std::filesystem::exists(dir / "blocked.json.tmp"));

  // The parent directory does not exist here, so not even a temporary file can be created beside
  // the target.
  SnapshotWriteResult no_dir =
      write_snapshot(dir / "missing" / kSnapshotFileName, testing::golden_document(), store);
  EXPECT_FALSE(no_dir.ok);
  EXPECT_EQ(read_bytes(path), before);
}

TEST_F(SnapshotFile, CountsEventsOfEveryFormWithoutWriting) {
  struct Case {
    const char* what;
    std::string bytes;
    // No value means that counting must fail with an error text. Zero is a real count, as for an
    // object without an events key.
    std::optional<std::size_t> count;
  };
  const std::string golden = testing::golden_text();
  // Items count whatever their type, so "[1]" gives 1. The last text has 41 bytes, more than the
  // 28 of nonce and tag, so it is not refused merely for being short.
  const Case cases[] = {
      {"encrypted", store.encrypt("snapshot", golden), 2},
      {"plaintext", golden, 2},
      {"bare array", "[{}, {}, {}]", 3},
      {"encrypted bare array", store.encrypt("snapshot", "[1]"), 1},
      {"no events key", "{\"export_metadata\": {}}", 0},
      {"another machine's file",
       LocalSecretsStore(std::string(64, 'e')).encrypt("snapshot", golden), std::nullopt},
      {"neither form", "not json at all, long enough to be a blob", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(path, c.bytes);
    SnapshotCountResult r = count_snapshot_events(path, store);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.error.empty(), c.count.has_value()) << r.error;
    // Plaintext stays plaintext here, where read_snapshot would have migrated it.
    EXPECT_EQ(read_bytes(path), c.bytes);
  }
  std::filesystem::remove(path);
  EXPECT_FALSE(count_snapshot_events(path, store).count);
}

}  // namespace
}  // namespace kivrel
