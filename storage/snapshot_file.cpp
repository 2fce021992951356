#include "storage/snapshot_file.h"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "storage/atomic_file.h"
#include "storage/snapshot_parse.h"

namespace kivrel {

namespace {

static_assert(kParsePadding >= simdjson::SIMDJSON_PADDING);

// Bytes followed by kParsePadding zero bytes, so the parser can read them in place.
struct PaddedBytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;

  explicit PaddedBytes(std::size_t n) : data(new char[n + kParsePadding]), size(n) {
    std::memset(data.get() + n, 0, kParsePadding);
  }
  std::string_view view() const { return {data.get(), size}; }
};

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

struct FileRead {
  SnapshotReadStatus status = SnapshotReadStatus::kOk;
  std::string error;
  std::unique_ptr<PaddedBytes> bytes;
};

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
    ssize_t n = ::read(fd.get(), bytes->data.get() + got, bytes->size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("cannot read");
    }
    if (n == 0) break;  // the file shrank while being read; take what is there
    got += static_cast<std::size_t>(n);
  }
  bytes->size = got;
  std::memset(bytes->data.get() + got, 0, kParsePadding);
  r.bytes = std::move(bytes);
  return r;
}

SnapshotReadResult from_parse(SnapshotParseResult parsed) {
  SnapshotReadResult r;
  switch (parsed.status) {
    case SnapshotParseStatus::kOk:
      r.status = SnapshotReadStatus::kOk;
      break;
    case SnapshotParseStatus::kNotJson:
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

// Decrypts into a fresh padded buffer; status kOk or one of the two secrets-store statuses.
SnapshotReadStatus decrypt_padded(LocalSecretsStore& store, std::string_view blob,
                                  std::unique_ptr<PaddedBytes>& plain, std::string& error) {
  try {
    const std::size_t n = blob.size() >= LocalSecretsStore::kOverhead
                              ? blob.size() - LocalSecretsStore::kOverhead
                              : 0;
    plain = std::make_unique<PaddedBytes>(n);
    store.decrypt_into(kSnapshotSecretName, blob, plain->data.get());
    return SnapshotReadStatus::kOk;
  } catch (const SecretsStoreIntegrityError& e) {
    error = e.what();
    return SnapshotReadStatus::kIntegrityError;
  } catch (const SecretsStoreDecryptionError& e) {
    error = e.what();
    return SnapshotReadStatus::kDecryptionError;
  }
}

// The length of `events` (or of a bare array); nullopt with error when the text is not JSON of
// either form.
std::optional<std::size_t> count_in(std::string_view text, std::string& error) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto err = parser.parse(text.data(), text.size(), false).get(root)) {
    error = simdjson::error_message(err);
    return std::nullopt;
  }
  simdjson::dom::array arr;
  if (!root.get_array().get(arr)) return arr.size();
  simdjson::dom::object obj;
  if (root.get_object().get(obj)) {
    error = "top level is neither an object nor an array";
    return std::nullopt;
  }
  simdjson::dom::element events;
  if (obj["events"].get(events)) return 0;
  if (events.get_array().get(arr)) {
    error = "'events' is not an array";
    return std::nullopt;
  }
  return arr.size();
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

  std::unique_ptr<PaddedBytes> decrypted;
  SnapshotReadResult r;
  r.status = decrypt_padded(store, file.bytes->view(), decrypted, r.error);
  if (r.status != SnapshotReadStatus::kOk) return r;
  file.bytes.reset();
  return from_parse(parse_snapshot_padded(decrypted->view()));
}

SnapshotWriteResult write_snapshot_bytes(const std::filesystem::path& path, std::string_view json,
                                         LocalSecretsStore& store) {
  SnapshotWriteResult r;
  std::string blob;
  try {
    blob = store.encrypt(kSnapshotSecretName, json);
  } catch (const std::exception& e) {
    r.ok = false;
    r.error = std::string("cannot encrypt snapshot: ") + e.what();
    return r;
  }
  r.error = atomic_replace_file(path, blob);
  r.ok = r.error.empty();
  return r;
}

SnapshotWriteResult write_snapshot(const std::filesystem::path& path,
                                   const SnapshotDocument& document, LocalSecretsStore& store) {
  return write_snapshot_bytes(path, serialize_snapshot(document), store);
}

SnapshotCountResult count_snapshot_events(const std::filesystem::path& path,
                                          LocalSecretsStore& store) {
  SnapshotCountResult r;
  FileRead file = read_file(path);
  if (file.status != SnapshotReadStatus::kOk) {
    r.error = std::move(file.error);
    return r;
  }
  std::unique_ptr<PaddedBytes> decrypted;
  std::string error;
  if (decrypt_padded(store, file.bytes->view(), decrypted, error) == SnapshotReadStatus::kOk) {
    r.count = count_in(decrypted->view(), error);
    if (r.count) return r;
  }
  // Decryption or parsing failed: a plaintext snapshot of an older version.
  r.count = count_in(file.bytes->view(), r.error);
  return r;
}

}  // namespace kivrel
