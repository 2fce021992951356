#include "foundation/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "foundation/private_files.h"

namespace kivrel {

namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& p) {
  throw std::system_error(errno, std::generic_category(), what + " " + p.string());
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Removes the temporary file unless the rename consumed it.
struct TempGuard {
  std::filesystem::path path;
  bool armed = true;
  ~TempGuard() {
    if (armed) ::unlink(path.c_str());
  }
};

}  // namespace

void write_file_atomically(const std::filesystem::path& path, std::string_view content) {
  const std::filesystem::path tmp = path.string() + ".tmp";
  // A new file of our own, never one (or a link) left at that name: a leftover of an
  // interrupted write is removed first.
  Fd out{open_private_file(tmp, O_WRONLY | O_CREAT | O_EXCL)};
  if (out.fd < 0 && errno == EEXIST && ::unlink(tmp.c_str()) == 0)
    out.fd = open_private_file(tmp, O_WRONLY | O_CREAT | O_EXCL);
  if (out.fd < 0) fail("cannot create", tmp);
  TempGuard guard{tmp};
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(out.fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", tmp);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(out.fd) != 0) fail("cannot flush", tmp);
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) fail("cannot close", tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail("cannot replace", path);
  guard.armed = false;
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);  // the rename is done; a folder that cannot sync is no failure
}

}  // namespace kivrel
