#include "storage/snapshot_file.h"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/atomic_file.h"
#include "storage/snapshot_buffers.h"
#include "storage/snapshot_io.h"

namespace kivrel {

namespace snapshot_io {

static_assert(kParsePadding >= simdjson::SIMDJSON_PADDING);

PaddedBytes::PaddedBytes(std::size_t n) : size(n), capacity_(n + kParsePadding) {
  if (capacity_ >= kMapThreshold) {
    void* p = ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    mapped_ = true;
  } else {
    data_ = new char[capacity_];
  }
  std::memset(data_ + n, 0, kParsePadding);
}

PaddedBytes::~PaddedBytes() {
  if (mapped_) {
    ::munmap(data_, capacity_);
  } else {
    delete[] data_;
  }
}

void PaddedBytes::truncate(std::size_t n) {
  size = n;
  std::memset(data_ + n, 0, kParsePadding);
}

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

FileRead read_file(const std::filesystem::path& path) {
  FileRead r;
  auto failed = [&](const char* what) {
    r.status = errno == ENOENT                     ? SnapshotReadStatus::kMissing
               : errno == EACCES || errno == EPERM ? SnapshotReadStatus::kAccessDenied
                                                   : SnapshotReadStatus::kReadError;
    r.error = std::string(what) + " " + path.string() + ": " + std::strerror(errno);
    return std::move(r);
  };
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return failed("cannot open");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed("cannot stat");
  if (!S_ISREG(st.st_mode)) {
    errno = EISDIR;
    return failed("not a regular file:");
  }
  auto bytes = std::make_unique<PaddedBytes>(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes->size) {
    ssize_t n = ::read(fd.get(), bytes->data() + got, bytes->size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("cannot read");
    }
    if (n == 0) break;  // the file shrank while being read; take what is there
    got += static_cast<std::size_t>(n);
  }
  if (got < bytes->size) bytes->truncate(got);
  r.bytes = std::move(bytes);
  return r;
}

SnapshotReadStatus decrypt_in_place(LocalSecretsStore& store, PaddedBytes& bytes,
                                    std::string_view& plain, std::string& error) {
  try {
    char* ciphertext = bytes.data() + LocalSecretsStore::kNonceSize;
    store.decrypt_into(kSnapshotSecretName, bytes.view(), ciphertext);
    plain = {ciphertext, bytes.size - LocalSecretsStore::kOverhead};
    return SnapshotReadStatus::kOk;
  } catch (const SecretsStoreIntegrityError& e) {
    error = e.what();
    return SnapshotReadStatus::kIntegrityError;
  } catch (const SecretsStoreDecryptionError& e) {
    error = e.what();
    return SnapshotReadStatus::kDecryptionError;
  }
}

SnapshotWriteResult seal_and_replace(const std::filesystem::path& path, std::string& buffer,
                                     LocalSecretsStore& store) {
  SnapshotWriteResult r;
  try {
    store.encrypt_in_place(kSnapshotSecretName, buffer);
    write_file_atomically(path, buffer);
  } catch (const std::exception& e) {
    r.ok = false;
    r.error = e.what();
  }
  return r;
}

}  // namespace snapshot_io

namespace {

using snapshot_io::decrypt_in_place;
using snapshot_io::FileRead;
using snapshot_io::read_file;
using snapshot_io::seal_and_replace;

SnapshotReadResult from_parse(SnapshotParseResult parsed) {
  SnapshotReadResult r;
  switch (parsed.status) {
    case SnapshotParseStatus::kOk:
      r.status = SnapshotReadStatus::kOk;
      break;
    case SnapshotParseStatus::kNotJson:
    case SnapshotParseStatus::kTooDeep:
      r.status = SnapshotReadStatus::kNotJson;
      break;
    case SnapshotParseStatus::kUnexpectedFormat:
      r.status = SnapshotReadStatus::kUnexpectedFormat;
      break;
  }
  r.error = std::move(parsed.error);
  r.document = std::move(parsed.document);
  return r;
}

}  // namespace

SnapshotReadResult read_snapshot(const std::filesystem::path& path, LocalSecretsStore& store,
                                 const SnapshotReadHooks& hooks) {
  FileRead file = read_file(path);
  if (file.status != SnapshotReadStatus::kOk) {
    SnapshotReadResult r;
    r.status = file.status;
    r.error = std::move(file.error);
    return r;
  }

  // Form detection: bytes that parse as JSON are a plaintext snapshot of an older version.
  SnapshotParseResult plain = parse_snapshot_padded(file.bytes->view());
  // Plaintext nested too deeply is refused as it stands: nothing of it is read, and the file is
  // left alone rather than migrated.
  if (plain.status == SnapshotParseStatus::kTooDeep) return from_parse(std::move(plain));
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
    SnapshotReadResult r = from_parse(std::move(plain));
    r.was_plaintext = true;
    return r;
  }
  plain = {};

  std::string_view text;
  SnapshotReadResult r;
  r.status = decrypt_in_place(store, *file.bytes, text, r.error);
  if (r.status != SnapshotReadStatus::kOk) return r;
  return from_parse(parse_snapshot_padded(text));
}

SnapshotWriteResult write_snapshot_bytes(const std::filesystem::path& path, std::string_view json,
                                         LocalSecretsStore& store) {
  std::string buffer;
  buffer.reserve(json.size() + LocalSecretsStore::kOverhead);
  buffer.append(LocalSecretsStore::kNonceSize, '\0');
  buffer.append(json);
  return seal_and_replace(path, buffer, store);
}

SnapshotWriteResult write_snapshot(const std::filesystem::path& path,
                                   const SnapshotDocument& document, LocalSecretsStore& store) {
  // Serialised after room for the nonce and encrypted where it lies: one buffer for the lot.
  std::string buffer(LocalSecretsStore::kNonceSize, '\0');
  append_serialized_snapshot(buffer, document, LocalSecretsStore::kTagSize);
  return seal_and_replace(path, buffer, store);
}

SnapshotWriteResult write_snapshot(const std::filesystem::path& path, SnapshotDocument&& document,
                                   LocalSecretsStore& store) {
  std::string buffer(LocalSecretsStore::kNonceSize, '\0');
  append_serialized_snapshot(buffer, document, LocalSecretsStore::kTagSize);
  // Freeing a large snapshot's events takes about as long as syncing the file, and neither
  // needs the other.
  std::jthread release(
      [events = std::move(document.events)]() mutable { std::vector<EventRecord>().swap(events); });
  return seal_and_replace(path, buffer, store);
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
