// The setup server's frame: who may call it, request validation, the hand-over signal and
// shutdown, on a real server.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/frame/page_serving.h"
#include "setup/setup_routes.h"
#include "setup_test_support.h"
#include "tests/support/raw_client.h"

namespace kivrel::setup {
namespace {

using kivrel::testing::RawConnection;
using kivrel::testing::status_of;
using testing::Json;
using testing::LiveSetup;

// Builds the raw text of a request. The Host line carries the live port, since the guard refuses a
// Host without it. Extra headers must bring their own line ends, and "Connection: close" makes the
// server end the connection, so that read_all can finish.
std::string setup_request(const LiveSetup& live, const std::string& request_line,
                          const std::string& more_headers = "") {
  return request_line + "\r\nHost: 127.0.0.1:" + std::to_string(live.port()) + "\r\n" +
         more_headers + "Connection: close\r\n\r\n";
}

TEST(SetupGuard, ForeignHostIsMisdirectedWhateverThePath) {
  LiveSetup live;
  const std::string port = std::to_string(live.port());
  // The Host must match as a whole, name and port. The list covers a foreign name with the right
  // port, the right address with a wrong port or none, the IPv6 loopback, and near misses at both
  // ends: for port 9000 the trailing "0" gives 90000, which a prefix comparison would let through.
  for (const std::string& host : std::vector<std::string>{
           "evil.example:" + port, "127.0.0.1:1", "127.0.0.1", "rebound.example.com:" + port,
           "[::1]:" + port, "127.0.0.1:" + port + "0", "x127.0.0.1:" + port}) {
    auto cli = live.client();
    // The resource folder has no wizard page here, so "/" would answer 500 if its handler ran. A
    // 421 shows that the guard decides first.
    for (const char* path : {"/", "/api/setup/system-check"}) {
      const auto res = cli.Get(path, {{"Host", host}});
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 421) << host << path;
      EXPECT_NE(Json::parse(res->body)["detail"].get<std::string>().find("Misdirected"),
                std::string::npos);
    }
    const auto save = cli.Post("/api/accept-eula", {{"Host", host}}, "", "application/json");
    EXPECT_EQ(save->status, 421);
  }
  // The default stands in for a key that was not written, so this holds when the refused posts
  // saved nothing at all.
  EXPECT_FALSE(live.config().value("eula_accepted", false));
  // Both loopback names are accepted with the live port, and the host name is compared without
  // regard to case.
  for (const std::string& host :
       std::vector<std::string>{"127.0.0.1:" + port, "localhost:" + port, "LOCALHOST:" + port}) {
    auto cli = live.client();
    EXPECT_EQ(cli.Get("/api/setup/main-ready", {{"Host", host}})->status, 200) << host;
  }
}

TEST(SetupGuard, PostFromAForeignOriginIsForbiddenAndChangesNothing) {
  LiveSetup live;
  // Browsers send "null" for pages without a usable origin, such as sandboxed frames. The last
  // entry is on this machine but on another port, which makes it just as foreign.
  for (const char* origin : {"http://evil.example", "null", "http://127.0.0.1:8080"}) {
    // All three paths change state. If the shutdown got through, the requests that follow would go
    // unanswered.
    for (const char* path : {"/api/accept-eula", "/api/setup/signal-main-ready", "/api/shutdown"}) {
      const auto res = live.post(path, "", {{"Origin", origin}});
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 403) << origin << path;
      EXPECT_NE(Json::parse(res->body)["detail"].get<std::string>().find(origin),
                std::string::npos);
      EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
    }
  }
  EXPECT_FALSE(live.config().value("eula_accepted", false));
  // The refused signal posts must not have set the hand-over flag either.
  EXPECT_EQ(live.json(live.get("/api/setup/main-ready"))["ready"], false);
  // A page of its own origin, and the main interface's, still get through.
  const std::string own = "http://127.0.0.1:" + std::to_string(live.port());
  for (const std::string& origin :
       std::vector<std::string>{"http://127.0.0.1:9000", "http://localhost:8000", own}) {
    const auto res = live.post("/api/setup/signal-main-ready", "", {{"Origin", origin}});
    EXPECT_EQ(res->status, 200) << origin;
    // The answer repeats the exact origin that asked, not a wildcard, and gives no permission to
    // send credentials.
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), origin);
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Credentials"));
  }
  // A read from elsewhere is answered, but the browser gets no permission to read it.
  const auto read = live.client().Get("/api/setup/main-ready", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(read->status, 200);
  EXPECT_FALSE(read->has_header("Access-Control-Allow-Origin"));
}

TEST(SetupGuard, PreflightAllowsTheFourOriginsWithContentTypeOnly) {
  LiveSetup live;
  auto preflight = [&](const char* origin, const char* headers) {
    httplib::Headers h = {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}};
    if (headers) h.emplace("Access-Control-Request-Headers", headers);
    auto cli = live.client();
    return cli.Options("/api/setup/save-config", h);
  };
  const auto ok = preflight("http://localhost:9000", "content-type");
  EXPECT_EQ(ok->status, 200);
  // An allowed preflight names the asking origin and Content-Type as the one permitted header.
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Origin"), "http://localhost:9000");
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Headers"), "Content-Type");
  EXPECT_EQ(preflight("http://evil.example", "content-type")->status, 400);
  // The origin is an allowed one here, so the 400 comes from the header name: origin and headers
  // are judged separately, and both must pass.
  EXPECT_EQ(preflight("http://127.0.0.1:8000", "X-KIVREL-Token")->status, 400);
}

// Blanks around a listed header name are dropped, blanks inside it are not: "content- type" is no
// header the server takes (both local servers read the list alike).
TEST(SetupGuard, PreflightHeaderNamesAreTrimmedNotSquashed) {
  LiveSetup live;
  // The first case needs a space and a tab trimmed and letter case ignored; the second ends in an
  // empty item, which is skipped. If inner blanks were removed as well, the last two would both
  // become "content-type" and wrongly give 200.
  const std::pair<const char*, int> cases[] = {
      {" Content-Type ,\taccept", 200},
      {"content-type,", 200},
      {"content- type", 400},
      {"con tent-type", 400},
  };
  for (const auto& [headers, status] : cases) {
    auto cli = live.client();
    const auto res =
        cli.Options("/api/setup/save-config", {{"Origin", "http://127.0.0.1:9000"},
                                               {"Access-Control-Request-Method", "POST"},
                                               {"Access-Control-Request-Headers", headers}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status) << headers;
  }
}

TEST(SetupValidation, MissingQueryParameterOrNonObjectBodyIs422BeforeTheHandler) {
  LiveSetup live;
  const Json missing = live.json(live.get("/api/setup/folders"), 422);
  EXPECT_EQ(missing["detail"][0]["loc"], Json::array({"query", "account"}));
  // Required means present: an empty account value passes validation and reaches the handler.
  EXPECT_EQ(live.get("/api/setup/folders?account=")->status, 200);
  // Builds 100,000 nested objects, well formed and about 600 kB long. The outermost value is an
  // object, so the type check alone would accept it. Code that recursed once per level could
  // exhaust the stack, and as the server runs in the test's own process, that would end the test
  // too.
  std::string deep;
  for (int i = 0; i < 100'000; ++i) deep += "{\"a\":";
  deep += "1" + std::string(100'000, '}');
  // The list mixes text that is not JSON at all (empty, broken) with valid JSON that is not an
  // object (array, string, number); they all get the same 422.
  for (const std::string& body : {std::string(), std::string("[1,2]"), std::string("\"text\""),
                                  std::string("{broken"), std::string("42"), deep}) {
    const auto res = live.post("/api/setup/save-config", body);
    ASSERT_TRUE(res) << body.substr(0, 40) << ": no answer, the server died";
    EXPECT_EQ(res->status, 422) << body.substr(0, 40);
  }
  // No refused body may have marked the setup as complete.
  EXPECT_TRUE(live.config().value("first_run_complete", false) == false);
  // Unknown paths and wrong methods get a JSON answer.
  EXPECT_EQ(live.json(live.get("/nothing-here"), 404)["detail"], "Not Found");
}

// Walks the route table: every route that answers HTML forbids framing, with its page file
// missing or present.
TEST(SetupPages, EveryPageOfTheTableForbidsFraming) {
  LiveSetup live;
  // Each HTML answer's path with its two framing headers.
  const auto framing_of_pages = [&] {
    std::map<std::string, std::string> framing;
    // Going through the table, not a fixed list, means that a new GET route answering HTML turns
    // up as an extra key and fails the comparison until it is listed below.
    for (const SetupRoute& route : setup_routes()) {
      if (route.method != Method::kGet) continue;
      std::string path(route.path);
      // A route path can hold a pattern for one segment, seven characters long. Any text without a
      // slash satisfies it, so /a/([^/]+) is requested as /a/x.
      if (const auto at = path.find("([^/]+)"); at != std::string::npos) path.replace(at, 7, "x");
      const auto res = live.get(path);
      // Picks pages by what they answer, not by status, so an error page sent as HTML has to
      // forbid framing too.
      if (res && res->get_header_value("Content-Type").starts_with("text/html")) {
        framing[path] = res->get_header_value("X-Frame-Options") + " | " +
                        res->get_header_value("Content-Security-Policy");
      }
    }
    return framing;
  };
  const std::string denied = "DENY | frame-ancestors 'none'";
  const std::map<std::string, std::string> pages = {
      {"/", denied}, {"/prereqs-failed", denied}, {"/eula", denied}};
  // With no page files, "/" gives its error page and "/eula" the built-in agreement. The second
  // round below serves the real files, which must carry the same headers.
  EXPECT_EQ(framing_of_pages(), pages);
  live.resources().write("setup_wizard.html", "<html><body>wizard</body></html>");
  live.resources().write("LICENSE.txt", "Terms.");
  EXPECT_EQ(framing_of_pages(), pages);
}

TEST(SetupHandover, MainReadyIsFalseUntilSignalledThenStaysTrue) {
  LiveSetup live;
  EXPECT_EQ(live.json(live.get("/api/setup/main-ready")), Json({{"ready", false}}));
  // A body with unknown keys is still a plain signal, and no url appears in the later answers.
  EXPECT_EQ(live.json(live.post("/api/setup/signal-main-ready", "{\"ignored\": 1}")),
            Json({{"success", true}}));
  // Reading the state does not use it up: a page that polls repeatedly keeps getting true.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(live.json(live.get("/api/setup/main-ready")), Json({{"ready", true}}));
  }
  // A second signal leaves the flag set; it does not toggle it.
  live.post("/api/setup/signal-main-ready");
  EXPECT_EQ(live.json(live.get("/api/setup/main-ready"))["ready"], true);
}

// The signal's port and page become the address the wizard goes to; anything that is not a
// port number or the progress page leaves the plain signal.
TEST(SetupHandover, TheSignalNamesTheMainServersAddress) {
  // A port counts only as a JSON integer from 1 to 65535: 0, 65536, 8001.5 and the string "8001"
  // each leave the answer without a url. A page other than the progress page falls back to "/"
  // while the port is kept. The array body is still a valid signal, unlike in save-config, where
  // it gives 422.
  struct Case {
    const char* body;
    Json answer;
  } cases[] = {
      {R"({"port": 8001})", {{"ready", true}, {"url", "http://127.0.0.1:8001/"}}},
      {R"({"port": 8003, "page": "/"})", {{"ready", true}, {"url", "http://127.0.0.1:8003/"}}},
      {R"({"port": 8002, "page": "/progress"})",
       {{"ready", true}, {"url", "http://127.0.0.1:8002/progress"}}},
      {R"({"port": 8002, "page": "//evil.example"})",
       {{"ready", true}, {"url", "http://127.0.0.1:8002/"}}},
      {R"({"port": 0})", {{"ready", true}}},
      {R"({"port": 65536})", {{"ready", true}}},
      {R"({"port": "8001"})", {{"ready", true}}},
      {R"({"port": 8001.5})", {{"ready", true}}},
      {R"({"port": "evil.example:80"})", {{"ready", true}}},
      {"[8001]", {{"ready", true}}},
  };
  for (const Case& c : cases) {
    // A new server for each case, because the ready flag stays set once signalled and would carry
    // over into the next.
    LiveSetup live;
    EXPECT_EQ(live.json(live.post("/api/setup/signal-main-ready", c.body)),
              Json({{"success", true}}));
    EXPECT_EQ(live.json(live.get("/api/setup/main-ready")), c.answer) << c.body;
  }
}

// The launcher's proof that the server on a port is the one it started.
TEST(SetupHandover, TheInstanceQuestionAnswersTheNonceItWasStartedWith) {
  SetupServerOptions options;
  options.instance_nonce = "5f0c1d";
  LiveSetup live(options);
  const auto res = live.get("/api/setup/instance");
  EXPECT_EQ(live.json(res), Json({{"instance", "5f0c1d"}}));
  // A cached answer could come from an earlier server on the same port, which would defeat the
  // comparison of nonces.
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  LiveSetup plain;
  // Without a nonce the endpoint still answers, with an empty string, so the field is present
  // either way.
  EXPECT_EQ(plain.json(plain.get("/api/setup/instance")), Json({{"instance", ""}}));
}

TEST(SetupShutdown, AnswersThenRunReturnsAndThePortCloses) {
  testing::TempDir data;
  SetupServerOptions options;
  // Port 0 lets the system choose, so the test does not collide with a server already running.
  options.port = 0;
  options.data_dir = data.path();
  options.resource_dir = data.path();
  SetupServer server(options);
  // run() blocks its thread until the shutdown, so it gets a thread of its own, and this flag
  // tells the test when it has returned.
  std::atomic<bool> returned{false};
  std::thread runner([&] {
    server.run();
    returned = true;
  });
  // port() stays 0 until the other thread has bound the socket. The wait is limited to 200 steps
  // of 10 ms, about 2 seconds.
  for (int i = 0; i < 200 && server.port() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(server.port(), 0);
  httplib::Client cli("127.0.0.1", server.port());
  cli.set_connection_timeout(5);
  std::optional<httplib::Result> res;
  // A known port does not yet mean that requests are being answered, so the post is repeated until
  // one gets a response. The loop stops at the first answer, since that one has already set the
  // shutdown going.
  for (int i = 0; i < 100; ++i) {
    auto r = cli.Post("/api/shutdown", "", "application/json");
    if (r) {
      res.emplace(std::move(r));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Two things to check: that some attempt was kept, and that it holds a response and not a
  // connection error.
  ASSERT_TRUE(res && *res);
  EXPECT_EQ(Json::parse((*res)->body),
            Json({{"success", true}, {"message", "Server shutting down"}}));
  // The answer arrives before run() has returned, so the flag gets up to 300 steps of 10 ms, about
  // 3 seconds, to change.
  for (int i = 0; i < 300 && !returned; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(returned);
  runner.join();
  // A fresh client, so that no kept-alive connection can hide the result: the request fails
  // because nothing listens on the port any more.
  httplib::Client after("127.0.0.1", server.port());
  after.set_connection_timeout(1);
  EXPECT_FALSE(after.Get("/api/setup/main-ready"));
}

TEST(SetupShutdown, WithoutARunningInstanceItOnlyAnswers) {
  LiveSetup live;
  // The shutdown endpoint finds the server to stop through this pointer. When it is null, the
  // endpoint still reports success but stops nothing, as the next request shows.
  live.ctx().server.store(nullptr);
  EXPECT_EQ(live.json(live.post("/api/shutdown"))["success"], true);
  EXPECT_EQ(live.get("/api/setup/main-ready")->status, 200);
}

TEST(SetupBind, ASecondServerOnABusyPortFailsToBind) {
  LiveSetup first;
  SetupServerOptions options;
  // Takes the port the first server is already listening on.
  options.port = first.port();
  options.data_dir = first.data().path();
  options.resource_dir = first.resources().path();
  SetupServer second(options);
  EXPECT_FALSE(second.start());
  // The failed attempt must leave the first server working.
  EXPECT_EQ(first.get("/api/setup/main-ready")->status, 200);
  // With one attempt, the search covers the busy port alone and has nowhere to move on to, so it
  // returns nullopt.
  EXPECT_FALSE(find_available_port(first.port(), 1).has_value());
}

TEST(SetupWizardPage, ServedAsItIsOr500NamingThePathTried) {
  LiveSetup live;
  const auto missing = live.get("/");
  EXPECT_EQ(missing->status, 500);
  // The message gives the full path that was tried, so a wrong resource folder shows on the page
  // itself.
  EXPECT_EQ(missing->body, "<h1>Error: setup_wizard.html not found</h1><p>Looked in: " +
                               (live.resources().path() / "setup_wizard.html").string() + "</p>");
  EXPECT_EQ(live.get("/api/setup/main-ready")->status, 200);
  // The page is read per request: the server that just answered 500 serves the file as soon as it
  // exists.
  live.resources().write("setup_wizard.html", "<html><head></head><body>wizard</body></html>");
  const auto page = live.get("/");
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<html><head></head><body>wizard</body></html>");
  EXPECT_EQ(page->get_header_value("Content-Type").rfind("text/html", 0), 0u);
}

TEST(SetupPageAssets, SharedOnesByExactNameOnly) {
  LiveSetup live;
  live.resources().write("kivrel_common.css", ":root { }\n");
  // This file does exist in the folder, so the 404 for it below comes from its name, not from a
  // missing file.
  live.resources().write("kivrel_main.css", "p { }\n");
  const auto css = live.get("/assets/kivrel_common.css");
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(css->body, ":root { }\n");
  EXPECT_EQ(css->get_header_value("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(css->get_header_value("Cache-Control"), "no-cache");
  // The tag is derived from the content, so a changed file gets a new one. Together with
  // "no-cache" the browser asks again before each reuse.
  EXPECT_EQ(css->get_header_value("ETag"), api::asset_etag(":root { }\n"));
  // The main page's own files are the query server's; a listed name without its file is none.
  for (const char* path : {"/assets/kivrel_main.css", "/assets/nope.css",
                           "/assets/kivrel_common.js", "/assets/..%2fkivrel_main.css"}) {
    // The last path hides a slash as %2f to reach the existing file by another route. Every
    // refusal has the same body, so the answer does not tell an unlisted name from a missing file.
    const auto refused = live.get(path);
    EXPECT_EQ(refused->status, 404) << path;
    EXPECT_EQ(refused->body, R"({"detail":"Not Found"})") << path;
  }
}

TEST(SetupFrame, EightStalledClientsDoNotStallTheWizard) {
  LiveSetup live;
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(live.port()));
    // The blank line that ends the headers is left out, so the server has to go on waiting for the
    // rest of this request.
    stalled.back()->send("GET /api/setup/accounts HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  RawConnection wizard(live.port());
  // A complete request on a ninth connection has to be answered while the other eight stay open in
  // the vector.
  wizard.send(setup_request(live, "GET /api/setup/main-ready HTTP/1.1"));
  EXPECT_EQ(status_of(wizard.read_all()), 200);
  // Answered while all eight still wait for the rest of their requests, not after one of them
  // was let go.
  for (const auto& conn : stalled) EXPECT_TRUE(conn->quiet());
}

TEST(SetupFrame, ConnectionsOfOtherUsersAreRefused) {
  if (!kivrel::testing::can_become_other_user())
    GTEST_SKIP() << "only root can connect as another user; not checked";
  LiveSetup live;
  // Both users send exactly the same bytes, with a valid Host, so the refusal can rest only on who
  // owns the connection.
  const std::string request = setup_request(live, "GET /api/setup/main-ready HTTP/1.1");
  EXPECT_EQ(kivrel::testing::exchange_as_user(kivrel::testing::kOtherUser, live.port(), request),
            kivrel::testing::kOtherUserRefusal);
  RawConnection own(live.port());
  own.send(request);
  EXPECT_EQ(status_of(own.read_all()), 200);
}

TEST(SetupFrame, APostWithoutContentLengthHasAnEmptyBody) {
  LiveSetup live;
  // The client keeps its side open while it waits, as a browser does.
  RawConnection stated(live.port());
  // The reference case: a stated length of 0 gives the answer that an absent length must match.
  stated.send(setup_request(live, "POST /api/setup/save-config HTTP/1.1", "Content-Length: 0\r\n"));
  const std::string expected = stated.read_all();
  RawConnection unstated(live.port());
  // With neither a length nor a closed connection, a server that waited for a body would never
  // answer. It has to treat the missing header as an empty body, which then fails validation
  // because it is not a JSON object.
  unstated.send(setup_request(live, "POST /api/setup/save-config HTTP/1.1"));
  const std::string answer = unstated.read_all();
  EXPECT_EQ(status_of(expected), 422);
  EXPECT_EQ(status_of(answer), 422);
  EXPECT_EQ(kivrel::testing::body_of(answer), kivrel::testing::body_of(expected));
}

}  // namespace
}  // namespace kivrel::setup
