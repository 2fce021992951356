// The start-up gates and the first-run hand-off through the real `selvarin`, each test in a
// network namespace of its own (the setup and query ports are fixed).
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/local_time.h"
#include "launcher_process_support.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

#define ENTER_PRIVATE_NETWORK()                                   \
  do {                                                            \
    if (auto why = enter_private_network()) GTEST_SKIP() << *why; \
  } while (0)

std::string rfc_date_days_ago(int days) {
  const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

void write_dated_message(const fs::path& folder, const std::string& name,
                         const std::string& subject, int days_ago) {
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(folder / sub);
  std::ofstream(folder / "cur" / (name + ":2,S"), std::ios::binary)
      << "From: Hugo Adler <hugo@harbor.example>\nTo: me@example.org\nSubject: " << subject
      << "\nDate: " << rfc_date_days_ago(days_ago) << "\nMessage-ID: <" << name
      << "@harbor.example>\nMIME-Version: 1.0\nContent-Type: text/plain\n\nHello.\n";
}

// Inbox 2, Sent 1, Projects 1 recent and 1 from long ago, Archive 1.
void write_maildir(const fs::path& root) {
  write_dated_message(root, "in1", "Crane inspection at Pier 7", 3);
  write_dated_message(root, "in2", "Tide tables for May", 2);
  write_dated_message(root / ".Sent", "out1", "Sent only memo", 1);
  write_dated_message(root / ".Projects", "p1", "Zephyr kickoff", 4);
  write_dated_message(root / ".Projects", "p0", "Zephyr ancient note", 3000);
  write_dated_message(root / ".Archive", "a1", "Archived ledger", 5);
}

// An opener that records each address it is given instead of opening it.
std::string recording_browser(const LauncherProcess::Sandbox& box) {
  const fs::path script = box.root / "opener.sh";
  std::ofstream(script) << "#!/bin/sh\necho \"$1\" >> '" << (box.root / "opened.txt").string()
                        << "'\n";
  ::chmod(script.c_str(), 0755);
  return "BROWSER=" + script.string();
}

std::string opened(const LauncherProcess::Sandbox& box) {
  return read_text(box.root / "opened.txt");
}

// What was opened, once something was (or after 5 seconds).
std::string opened_once_there(const LauncherProcess::Sandbox& box) {
  for (int i = 0; i < 50 && opened(box).empty(); ++i) std::this_thread::sleep_for(100ms);
  return opened(box);
}

void write_profile(const LauncherProcess::Sandbox& box, const fs::path& mailbox) {
  write_json(box.data / "profile.json",
             {{"stores", {{{"path", mailbox.string()}, {"display_name", "me@example.org"}}}}});
}

// A returning user with a young snapshot, so the launch after the gates opens the main page.
void write_returning_user(const LauncherProcess::Sandbox& box, bool eula_accepted) {
  Json c = {{"first_run_complete", true},
            {"last_indexed", kivrel::local_timestamp_text(kivrel::Clock::now())}};
  if (eula_accepted) c["eula_accepted"] = true;
  write_json(box.data / "config.json", c);
  write_json(box.data / "kivrel_snapshot.json",
             {{"export_metadata", Json::object()}, {"events", Json::array()}});
}

// The same with a Maildir of their own that passes the prerequisites.
void write_mailbox_user(const LauncherProcess::Sandbox& box, bool eula_accepted) {
  write_maildir(box.root / "mail");
  write_profile(box, box.root / "mail");
  write_returning_user(box, eula_accepted);
}

// A new user with a Maildir who has accepted the agreement: the launcher's environment.
std::vector<std::string> first_run_env(const LauncherProcess::Sandbox& box) {
  write_maildir(box.root / "mail");
  write_json(box.data / "config.json", {{"eula_accepted", true}});
  return {recording_browser(box), "KIVREL_PROFILE=" + (box.root / "mail").string()};
}

bool waits_for_the_wizard(LauncherProcess& p) {
  return p.wait_for_output("This window will automatically continue once setup is complete.", 40s);
}

Json post(int port, const std::string& path, const std::string& body = "") {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5s);
  client.set_read_timeout(30s);
  const auto res = client.Post(path.c_str(), body, "application/json");
  if (!res) return nullptr;
  return Json::parse(res->body, nullptr, false);
}

int get_status(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5s);
  const auto res = client.Get(path.c_str());
  return res ? res->status : -1;
}

void stop(LauncherProcess& p) {
  p.interrupt();
  EXPECT_EQ(p.wait_exit(30s), 0) << p.output();
}

// Another program's web server on a port this program prefers: it answers every request, even
// the setup server's own instance question (with a guess), and records the paths asked.
class ForeignServer {
 public:
  explicit ForeignServer(int port) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        paths_.push_back(req.path);
      }
      res.set_content(R"({"instance": "guess", "ready": true})", "application/json");
    });
    bound_ = server_.bind_to_port("127.0.0.1", port);
    if (bound_) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ForeignServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool bound() const { return bound_; }
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  httplib::Server server_;
  bool bound_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> paths_;
};

// A preflight from `origin` to the query server: the origin it allows back, "" when refused.
std::string allowed_back(int port, const std::string& origin) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5s);
  const auto res =
      client.Options("/health", {{"Origin", origin},
                                 {"Access-Control-Request-Method", "GET"},
                                 {"Access-Control-Request-Headers", "x-kivrel-token"}});
  return res && res->status == 200 ? res->get_header_value("Access-Control-Allow-Origin") : "";
}

TEST(LauncherGates, APassingStartOpensNoGatePageAndPrintsBothMarks) {
  ENTER_PRIVATE_NETWORK();
  LauncherProcess::Sandbox box;
  write_maildir(box.root / "mail");
  write_profile(box, box.root / "mail");
  write_returning_user(box, true);

  LauncherProcess p(box, {}, {recording_browser(box)});
  ASSERT_TRUE(p.wait_for_output(kIdle, 40s)) << p.output();
  const std::string out = p.output();
  expect_in(out, "Checking prerequisites…\n✓ Prerequisites met\n✓ EULA accepted\nWelcome back!");
  EXPECT_EQ(out.find("Setup server running"), std::string::npos) << out;
  EXPECT_EQ(opened(box).find(":9000"), std::string::npos) << opened(box);
  EXPECT_EQ(get_status(9000, "/eula"), -1);
  EXPECT_EQ(Json::parse(read_text(box.data / "config.json"))["prereqs_passed"], true);
  stop(p);
}

TEST(LauncherGates, FailingPrerequisitesOpenTheFailurePageAndARecheckContinuesWithinTwoSeconds) {
  ENTER_PRIVATE_NETWORK();
  LauncherProcess::Sandbox box;
  write_profile(box, box.root / "mail");  // not there yet
  write_returning_user(box, true);

  LauncherProcess p(box, {}, {recording_browser(box)});
  ASSERT_TRUE(p.wait_for_output("✓ Setup server running on port 9000", 40s)) << p.output();
  expect_in(p.output(), "⚠ Prerequisites check failed — opening failure page…");
  for (int i = 0; i < 50 && opened(box).empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(opened(box), "http://127.0.0.1:9000/prereqs-failed\n");
  EXPECT_EQ(Json::parse(read_text(box.data / "config.json"))["prereqs_passed"], false);
  EXPECT_EQ(get_status(9000, "/prereqs-failed"), 200);

  // Still failing: the re-check records nothing that ends the wait.
  EXPECT_EQ(post(9000, "/api/prereqs-recheck")["passed"], false);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(p.output().find("✓ Prerequisites now met"), std::string::npos);

  write_maildir(box.root / "mail");
  EXPECT_EQ(post(9000, "/api/prereqs-recheck")["passed"], true);
  const auto recorded = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.wait_for_output("✓ Prerequisites now met — continuing…", 5s)) << p.output();
  EXPECT_LE(std::chrono::steady_clock::now() - recorded, 2500ms);
  ASSERT_TRUE(p.wait_for_output(kIdle, 40s)) << p.output();
  expect_in(p.output(), "✓ EULA accepted\n");
  // The main launch tells the still-running setup server that the main server is up.
  expect_in(p.output(), "✓ Signalled setup wizard — port 8000 ready");
  stop(p);
}

TEST(LauncherGates, TheAgreementGateWaitsForTheAccept) {
  ENTER_PRIVATE_NETWORK();
  LauncherProcess::Sandbox box;
  write_mailbox_user(box, false);

  LauncherProcess p(box, {}, {recording_browser(box)});
  ASSERT_TRUE(p.wait_for_output("✓ Setup server running on port 9000", 40s)) << p.output();
  expect_in(p.output(), "✓ Prerequisites met\nOpening licence agreement…\n");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(opened(box), "http://127.0.0.1:9000/eula\n");
  EXPECT_EQ(p.output().find("Welcome back!"), std::string::npos) << p.output();

  EXPECT_EQ(post(9000, "/api/accept-eula")["success"], true);
  ASSERT_TRUE(p.wait_for_output("✓ EULA accepted — continuing…\nWelcome back!", 5s)) << p.output();
  ASSERT_TRUE(p.wait_for_output(kIdle, 40s)) << p.output();
  stop(p);
}

// Other programs on 9000 and 8000: the one on 9000 is neither opened nor trusted, the setup
// server takes 9001, the main server 8001, the wizard is told 8001, and the query server
// trusts the origin of 9001 alone.
TEST(LauncherGates, ForeignProgramsOnBothPortsArePassedOver) {
  ENTER_PRIVATE_NETWORK();
  ForeignServer foreign_setup(9000), foreign_main(8000);
  ASSERT_TRUE(foreign_setup.bound() && foreign_main.bound());
  LauncherProcess::Sandbox box;
  write_mailbox_user(box, false);

  LauncherProcess p(box, {}, {recording_browser(box)});
  ASSERT_TRUE(p.wait_for_output("✓ Setup server running on port 9001", 40s)) << p.output();
  expect_in(p.output(), "⚠ Port 9000 is used by another program — trying 9001\n");
  EXPECT_EQ(opened_once_there(box), "http://127.0.0.1:9001/eula\n");
  httplib::Client setup("127.0.0.1", 9001);
  EXPECT_EQ(Json::parse(setup.Get("/api/setup/main-ready")->body), Json({{"ready", false}}));
  EXPECT_EQ(post(9001, "/api/accept-eula")["success"], true);
  ASSERT_TRUE(p.wait_for_output(kIdle, 40s)) << p.output();
  expect_in(p.output(), "✓ Signalled setup wizard — port 8001 ready");
  expect_in(p.output(), "✓ Opening Selvarin: http://127.0.0.1:8001/?v=");
  EXPECT_EQ(Json::parse(setup.Get("/api/setup/main-ready")->body),
            Json({{"ready", true}, {"url", "http://127.0.0.1:8001/"}}));
  for (const char* origin : {"http://127.0.0.1:9001", "http://localhost:9001"}) {
    EXPECT_EQ(allowed_back(8001, origin), origin);
  }
  for (const char* origin : {"http://127.0.0.1:9000", "http://localhost:9000"}) {
    EXPECT_EQ(allowed_back(8001, origin), "") << origin;
  }
  // Only the launcher's question whether it is its own server ever reached the other programs.
  for (const std::string& path : foreign_setup.paths()) EXPECT_EQ(path, "/api/setup/instance");
  EXPECT_TRUE(foreign_main.paths().empty());
  stop(p);
}

TEST(LauncherFirstRun, TheWizardSaveHandsOverToAFullIndexOfTheChosenFolders) {
  ENTER_PRIVATE_NETWORK();
  LauncherProcess::Sandbox box;
  LauncherProcess p(box, {}, first_run_env(box));
  ASSERT_TRUE(waits_for_the_wizard(p)) << p.output();
  expect_in(p.output(), "Welcome to Selvarin!\nThis is your first time running Selvarin.\n\n\n" +
                            std::string(60, '=') + "\nSelvarin First-Run Setup\n" +
                            std::string(60, '=') +
                            "\n\n✓ Setup server running on port 9000\n"
                            "✓ Opening setup wizard: http://127.0.0.1:9000/\n");
  EXPECT_EQ(get_status(9000, "/"), 200);
  const Json saved = post(9000, "/api/setup/save-config",
                          R"({"account": "mail", "folders": ["Inbox", "Projects"],
                              "selected_folders": ["Inbox", "Projects"], "timeRangeDays": 365})");
  EXPECT_EQ(saved["status"], "success") << saved.dump();
  ASSERT_TRUE(p.wait_for_output("✓ Setup complete!", 5s)) << p.output();
  ASSERT_TRUE(p.wait_for_output(kIdle, 60s)) << p.output();
  const std::string out = p.output();
  expect_in(out, "Launching Selvarin…");
  expect_in(out, "⚠ No email snapshot found - indexing required");
  expect_in(out, "✓ Setup server shutdown signal sent");
  expect_in(out, "✓ Config: 365 days, UNLIMITED emails/folder");
  // Inbox 2 and the recent Projects message; not Sent, not Archive, not the old one.
  expect_in(out, "✓ Config updated: last_indexed timestamp and count (3 emails)");
  EXPECT_EQ(get_status(9000, "/"), -1);
  stop(p);
}

// A first run with another program on 8000: the progress server takes the next free port,
// and the page opened is its own.
TEST(LauncherFirstRun, AForeignProgramOnTheMainPortSendsTheIndexToTheNextFreePort) {
  ENTER_PRIVATE_NETWORK();
  ForeignServer foreign(8000);
  ASSERT_TRUE(foreign.bound());
  LauncherProcess::Sandbox box;
  LauncherProcess p(box, {}, first_run_env(box));
  ASSERT_TRUE(waits_for_the_wizard(p)) << p.output();
  const Json saved = post(9000, "/api/setup/save-config",
                          R"({"account": "mail", "folders": ["Inbox"],
                              "selected_folders": ["Inbox"], "timeRangeDays": 365})");
  EXPECT_EQ(saved["status"], "success") << saved.dump();
  ASSERT_TRUE(p.wait_for_output(kIdle, 60s)) << p.output();
  const std::string out = p.output();
  // Each server built prints its debug line between.
  expect_in(out, "⚠ Port 8000 is in use by another program - trying 8001...\n");
  expect_in(out,
            "✓ Progress server running on port 8001\n"
            "✓ Signalled setup wizard — indexing progress ready\n"
            "✓ Setup server shutdown signal sent\n"
            "✓ Opening progress monitor: http://127.0.0.1:8001/progress\n");
  EXPECT_EQ(opened(box), "http://127.0.0.1:9000/\nhttp://127.0.0.1:8001/progress\n");
  EXPECT_EQ(get_status(8001, "/health"), 200);
  EXPECT_TRUE(foreign.paths().empty());
  stop(p);
}

// A new user with their own Maildir on a fresh data directory, in the browser from the
// agreement to the main page, which the main server serves on `main_port`.
void browser_first_run(int main_port) {
  LauncherProcess::Sandbox box;
  write_maildir(box.root / "mail");

  LauncherProcess p(box, {},
                    {recording_browser(box), "KIVREL_PROFILE=" + (box.root / "mail").string()});
  const std::string node = "KIVREL_MAIN_PORT=" + std::to_string(main_port) +
                           " KIVREL_OPENED_LOG='" + (box.root / "opened.txt").string() +
                           "' node '" + std::string(KIVREL_SOURCE_DIR) +
                           "/tests/browser/first_run_e2e.mjs'";
  EXPECT_EQ(std::system(node.c_str()), 0) << p.output();
  ASSERT_TRUE(p.wait_for_output(kIdle, 60s)) << p.output();
  const std::string out = p.output();
  expect_in(out, "✓ EULA accepted — continuing…");
  expect_in(out, "✓ Opening setup wizard: http://127.0.0.1:9000/");
  expect_in(out, "✓ Setup complete!");
  expect_in(out, "✓ Config: 365 days, 2,000 emails/folder");
  expect_in(out, "✓ Config updated: last_indexed timestamp and count (3 emails)");
  EXPECT_EQ(opened(box), "http://127.0.0.1:9000/eula\nhttp://127.0.0.1:9000/\nhttp://127.0.0.1:" +
                             std::to_string(main_port) + "/progress\n");
  const Json config = Json::parse(read_text(box.data / "config.json"));
  EXPECT_EQ(config["mailbox"]["selected_folders"], Json::array({"Inbox", "Projects"}));
  EXPECT_EQ(config["indexing"]["time_range_days"], 365);
  stop(p);
}

TEST(LauncherFirstRun, ABrowserGoesFromTheAgreementThroughTheWizardToTheMainPage) {
  if (auto why = browser_missing()) GTEST_SKIP() << *why;
  ENTER_PRIVATE_NETWORK();
  browser_first_run(8000);
}

// With another program on 8000, the wizard's page follows the main server to 8001.
TEST(LauncherFirstRun, ABrowserFollowsTheMainServerToItsFallbackPort) {
  if (auto why = browser_missing()) GTEST_SKIP() << *why;
  ENTER_PRIVATE_NETWORK();
  ForeignServer foreign(8000);
  ASSERT_TRUE(foreign.bound());
  browser_first_run(8001);
  EXPECT_TRUE(foreign.paths().empty());
}

}  // namespace
