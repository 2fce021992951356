#include "storage/snapshot_io.h"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "foundation/private_files.h"
#include "storage/snapshot_buffers.h"

namespace kivrel {

namespace snapshot_io {

static_assert(kParsePadding >= simdjson::SIMDJSON_PADDING);

PaddedBytes::PaddedBytes(std::size_t n, bool populate) : size(n), capacity_(n + kParsePadding) {
  if (capacity_ >= kMapThreshold) {
    // On huge pages where the system allows: a snapshot's worth of small pages costs tens of
    // thousands of page faults, more than reading the file. The mapping is aligned to the huge
    // page size and filled at once, so the faults do not come one by one during the read.
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    map_size_ = capacity_ + kHuge;
    void* p =
        ::mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    map_ = p;
    const auto at = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    data_ = reinterpret_cast<char*>(at);
    ::madvise(data_, capacity_, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    // Older kernels: faults as it is read.
    if (populate) ::madvise(data_, capacity_, MADV_POPULATE_WRITE);
#endif
  } else {
    data_ = new char[capacity_];
  }
  std::memset(data_ + n, 0, kParsePadding);
}

PaddedBytes::~PaddedBytes() {
  if (map_) {
    ::munmap(map_, map_size_);
  } else {
    delete[] data_;
  }
}

void PaddedBytes::truncate(std::size_t n) {
  size = n;
  std::memset(data_ + n, 0, kParsePadding);
}

namespace {

// A file of at least two parts of this size is read on several threads.
constexpr std::size_t kParallelReadPart = std::size_t{32} << 20;
constexpr std::size_t kParallelReadThreads = 8;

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
  const auto size = static_cast<std::size_t>(st.st_size);
  // A large file is read in parts on several threads, each into its own share of the buffer:
  // copying from the page cache and faulting in the fresh pages then go side by side, where
  // filling the pages up front alone takes longer than the whole read.
  const std::size_t parts =
      std::clamp<std::size_t>(size / kParallelReadPart, 1, kParallelReadThreads);
  auto bytes = std::make_unique<PaddedBytes>(size, parts == 1);
  struct Part {
    std::size_t from, to, got = 0;
    int error = 0;
  };
  std::vector<Part> shares;
  for (std::size_t k = 0; k < parts; ++k)
    shares.push_back({size * k / parts, size * (k + 1) / parts});
  auto read_part = [&](Part& part) {
    while (part.from + part.got < part.to) {
      const ssize_t n =
          ::pread(fd.get(), bytes->data() + part.from + part.got, part.to - part.from - part.got,
                  static_cast<off_t>(part.from + part.got));
      if (n < 0) {
        if (errno == EINTR) continue;
        part.error = errno;
        return;
      }
      if (n == 0) return;  // the file shrank while being read
      part.got += static_cast<std::size_t>(n);
    }
  };
  run_parts(parts, [&](std::size_t k) { read_part(shares[k]); });
  // A file that shrank while being read is taken as far as it was read without a gap.
  std::size_t got = 0;
  for (const Part& part : shares) {
    if (part.error) {
      errno = part.error;
      return failed("cannot read");
    }
    got = part.from + part.got;
    if (got < part.to) break;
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
    // The tag, read already, is cleared: the parser reads into the bytes after the text, and on
    // malformed text their content has led it past the buffer, differently for every nonce.
    std::memset(ciphertext + plain.size(), 0, LocalSecretsStore::kTagSize);
    return SnapshotReadStatus::kOk;
  } catch (const SecretsStoreIntegrityError& e) {
    error = e.what();
    return SnapshotReadStatus::kIntegrityError;
  } catch (const SecretsStoreDecryptionError& e) {
    error = e.what();
    return SnapshotReadStatus::kDecryptionError;
  }
}

namespace {

// A file of at least two parts of this size is decrypted as it is read, by this many threads:
// enough to stay ahead of the decryption, few enough that the first part arrives soon.
constexpr std::size_t kOpenPart = std::size_t{8} << 20;
constexpr std::size_t kOpenReaders = 3;

void clear_tag(PaddedBytes& bytes, std::string_view plain) {
  // As decrypt_in_place(): the parser reads into the bytes after the text.
  std::memset(bytes.data() + LocalSecretsStore::kNonceSize + plain.size(), 0,
              LocalSecretsStore::kTagSize);
}

// Whether a file's first bytes may begin a plaintext snapshot: JSON text, valid UTF-8 as far as
// it goes. Random bytes (a blob's nonce and ciphertext) fail within the first few.
bool may_be_text(std::string_view head) {
  if (!looks_like_json(head)) return false;
  // Up to the last whole character: the part may end inside one.
  std::size_t end = head.size();
  for (std::size_t back = 0; back < 4 && end > 0; ++back) {
    const auto c = static_cast<unsigned char>(head[end - 1]);
    if ((c & 0xC0) != 0x80) {
      if (c >= 0xC0) --end;  // a lead byte whose sequence may go on past the part
      break;
    }
    --end;
  }
  return simdjson::validate_utf8(head.data(), end);
}

}  // namespace

OpenedFile read_and_open(const std::filesystem::path& path, LocalSecretsStore& store) {
  OpenedFile r;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) < 2 * kOpenPart) {
    // Small, or nothing to read: read whole, then decrypted when it can only be a blob.
    r.file = read_file(path);
    if (r.file.status == SnapshotReadStatus::kOk && !looks_like_json(r.file.bytes->view())) {
      r.opened = true;
      r.decrypted = decrypt_in_place(store, *r.file.bytes, r.plain, r.error);
    }
    return r;
  }
  auto failed = [&](const char* what) {
    r.file.status = errno == ENOENT                     ? SnapshotReadStatus::kMissing
                    : errno == EACCES || errno == EPERM ? SnapshotReadStatus::kAccessDenied
                                                        : SnapshotReadStatus::kReadError;
    r.file.error = std::string(what) + " " + path.string() + ": " + std::strerror(errno);
    r.file.bytes.reset();
    r.opened = false;
    return std::move(r);
  };
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return failed("cannot open");
  if (::fstat(fd.get(), &st) != 0) return failed("cannot stat");
  if (!S_ISREG(st.st_mode)) {
    errno = EISDIR;
    return failed("not a regular file:");
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size < 2 * kOpenPart) {  // replaced by a small file meanwhile
    r.file = read_file(path);
    return r;
  }
  // Parts are read in order by several threads at once (part k by thread k mod readers), and
  // decrypted in order on this one as each arrives.
  const std::size_t parts = (size + kOpenPart - 1) / kOpenPart;
  const std::size_t readers = std::min(parts - 1, kOpenReaders);
  auto bytes = std::make_unique<PaddedBytes>(size, false);
  struct Part {
    std::size_t got = 0;
    int error = 0;
    bool done = false;
  };
  std::vector<Part> shares(parts);
  std::mutex mutex;
  std::condition_variable arrived;
  auto read_part = [&](std::size_t k) {
    const std::size_t from = k * kOpenPart, to = std::min(size, from + kOpenPart);
    Part got;
    while (from + got.got < to) {
      const ssize_t n = ::pread(fd.get(), bytes->data() + from + got.got, to - from - got.got,
                                static_cast<off_t>(from + got.got));
      if (n < 0) {
        if (errno == EINTR) continue;
        got.error = errno;
        break;
      }
      if (n == 0) break;  // the file shrank while being read
      got.got += static_cast<std::size_t>(n);
    }
    got.done = true;
    {
      std::lock_guard lock(mutex);
      shares[k] = got;
    }
    arrived.notify_all();
  };
  auto whole = [&](std::size_t k) {
    std::unique_lock lock(mutex);
    arrived.wait(lock, [&] { return shares[k].done; });
    return shares[k].error == 0 &&
           shares[k].got == std::min(size, (k + 1) * kOpenPart) - k * kOpenPart;
  };
  const std::size_t cipher_end = size - LocalSecretsStore::kTagSize;
  auto open_parts = [&] {
    if (!whole(0) || may_be_text({bytes->data(), kOpenPart})) return;
    r.opened = true;
    try {
      LocalSecretsStore::Opener opener(store, kSnapshotSecretName,
                                       reinterpret_cast<const unsigned char*>(bytes->data()));
      bool complete = true;
      for (std::size_t k = 0; k < parts && complete; ++k) {
        complete = whole(k);
        const std::size_t from = std::max(k * kOpenPart, LocalSecretsStore::kNonceSize);
        const std::size_t to = std::min((k + 1) * kOpenPart, cipher_end);
        if (complete && from < to)
          opener.update(bytes->data() + from, to - from, bytes->data() + from);
      }
      // A file that shrank while being read fails as its shortened blob would: its tag is gone.
      const unsigned char none[LocalSecretsStore::kTagSize] = {};
      opener.finish(complete ? reinterpret_cast<const unsigned char*>(bytes->data() + cipher_end)
                             : none);
      r.plain = {bytes->data() + LocalSecretsStore::kNonceSize,
                 size - LocalSecretsStore::kOverhead};
    } catch (const SecretsStoreIntegrityError& e) {
      r.decrypted = SnapshotReadStatus::kIntegrityError;
      r.error = e.what();
    } catch (const std::exception& e) {
      r.decrypted = SnapshotReadStatus::kDecryptionError;
      r.error = e.what();
    }
  };
  run_parts(readers + 1, [&](std::size_t k) {
    if (k == 0) {
      open_parts();
      return;
    }
    for (std::size_t part = k - 1; part < parts; part += readers) read_part(part);
  });
  std::size_t got = 0;
  for (const Part& part : shares) {
    if (part.error) {
      errno = part.error;
      return failed("cannot read");
    }
    got += part.got;
    if (part.got < kOpenPart) break;
  }
  if (got < size) bytes->truncate(got);
  if (r.opened && r.decrypted == SnapshotReadStatus::kOk) clear_tag(*bytes, r.plain);
  r.file.bytes = std::move(bytes);
  return r;
}

namespace {

constexpr std::size_t kSealedChunk = std::size_t{8} << 20;

[[noreturn]] void fail_io(const std::string& what, const std::filesystem::path& p) {
  throw std::system_error(errno, std::generic_category(), what + " " + p.string());
}

}  // namespace

SealedFileWriter::SealedFileWriter(std::filesystem::path path, LocalSecretsStore& store)
    : tmp_(std::move(path)),
      sealer_(store, kSnapshotSecretName),
      buffer_(kSealedChunk, '\0'),
      spare_(kSealedChunk, '\0') {
  std::memcpy(buffer_.data(), sealer_.nonce(), LocalSecretsStore::kNonceSize);
  used_ = LocalSecretsStore::kNonceSize;
}

SealedFileWriter::~SealedFileWriter() {
  if (pending_.valid()) pending_.wait();  // the temporary file goes only after its writes
}

void SealedFileWriter::append(std::string_view plain) {
  while (!plain.empty()) {
    const std::size_t n = std::min(plain.size(), buffer_.size() - used_);
    sealer_.update(plain.data(), n, buffer_.data() + used_);
    used_ += n;
    plain.remove_prefix(n);
    if (used_ == buffer_.size()) write_out();
  }
}

namespace {

void write_part(int fd, const char* p, std::size_t size, off_t at,
                const std::filesystem::path& tmp) {
  std::size_t left = size;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_io("cannot write", tmp);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Start the disk on this part now (a hint: its failure changes nothing).
  ::sync_file_range(fd, at, static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
}

}  // namespace

void SealedFileWriter::wait_written() {
  if (pending_.valid()) pending_.get();  // a failed write throws here
}

void SealedFileWriter::write_out() {
  wait_written();
  std::swap(buffer_, spare_);
  const std::size_t size = used_;
  const off_t at = written_;
  written_ += static_cast<off_t>(size);
  used_ = 0;
  try {
    pending_ = std::async(std::launch::async, [this, size, at] {
      write_part(tmp_.fd(), spare_.data(), size, at, tmp_.path());
    });
  } catch (const std::system_error&) {
    write_part(tmp_.fd(), spare_.data(), size, at,
               tmp_.path());  // no thread to spare: write it here
  }
}

void SealedFileWriter::commit() {
  if (buffer_.size() - used_ < LocalSecretsStore::kTagSize) write_out();
  sealer_.finish(reinterpret_cast<unsigned char*>(buffer_.data() + used_));
  used_ += LocalSecretsStore::kTagSize;
  write_out();
  wait_written();
  tmp_.commit();
}

SnapshotReadResult read_result_of(SnapshotParseResult parsed) {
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

}  // namespace snapshot_io

}  // namespace kivrel
