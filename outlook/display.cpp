#include "outlook/display.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "outlook/outlook.h"

namespace kivrel::outlook::files {

namespace fs = std::filesystem;

namespace {

fs::path temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? fs::path(t) : fs::path("/tmp");
}

constexpr const char* kTempPrefix = "kivrel-open-";

void remove_old_temp_files() {
  std::error_code ec;
  auto now = fs::file_time_type::clock::now();
  for (auto& e : fs::directory_iterator(temp_dir(), ec)) {
    auto name = e.path().filename().string();
    if (name.rfind(kTempPrefix, 0) != 0) continue;
    std::error_code ec2;
    auto t = fs::last_write_time(e.path(), ec2);
    if (!ec2 && now - t > std::chrono::hours(24)) fs::remove(e.path(), ec2);
  }
}

}  // namespace

void open_detached(const std::vector<std::string>& command, const std::string& file) {
  if (command.empty()) throw OutlookError(hresult::kFail, "No program is set to open messages.");
  std::vector<std::string> args = command;
  args.push_back(file);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) throw OutlookError(hresult::kFail, std::strerror(errno));
  pid_t pid = fork();
  if (pid < 0) {
    close(pipefd[0]);
    close(pipefd[1]);
    throw OutlookError(hresult::kFail, std::strerror(errno));
  }
  if (pid == 0) {
    // Own session, so the viewer outlives us and ignores our terminal.
    setsid();
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execvp(argv[0], argv.data());
    int err = errno;
    ssize_t ignored = write(pipefd[1], &err, sizeof err);
    (void)ignored;
    _exit(127);
  }
  close(pipefd[1]);
  int err = 0;
  ssize_t n = read(pipefd[0], &err, sizeof err);
  close(pipefd[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    waitpid(pid, nullptr, 0);
    throw OutlookError(hresult::kFail, "Could not start " + args[0] + ": " + std::strerror(err));
  }
  // The opener blocks until the viewer closes; only a quick failure is reported.
  for (int i = 0; i < 20; ++i) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
      int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      throw OutlookError(hresult::kFail, code == 3 ? "No program could open the message."
                                                   : args[0] + " failed with exit code " +
                                                         std::to_string(code) + ".");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Still running: reap it whenever it ends.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

std::string write_temp_eml(std::string_view message) {
  remove_old_temp_files();
  std::string templ = (temp_dir() / (std::string(kTempPrefix) + "XXXXXX.eml")).string();
  int fd = mkstemps(templ.data(), 4);
  if (fd < 0)
    throw OutlookError(hresult::kFail,
                       std::string("Could not write the message: ") + std::strerror(errno));
  std::size_t done = 0;
  while (done < message.size()) {
    ssize_t w = write(fd, message.data() + done, message.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int e = errno;
      close(fd);
      unlink(templ.c_str());
      throw OutlookError(hresult::kFail,
                         std::string("Could not write the message: ") + std::strerror(e));
    }
    done += static_cast<std::size_t>(w);
  }
  int synced = fsync(fd);
  int closed = close(fd);
  if (synced != 0 || closed != 0) {
    unlink(templ.c_str());
    throw OutlookError(hresult::kFail, "Could not write the message.");
  }
  return templ;
}

}  // namespace kivrel::outlook::files
