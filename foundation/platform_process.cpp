/*
 * Answers questions about processes from /proc and ends them by signal. A port is traced to its
 * owner in two steps: the kernel's socket tables give the inodes listening on it, then the
 * descriptor links of the processes are searched for one of those inodes.
 */
#include "foundation/platform_process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace kivrel::platform {

namespace fs = std::filesystem;

namespace {

// Inodes of the sockets listening on the port, in the order the kernel lists them.
std::vector<std::string> listening_inodes(int port) {
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state != "0A") continue;  // TCP_LISTEN
      // The port is the hexadecimal part after the last colon: "0100007F:1F90" gives 0x1F90, which
      // is 8080.
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      unsigned value = 0;
      const char* first = local.data() + colon + 1;
      const char* last = local.data() + local.size();
      if (std::from_chars(first, last, value, 16).ec != std::errc{}) continue;
      if (static_cast<int>(value) == port && inode != "0") inodes.push_back(inode);
    }
  }
  return inodes;
}

}  // namespace

fs::path own_executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

bool is_process_alive(long long pid) {
  // The comparison rejects ids too large for pid_t, which the cast would otherwise turn into the
  // id of some other process.
  if (pid < 1 || pid != static_cast<pid_t>(pid)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state follows the parenthesised command name, which may itself hold blanks or ')'.
  const auto close = content.rfind(')');
  // In "42 (a) b) S 1" the last ')' is followed by a blank and then the state, hence the offset of
  // 2. When the file cannot be read, the content is empty and the signal's answer stands.
  if (close != std::string::npos && close + 2 < content.size()) {
    const char state = content[close + 2];
    if (state == 'Z' || state == 'X') return false;
  }
  return true;
}

std::optional<std::string> process_image_name(pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  fs::path exe = fs::read_symlink(proc / "exe", ec);
  if (!ec && !exe.empty()) {
    std::string name = exe.filename().string();
    // A replaced executable reads "name (deleted)".
    const std::string deleted = " (deleted)";
    if (name.size() > deleted.size() && name.ends_with(deleted)) {
      name.resize(name.size() - deleted.size());
    }
    return name;
  }
  // Kernel threads have no exe target, and the link of another user's process may be unreadable,
  // while comm still gives a name. The kernel cuts it to 15 characters.
  std::ifstream comm(proc / "comm");
  std::string name;
  if (std::getline(comm, name) && !name.empty()) return name;
  return std::nullopt;
}

std::optional<pid_t> find_listening_pid(int port) {
  const std::vector<std::string> inodes = listening_inodes(port);
  if (inodes.empty()) return std::nullopt;
  std::vector<std::string> targets;
  for (const auto& inode : inodes) targets.push_back("socket:[" + inode + "]");
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    pid_t pid = 0;
    // Entries such as "self" or "net" do not start with a number and are skipped.
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{}) continue;
    std::error_code fd_ec;
    // A process that has ended or belongs to another user may refuse its fd folder; the error code
    // then leaves the iterator at its end, and the search moves on.
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd.path(), link_ec).string();
      if (link_ec) continue;
      for (const auto& t : targets) {
        if (target == t) return pid;
      }
    }
  }
  return std::nullopt;
}

bool kill_process(pid_t pid) {
  // kill would take 0 as the caller's own process group and -1 as every process it may signal.
  return pid > 0 && ::kill(pid, SIGKILL) == 0;
}

}  // namespace kivrel::platform
