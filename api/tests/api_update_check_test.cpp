// The update check against a local HTTPS server whose certificate a test CA, made at run time,
// has signed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "api/control/update_check.h"
#include "api_request_support.h"
#include "api_test_support.h"
#include "api_tls_support.h"

namespace kivrel::api::testing {
namespace {

using Json = nlohmann::ordered_json;

// Both an unreachable server and an answer the check refuses, such as a status of 500, must give
// this exact text, so the tests compare it in full.
constexpr const char* kUnreachable = "Could not reach update server. Check your connection.";

// The result is twice `levels` bytes long: 30,000 levels make 60,000 bytes, under the 65,536 of
// the 64 KiB cap, while 100,000 levels make 200,000 bytes and exceed it.
std::string nested_arrays(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// Threads of this process.
std::size_t thread_count() {
  std::size_t n = 0;
  // The kernel lists one entry per live thread here. The stub runs in this same process, so its
  // threads are counted along with those of the check.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.exists();
  return n;
}

// The order of the members matters, as each is built from the ones above it: the certificates need
// the `keys` folder, the stub needs the certificates and the store needs the `data` folder.
// Destruction runs the other way round, so the stub goes before the folder that holds its key.
// GoogleTest builds a new fixture for each test, so request counts and stored results start
// afresh.
class UpdateCheckTest : public ::testing::Test {
 protected:
  TempDir keys;
  TestCertificates certs = make_test_certificates(keys.path(), "good");
  UpdateServerStub stub{certs};
  TempDir data;
  config::ConfigStore store{data.path() / "config.json"};

  // A configuration that points the check at the stub (or `base`) and trusts `ca`.
  void point_at(const std::string& base, const std::filesystem::path& ca, Json updates = {}) {
    Json u = {{"server_url", base}, {"ca_file", ca.string()}};
    // The default argument is a JSON null, on which update() would throw, hence the test. Keys
    // given by the caller win over the two set above.
    if (updates.is_object()) u.update(updates);
    // The whole file is replaced, so whatever an earlier check stored is gone unless the caller
    // passes it in again.
    data.write("config.json", Json{{"updates", u}}.dump(2));
  }
  void point_at_stub(Json updates = {}) { point_at(stub.base_url(), certs.ca_cert, updates); }
  Json updates() const { return store.load()["updates"]; }
};

TEST_F(UpdateCheckTest, StartupCheckStoresTrimmedAnswerAndSendsOnlyVersionAndAgent) {
  point_at_stub();
  stub.answer(200, R"({"version": "  1.5.0 \t", "download_url": "", "extra": 1})");
  check_for_update(store);
  const Json u = updates();
  EXPECT_EQ(u["latest_version"], "1.5.0");
  EXPECT_EQ(u["download_url"], "");
  // The fatal form is needed here, because get<std::string>() below throws on a value that is not
  // a string.
  ASSERT_TRUE(u["checked_at"].is_string());
  // A date and time down to the second, such as 2025-01-01T00:00:00, has 19 characters; a fraction
  // or zone may follow.
  EXPECT_EQ(u["checked_at"].get<std::string>().size() >= 19, true);

  const auto seen = stub.last();
  EXPECT_EQ(seen.path, "/version.json");
  // Exactly one parameter may be sent. The test stops here otherwise, since begin() of an empty
  // map must not be dereferenced.
  ASSERT_EQ(seen.params.size(), 1u);
  EXPECT_EQ(seen.params.begin()->first, "v");
  EXPECT_EQ(seen.params.begin()->second, "1.4.4");
  // An absent header reads as "(none)", so the same comparison serves headers that must be sent
  // and headers that must not.
  const auto header = [&](const char* name) {
    const auto it = seen.headers.find(name);
    return it == seen.headers.end() ? std::string("(none)") : it->second;
  };
  EXPECT_EQ(header("User-Agent"), "Selvarin/1.4.4");
  EXPECT_EQ(header("Accept-Encoding"), "(none)");
  EXPECT_EQ(header("Cookie"), "(none)");
  EXPECT_EQ(header("Authorization"), "(none)");
}

TEST_F(UpdateCheckTest, StartupCheckStoresNothingForEmptyVersionErrorsOrSwitchedOff) {
  // These values are in the configuration before each case and must come through unchanged, which
  // shows that a refused answer neither overwrites nor clears an earlier result.
  const Json kept = {{"latest_version", "1.4.1"},
                     {"download_url", "https://old.example/x"},
                     {"checked_at", "2025-01-01T00:00:00"}};
  struct Case {
    const char* what;
    int status;
    std::string body;
    bool switched_off;
    // Requests the stub must see: 0 when switched off, which proves that the setting is read
    // before anything is sent.
    int requests;
  };
  // The oversized answer carries a well-formed version at its start, so taking it from the part
  // already read would show up as 9.9.9. The 30,000 levels fit within the cap, so there the
  // nesting itself has to be survived.
  for (const Case& c :
       {Case{"empty version", 200, R"({"version": "   "})", false, 1},
        Case{"status 500", 500, R"({"version": "9.9.9"})", false, 1},
        Case{"not an object", 200, R"(["9.9.9"])", false, 1},
        Case{"version not text", 200, R"({"version": 2})", false, 1},
        Case{"not JSON", 200, "<html>", false, 1},
        Case{"switched off", 200, R"({"version": "9.9.9"})", true, 0},
        Case{"version of 65 characters", 200, Json{{"version", std::string(65, '9')}}.dump(), false,
             1},
        Case{"version with other characters", 200, R"({"version": "1.5.0 <b>"})", false, 1},
        Case{"answer beyond 64 KiB", 200,
             R"({"version": "9.9.9", "pad": ")" + std::string(64 * 1024, 'x') + "\"}", false, 1},
        Case{"nested 100,000 levels", 200, nested_arrays(100'000), false, 1},
        Case{"nested 30,000 levels within 64 KiB", 200, nested_arrays(30'000), false, 1}}) {
    Json u = kept;
    if (c.switched_off) u["check_on_startup"] = false;
    point_at_stub(u);
    stub.answer(c.status, c.body);
    // The stub counts over the whole test, so only the difference belongs to this case.
    const int before = stub.requests();
    check_for_update(store);
    EXPECT_EQ(stub.requests() - before, c.requests) << c.what;
    const Json after = updates();
    for (const char* key : {"latest_version", "download_url", "checked_at"}) {
      EXPECT_EQ(after[key], kept[key]) << c.what << ": " << key;
    }
  }
}

TEST_F(UpdateCheckTest, ALongAnswerIsCutAtTheCapUnread) {
  // With and without a declared length: the client stops reading at 64 KiB (or at the
  // header), and the server's writes fail soon after, far short of the 100 MB.
  point_at_stub();
  constexpr std::size_t kAnswer = 100 * 1024 * 1024;
  for (const bool declared : {true, false}) {
    stub.answer_stream(kAnswer, declared, 16 * 1024, std::chrono::milliseconds(0));
    // Read before the check, so that the comparison below covers this round's bytes only.
    const std::size_t before = stub.streamed();
    EXPECT_EQ(check_update_now(store), Json({{"success", false}, {"message", kUnreachable}}));
    while (stub.streaming()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The counter is final only once the stub has stopped writing, hence the wait above. A quarter
    // is 26,214,400 bytes, which leaves ample room for data that socket buffers accept after the
    // client has stopped reading.
    EXPECT_LT(stub.streamed() - before, kAnswer / 4) << "declared " << declared;
  }
}

TEST_F(UpdateCheckTest, ASlowAnswerEndsAtTheTimeOutWithItsThreadAndConnection) {
  // A byte every 50 ms keeps every read alive; only the time-out of the whole exchange ends it.
  const UpdateServer server{stub.base_url(), certs.ca_cert.string()};
  stub.answer(200, R"({"version": "1.4.4"})");
  // Without this first exchange, stub threads that start late could change the count and be
  // mistaken for a leaked request thread.
  fetch_update_info(server, std::chrono::seconds(5));  // the stub's workers all started
  // At this pace the full 1,048,576 bytes would take over 14 hours, while the 300 ms allowed below
  // let through only a handful.
  stub.answer_stream(1024 * 1024, false, 1, std::chrono::milliseconds(50));
  const std::size_t threads = thread_count();
  EXPECT_THROW(fetch_update_info(server, std::chrono::milliseconds(300)), std::runtime_error);
  // Equality right after the exception means that the request's thread must have ended before
  // fetch_update_info throws, not some time later.
  EXPECT_EQ(thread_count(), threads) << "the request's thread outlived the check";
  while (stub.streaming()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LT(stub.streamed(), 1024u * 1024) << "the answer was read on after the time-out";
}

TEST_F(UpdateCheckTest, AWrongHostNameIsLoggedAsSuch) {
  // The certificate names 127.0.0.1 and localhost; 127.0.0.2 is the same machine by another
  // name.
  UpdateServerStub elsewhere(certs, "", "127.0.0.2");
  // The answer is valid and the trusted CA signed the certificate, so the host name is the one
  // thing left that can make this check fail.
  elsewhere.answer(200, R"({"version": "9.9.9"})");
  point_at(elsewhere.base_url(), certs.ca_cert);
  ::testing::internal::CaptureStderr();
  const Json answer = check_update_now(store);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer["message"], kUnreachable);
  EXPECT_NE(logged.find("SSLServerVerification (the certificate is not for 127.0.0.2)"),
            std::string::npos)
      << logged;
  // The chain of signatures does verify here, so logging its result would hide the real cause.
  EXPECT_EQ(logged.find("(ok)"), std::string::npos) << logged;
}

TEST_F(UpdateCheckTest, OnlyHttpsDownloadAddressesAreKept) {
  point_at_stub();
  // The scheme is matched without regard to case and kept as written. Blanks around an address are
  // trimmed, but one inside it, or a missing host, refuses the address.
  for (const auto& [offered, stored] : std::vector<std::pair<std::string, std::string>>{
           {"javascript:alert(document.cookie)", ""},
           {"JavaScript:alert(1)", ""},
           {"file:///etc/passwd", ""},
           {"http://downloads.example/selvarin.deb", ""},
           {"https://", ""},
           {"https://downloads.example/a b", ""},
           {"  https://downloads.example/selvarin-1.5.0.deb ",
            "https://downloads.example/selvarin-1.5.0.deb"},
           {"HTTPS://downloads.example/x", "HTTPS://downloads.example/x"}}) {
    stub.answer(200, Json{{"version", "1.5.0"}, {"download_url", offered}}.dump());
    check_for_update(store);
    // A missing key would read as null and differ from "", so the rows with no address also prove
    // that the check ran and stored its result.
    EXPECT_EQ(updates()["download_url"], stored) << offered;
  }
}

TEST_F(UpdateCheckTest, CertificatesAreVerified) {
  // A server whose certificate another authority signed, and one trusted through the system
  // store only (which does not know the test CA): both fail like a missing network.
  const TestCertificates other = make_test_certificates(keys.path(), "other");
  UpdateServerStub impostor(other);
  impostor.answer(200, R"({"version": "9.9.9"})");
  for (const auto& [base, ca] : std::vector<std::pair<std::string, std::filesystem::path>>{
           {impostor.base_url(), certs.ca_cert}, {stub.base_url(), ""}}) {
    point_at(base, ca);
    EXPECT_EQ(check_update_now(store), Json({{"success", false}, {"message", kUnreachable}}))
        << base;
    check_for_update(store);
    // point_at has just written a configuration without this key, so its absence shows that
    // neither the manual nor the startup check stored anything.
    EXPECT_FALSE(updates().contains("latest_version")) << base;
  }
  // A plain-http address is never asked at all.
  point_at("http://127.0.0.1:1", certs.ca_cert);
  EXPECT_EQ(check_update_now(store)["message"], kUnreachable);
}

TEST_F(UpdateCheckTest, BaseAddressMayCarryAPathAndTheEnvironmentOverridesIt) {
  UpdateServerStub mirror(certs, "/mirror/selvarin");
  mirror.answer(200, R"({"version": "1.4.4"})");
  // The base ends in a slash on purpose: the path seen by the stub must still have a single slash
  // before version.json.
  point_at(mirror.base_url() + "/mirror/selvarin/", certs.ca_cert);
  EXPECT_EQ(check_update_now(store)["upToDate"], true);
  EXPECT_EQ(mirror.last().path, "/mirror/selvarin/version.json");

  EXPECT_EQ(update_server(Json::object()).base_url, "https://updates.selvarin.example");
  ::setenv("KIVREL_UPDATE_URL", "https://mirror.example.org/u", 1);
  ::setenv("KIVREL_UPDATE_CA_FILE", "/etc/org-ca.pem", 1);
  // The configuration names a server too, so the result shows that the environment wins. The
  // variables belong to the whole process and are therefore removed straight after this call,
  // before they can reach other tests.
  const UpdateServer s = update_server(Json{{"updates", {{"server_url", "https://cfg.example"}}}});
  ::unsetenv("KIVREL_UPDATE_URL");
  ::unsetenv("KIVREL_UPDATE_CA_FILE");
  EXPECT_EQ(s.base_url, "https://mirror.example.org/u");
  EXPECT_EQ(s.ca_file, "/etc/org-ca.pem");
}

TEST(VersionComparison, DigitGroupsCompareInOrderAndAPrefixIsSmaller) {
  struct Case {
    const char* latest;
    const char* current;
    bool up_to_date;
  };
  // Groups compare as numbers, so 10 is above 4 and 04 equals 4. The long groups exceed 64 bits
  // and differ in the last digit only, so a conversion to a fixed-width integer would fail. With
  // 1.4 against 1.4.0 the shorter is smaller, hence the opposite results when swapped.
  for (const Case& c :
       {Case{"1.4.10", "1.4.4", false}, Case{"1.4.4", "1.4.4", true}, Case{"1.4.3", "1.4.4", true},
        Case{"1.4", "1.4.0", true}, Case{"1.4.0", "1.4", false}, Case{"1.5-beta", "1.5", true},
        Case{"v2", "1.9.9", false}, Case{"1.04.4", "1.4.4", true},
        Case{"1.4.99999999999999999999999", "1.4.99999999999999999999998", false},
        Case{"", "1.4.4", true}}) {
    EXPECT_EQ(is_up_to_date(c.latest, c.current), c.up_to_date) << c.latest << " vs " << c.current;
  }
}

// The manual check through the running query server.
TEST_F(UpdateCheckTest, ManualCheckThroughTheServer) {
  LiveServer server;
  // Each step sets configuration and answer together. The later checks for an absent
  // latest_version rely on this write dropping what the step before stored.
  const auto configure = [&](int status, const std::string& body) {
    write_config(server, Json{{"updates",
                               {{"check_on_startup", false},
                                {"server_url", stub.base_url()},
                                {"ca_file", certs.ca_cert.string()}}}});
    stub.answer(status, body);
  };

  configure(200, R"({"version": "1.4.10", "download_url": "https://dl.example/1.4.10"})");
  EXPECT_EQ(post_json(server, "/check-update-now"),
            Json({{"success", true},
                  {"upToDate", false},
                  {"currentVersion", "1.4.4"},
                  {"latestVersion", "1.4.10"},
                  {"downloadUrl", "https://dl.example/1.4.10"}}));
  EXPECT_EQ(read_config(server)["updates"]["latest_version"], "1.4.10");

  configure(200, R"({"version": "1.4.4"})");
  // The whole object is compared, so a latestVersion or downloadUrl sent along when nothing is
  // newer would fail.
  EXPECT_EQ(post_json(server, "/check-update-now"),
            Json({{"success", true}, {"upToDate", true}, {"currentVersion", "1.4.4"}}));

  configure(200, R"({"version": ""})");
  // An answer without a usable version has its own message, apart from the one for a server that
  // could not be reached.
  EXPECT_EQ(post_json(server, "/check-update-now"),
            Json({{"success", false}, {"message", "Could not read version from server."}}));
  EXPECT_FALSE(read_config(server)["updates"].contains("latest_version"));

  // The body is valid, so it must be the status alone that turns the answer away.
  configure(500, R"({"version": "9.9.9"})");
  EXPECT_EQ(post_json(server, "/check-update-now"),
            Json({{"success", false}, {"message", kUnreachable}}));
  EXPECT_FALSE(read_config(server)["updates"].contains("latest_version"));
}

}  // namespace
}  // namespace kivrel::api::testing
