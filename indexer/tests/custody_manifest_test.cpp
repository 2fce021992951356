/*
 * Checks that the custody manifest, in its CSV and DAT forms, carries the values of the indexed
 * events and of the thread answers. The tests turn a few EventRecords into threads with
 * ThreadBuilder and pass the roots to build_manifest; written files are read back by readers
 * independent of the writer, Python's csv module for CSV and split_dat for DAT. The last test
 * instead stores a snapshot and runs write_manifest_command on it. Files go to a TempDir of the
 * test's own, so the tests share no state.
 */
#include "indexer/custody_manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "foundation/activity_logger.h"
#include "indexer/manifest_command.h"
#include "indexer/tests/indexer_test_support.h"
#include "outlook/mail_model.h"
#include "storage/snapshot_file.h"
#include "thread_builder/thread_builder.h"

namespace kivrel::indexer::testing {
namespace {

namespace fs = std::filesystem;
using kivrel::testing::read_file;
using kivrel::testing::write_file;
using Json = nlohmann::ordered_json;
using Rows = std::vector<std::vector<std::string>>;

// Three messages of one thread and one of its own, with the texts load files trip over:
// non-ASCII names, commas, quotes, line breaks and a formula sign.
EventRecord message(std::string id, std::string message_id, std::optional<std::int64_t> number) {
  EventRecord e;
  e.id = std::move(id);
  e.threading.message_id = std::move(message_id);
  // No number leaves the field unset, which is how a message indexed before numbering looks.
  e.control_number = number;
  e.direction = "in";
  return e;
}

// The control numbers (3, 7, none, 5) run in another order than the vector and the threads, so a
// manifest sorted by number can be told from one that merely keeps the input order. Root, reply
// and late form one reply chain and other stands alone, which makes two threads.
std::vector<EventRecord> fixture() {
  // The id packs the folder and the message's name around a 0x1E byte, from which the manifest
  // gets its folder and source_file columns. The name is appended as a separate string because its
  // leading digits would otherwise be read as part of the hex escape.
  EventRecord root =
      message(outlook::files::make_entry_id("5EED", std::string("Archive/2019\x1e") + "1700.M1"),
              "<root@x>", 3);
  root.subject = "Þórsmörk plan, \"final\"\nsecond line";
  // In the DAT form þ (U+00FE) is the field quote and ® (U+00AE) the line break mark, so values
  // holding them show whether the writer escapes them.
  root.sender = {std::string("Þór þingmaður, ®"), std::string("thor@example.is")};
  root.to = {{"Anna \"A\" Berg", "anna@example.com"}};
  root.cc = {{"", "cc@example.com"}};
  root.sent_at = "2025-03-01T14:02:07+01:00";
  root.sha256 = std::string(64, 'a');
  root.md5 = std::string(32, 'b');
  // The first name holds a CRLF as well as both DAT marks; the second starts with a formula sign
  // and has no size, which must come out as an empty cell rather than 0.
  root.attachments = {{"budget, \"þ\" draft ®\r\n®.xlsx", 1200, std::string(64, 'c')},
                      {"=cmd|' /C calc'!A0.csv", std::nullopt, std::string(64, 'd')}};
  EventRecord reply = message("e-reply", "<reply@x>", 7);
  reply.threading.in_reply_to = "<root@x>";
  reply.subject = "Re: Þórsmörk plan";
  reply.sender = {std::string("Anna"), std::string("anna@example.com")};
  reply.sent_at = "2025-03-02T09:00:00Z";
  reply.sha256 = std::string(64, 'e');
  EventRecord late = message("e-late", "<late@x>", std::nullopt);  // indexed before numbering
  late.threading.in_reply_to = "<reply@x>";
  late.subject = "Re: Re: Þórsmörk plan\x07\t\\";
  late.sent_at = "2025-03-03T10:00:00-05:00";
  EventRecord other = message("e-other", "<other@x>", 5);
  other.subject = "Other";
  other.sent_at = "2025-03-04T08:00:00Z";
  return {root, reply, late, other};
}

// Keeps the builder and its events together. The tests hold a Built for as long as they use the
// node pointers that threads() gives them.
struct Built {
  std::shared_ptr<const EventArray> events;
  std::unique_ptr<ThreadBuilder> builder;
};

Built build(std::vector<EventRecord> events) {
  Built b;
  b.events = std::make_shared<const EventArray>(std::move(events));
  b.builder = std::make_unique<ThreadBuilder>(b.events);
  b.builder->build();
  return b;
}

// Runs python3 on a script with the file as its argument; its standard output as JSON.
Json python(const std::string& script, const fs::path& file, const TempDir& dir) {
  // The script and its output have fixed names in dir, so a second call overwrites those of the
  // first.
  const fs::path py = dir / "read.py";
  write_file(py, script);
  const fs::path out = dir / "out.json";
  const std::string cmd =
      "python3 '" + py.string() + "' '" + file.string() + "' > '" + out.string() + "'";
  // A null Json stands for a failed script or an absent python3; the caller's is_object() check
  // turns it into a test failure.
  if (std::system(cmd.c_str()) != 0) return Json();
  return Json::parse(read_file(out));
}

// A plain CSV reader: Python's csv module; the header block's rows (first cell "# ...") and
// the empty row after it are left aside, and the rows hash is recomputed from the values.
constexpr const char* kReadCsv = R"(import csv, hashlib, json, sys
FORMULA = tuple("=+-@\t\r\uff1d\uff0b\uff0d\uff20")
with open(sys.argv[1], newline="", encoding="utf-8-sig") as f:
    rows = list(csv.reader(f))
header = {}
while rows and (not rows[0] or rows[0][0].startswith("#")):
    r = rows.pop(0)
    if r: header.setdefault(r[0][2:], []).append(r[1])
fields, rows = rows[0], rows[1:]
plain = [[c[1:] if c.startswith("'") and c[1:].startswith(FORMULA) else c for c in r] for r in rows]
digest = hashlib.sha256("".join(json.dumps(r, ensure_ascii=False, separators=(",", ":")) + "\n" for r in plain).encode()).hexdigest()
print(json.dumps({"header": header, "fields": fields, "rows": rows, "plain": plain, "digest": digest}))
)";

// The DAT form split as a load-file reader does: rows on CRLF, fields on U+0014, each between
// U+00FE quotes, U+00AE back to a line feed; inside a field U+00FE U+00FE is a U+00FE and
// U+00FE U+00AE a U+00AE of the text.
Rows split_dat(std::string text) {
  EXPECT_TRUE(text.starts_with("\xEF\xBB\xBF"));
  // The UTF-8 byte order mark is three bytes long and would otherwise stick to the first field's
  // opening quote.
  text.erase(0, 3);
  Rows rows;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find("\r\n", at);
    // For a last row without CRLF, end is npos; the count is then larger than the text and substr
    // stops at its end.
    const std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 2;
    std::vector<std::string> fields;
    std::size_t from = 0;
    // Fields are split before they are unescaped. This works as long as no value holds a U+0014,
    // and a line break within a value is written as ® and so cannot end the row early.
    while (from <= line.size()) {
      const std::size_t sep = line.find('\x14', from);
      std::string f = line.substr(from, sep - from);
      EXPECT_TRUE(f.starts_with("\xC3\xBE") && f.ends_with("\xC3\xBE")) << f;
      // Each quote takes two bytes in UTF-8, so four go in all: þACMEþ is eight bytes and leaves
      // the four of ACME.
      f = f.substr(2, f.size() - 4);
      std::string v;
      for (std::size_t k = 0; k < f.size(); ++k) {
        const std::string_view rest = std::string_view(f).substr(k);
        // An escaped pair has to be consumed whole, or the ® of a þ® pair would be read next as a
        // line break. The pair's second character is kept, and k moves by 3 here and by 1 in the
        // loop, past all four bytes.
        if (rest.starts_with("\xC3\xBE\xC3\xBE") || rest.starts_with("\xC3\xBE\xC2\xAE")) {
          v += rest.substr(2, 2);
          k += 3;
        } else if (rest.starts_with("\xC2\xAE")) {
          v += '\n';
          ++k;
        } else {
          v += f[k];
        }
      }
      fields.push_back(v);
      if (sep == std::string::npos) break;
      from = sep + 1;
    }
    rows.push_back(fields);
  }
  return rows;
}

// Lookups with [] on the result give an empty string for an unknown column, so a misspelt name
// looks like an empty cell. The test using it compares the header row with manifest_fields()
// beforehand.
std::map<std::string, std::string> named(const std::vector<std::string>& fields,
                                         const std::vector<std::string>& row) {
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < fields.size() && i < row.size(); ++i) out[fields[i]] = row[i];
  return out;
}

// Every node of the thread answers, by email id, with its thread's id.
void collect(const Json& node, const std::string& thread, std::map<std::string, Json>& out) {
  // The thread id goes into a copy, so the answer tree stays as it was. The children get the same
  // id, that of their root.
  Json n = node;
  n["threadId"] = thread;
  out[node["emailId"].get<std::string>()] = n;
  for (const Json& c : node["children"]) collect(c, thread, out);
}

// Writes one manifest in both forms, then compares the two files with each other, with the rows
// hash and at last with the thread answers. The comparisons build on one another: the header row
// is checked before columns are looked up by name, and the row order before rows are picked by
// index.
TEST(CustodyManifest, BothFormsParseBackToTheThreadAnswers) {
  TempDir dir;
  Built b = build(fixture());
  // Five digits give ACME-00003 for number 3 and ACME-00003.001 for its first attachment.
  const custody::ControlNumbering numbering{"ACME-", 5};
  const auto& roots = b.builder->threads();
  const custody::Manifest m = custody::build_manifest(roots, numbering, "me@example.com");
  custody::ManifestHeader header;
  header.snapshot_sha256 = std::string(64, 'f');
  header.query = "plan, \"Þór\"";
  custody::write_manifest(dir / "m.csv", custody::ManifestForm::kCsv, m, header);
  custody::write_manifest(dir / "m.dat", custody::ManifestForm::kDat, m, header);

  std::map<std::string, Json> nodes;
  for (const ThreadNode* r : roots) collect(r->to_dict(true), r->get_thread_id(), nodes);

  const Json csv = python(kReadCsv, dir / "m.csv", dir);
  ASSERT_TRUE(csv.is_object()) << "python3 could not read the CSV";
  const std::string text = read_file(dir / "m.csv");
  EXPECT_TRUE(text.starts_with("\xEF\xBB\xBF"));
  // The first line feed must directly follow a carriage return. A file without line breaks fails
  // too, since npos + 1 wraps round to 0 and differs from npos.
  EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1) << "rows end in CRLF";
  EXPECT_EQ(csv["fields"].get<std::vector<std::string>>(), custody::manifest_fields());
  EXPECT_EQ(csv["header"]["rows_sha256"][0], m.rows_sha256);
  EXPECT_EQ(csv["header"]["snapshot_sha256"][0], std::string(64, 'f'));
  EXPECT_EQ(csv["header"]["query"][0], "plan, \"Þór\"");
  // The first 20 characters reach just into the word after the count, which is 1 for the late
  // message.
  EXPECT_EQ(csv["header"]["control_numbers"][0].get<std::string>().substr(0, 20),
            "not assigned for 1 m");
  EXPECT_EQ(csv["digest"], m.rows_sha256) << "the rows hash recomputed from the CSV's values";

  const Rows dat = split_dat(read_file(dir / "m.dat"));
  ASSERT_FALSE(dat.empty());
  EXPECT_EQ(dat[0], custody::manifest_fields());
  const Rows dat_rows(dat.begin() + 1, dat.end());
  // "plain" is the CSV without the apostrophes put before formula cells, which the DAT form does
  // not have.
  EXPECT_EQ(csv["plain"].get<Rows>(), dat_rows) << "both forms carry the same values";
  EXPECT_EQ(custody::sha256_hex(custody::rows_digest_text(dat_rows)), m.rows_sha256);
  // The DAT file begins directly with the field names, so its header facts are in a text file next
  // to it.
  const std::string side = read_file(custody::dat_header_path(dir / "m.dat"));
  EXPECT_NE(side.find("rows_sha256: " + m.rows_sha256 + "\r\n"), std::string::npos);

  // Numbered messages by number, each with its attachments, then the unnumbered one.
  std::vector<std::string> order;
  for (const auto& r : dat_rows) order.push_back(named(dat[0], r)["control_number"]);
  EXPECT_EQ(order, (std::vector<std::string>{"ACME-00003", "ACME-00003.001", "ACME-00003.002",
                                             "ACME-00005", "ACME-00007", ""}));

  // Indexes follow the order just checked: 0 is the root, 1 and 2 its attachments, 3 the message
  // numbered 5, 4 the reply numbered 7 and 5 the late message without a number.
  const auto row = [&](std::size_t i) { return named(dat[0], dat_rows[i]); };
  auto root = row(0);
  EXPECT_EQ(root["item_type"], "message");
  EXPECT_EQ(root["family_first"], "ACME-00003");
  EXPECT_EQ(root["family_last"], "ACME-00003.002");
  EXPECT_EQ(root["folder"], "Archive/2019");
  EXPECT_EQ(root["source_file"], "Archive/2019/1700.M1");
  // The time is turned into UTC, 14:02:07 at +01:00 being 13:02:07Z, and the original offset is
  // kept in a column of its own.
  EXPECT_EQ(root["date_sent"], "2025-03-01T13:02:07Z");
  EXPECT_EQ(root["date_sent_offset"], "+01:00");
  EXPECT_EQ(root["from"], "Þór þingmaður, ® <thor@example.is>");
  EXPECT_EQ(root["to"], "Anna \"A\" Berg <anna@example.com>");
  EXPECT_EQ(root["cc"], "cc@example.com");
  // The CRLF within the first name comes back as one line feed, and the names are joined by "; "
  // in the same order as their hashes.
  EXPECT_EQ(root["attachment_names"], "budget, \"þ\" draft ®\n®.xlsx; =cmd|' /C calc'!A0.csv");
  EXPECT_EQ(root["attachment_sha256"], std::string(64, 'c') + "; " + std::string(64, 'd'));
  EXPECT_EQ(root["sha256"], std::string(64, 'a'));
  EXPECT_EQ(root["md5"], std::string(32, 'b'));
  EXPECT_EQ(root["custodian"], "me@example.com");
  auto attachment = row(2);
  EXPECT_EQ(attachment["item_type"], "attachment");
  EXPECT_EQ(attachment["attached_to"], "ACME-00003");
  EXPECT_EQ(attachment["family_last"], "ACME-00003.002");
  EXPECT_EQ(attachment["file_name"], "=cmd|' /C calc'!A0.csv");
  EXPECT_EQ(attachment["file_size"], "");
  EXPECT_EQ(attachment["sha256"], std::string(64, 'd'));
  EXPECT_EQ(named(dat[0], csv["rows"][2].get<std::vector<std::string>>())["file_name"],
            "'=cmd|' /C calc'!A0.csv")
      << "the CSV neutralises the formula cell";
  EXPECT_EQ(row(1)["file_size"], "1200");
  // A parent is named by its control number. The late message can name one, ACME-00007, although
  // it has no number itself.
  EXPECT_EQ(row(4)["parent_control_number"], "ACME-00003");
  EXPECT_EQ(row(5)["parent_control_number"], "ACME-00007");
  EXPECT_EQ(row(5)["date_sent"], "2025-03-03T15:00:00Z");
  EXPECT_EQ(row(5)["subject"], "Re: Re: Þórsmörk plan\x07\t\\");
  EXPECT_EQ(row(5)["date_sent_offset"], "-05:00");

  // Every message row says what the thread answer says of it.
  std::size_t messages = 0;
  for (std::size_t i = 0; i < dat_rows.size(); ++i) {
    auto r = row(i);
    if (r["item_type"] != "message") continue;
    ++messages;
    // at() throws for an email id that no thread contains, so a row without a node fails the test.
    const Json& n = nodes.at(r["email_id"]);
    EXPECT_EQ(r["subject"], n["subject"]);
    EXPECT_EQ(r["message_id"], n["messageId"]);
    EXPECT_EQ(r["in_reply_to"], n["inReplyTo"].is_null() ? "" : n["inReplyTo"].get<std::string>());
    EXPECT_EQ(r["link_method"], n["connectionMethod"]);
    EXPECT_EQ(std::stod(r["link_confidence"]), n["connectionConfidence"].get<double>());
    EXPECT_EQ(r["thread_id"], n["threadId"]);
  }
  // Guards the loop above, which would pass without a single comparison if no row were marked as a
  // message.
  EXPECT_EQ(messages, 4u);
  EXPECT_EQ(m.messages, 4u);
  EXPECT_EQ(m.attachments, 2u);
}

TEST(CustodyManifest, WithoutControlNumbersRowsFollowTheThreadOrder) {
  std::vector<EventRecord> events = fixture();
  for (EventRecord& e : events) {
    // Clearing the numbers takes away the sort key, and clearing the hashes makes all four
    // messages count as unhashed further down, the root included although its md5 stays.
    e.control_number.reset();
    e.sha256.reset();
  }
  Built b = build(events);
  const custody::Manifest m = custody::build_manifest(b.builder->threads(), {}, "");
  std::vector<std::string> ids;
  // Rows are read by position here: cell 1 is the item type and cell 8 the email id.
  for (const auto& r : m.rows)
    if (r[1] == "message") ids.push_back(r[8]);
  std::vector<std::string> walk;
  for (const ThreadNode* root : b.builder->threads()) {
    std::vector<const ThreadNode*> stack{root};
    while (!stack.empty()) {
      const ThreadNode* n = stack.back();
      stack.pop_back();
      walk.push_back(std::string(*n->email_id));
      // Children are pushed last to first so that the first one is popped next. The walk thus
      // visits a parent, then each child with its whole subtree, the order expected of the rows.
      for (auto c = n->children.rbegin(); c != n->children.rend(); ++c) stack.push_back(*c);
    }
  }
  EXPECT_EQ(ids, walk);
  for (const auto& r : m.rows) EXPECT_EQ(r[0], "") << "no number is made up";
  EXPECT_EQ(m.without_hashes, 4u);
  custody::ManifestHeader h;
  const std::string side = custody::manifest_dat_header(m, h);
  EXPECT_NE(side.find("hashes: not recorded for 4 messages; run a full index"), std::string::npos);
}

// Where a message lies, as its id tells: a Maildir or MH folder and the message's name, the top
// folder, an mbox file at an offset; nothing for ids of other forms (PST items).
TEST(CustodyManifest, LocationsFromTheId) {
  struct Case {
    std::string id, folder, source_file;
  };
  const Case cases[] = {
      {outlook::files::make_entry_id("S1", std::string(".Archive.2019\x1e") + "17.M2"),
       ".Archive.2019", ".Archive.2019/17.M2"},
      {outlook::files::make_entry_id("S1", std::string("\x1e") + "17.M3"), ".", "17.M3"},
      {outlook::files::make_entry_id("S2", std::string("Lists/dev.mbox\x1e") + "40960"),
       "Lists/dev.mbox", "Lists/dev.mbox@40960"},
      {"00000000A1B2C3", "", ""},
  };
  std::vector<EventRecord> events;
  // Each message id is made from the entry id, so the four are distinct and no message replies to
  // another.
  for (const Case& c : cases) events.push_back(message(c.id, "<" + c.id + ">", std::nullopt));
  Built b = build(events);
  const custody::Manifest m = custody::build_manifest(b.builder->threads(), {}, "");
  for (const Case& c : cases) {
    // The row is found by its id, so the test does not depend on the order in which separate
    // threads are listed.
    const auto row =
        std::find_if(m.rows.begin(), m.rows.end(), [&](const auto& r) { return r[8] == c.id; });
    ASSERT_NE(row, m.rows.end()) << c.id;
    EXPECT_EQ((*row)[7], c.folder) << c.id;
    EXPECT_EQ((*row)[6], c.source_file) << c.id;
  }
  // The last case alone has no folder; the top folder counts as known because it is written as
  // ".".
  EXPECT_EQ(m.without_folder, 1u);
}

// The form follows the extension whatever its case. Without settings a number gets the prefix SEL
// and seven digits, so 42 becomes SEL0000042.
TEST(CustodyManifest, FormsAndNumbering) {
  EXPECT_EQ(custody::manifest_form_of("x/Load.DAT"), custody::ManifestForm::kDat);
  EXPECT_EQ(custody::manifest_form_of("a.csv"), custody::ManifestForm::kCsv);
  EXPECT_EQ(custody::manifest_form_of("a.txt"), std::nullopt);
  EXPECT_EQ(custody::manifest_form_of("a"), std::nullopt);
  EXPECT_EQ(custody::control_number_text({}, 42), "SEL0000042");
  EXPECT_EQ(custody::control_number_text({}, std::nullopt), "");
  const auto n = custody::control_numbering(
      Json::parse(R"({"custody": {"control_prefix": "CASE7_", "control_digits": 4}})"));
  EXPECT_EQ(custody::control_number_text(n, 12), "CASE7_0012");
  // A prefix that is not text and a width of 40 are both replaced by the defaults instead of
  // causing an error.
  const auto bad = custody::control_numbering(
      Json::parse(R"({"custody": {"control_prefix": 3, "control_digits": 40}})"));
  EXPECT_EQ(custody::control_number_text(bad, 1), "SEL0000001");
}

// The command works on the snapshot as stored, without indexing; a file of unknown form or a
// missing snapshot is an error that writes nothing.
TEST(CustodyManifest, IndexerCommandWritesFromTheStoredSnapshot) {
  TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  activity::ActivityLogger log(dir / "logs");
  // What the query server wrote earlier must survive the command's own entry.
  write_file(log.log_file(), "KIVREL Activity Log\n2025-03-05 09:00:00 [SEARCH] earlier\n");
  const config::ConfigStore config(data / "config.json");
  write_file(
      data / "config.json",
      R"({"custody": {"control_prefix": "CASE-"}, "mailbox": {"owner_address": "me@x.org"}})");
  // This has to run before the snapshot is written below, since it expects the error for an absent
  // one.
  EXPECT_EQ(write_manifest_command(data, dir / "m.csv", std::nullopt, config, &log), 1);
  EXPECT_FALSE(fs::exists(dir / "m.csv"));

  SnapshotDocument doc;
  doc.export_metadata = {{"version", "1.4.4"}, {"export_time", "2025-03-05T10:00:00"}};
  doc.events = fixture();
  LocalSecretsStore secrets;
  ASSERT_TRUE(write_snapshot(data / kSnapshotFileName, doc, secrets).ok);
  // The bytes as they lie on disk serve twice: the manifest's snapshot_sha256 must be their hash,
  // and they must be unchanged after the export.
  const std::string sealed = read_file(data / kSnapshotFileName);

  EXPECT_EQ(write_manifest_command(data, dir / "m.txt", std::nullopt, config, &log), 1);
  EXPECT_FALSE(fs::exists(dir / "m.txt"));
  // "load" has no extension to tell the form, so it is passed explicitly.
  ASSERT_EQ(write_manifest_command(data, dir / "load", custody::ManifestForm::kDat, config, &log),
            0);
  EXPECT_TRUE(fs::exists(dir / "load"));
  const std::string side = read_file(dir / "load.header.txt");
  EXPECT_NE(side.find("snapshot_sha256: " + custody::sha256_hex(sealed)), std::string::npos);
  EXPECT_NE(side.find("indexed_at: 2025-03-05T10:00:00\r\n"), std::string::npos);
  EXPECT_NE(side.find("query: (whole snapshot)\r\n"), std::string::npos);
  EXPECT_NE(side.find("custodian: me@x.org\r\n"), std::string::npos);
  EXPECT_NE(side.find("hashes: not recorded for 2 messages; run a full index\r\n"),
            std::string::npos)
      << "the two the fixture leaves without";
  EXPECT_NE(side.find("control_numbers: not assigned for 1 messages"), std::string::npos);
  const Rows rows = split_dat(read_file(dir / "load"));
  // One row of field names and six items, so rows[1] is the first message. Its number has seven
  // digits because the config sets just the prefix.
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[1][0], "CASE-0000003") << "the configured prefix, the stored number";
  EXPECT_EQ(rows[1][22], std::string(64, 'a'));
  EXPECT_NE(side.find("rows: 6 (4 messages, 2 attachments)"), std::string::npos);
  EXPECT_EQ(read_file(data / kSnapshotFileName), sealed) << "the snapshot is left as it was";
  const std::string logged = read_file(log.log_file());
  EXPECT_NE(logged.find("[EXPORT] Exported 2 threads to manifest dat"), std::string::npos);
  EXPECT_NE(logged.find("[SEARCH] earlier"), std::string::npos);
}

}  // namespace
}  // namespace kivrel::indexer::testing
