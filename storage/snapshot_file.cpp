#include "storage/snapshot_file.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "storage/json_text.h"
#include "storage/snapshot_buffers.h"
#include "storage/snapshot_io.h"

namespace kivrel {

namespace {

using snapshot_io::decrypt_in_place;
using snapshot_io::FileRead;
using snapshot_io::read_file;
using snapshot_io::read_result_of;

}  // namespace

namespace {

// consume: the decrypted text goes back to the system as its events are read (nothing reads it
// afterwards); when that reading fails part way, the file is read once more without it.
SnapshotReadResult read_snapshot_as(const std::filesystem::path& path, LocalSecretsStore& store,
                                    const SnapshotReadHooks& hooks, bool consume) {
  auto parse_decrypted = [&](std::string_view text) {
    if (!consume) return read_result_of(parse_snapshot_padded(text));
    bool spent = false;
    SnapshotParseResult parsed = parse_snapshot_consuming(text, spent);
    if (spent) return read_snapshot_as(path, store, hooks, false);
    return read_result_of(std::move(parsed));
  };
  // A blob is decrypted as it is read; a file that may be plaintext is only read.
  snapshot_io::OpenedFile opened = snapshot_io::read_and_open(path, store);
  FileRead& file = opened.file;
  if (file.status != SnapshotReadStatus::kOk) {
    SnapshotReadResult r;
    r.status = file.status;
    r.error = std::move(file.error);
    return r;
  }
  if (opened.opened) {
    if (opened.decrypted != SnapshotReadStatus::kOk) {
      SnapshotReadResult r;
      r.status = opened.decrypted;
      r.error = std::move(opened.error);
      return r;
    }
    return parse_decrypted(opened.plain);
  }

  // Form detection: bytes that parse as JSON are a plaintext snapshot of an older version.
  SnapshotParseResult plain = parse_snapshot_padded(file.bytes->view());
  // Plaintext nested too deeply is refused as it stands: nothing of it is read, and the file is
  // left alone rather than migrated.
  if (plain.status == SnapshotParseStatus::kTooDeep) return read_result_of(std::move(plain));
  if (plain.status != SnapshotParseStatus::kNotJson) {
    if (hooks.on_migration_start) hooks.on_migration_start();
    SnapshotWriteResult w = write_snapshot_bytes(path, file.bytes->view(), store);
    if (!w.ok) {
      SnapshotReadResult r;
      r.status = SnapshotReadStatus::kMigrationFailed;
      r.error = std::move(w.error);
      return r;
    }
    if (hooks.on_migration_done) hooks.on_migration_done();
    SnapshotReadResult r = read_result_of(std::move(plain));
    r.was_plaintext = true;
    return r;
  }
  plain = {};

  std::string_view text;
  SnapshotReadResult r;
  r.status = decrypt_in_place(store, *file.bytes, text, r.error);
  if (r.status != SnapshotReadStatus::kOk) return r;
  return parse_decrypted(text);
}

}  // namespace

SnapshotReadResult read_snapshot(const std::filesystem::path& path, LocalSecretsStore& store,
                                 const SnapshotReadHooks& hooks) {
  return read_snapshot_as(path, store, hooks, true);
}

SnapshotWriteResult write_snapshot_bytes(const std::filesystem::path& path, std::string_view json,
                                         LocalSecretsStore& store) {
  return snapshot_io::write_sealed(path, store,
                                   [&](snapshot_io::SealedFileWriter& w) { w.append(json); });
}

namespace {

// Events serialised and sealed a block at a time: the text of the whole snapshot is never held
// at once. release: the records of each block are emptied once written.
constexpr std::size_t kWriteBlock = 16384;

void write_events(snapshot_io::SealedFileWriter& w, std::span<const EventRecord> events, int depth,
                  std::vector<EventRecord>* release) {
  if (events.empty()) {
    w.append("[]");
    return;
  }
  w.append("[");
  std::string block;
  for (std::size_t from = 0; from < events.size(); from += kWriteBlock) {
    const std::size_t n = std::min(kWriteBlock, events.size() - from);
    block.clear();
    append_event_lines(block, events.subspan(from, n), depth, from > 0);
    w.append(block);
    if (release) {
      for (std::size_t i = from; i < from + n; ++i) (*release)[i] = EventRecord{};
    }
  }
  block.clear();
  json_text::append_newline_indent(block, depth);
  block.push_back(']');
  w.append(block);
}

SnapshotWriteResult write_document(const std::filesystem::path& path,
                                   const SnapshotDocument& document, LocalSecretsStore& store,
                                   std::vector<EventRecord>* release) {
  return snapshot_io::write_sealed(path, store, [&](snapshot_io::SealedFileWriter& w) {
    if (document.bare_array) {
      write_events(w, document.events, 0, release);
      return;
    }
    std::string head = "{\n  \"export_metadata\": ";
    json_text::append_value(head, document.export_metadata, 1);
    head += ",\n  \"events\": ";
    w.append(head);
    write_events(w, document.events, 1, release);
    w.append("\n}");
  });
}

}  // namespace

SnapshotWriteResult write_snapshot(const std::filesystem::path& path,
                                   const SnapshotDocument& document, LocalSecretsStore& store) {
  return write_document(path, document, store, nullptr);
}

SnapshotWriteResult write_snapshot(const std::filesystem::path& path, SnapshotDocument&& document,
                                   LocalSecretsStore& store) {
  return write_document(path, document, store, &document.events);
}

SnapshotCountResult count_snapshot_events(const std::filesystem::path& path,
                                          LocalSecretsStore& store) {
  SnapshotCountResult r;
  FileRead file = read_file(path);
  if (file.status != SnapshotReadStatus::kOk) {
    r.error = std::move(file.error);
    return r;
  }
  // A plaintext snapshot of an older version never decrypts, and a blob is never JSON text, so
  // the raw bytes are tried first when they look like JSON: decryption can then work in place.
  std::string raw_error;
  if (looks_like_json(file.bytes->view())) {
    r.count = count_snapshot_text(file.bytes->view(), raw_error);
    if (r.count) return r;
  }
  std::string_view text;
  std::string error;
  if (decrypt_in_place(store, *file.bytes, text, error) == SnapshotReadStatus::kOk) {
    r.count = count_snapshot_text(text, r.error);
    return r;
  }
  r.error = raw_error.empty() ? error : raw_error;
  return r;
}

}  // namespace kivrel
