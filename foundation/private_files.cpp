/*
 * Creates and opens files and folders with access for their owner alone. write_private_file gets
 * its descriptor from open_private_file, and modes are set explicitly after creation, since an
 * existing file or folder keeps its old mode.
 */
#include "foundation/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace kivrel {

namespace fs = std::filesystem;

int open_private_file(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  // The mode given to open counts only for a file it creates, so a descriptor opened for writing
  // gets it again here.
  if (fd >= 0 && (flags & (O_WRONLY | O_RDWR)) != 0) ::fchmod(fd, 0600);
  return fd;
}

bool make_private_dir(const fs::path& path, std::error_code& ec) {
  fs::create_directories(path, ec);
  if (ec) return false;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
  return !ec;
}

void make_private_dir(const fs::path& path) {
  std::error_code ec;
  if (!make_private_dir(path, ec)) throw fs::filesystem_error("cannot create folder", path, ec);
}

void tighten_private_dir(const fs::path& path) {
  std::error_code ec;
  // The status is taken without following links, so a link to a folder is left alone, as is a
  // missing path.
  if (!fs::is_directory(fs::symlink_status(path, ec))) return;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    const fs::file_status st = it->symlink_status(ignored);
    if (!fs::is_regular_file(st)) continue;
    // Only files with group or other bits are changed, and the owner's bits are kept: 0644 becomes
    // 0600.
    if ((st.permissions() & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none)
      continue;
    fs::permissions(it->path(), st.permissions() & fs::perms::owner_all, fs::perm_options::replace,
                    ignored);
  }
}

void write_private_file(const fs::path& path, std::string_view content) {
  const int fd = open_private_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the cause of the failed write is saved first.
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "cannot write " + path.string());
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace kivrel
