/*
 * Checks which requests the server answers, and with what status and headers, partly by calling
 * the guard helpers directly and mostly over HTTP against a LiveServer. A request passes the Host
 * check first (421), then the token filter (401), and then the routing, which gives 404 for an
 * unknown path and 405 for a known path with the wrong method. Many cases rely on that order: the
 * status shows how far a request got. Two tests walk route_table() itself, so a route added there
 * is covered without being listed here. The setup origin port is shared by the whole process, so
 * the test that changes it sets it again at its end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "api/frame/page_serving.h"
#include "api/frame/request_guard.h"
#include "api/frame/route_table.h"
#include "api/frame/session_token.h"
#include "api_request_support.h"
#include "api_test_support.h"

namespace kivrel::api {
namespace {

using testing::LiveServer;

TEST(SessionToken, IsFreshHexOfThirtyTwoBytes) {
  const std::string a = make_session_token();
  const std::string b = make_session_token();
  // Each byte is written as two hex digits, so 32 bytes give 64 characters.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_TRUE(token_matches(a, a));
  // The first argument is the token presented, the second the one expected.
  EXPECT_FALSE(token_matches(b, a));
  EXPECT_FALSE(token_matches("", a));
  EXPECT_FALSE(token_matches("", "")) << "an empty expected token matches nothing";
  // Same length and same first 63 characters, with a non-ASCII byte at the end: the difference
  // must be found in the last position and the byte must be compared without trouble.
  EXPECT_FALSE(token_matches(a.substr(0, 63) + "\xc3", a));
}

TEST(TokenInjection, GoesBeforeFirstHeadEndOrInFront) {
  const std::string block = token_script_block("abc");
  EXPECT_EQ(block,
            "<script>\n  window.KIVREL_TOKEN = \"abc\";\n"
            "  window.API_BASE = \"http://127.0.0.1:8000\";\n</script>\n");
  // Without a closing head tag there is no place to insert the block, so it goes in front of the
  // whole text. With several such tags only the first gets it.
  EXPECT_EQ(inject_token("<p>x</p>", "abc"), block + "<p>x</p>");
  EXPECT_EQ(inject_token("<head></head><head></head>", "abc"),
            "<head>" + block + "</head><head></head>");
}

TEST(HostCheck, OnlyLoopbackNamesWithTheServersPort) {
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:8000", true},       {"localhost:8000", true},
      {"LocalHost:8000", true},       {"[::1]:8000", true},
      {"127.0.0.1:8001", false},      {"127.0.0.1", false},
      {"evil.example:8000", false},   {"", false},
      {"localhost.evil:8000", false},
  };
  // The name is compared without regard to case but as a whole, so localhost.evil does not pass
  // for localhost. The port is required and must be the server's own; an IPv6 address needs its
  // brackets.
  for (const Case& c : cases) EXPECT_EQ(is_allowed_host(c.host, 8000), c.allowed) << c.host;
}

TEST(TokenFilter, ProtectsEverythingButTheExemptPaths) {
  LiveServer live;
  // Without a token, 401 means the filter stopped the request. A 404 means it was let through and
  // no page was found, as for project-brief-report-extra: the exemption goes by prefix, and no
  // route then matches.
  struct Case {
    const char* path;
    int status_without_token;
  } cases[] = {
      {"/health", 200},
      {"/meta", 401},
      {"/audit-trail-report/abc", 404},
      {"/audit-trail/abc", 401},
      {"/project-brief-report-extra", 404},
      // An exempt prefix counts only at the start of the path.
      {"/threads/x/audit-trail-report/abc", 401},
      {"/x/project-brief-report", 401},
      {"/meta/relationship-intelligence-report/a@b", 401},
      {"/no/such/path", 401},
      {"/kivrel_progress.html", 301},
  };
  for (const Case& c : cases) {
    auto res = live.get(c.path, false);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status_without_token) << c.path;
  }
  auto denied = live.get("/meta", false);
  const auto body = nlohmann::json::parse(denied->body);
  EXPECT_EQ(body["error_code"], "SV-AUTH_001");
  EXPECT_EQ(body["http_status"], 401);

  auto cli = live.client();
  // A wrong token gets 401 even for an unknown path, so a caller without the token can't learn
  // which paths exist. Only the right token below gets to the 404.
  auto wrong = cli.Get("/no/such/path", {{"X-KIVREL-Token", std::string(64, '0')}});
  EXPECT_EQ(wrong->status, 401);
  auto lower = cli.Get("/no/such/path", {{"x-kivrel-token", live.token()}});
  EXPECT_EQ(lower->status, 404) << "header names are case-insensitive";
}

// A path the route's pattern matches.
std::string path_for(std::string_view pattern) {
  // Turns a route's pattern into a concrete path: "/threads/([^/]+)" becomes "/threads/x".
  // Patterns without a group come back unchanged.
  std::string path(pattern);
  for (const auto& [group, value] :
       {std::pair<std::string_view, std::string_view>{"([^/]+)", "x"}, {"(.+)", "a@b.example"}}) {
    if (const size_t at = path.find(group); at != std::string::npos)
      path.replace(at, group.size(), value);
  }
  return path;
}

// Tries each route without the token and then with it. A new route that answers without the token
// fails here until it is added to the open list.
TEST(TokenFilter, EveryRouteOfTheTableNeedsItButThePages) {
  // Routes whose pages carry the token, and the health probe; every other one needs it.
  const std::set<std::string_view> open = {"/",
                                           "/ui",
                                           "/progress",
                                           "/kivrel_progress.html",
                                           "/health",
                                           R"(/audit-trail-report/([^/]+))",
                                           "/project-brief-report",
                                           "/relationship-intelligence-report/(.+)",
                                           "/gap-report"};
  ApiServerOptions options;
  // The walk really calls the routes for shutdown and indexing, so both actions are replaced by
  // empty ones; otherwise the test process could end in the middle of the loop.
  options.exit_process = [](int) {};
  options.run_indexing = [](indexer::RunMode) {};
  LiveServer live(options);
  // The update check meets a closed local port, not the network.
  testing::write_config(live, {{"updates", {{"server_url", "https://127.0.0.1:1"}}}});
  std::vector<RouteDesc> routes(route_table().begin(), route_table().end());
  // Moves the shutdown route to the end and keeps the order of the others, so that no other route
  // is requested after the server has been told to stop.
  std::stable_partition(routes.begin(), routes.end(),
                        [](const RouteDesc& r) { return r.pattern != "/api/shutdown"; });
  auto cli = live.client();
  for (const RouteDesc& route : routes) {
    const std::string path = path_for(route.pattern);
    for (const bool with_token : {false, true}) {
      const httplib::Headers headers = with_token ? live.auth() : httplib::Headers{};
      auto res = route.method == HttpMethod::kGet
                     ? cli.Get(path, headers)
                     : cli.Post(path, headers, "{}", "application/json");
      ASSERT_TRUE(res) << path;
      if (with_token || open.contains(route.pattern)) {
        // Only 401 is ruled out. The made-up ids and the empty body may well lead to 404 or 422,
        // which still shows that the filter let the request pass.
        EXPECT_NE(res->status, 401) << path << (with_token ? " with" : " without") << " the token";
      } else {
        EXPECT_EQ(res->status, 401) << path << " without the token";
      }
    }
  }
}

TEST(Routing, AKnownPathWithAnotherMethodGets405) {
  LiveServer live;
  auto cli = live.client();
  auto post = cli.Post("/meta", live.auth(), "{}", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  // HEAD is listed although the table names only GET for this path, because a GET route answers
  // HEAD as well.
  EXPECT_EQ(post->get_header_value("Allow"), "GET, HEAD");
  EXPECT_EQ(nlohmann::json::parse(post->body)["detail"], "Method Not Allowed");
  auto del = cli.Delete("/threads/abc", live.auth());
  EXPECT_EQ(del->status, 405);
  // An unknown path stays 404 whatever the method; without the token it stays 401.
  EXPECT_EQ(cli.Post("/no/such/path", live.auth(), "{}", "application/json")->status, 404);
  // The path is known and the method wrong, yet the answer is 401: the token is checked before the
  // method.
  EXPECT_EQ(cli.Post("/meta", "{}", "application/json")->status, 401);
}

TEST(HostCheck, ForeignHostGets421BeforeTheTokenFilter) {
  LiveServer live;
  auto cli = live.client();
  // The port is right and the page needs no token, so only the foreign name can be the cause. The
  // second request lacks the token too and still gets 421, not 401, which proves the order of the
  // two checks.
  auto res = cli.Get("/", {{"Host", "rebind.example:" + std::to_string(live.port())}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 421);
  res = cli.Get("/meta", {{"Host", "rebind.example"}});
  EXPECT_EQ(res->status, 421);
}

// The setup page origins follow the port the launcher names, and none when it names none.
TEST(AllowedOrigins, TheSetupOriginsFollowTheSetupServersPort) {
  // The two origins on port 8000 are allowed whatever the setup port is. Origins are compared as a
  // whole: with port 9001, an origin ending in 90010 is refused although it starts the same way.
  // Port 0 means no setup server, so an origin with port 0 is refused too.
  struct Case {
    int setup_port;
    std::vector<std::string> allowed, refused;
  } cases[] = {
      {9000,
       {"http://127.0.0.1:8000", "http://localhost:8000", "http://127.0.0.1:9000",
        "http://localhost:9000"},
       {"http://127.0.0.1:9001", "http://[::1]:9000", "http://127.0.0.1:8001", ""}},
      {9001,
       {"http://127.0.0.1:8000", "http://127.0.0.1:9001", "http://localhost:9001"},
       {"http://127.0.0.1:9000", "http://localhost:9000", "http://127.0.0.1:90010"}},
      {0,
       {"http://127.0.0.1:8000", "http://localhost:8000"},
       {"http://127.0.0.1:9000", "http://localhost:9000", "http://127.0.0.1:0"}},
  };
  for (const Case& c : cases) {
    set_setup_origin_port(c.setup_port);
    for (const std::string& o : c.allowed) EXPECT_TRUE(is_allowed_origin(o)) << c.setup_port << o;
    for (const std::string& o : c.refused) EXPECT_FALSE(is_allowed_origin(o)) << c.setup_port << o;
  }
  // The setting outlives this test, and the cross-origin test below expects port 9000 to be
  // allowed.
  set_setup_origin_port(9000);
}

TEST(Pages, ServedWithTokenOr404WithThePathTried) {
  LiveServer live;
  // A fresh LiveServer has no page files, so the first requests meet missing ones.
  auto missing = live.get("/", false);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_NE(missing->body.find("<h1>UI not found</h1><p>Looked in: "), std::string::npos);
  EXPECT_NE(missing->body.find("kivrel_FINAL_with_tabs.html"), std::string::npos);
  auto no_progress = live.get("/progress", false);
  EXPECT_EQ(no_progress->status, 404);
  EXPECT_NE(no_progress->body.find("<h1>Progress page not found</h1>"), std::string::npos);

  // Written while the server runs and served by the next request, so pages are read per request
  // and not kept from the start.
  live.resources().write("kivrel_FINAL_with_tabs.html", "<html><head></head><body>m</body></html>");
  live.resources().write("kivrel_progress.html", "<body>p</body>");
  for (const char* path : {"/", "/ui", "/ui?v=1.4.4"}) {
    auto page = live.get(path, false);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
    // The page must match exactly, with nothing changed but the block inserted before the closing
    // head tag.
    EXPECT_EQ(page->body,
              "<html><head>" + token_script_block(live.token()) + "</head><body>m</body></html>");
  }
  auto progress = live.get("/progress", false);
  // This page has no head, so the block comes first. Calling rfind with position 0 tests only the
  // start of the text.
  EXPECT_EQ(progress->body.rfind("<script>\n", 0), 0u);

  live.resources().write("kivrel_progress.html", "<p>caf\xe9</p>");  // Latin-1, not UTF-8
  // A page that is not valid UTF-8 gets an error instead of being sent with damaged text.
  EXPECT_EQ(live.get("/progress", false)->status, 500);

  auto redirect = live.get("/kivrel_progress.html", false);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->get_header_value("Location"), "/progress");
}

// Every route that answers HTML, found by walking the table, forbids framing; found or missing.
TEST(Pages, EveryPageOfTheTableForbidsFraming) {
  LiveServer live;
  // Requests each GET route once, checks the framing headers on the HTML answers and returns their
  // paths. Routes that answer something else are skipped, so the caller must compare the result
  // with the expected set, or a page that stopped being HTML would go unnoticed.
  const auto html_paths = [&] {
    std::set<std::string> found;
    for (const RouteDesc& route : route_table()) {
      if (route.method != HttpMethod::kGet) continue;
      std::string path(route.pattern);
      for (const std::string group : {"([^/]+)", "(.+)"}) {
        // Each replacement removes one group and "x" contains none, so the loop ends.
        for (auto at = path.find(group); at != std::string::npos; at = path.find(group))
          path.replace(at, group.size(), "x");
      }
      const auto res = live.get(path);
      if (!res || res->get_header_value("Content-Type").rfind("text/html", 0) != 0) continue;
      found.insert(path);
      EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY") << path;
      EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'") << path;
    }
    return found;
  };
  const std::set<std::string> pages = {"/",
                                       "/ui",
                                       "/progress",
                                       "/audit-trail-report/x",
                                       "/project-brief-report",
                                       "/relationship-intelligence-report/x",
                                       "/gap-report"};
  // Run twice with the same expected set: first with no files present, so the error pages are
  // checked, then with all of them written.
  EXPECT_EQ(html_paths(), pages) << "the 404 pages";
  for (const char* file : {"kivrel_FINAL_with_tabs.html", "kivrel_progress.html",
                           "kivrel_audit_trail.html", "kivrel_project_brief.html",
                           "kivrel_relationship_intelligence.html", "kivrel_gap_report.html"}) {
    live.resources().write(file, "<html><head></head><body></body></html>");
  }
  EXPECT_EQ(html_paths(), pages) << "the pages themselves";
}

TEST(PageAssets, ExactNamesWithoutTokenRevalidatedByTag) {
  LiveServer live;
  live.resources().write("kivrel_common.js", "window.x = 1;\n");
  live.resources().write("kivrel_main.css", "p { }\n");
  live.resources().write("kivrel_progress.html", "<p/>");
  const auto js = live.get("/assets/kivrel_common.js", false);
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->body, "window.x = 1;\n");
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  // The browser may keep the file but has to ask again before using it, which is what makes the
  // tag below matter.
  EXPECT_EQ(js->get_header_value("Cache-Control"), "no-cache");
  // The tag is derived from the content alone, so an edited file gets another one.
  EXPECT_EQ(js->get_header_value("ETag"), asset_etag("window.x = 1;\n"));
  EXPECT_EQ(live.get("/assets/kivrel_main.css", false)->get_header_value("Content-Type"),
            "text/css; charset=utf-8");

  auto cli = live.client();
  const std::string tag = js->get_header_value("ETag");
  // The exact tag, a list that contains it in weak form, and the star must each count as a match.
  // The answer is then 304 without a body, while a tag that doesn't match gets the full file.
  for (const std::string& listed : {tag, "\"0\", W/" + tag, std::string("*")}) {
    const auto again = cli.Get("/assets/kivrel_common.js", {{"If-None-Match", listed}});
    EXPECT_EQ(again->status, 304) << listed;
    EXPECT_TRUE(again->body.empty());
  }
  EXPECT_EQ(cli.Get("/assets/kivrel_common.js", {{"If-None-Match", "\"0\""}})->status, 200);

  // Listed but absent: 404 with the token or without. Anything else needs the token, and is
  // still no file with it.
  EXPECT_EQ(live.get("/assets/kivrel_common.css", false)->status, 404);
  // Only the exact listed names are served: another case, a trailing part or a prefix is not
  // enough. The progress page exists among the resources, yet the escaped "../" form of its name
  // yields no file.
  for (const char* path : {"/assets/nope.js", "/assets/kivrel_common.js/x", "/assets/",
                           "/assets/%2e%2e%2fkivrel_progress.html", "/assets/KIVREL_COMMON.JS",
                           "/x/assets/kivrel_common.js"}) {
    EXPECT_EQ(live.get(path, false)->status, 401) << path;
    const auto with_token = live.get(path);
    EXPECT_EQ(with_token->status, 404) << path;
    EXPECT_EQ(with_token->body, R"({"detail":"Not Found"})") << path;
  }
}

TEST(CrossOrigin, AllowedOriginsOnlyAndPreflightNeedsTheTokenFirst) {
  LiveServer live;
  auto cli = live.client();
  live.resources().write("kivrel_progress.html", "<p/>");
  // The progress page needs no token, so the result depends on the origin alone. An allowed origin
  // is repeated in the answer; for a foreign one the header is missing, and the browser then keeps
  // the answer from the calling script.
  auto ok = cli.Get("/progress", {{"Origin", "http://localhost:9000"}});
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Origin"), "http://localhost:9000");
  auto foreign = cli.Get("/progress", {{"Origin", "http://evil.example"}});
  EXPECT_FALSE(foreign->has_header("Access-Control-Allow-Origin"));

  httplib::Headers preflight = {{"Origin", "http://127.0.0.1:9000"},
                                {"Access-Control-Request-Method", "GET"},
                                {"Access-Control-Request-Headers", "x-kivrel-token"}};
  // A preflight announces the token header by name but does not carry the token. A protected path
  // therefore answers 401 and gives no permission, even to an allowed origin, while an exempt path
  // answers 200.
  auto protected_preflight = cli.Options("/meta", preflight);
  EXPECT_EQ(protected_preflight->status, 401);
  EXPECT_FALSE(protected_preflight->has_header("Access-Control-Allow-Origin"));
  auto exempt_preflight = cli.Options("/health", preflight);
  EXPECT_EQ(exempt_preflight->status, 200);
  EXPECT_EQ(exempt_preflight->get_header_value("Access-Control-Allow-Origin"),
            "http://127.0.0.1:9000");
}

}  // namespace
}  // namespace kivrel::api
