// The snapshot readers. The first byte picks the form; the rest is the file's JSON text:
//   0  parsed in memory, and what is written back parses to the same text again;
//   1  a plaintext file: detected, encrypted in place, parsed;
//   2  the encrypted file: decrypted and parsed;
//   3  the counting reader;
//   4  the incremental run's reader, whose merged file must equal the whole document's.

#include <sanitizer/common_interface_defs.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fuzz_support.h"
#include "storage/secrets_store.h"
#include "storage/snapshot_document.h"
#include "storage/snapshot_file.h"
#include "storage/snapshot_merge.h"

namespace {

kivrel::LocalSecretsStore& store() {
  static kivrel::LocalSecretsStore s("fuzz-fingerprint");
  return s;
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reported where the sanitizers report (libFuzzer closes the program's own output).
[[noreturn]] void fail(const char* what) {
  __sanitizer_report_error_summary(what);
  std::abort();
}

void round_trip(std::string_view text) {
  const auto parsed = kivrel::parse_snapshot(text);
  if (parsed.status != kivrel::SnapshotParseStatus::kOk) return;
  const std::string written = kivrel::serialize_snapshot(parsed.document);
  const auto again = kivrel::parse_snapshot(written);
  if (again.status != kivrel::SnapshotParseStatus::kOk) fail("written snapshot does not parse");
  if (kivrel::serialize_snapshot(again.document) != written)
    fail("written snapshot changes when read and written again");
}

void merge_equals_whole(const std::filesystem::path& path, std::string_view text) {
  if (!kivrel::write_snapshot_bytes(path, text, store()).ok) return;
  const auto earlier = kivrel::read_stored_snapshot(path, store());
  const auto whole = kivrel::read_snapshot(path, store());
  if ((earlier.status == kivrel::SnapshotReadStatus::kOk) !=
      (whole.status == kivrel::SnapshotReadStatus::kOk))
    fail("the two readers disagree on whether the snapshot reads");
  if (earlier.status != kivrel::SnapshotReadStatus::kOk) return;
  const auto merged_path = kivrel::fuzz::scratch_dir() / "merged.json";
  if (!kivrel::write_merged_snapshot(merged_path, earlier.export_metadata, earlier, {}, store()).ok)
    fail("merged snapshot not written");
  kivrel::SnapshotDocument document = whole.document;
  document.bare_array = false;
  document.export_metadata = earlier.export_metadata;
  const std::string merged = store().decrypt(kivrel::kSnapshotSecretName, file_text(merged_path));
  if (merged != kivrel::serialize_snapshot(document))
    fail("merged snapshot differs from the whole document written again");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = kivrel::fuzz::as_text(data + 1, size - 1);
  const auto path = kivrel::fuzz::scratch_dir() / kivrel::kSnapshotFileName;
  switch (data[0] % 5) {
    case 0:
      round_trip(text);
      break;
    case 1:
      kivrel::fuzz::write_scratch(kivrel::kSnapshotFileName, text);
      (void)kivrel::read_snapshot(path, store());
      break;
    case 2:
      if (kivrel::write_snapshot_bytes(path, text, store()).ok)
        (void)kivrel::read_snapshot(path, store());
      break;
    case 3:
      kivrel::fuzz::write_scratch(kivrel::kSnapshotFileName, text);
      (void)kivrel::count_snapshot_events(path, store());
      break;
    default:
      merge_equals_whole(path, text);
  }
  return 0;
}
