/*
 * Puts one set of checks in front of a server's routes and adds cross-origin headers to what comes
 * out behind them. install_request_guard shares one RequestGuard between two handlers: the first
 * tests Host, admission, preflight and Origin in that order and answers a refused request on the
 * spot, the second repeats those tests to decide whether the finished answer may carry the
 * headers. The allowed setup port is process-wide state, read anew for each origin test that gets
 * that far. answer_failures stands apart and turns a handler's exception into a log line and a
 * plain 500.
 */
#include "api/frame/request_guard.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <exception>
#include <memory>
#include <string>

#include "api/frame/header_lists.h"
#include "foundation/logging.h"
#include "foundation/unicode_text.h"

namespace kivrel::api {

namespace {

using Outcome = httplib::Server::HandlerResponse;

// Compared whole: "/ui" is exempt, "/ui/" is not.
constexpr std::array<std::string_view, 6> kTokenExemptPaths = {
    "/", "/ui", "/health", "/progress", "/kivrel_progress.html", "/gap-report"};

// "/project-brief-report" has no trailing slash: every path starting with it is exempt.
constexpr std::array<std::string_view, 3> kTokenExemptPrefixes = {
    "/audit-trail-report/", "/project-brief-report", "/relationship-intelligence-report/"};

constexpr std::array<std::string_view, 2> kMainOrigins = {"http://127.0.0.1:8000",
                                                          "http://localhost:8000"};
// Only where this process's own setup server listens; 0: no setup page is trusted.
std::atomic<int> g_setup_origin_port{9000};

// The IPv6 name keeps its brackets because is_allowed_host cuts off only the port: "[::1]:8000"
// leaves "[::1]".
constexpr std::array<std::string_view, 3> kLoopbackHostNames = {"127.0.0.1", "localhost", "[::1]"};

// Headers a preflight may always ask for: the simple ones and Content-Type.
constexpr std::array<std::string_view, 4> kPreflightHeaders = {
    "content-type", "accept", "accept-language", "content-language"};

bool guard_origin_allowed(const RequestGuard& guard, const std::string& origin) {
  if (is_allowed_origin(origin)) return true;
  if (!guard.own_origins) return false;
  const std::string port = std::to_string(guard.port());
  return origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port;
}

// All three signs are needed; a bare OPTIONS request is treated like any other request.
bool guard_is_preflight(const httplib::Request& req) {
  return req.method == "OPTIONS" && req.has_header("Origin") &&
         req.has_header("Access-Control-Request-Method");
}

// Every item of the comma-separated list, trimmed of blanks at its ends, is one the server takes.
bool guard_headers_allowed(const RequestGuard& guard, const std::string& list) {
  // Empty items pass, so a stray comma refuses nothing. "content-type, X-Other" fails unless
  // X-Other is the guard's extra header.
  return each_list_item(list, [&](std::string_view item) {
    return item.empty() ||
           std::any_of(kPreflightHeaders.begin(), kPreflightHeaders.end(),
                       [&](std::string_view h) { return unicode::ascii_iequals(h, item); }) ||
           (!guard.extra_request_header.empty() &&
            unicode::ascii_iequals(guard.extra_request_header, item));
  });
}

Outcome guard_answer_preflight(const RequestGuard& guard, const httplib::Request& req,
                               httplib::Response& res) {
  const std::string origin = req.get_header_value("Origin");
  const bool origin_ok = guard_origin_allowed(guard, origin);
  const bool headers_ok =
      guard_headers_allowed(guard, req.get_header_value("Access-Control-Request-Headers"));
  // When both tests fail, the text for the origin is the one sent.
  if (!origin_ok || !headers_ok) {
    res.status = 400;
    res.set_content(!origin_ok ? guard.disallowed_origin_text : guard.disallowed_headers_text,
                    "text/plain; charset=utf-8");
    return Outcome::Handled;
  }
  std::string allow_headers = "Content-Type";
  if (!guard.extra_request_header.empty()) {
    allow_headers += ", ";
    allow_headers += guard.extra_request_header;
  }
  res.status = 200;
  // The caller's own origin is echoed rather than a wildcard, so Vary has to tell caches that the
  // answer differs by Origin.
  res.set_header("Access-Control-Allow-Origin", origin);
  res.set_header("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
  res.set_header("Access-Control-Allow-Headers", allow_headers);
  // A browser may reuse this answer for up to 600 seconds, so a stricter rule can take that long
  // to reach it.
  res.set_header("Access-Control-Max-Age", "600");
  res.set_header("Vary", "Origin");
  res.set_content("OK", "text/plain; charset=utf-8");
  return Outcome::Handled;
}

bool guard_host_ok(const RequestGuard& guard, const httplib::Request& req) {
  return is_allowed_host(req.get_header_value("Host"), guard.port(), guard.host_names);
}

bool guard_admits(const RequestGuard& guard, const httplib::Request& req) {
  return !guard.admitted || guard.admitted(req);
}

// Admission sees preflights too, and browsers send those without the values of custom headers, so
// `admitted` must let them through itself if they are to be answered below. The callbacks are
// called without a null test: each one that a check can reach must be set.
Outcome guard_pre_routing(const RequestGuard& guard, const httplib::Request& req,
                          httplib::Response& res) {
  if (!guard_host_ok(guard, req)) {
    guard.misdirected(res, guard.port());
    return Outcome::Handled;
  }
  if (!guard_admits(guard, req)) {
    guard.refuse(res);
    return Outcome::Handled;
  }
  if (guard_is_preflight(req)) return guard_answer_preflight(guard, req, res);
  const auto& checked = guard.origin_checked_methods;
  // A request without an Origin header passes here, whatever its method.
  if (req.has_header("Origin") &&
      std::find(checked.begin(), checked.end(), req.method) != checked.end()) {
    const std::string origin = req.get_header_value("Origin");
    if (!guard_origin_allowed(guard, origin)) {
      guard.forbidden_origin(res, origin);
      return Outcome::Handled;
    }
  }
  return Outcome::Unhandled;
}

// Refused requests leave without cross-origin headers; preflights carry their own.
void guard_post_routing(const RequestGuard& guard, const httplib::Request& req,
                        httplib::Response& res) {
  // This handler also sees the answers guard_pre_routing gave, so the tests are repeated to leave
  // those alone. `admitted` therefore runs twice for an ordinary request and must give the same
  // result both times.
  if (!guard_host_ok(guard, req) || !guard_admits(guard, req) || guard_is_preflight(req)) return;
  const std::string origin = req.get_header_value("Origin");
  if (!origin.empty() && guard_origin_allowed(guard, origin)) {
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Vary", "Origin");
  }
}

}  // namespace

bool is_token_exempt(std::string_view path) {
  if (std::find(kTokenExemptPaths.begin(), kTokenExemptPaths.end(), path) !=
      kTokenExemptPaths.end()) {
    return true;
  }
  return std::any_of(kTokenExemptPrefixes.begin(), kTokenExemptPrefixes.end(),
                     [&](std::string_view p) { return path.starts_with(p); });
}

std::span<const std::string_view> loopback_host_names() {
  return kLoopbackHostNames;
}

bool is_allowed_host(std::string_view host, int port, std::span<const std::string_view> names) {
  // The last colon is taken because an IPv6 name has colons of its own. A Host without a port is
  // refused, even on port 80.
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = host.substr(0, colon);
  // The port is compared as text, so for port 8000 "localhost:8000" passes and "localhost:08000"
  // does not.
  if (host.substr(colon + 1) != std::to_string(port)) return false;
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view n) { return unicode::ascii_iequals(n, name); });
}

bool is_allowed_origin(std::string_view origin) {
  if (std::find(kMainOrigins.begin(), kMainOrigins.end(), origin) != kMainOrigins.end()) {
    return true;
  }
  // Loaded once, so the test for 0 and the suffix use the same port even if another thread changes
  // it meanwhile.
  const int port = g_setup_origin_port.load();
  if (port == 0) return false;
  const std::string suffix = ":" + std::to_string(port);
  return origin == "http://127.0.0.1" + suffix || origin == "http://localhost" + suffix;
}

void set_setup_origin_port(int port) {
  g_setup_origin_port.store(port);
}

void install_request_guard(httplib::Server& server, RequestGuard guard) {
  // Both handlers share ownership, so the guard lives as long as either does. Its spans and string
  // views are not copied along: the arrays and text behind them must outlive the server.
  auto shared = std::make_shared<const RequestGuard>(std::move(guard));
  server.set_pre_routing_handler([shared](const httplib::Request& req, httplib::Response& res) {
    return guard_pre_routing(*shared, req, res);
  });
  server.set_post_routing_handler([shared](const httplib::Request& req, httplib::Response& res) {
    guard_post_routing(*shared, req, res);
  });
}

void answer_failures(httplib::Server& server, std::string log_prefix) {
  server.set_exception_handler([log_prefix = std::move(log_prefix)](const httplib::Request& req,
                                                                    httplib::Response& res,
                                                                    std::exception_ptr ep) {
    // Stays in place for an exception that is not a std::exception. The text goes to the log only;
    // the client gets the fixed body.
    std::string what = "unknown failure";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    logging::error(log_prefix + " " + req.method + " " + req.path + ": " + what);
    res.status = 500;
    res.set_content("Internal Server Error", "text/plain; charset=utf-8");
  });
}

}  // namespace kivrel::api
