// The gate pages and the endpoints that record their outcome.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "foundation/build_settings.h"
#include "outlook/fake_outlook.h"
#include "setup/gate_pages.h"
#include "setup_test_support.h"

namespace kivrel::setup {
namespace {

using testing::Json;
using testing::LiveSetup;
using testing::TempDir;

// A loopback port that nothing listens on: bound once, then closed.
int unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The zeroed struct leaves sin_port at 0, so bind() lets the system choose a port and
  // getsockname() reads the choice back into the same struct.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port is stored in network byte order. Unswapped on a little-endian machine, 8000 (0x1F40)
  // would read as 16415 (0x401F).
  return ntohs(a.sin_port);
}

// A profile whose one store is a local data file that exists.
std::shared_ptr<outlook::fake::FakeProfile> ready_profile(const TempDir& dir) {
  // The file is empty: the recheck below passes with it, so its content does not matter to the
  // verdict.
  dir.write("me.pst", "");
  auto profile = std::make_shared<outlook::fake::FakeProfile>();
  auto store = std::make_shared<outlook::fake::FakeStore>();
  store->display_name = "me@example.org";
  store->file_path = (dir.path() / "me.pst").string();
  profile->stores.push_back(store);
  return profile;
}

TEST(Recheck, RecordOrderVerdictAndTheRecordedPass) {
  TempDir dir;
  auto profile = ready_profile(dir);
  SetupServerOptions options;
  options.installation = outlook::fake::fake_installation(profile);
  // The verdict includes a real probe of this port. With the default one, the test would depend on
  // what else runs on the machine.
  options.main_port = unused_port();
  LiveSetup live(options);

  Json r = live.json(live.post("/api/prereqs-recheck"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  // Compared as a sequence, so a field that moves within recheck_record fails the test just as a
  // missing one does.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "passed", "windows_ok", "outlook_ok", "outlook_accessible", "outlook_version",
                      "new_outlook_active", "is_classic_outlook", "stores", "has_local_data",
                      "disk_space_ok", "port_available", "outlook_error"}));
  EXPECT_EQ(r["passed"], true) << r.dump();
  EXPECT_EQ(r["outlook_error"], "");
  EXPECT_EQ(live.config()["prereqs_passed"], true);

  // The server's installation looks at this same profile object, so the change shows at the next
  // recheck. That recheck must also replace the pass recorded above with false.
  profile->new_outlook_active = true;
  r = live.json(live.post("/api/prereqs-recheck"));
  EXPECT_EQ(r["passed"], false);
  EXPECT_EQ(r["outlook_ok"], false);
  EXPECT_EQ(live.config()["prereqs_passed"], false);
}

TEST(Recheck, BusyMainPortFailsTheVerdict) {
  TempDir mail;
  // A usable mailbox leaves the port as the one check meant to fail, which the outlook_ok
  // expectation below confirms.
  testing::write_maildir(mail.path());
  outlook::Profile p;
  p.stores.push_back({mail.path(), "me"});
  SetupServerOptions options;
  options.installation = outlook::mailbox_files_installation(p);
  httplib::Server busy;
  // Binding first makes the port number known before the server under test gets its options.
  options.main_port = busy.bind_to_any_port("127.0.0.1");
  std::thread t([&] { busy.listen_after_bind(); });
  LiveSetup live(options);
  const Json r = live.json(live.post("/api/prereqs-recheck"));
  EXPECT_EQ(r["outlook_ok"], true);
  EXPECT_EQ(r["port_available"], false);
  EXPECT_EQ(r["passed"], false);
  EXPECT_EQ(live.config()["prereqs_passed"], false);
  busy.stop();
  t.join();
  // Once the listener is gone, the same setup server passes: each recheck probes the port again,
  // and the new verdict overwrites the stored one.
  EXPECT_EQ(live.json(live.post("/api/prereqs-recheck"))["passed"], true);
  EXPECT_EQ(live.config()["prereqs_passed"], true);
}

TEST(GatePages, PrerequisitesPageHasItsFrameAndTexts) {
  LiveSetup live;
  const auto res = live.get("/prereqs-failed");
  ASSERT_EQ(res->status, 200);
  // Looks for fragments, not the whole page, so the layout can change around them. The match is
  // byte for byte: the non-breaking spaces around the bullet must not turn into plain ones.
  for (const char* text :
       {"<html lang=\"en\">", "<title>Selvarin — Prerequisites</title>",
        "Prerequisites check failed", "Running check…", "Re-check prerequisites",
        "Prerequisites met — Selvarin will continue automatically.",
        "<link rel=\"stylesheet\" href=\"/assets/kivrel_common.css\">",
        "Email Forensics \u00a0•\u00a0 Thread Reconstruction", "mailto:support@"}) {
    EXPECT_NE(res->body.find(text), std::string::npos) << text;
  }
}

TEST(GatePages, AgreementTextIsEscapedOrTheBuiltInOneWhenMissing) {
  LiveSetup live;
  std::string page = live.get("/eula")->body;
  EXPECT_NE(page.find("<title>Selvarin — Licence Agreement</title>"), std::string::npos);
  // The page holds the escaped form, so the built-in text has to go through the same escaping
  // before it can be found.
  EXPECT_NE(page.find(escape_html(kBuiltInAgreement)), std::string::npos);
  // Most users never see the prerequisites page: the address is in the text itself.
  EXPECT_NE(page.find(std::string("Questions: write to ") + support_contact_address() + "."),
            std::string::npos);
  EXPECT_NE(page.find("I have read and agree to the Terms of Service"), std::string::npos);
  EXPECT_NE(page.find("id=\"continue\" disabled>Continue"), std::string::npos);

  // Written while the server is already running: the agreement is read when the page is requested,
  // so no restart is needed.
  live.resources().write("LICENSE.txt", "Terms with <b>bold</b> & \"quotes\" 'too'");
  page = live.get("/eula")->body;
  EXPECT_NE(
      page.find("Terms with &lt;b&gt;bold&lt;/b&gt; &amp; &quot;quotes&quot; &#x27;too&#x27;"),
      std::string::npos);
  // The escaped text alone would not show that the raw markup is absent from the rest of the page.
  EXPECT_EQ(page.find("<b>bold"), std::string::npos);
}

TEST(AcceptEula, RecordsTheAcceptanceWithAUtcTimeAndTheLaterPressWins) {
  LiveSetup live;
  EXPECT_EQ(live.json(live.post("/api/accept-eula")),
            Json({{"success", true}, {"message", "Agreement accepted"}}));
  const Json first = live.config();
  EXPECT_EQ(first["eula_accepted"], true);
  const std::string at = first["eula_accepted_at"];
  // Six fractional digits and a fixed +00:00 give every time the same width, so comparing two of
  // them as strings compares them as times. The last expectation relies on this.
  EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00)")))
      << at;
  // Sets the two presses clearly apart, so the second time is strictly greater: a fraction of
  // .000100 would become at least .005100.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  live.post("/api/accept-eula");
  EXPECT_GT(live.config()["eula_accepted_at"].get<std::string>(), at);
}

TEST(AcceptEula, AFailedSaveIsReportedOnThePage) {
  LiveSetup live;
  // A directory where the file belongs: the atomic replace cannot happen.
  std::filesystem::create_directories(live.config_file() / "blocked");
  const Json r = live.json(live.post("/api/accept-eula"));
  EXPECT_EQ(r["success"], false);
  // rfind from position 0 matches at the very start only, so this checks the prefix and leaves the
  // reason after it open.
  EXPECT_EQ(r["message"].get<std::string>().rfind("Could not save: ", 0), 0u);
}

}  // namespace
}  // namespace kivrel::setup
