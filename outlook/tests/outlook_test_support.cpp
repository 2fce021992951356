/*
 * Makes sample mailboxes with a Python script and reduces a directory tree to a map, so that
 * comparing two snapshots shows whether a tree was changed in between.
 */
#include "outlook_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

namespace kivrel::outlook::testing {

namespace fs = std::filesystem;

// Both paths are wrapped in single quotes for the shell and so must not contain one; format goes
// in bare and must be a plain word.
bool generate_mailbox(const std::string& format, int count, int seed, const fs::path& out) {
  std::string cmd = "python3 '" KIVREL_SOURCE_DIR "/tools/generate_mailbox.py' --format " + format +
                    " --count " + std::to_string(count) + " --seed " + std::to_string(seed) +
                    " --out '" + out.string() + "' >/dev/null";
  return std::system(cmd.c_str()) == 0;
}

std::map<std::string, std::string> snapshot_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    // lstat describes a symbolic link itself, not its target. An entry that cannot be examined is
    // skipped.
    if (lstat(e.path().c_str(), &st) != 0) continue;
    // Access time is left out, since reading the files below may change it.
    std::ostringstream s;
    s << st.st_mode << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec
      << ' ' << st.st_ctim.tv_sec << '.' << st.st_ctim.tv_nsec;
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      s << ' ' << std::hash<std::string>{}(bytes.str());
    }
    out[e.path().lexically_relative(root).string()] = s.str();
  }
  return out;
}

fs::path corpus(const char* name) {
  return fs::path(KIVREL_SHARED_DIR) / "corpora" / name;
}

}  // namespace kivrel::outlook::testing
