#include "outlook/display.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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
// How long an opened copy outlives its opener: a viewer handed the file by a running program
// may read it a moment after the opener has ended.
constexpr auto kViewerGrace = std::chrono::seconds(5);
constexpr auto kMaxAge = std::chrono::hours(24);

// A folder of this user's alone: the runtime folder when the session has one, else the
// temporary folder; refused when someone else made it first.
fs::path private_temp_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const fs::path base = runtime && *runtime == '/' ? fs::path(runtime) : temp_dir();
  const fs::path dir = base / (std::string(kTempPrefix) + std::to_string(::geteuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw OutlookError(hresult::kFail,
                       "Could not create " + dir.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    throw OutlookError(hresult::kFail, "The folder " + dir.string() + " is not this user's own.");
  // Planted by someone else: refused for good, so the user is told what is in the way.
  if (st.st_uid != ::geteuid())
    throw OutlookError(hresult::kAccessDenied,
                       "The private folder for opened messages, " + dir.string() +
                           ", is taken by another user of this computer (user id " +
                           std::to_string(st.st_uid) +
                           "). Remove it, or ask that user or an administrator to, then open the "
                           "message again.");
  if (!S_ISDIR(st.st_mode))
    throw OutlookError(hresult::kAccessDenied,
                       "The private folder for opened messages, " + dir.string() +
                           ", is not a folder. Remove it, then open the message again.");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    throw OutlookError(hresult::kFail, "Could not make " + dir.string() + " private.");
  return dir;
}

// The process that wrote a copy: its name is kivrel-open-{pid}-XXXXXX.eml.
pid_t writer_of(const std::string& name) {
  const char* p = name.c_str() + std::strlen(kTempPrefix);
  char* end = nullptr;
  const long pid = std::strtol(p, &end, 10);
  return end != p && *end == '-' ? static_cast<pid_t>(pid) : 0;
}

// Copies whose writer has ended (or is this process, when `own` too), and any over a day old.
void sweep(const fs::path& dir, bool own) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(kTempPrefix, 0) != 0) continue;
    const pid_t pid = writer_of(name);
    std::error_code ec2;
    const auto t = fs::last_write_time(e.path(), ec2);
    const bool ended = pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH);
    if (ended || (own && pid == ::getpid()) || (!ec2 && now - t > kMaxAge))
      fs::remove(e.path(), ec2);
  }
}

void remove_old_temp_files() {
  std::error_code ec;
  sweep(private_temp_dir(), false);
  // Copies that earlier versions left in the shared folder.
  const auto now = fs::file_time_type::clock::now();
  for (auto& e : fs::directory_iterator(temp_dir(), ec)) {
    auto name = e.path().filename().string();
    if (name.rfind(kTempPrefix, 0) != 0 || !e.is_regular_file(ec)) continue;
    std::error_code ec2;
    auto t = fs::last_write_time(e.path(), ec2);
    if (!ec2 && now - t > kMaxAge) fs::remove(e.path(), ec2);
  }
}

}  // namespace

void open_detached(const std::vector<std::string>& command, const std::string& file,
                   bool remove_after) {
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
  const auto done_with_file = [file, remove_after] {
    if (remove_after) ::unlink(file.c_str());
  };
  if (n == static_cast<ssize_t>(sizeof err)) {
    waitpid(pid, nullptr, 0);
    done_with_file();
    throw OutlookError(hresult::kFail, "Could not start " + args[0] + ": " + std::strerror(err));
  }
  // The opener blocks until the viewer closes; only a quick failure is reported.
  for (int i = 0; i < 20; ++i) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        if (remove_after) {
          std::thread([done_with_file] {
            std::this_thread::sleep_for(kViewerGrace);
            done_with_file();
          }).detach();
        }
        return;
      }
      done_with_file();
      int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      throw OutlookError(hresult::kFail, code == 3 ? "No program could open the message."
                                                   : args[0] + " failed with exit code " +
                                                         std::to_string(code) + ".");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Still running (the opener waits for the viewer): reap it whenever it ends.
  std::thread([pid, done_with_file] {
    waitpid(pid, nullptr, 0);
    std::this_thread::sleep_for(kViewerGrace);
    done_with_file();
  }).detach();
}

void open_message_copy(const std::vector<std::string>& command, std::string_view message) {
  open_detached(command, write_temp_eml(message), true);
}

void remove_opened_copies() {
  try {
    sweep(private_temp_dir(), true);
  } catch (const OutlookError&) {
  }
}

std::string write_temp_eml(std::string_view message) {
  remove_old_temp_files();
  std::string templ =
      (private_temp_dir() / (std::string(kTempPrefix) + std::to_string(::getpid()) + "-XXXXXX.eml"))
          .string();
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
