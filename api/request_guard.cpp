/*
 * Answers three separate yes-or-no questions about a request from fixed lists: whether its path
 * goes without a token, whether its Host is acceptable and whether its Origin may call across
 * origins. The functions hold no state and do not call one another, so the caller decides how to
 * combine them.
 */
#include "api/request_guard.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "api/text_functions.h"

namespace kivrel::api {

namespace {

constexpr std::array<std::string_view, 5> kTokenExemptPaths = {"/", "/ui", "/health", "/progress",
                                                               "/kivrel_progress.html"};

// "/project-brief-report" has no trailing slash: every path starting with it is exempt.
constexpr std::array<std::string_view, 3> kTokenExemptPrefixes = {
    "/audit-trail-report/", "/project-brief-report", "/relationship-intelligence-report/"};

constexpr std::array<std::string_view, 4> kAllowedOrigins = {
    "http://127.0.0.1:8000", "http://127.0.0.1:9000", "http://localhost:8000",
    "http://localhost:9000"};

// The IPv6 name keeps its brackets, as a Host header writes it.
constexpr std::array<std::string_view, 3> kLoopbackHostNames = {"127.0.0.1", "localhost", "[::1]"};

}  // namespace

bool is_token_exempt(std::string_view path) {
  if (std::find(kTokenExemptPaths.begin(), kTokenExemptPaths.end(), path) !=
      kTokenExemptPaths.end()) {
    return true;
  }
  return std::any_of(kTokenExemptPrefixes.begin(), kTokenExemptPrefixes.end(),
                     [&](std::string_view p) { return path.starts_with(p); });
}

bool is_allowed_host(std::string_view host, int port) {
  // The last colon is the one before the port: "[::1]:8000" splits into "[::1]" and "8000". A Host
  // without any colon is refused.
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = host.substr(0, colon);
  // Compared as text, so "08000" does not equal port 8000.
  if (host.substr(colon + 1) != std::to_string(port)) return false;
  return std::any_of(kLoopbackHostNames.begin(), kLoopbackHostNames.end(),
                     [&](std::string_view n) { return ascii_iequals(n, name); });
}

bool is_allowed_origin(std::string_view origin) {
  return std::find(kAllowedOrigins.begin(), kAllowedOrigins.end(), origin) != kAllowedOrigins.end();
}

}  // namespace kivrel::api
