/*
 * Supplies the file helpers and sample data that the storage tests share. golden_document and
 * golden_text are two forms of one snapshot, so a change to either, or to full_event, has to be
 * matched in the other.
 */
#include "storage/tests/storage_test_support.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kivrel::testing {

// A file that cannot be opened reads as an empty string.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Gathers values that are hard to write: quotes, a backslash, control characters, text beyond
// ASCII, an empty list and an attachment without a size.
EventRecord full_event() {
  EventRecord e;
  e.id = "00000000AB12";
  e.subject = "Re: Übergabe \"Q3\" \\ plan\tnow";
  e.direction = "in";
  e.sender = {"Zoë Ärmel", "zoe@example.com"};
  e.to = {{"Björn", "bjorn@example.com"}, {"", "x@example.com"}};
  e.cc = {{"日本", "nihon@example.jp"}};
  e.bcc = {};
  e.sent_at = "2025-03-01T14:02:07";
  e.received_at = "2025-03-01T14:02:09.123456";
  e.timestamp = e.sent_at;
  e.attachments = {{"plan v2.pdf", 123456}, {"empty.txt", std::nullopt}};
  e.threading = {"<a@b>", "<c@d>", "<x@y> <c@d>", std::string(44, 'a')};
  e.body_snippet = "Hello 😀 line\u2028end\x01";
  e.source_mailbox = "me@example.com";
  return e;
}

SnapshotDocument golden_document() {
  ExportMetadata m;
  m.version = "1.4.4";
  m.export_time = "2025-03-01T10:00:00";
  m.last_incremental_refresh = "2025-03-02T11:00:00.500000";
  m.is_incremental = true;
  m.days_back = 30;
  // Matches the two events pushed below.
  m.total_events = 2;
  m.new_emails_this_refresh = 1;
  m.skipped_folders = {"Sent Items"};
  m.source_mailbox = "me@example.com";
  SnapshotDocument doc;
  doc.export_metadata = export_metadata_json(m);
  doc.events.push_back(full_event());
  // Only the direction is set, to cover absent values.
  EventRecord empty;
  empty.direction = "out";
  doc.events.push_back(empty);
  return doc;
}

std::string golden_text() {
  return read_bytes(std::filesystem::path(KIVREL_SOURCE_DIR) /
                    "storage/tests/data/snapshot_golden.json");
}

}  // namespace kivrel::testing
