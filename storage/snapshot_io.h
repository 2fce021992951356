#pragma once

// Internals shared by the snapshot's readers and writers (snapshot_file.cpp,
// snapshot_merge.cpp), defined in snapshot_io.cpp; not for use outside storage/.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/atomic_file.h"
#include "storage/secrets_store.h"
#include "storage/snapshot_buffers.h"
#include "storage/snapshot_document.h"
#include "storage/snapshot_results.h"

namespace kivrel::snapshot_io {

// Bytes followed by kParsePadding zero bytes, so the parser can read them in place. Large
// buffers are mapped with their pages populated up front (unless populate is false, for a
// buffer that several threads fill at once and so fault in side by side): faulting in a
// snapshot's worth of fresh pages one by one costs as much as decrypting it.
class PaddedBytes {
 public:
  explicit PaddedBytes(std::size_t n, bool populate = true);
  PaddedBytes(const PaddedBytes&) = delete;
  PaddedBytes& operator=(const PaddedBytes&) = delete;
  ~PaddedBytes();

  char* data() { return data_; }
  std::string_view view() const { return {data_, size}; }
  // Shortens the content (a file that shrank while being read); the padding follows it again.
  void truncate(std::size_t n);

  std::size_t size;

 private:
  static constexpr std::size_t kMapThreshold = std::size_t{1} << 20;
  std::size_t capacity_;
  char* data_ = nullptr;
  void* map_ = nullptr;  // the mapping data_ lies in, when mapped
  std::size_t map_size_ = 0;
};

struct FileRead {
  SnapshotReadStatus status = SnapshotReadStatus::kOk;
  std::string error;
  std::unique_ptr<PaddedBytes> bytes;
};

FileRead read_file(const std::filesystem::path& path);

// read_file()'s outcome and, for a file whose first bytes cannot begin a JSON text (so that it
// can only be a blob), its decryption in place as decrypt_in_place() leaves it. A large file is
// decrypted a part at a time while the later parts are still being read. opened is false for a
// file that may be plaintext: its bytes are then as read_file() gives them.
struct OpenedFile {
  FileRead file;
  bool opened = false;
  SnapshotReadStatus decrypted = SnapshotReadStatus::kOk;  // when opened
  std::string_view plain;                                  // when opened and decrypted
  std::string error;                                       // when decryption failed
};

OpenedFile read_and_open(const std::filesystem::path& path, LocalSecretsStore& store);

// Decrypts the blob in place: the plaintext replaces the ciphertext at offset 12, followed by
// the tag and the padding, so it can be parsed where it lies without a second buffer. On
// failure the bytes are left unspecified. Status kOk or one of the two secrets-store statuses.
SnapshotReadStatus decrypt_in_place(LocalSecretsStore& store, PaddedBytes& bytes,
                                    std::string_view& plain, std::string& error);

// Writes a blob to a temporary file of its own beside path (AtomicTempFile) as its plaintext is
// produced, encrypting each part on the way into a bounded buffer, and starts the disk's writeback
// of every full buffer at once, so that the final sync waits for little. commit() completes the
// blob and moves it over path (flush, fsync, rename, fsync of the directory); without commit() the
// temporary file is removed. Failures throw std::system_error or the store's errors.
class SealedFileWriter {
 public:
  SealedFileWriter(std::filesystem::path path, LocalSecretsStore& store);
  ~SealedFileWriter();
  SealedFileWriter(const SealedFileWriter&) = delete;
  SealedFileWriter& operator=(const SealedFileWriter&) = delete;

  void append(std::string_view plain);
  void commit();

 private:
  // Hands the buffer to the background write (after the previous one is done) and goes on
  // with the spare one, so that encrypting the next part overlaps writing this one.
  void write_out();
  void wait_written();

  AtomicTempFile tmp_;
  LocalSecretsStore::Sealer sealer_;
  std::string buffer_;  // ciphertext not yet written
  std::string spare_;   // the part being written, while pending_ runs
  std::future<void> pending_;
  std::size_t used_ = 0;
  off_t written_ = 0;
};

// The read result of a parsed text: its document, and its parse status as a read status.
SnapshotReadResult read_result_of(SnapshotParseResult parsed);

// Runs write(writer) into a SealedFileWriter over path and commits it; a failure of either is
// the result's error, the previous file then untouched.
template <typename F>
SnapshotWriteResult write_sealed(const std::filesystem::path& path, LocalSecretsStore& store,
                                 F&& write) {
  SnapshotWriteResult r;
  try {
    SealedFileWriter writer(path, store);
    write(writer);
    writer.commit();
  } catch (const std::exception& e) {
    r.ok = false;
    r.error = e.what();
  }
  return r;
}

}  // namespace kivrel::snapshot_io
