#include "storage/snapshot_io.h"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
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
