// The standalone selvarin-api on its fixed port 8000, each test in a network namespace of its
// own so that it never meets another program of the machine (or a parallel test) on that port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "api_test_support.h"

extern char** environ;

namespace kivrel::api {
namespace {

constexpr int kPort = 8000;

// Enters a fresh network namespace with its loopback up; false when that is not possible.
bool isolate_network(std::string& why) {
  if (geteuid() != 0) {
    why = "needs root to make a network namespace (CI runs as root)";
    return false;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    why = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
    return false;
  }
  if (std::system("ip link set lo up") != 0) {
    why = "could not bring up the loopback interface";
    return false;
  }
  return true;
}

// One run of the executable with its own data directory; output captured to a file.
class ApiProcess {
 public:
  // Without `override_data_dir` the program picks its data directory by its mode, below
  // data_dir/xdg.
  explicit ApiProcess(const std::filesystem::path& data_dir,
                      const std::string& exe = std::string(KIVREL_BIN_DIR) + "/selvarin-api",
                      bool override_data_dir = true)
      : out_(data_dir / "console.txt") {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "KIVREL_DATA_DIR=", 16) != 0 &&
          std::strncmp(*e, "XDG_DATA_HOME=", 14) != 0)
        env_text.emplace_back(*e);
    if (override_data_dir) env_text.push_back("KIVREL_DATA_DIR=" + data_dir.string());
    env_text.push_back("XDG_DATA_HOME=" + (data_dir / "xdg").string());  // the diagnostic log
    std::vector<char*> env;
    for (auto& s : env_text) env.push_back(s.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ApiProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Waits until the server answers "/health".
  bool ready() const {
    httplib::Client cli("127.0.0.1", kPort);
    cli.set_connection_timeout(1);
    for (int i = 0; i < 300 && pid_ > 0; ++i) {
      if (auto res = cli.Get("/health"); res && res->status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The exit code once the process has ended by itself (within 30 s), or -1.
  int exit_code() {
    for (int i = 0; i < 300 && pid_ > 0; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }
  std::string console() const {
    std::ifstream in(out_);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
};

std::string token_of_main_page() {
  httplib::Client cli("127.0.0.1", kPort);
  auto page = cli.Get("/");
  if (!page) return {};
  std::smatch m;
  static const std::regex re("window\\.KIVREL_TOKEN = \"([0-9a-f]{64})\";");
  return std::regex_search(page->body, m, re) ? m[1].str() : std::string();
}

TEST(ApiExecutable, StandaloneStartServesPagesWithATokenOnPort8000) {
  std::string why;
  if (!isolate_network(why)) GTEST_SKIP() << why;
  testing::TempDir data;
  ApiProcess api(data.path());
  ASSERT_TRUE(api.ready()) << api.console();

  const std::string console = api.console();
  const std::string rule(60, '=');
  EXPECT_NE(console.find(rule +
                         "\nSelvarin API - Thread Reconstruction MVP\nThreads: 0\nEvents: 0\n"
                         "Starting server on http://127.0.0.1:8000\n" +
                         rule + "\n"),
            std::string::npos)
      << console;
  const std::string token = token_of_main_page();
  ASSERT_EQ(token.size(), 64u) << "the shipped main page carries the token";
  EXPECT_EQ(console.find(token), std::string::npos) << "the token is never logged";

  httplib::Client cli("127.0.0.1", kPort);
  EXPECT_EQ(cli.Get("/meta")->status, 401);
  EXPECT_EQ(cli.Get("/meta", {{"X-KIVREL-Token", token}})->status, 200);
  EXPECT_EQ(cli.Get("/", {{"Host", "rebound.example:8000"}})->status, 421);
}

// Installed to one prefix, then moved: the program still knows it is installed and serves
// the moved tree's pages (the build tree's own are never looked at).
TEST(ApiExecutable, AnInstallTreeMovedElsewhereServesItsOwnPages) {
  std::string why;
  if (!isolate_network(why)) GTEST_SKIP() << why;
  testing::TempDir tmp;
  const std::filesystem::path build = std::filesystem::path(KIVREL_BIN_DIR).parent_path();
  const std::string install = "cmake --install '" + build.string() + "' --prefix '" +
                              (tmp.path() / "first").string() + "' >/dev/null";
  ASSERT_EQ(std::system(install.c_str()), 0) << install;
  const std::filesystem::path moved = tmp.path() / "elsewhere" / "selvarin";
  std::filesystem::create_directories(moved.parent_path());
  std::filesystem::rename(tmp.path() / "first", moved);
  tmp.write("elsewhere/selvarin/share/selvarin/kivrel_FINAL_with_tabs.html",
            "<html><head></head><body>moved copy</body></html>");

  ApiProcess api(tmp.path(), (moved / "bin" / "selvarin-api").string(), false);
  ASSERT_TRUE(api.ready()) << api.console();
  httplib::Client cli("127.0.0.1", kPort);
  auto page = cli.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("moved copy"), std::string::npos) << page->body;
  // The page's scripts and style sheets were installed beside it.
  for (const char* asset :
       {"/assets/kivrel_common.js", "/assets/kivrel_main_views.js", "/assets/kivrel_main.css"})
    EXPECT_EQ(cli.Get(asset)->status, 200) << asset;
  EXPECT_NE(api.console().find("[DATA] Using installed mode directory: " +
                               (tmp.path() / "xdg" / "KIVREL").string()),
            std::string::npos)
      << api.console();
}

TEST(ApiExecutable, EveryRunHasItsOwnToken) {
  std::string why;
  if (!isolate_network(why)) GTEST_SKIP() << why;
  testing::TempDir data;
  std::string first;
  {
    ApiProcess api(data.path());
    ASSERT_TRUE(api.ready()) << api.console();
    first = token_of_main_page();
  }
  ApiProcess again(data.path());
  ASSERT_TRUE(again.ready()) << again.console();
  const std::string second = token_of_main_page();
  ASSERT_EQ(second.size(), 64u);
  EXPECT_NE(first, second);
  httplib::Client cli("127.0.0.1", kPort);
  EXPECT_EQ(cli.Get("/meta", {{"X-KIVREL-Token", first}})->status, 401);
  EXPECT_EQ(cli.Get("/meta", {{"X-KIVREL-Token", second}})->status, 200);
}

TEST(ApiExecutable, ASecondInstanceOnTheBusyPortSaysSoAndExits1) {
  std::string why;
  if (!isolate_network(why)) GTEST_SKIP() << why;
  testing::TempDir data;
  testing::TempDir other_data;
  ApiProcess first(data.path());
  ASSERT_TRUE(first.ready()) << first.console();
  const std::string token = token_of_main_page();
  ApiProcess second(other_data.path());
  EXPECT_EQ(second.exit_code(), 1) << second.console();
  EXPECT_NE(second.console().find("[ERROR] Port 8000 is already in use"), std::string::npos)
      << second.console();
  // Every request still reaches the first instance.
  httplib::Client cli("127.0.0.1", kPort);
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(cli.Get("/meta", {{"X-KIVREL-Token", token}})->status, 200);
}

}  // namespace
}  // namespace kivrel::api
