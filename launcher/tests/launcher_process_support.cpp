/*
 * Starts the real executable in a throwaway folder tree with a filtered environment, and collects
 * its console output for the tests to search. The constructor spawns the process and a reader
 * thread that appends to one buffer, shared with the test thread under a mutex. Tests poll that
 * buffer, send the interrupt and collect the exit status; the destructor ends whatever is still
 * running. The free functions prepare files and report what the machine lacks for a test.
 */
#include "launcher_process_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace fs = std::filesystem;

// The path members are already set here, since they are initialised in declaration order from
// `dir` before this body runs.
LauncherProcess::Sandbox::Sandbox() {
  fs::create_directories(data);
  fs::create_directories(xdg);
  fs::create_directories(home);
}

LauncherProcess::LauncherProcess(const Sandbox& box, std::vector<std::string> args,
                                 std::vector<std::string> extra_env) {
  // The caller's environment without anything that would point the program elsewhere or
  // open windows on a desktop.
  static const char* kDropped[] = {"DISPLAY",           "WAYLAND_DISPLAY",
                                   "KIVREL_DATA_DIR",   "KIVREL_DEV_MODE",
                                   "XDG_DATA_HOME",     "HOME",
                                   "BROWSER",           "KIVREL_PROFILE",
                                   "KIVREL_UPDATE_URL", "KIVREL_UPDATE_CA_FILE"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool drop = false;
    for (const char* name : kDropped) {
      // Matching with the "=" keeps longer names: "HOME=" drops HOME but leaves HOME_DIR alone.
      if (entry.rfind(std::string(name) + "=", 0) == 0) drop = true;
    }
    if (!drop) env.push_back(entry);
  }
  env.push_back("KIVREL_DATA_DIR=" + box.data.string());
  env.push_back("XDG_DATA_HOME=" + box.xdg.string());
  env.push_back("HOME=" + box.home.string());
  // The start-up update check meets a closed loopback port unless a test names a server.
  bool update_url_given = false;
  for (const auto& e : extra_env) update_url_given |= e.rfind("KIVREL_UPDATE_URL=", 0) == 0;
  // Added only when no test value exists, because a name listed twice would leave the choice to
  // whichever entry the program finds first.
  if (!update_url_given) env.push_back("KIVREL_UPDATE_URL=https://127.0.0.1:1");
  env.insert(env.end(), extra_env.begin(), extra_env.end());

  const std::string exe = std::string(KIVREL_BIN_DIR) + "/selvarin";
  std::vector<std::string> argv_text = {exe};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These arrays borrow the strings' buffers, so `argv_text` and `env` must not change between
  // here and the spawn.
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps both pipe ends out of other processes started by the tests. A stray write
  // end there would hold back end-of-file from the reader. The copies made by dup2 below lose the
  // flag, so the child keeps its stdout and stderr.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, box.root.c_str());
  // posix_spawn returns the error number itself, which is why `rc` and not errno is turned into
  // text below.
  const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + exe + ": " + std::strerror(rc));
  }
  out_fd_ = out[0];
  // Draining all the time keeps the child from blocking on a full pipe. The lock covers only the
  // append, so a blocked read never holds up output().
  reader_ = std::thread([this] {
    char buf[4096];
    for (ssize_t n; (n = ::read(out_fd_, buf, sizeof buf)) > 0;) {
      std::lock_guard lock(mutex_);
      output_.append(buf, static_cast<size_t>(n));
    }
  });
}

LauncherProcess::~LauncherProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Join before closing: the thread still reads from `out_fd_` until the write ends are gone.
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
}

bool LauncherProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Searches everything printed since the start, so text that appeared before the call counts
    // too, and a repeated line cannot be told from its first printing.
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string LauncherProcess::output() {
  std::lock_guard lock(mutex_);
  return output_;
}

void LauncherProcess::interrupt() {
  ::kill(pid_, SIGINT);
}

std::optional<int> LauncherProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      // Joining here lets the reader reach end-of-file, so output() is complete once an exit code
      // is returned.
      if (reader_.joinable()) reader_.join();
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // Death by signal follows the shell's convention: SIGKILL is 9, giving 137.
      return 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// A missing file and an empty one both give an empty string.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::string> enter_private_network() {
  if (::geteuid() != 0) return "a network namespace of its own needs root (CI runs as root)";
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
  }
  if (std::system("ip link set lo up") != 0) return "`ip link set lo up` failed (iproute2)";
  return std::nullopt;
}

std::optional<std::string> browser_missing() {
  if (std::system("command -v node >/dev/null && command -v chromium >/dev/null") != 0) {
    return "node and chromium are needed for the browser part (scripts/deps.sh installs them)";
  }
  if (!fs::exists(fs::path(KIVREL_SOURCE_DIR) / "tests/browser/node_modules/playwright-core")) {
    return "playwright-core is missing in tests/browser (scripts/deps.sh installs it)";
  }
  return std::nullopt;
}

void expect_in(const std::string& out, const std::string& text) {
  EXPECT_NE(out.find(text), std::string::npos) << "missing: " << text << "\nin:\n" << out;
}

void write_json(const std::filesystem::path& p, const nlohmann::ordered_json& j) {
  // The temporary stream is flushed and closed at the end of the statement, so a program started
  // next reads the whole file. The parent folder must exist.
  std::ofstream(p, std::ios::binary) << j.dump(2);
}
