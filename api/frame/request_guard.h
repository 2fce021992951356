#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace kivrel::api {

// Paths and prefixes the page scripts reach before they hold the token. Decided by path alone.
bool is_token_exempt(std::string_view path);

// The names a loopback Host header may carry (with the port): 127.0.0.1, localhost, [::1].
std::span<const std::string_view> loopback_host_names();

// DNS-rebinding guard: only a Host naming one of `names` (case-insensitively) with the port the
// server listens on is answered.
bool is_allowed_host(std::string_view host_header, int port,
                     std::span<const std::string_view> names = loopback_host_names());

// The page origins allowed to call across origins (no credentials): 127.0.0.1 and localhost at
// 8000, and at the setup server's port.
bool is_allowed_origin(std::string_view origin);

// The setup server's port for the allowed origins, process-wide: 9000 until told otherwise, 0 for
// none. The launcher names the port of its own setup server only, once it has confirmed it, so a
// foreign program on 9000 is never trusted.
void set_setup_origin_port(int port);

// What the two local servers' request checks differ in. The checks and their order are common:
// the Host check (a rebound name is misdirected), the server's own admission (the token), the
// cross-origin preflight, then the Origin of the methods that change state; answers of admitted
// requests from an allowed origin carry the cross-origin headers.
struct RequestGuard {
  // The port the server listens on, asked per request since it is known only once bound.
  std::function<int()> port;
  std::span<const std::string_view> host_names = loopback_host_names();
  // The server's own origins (127.0.0.1 and localhost at its port) are allowed besides those;
  // for a server started on another port, whose pages send an Origin with every POST.
  bool own_origins = false;
  // The one request header a preflight may ask for beyond Content-Type and the simple ones;
  // empty: none.
  std::string_view extra_request_header;
  // Methods refused when their Origin header names no allowed origin (requests without one are
  // not from a page of another site).
  std::span<const std::string_view> origin_checked_methods;
  // The preflight refusals' text bodies, for a foreign origin and for other request headers.
  std::string disallowed_origin_text = "Disallowed CORS request";
  std::string disallowed_headers_text = "Disallowed CORS request";
  // The answer to a foreign Host.
  std::function<void(httplib::Response&, int port)> misdirected;
  // The server's own admission after the Host check; null: every request is admitted.
  std::function<bool(const httplib::Request&)> admitted;
  // The answer to a request not admitted.
  std::function<void(httplib::Response&)> refuse;
  // The answer to an origin-checked method from a foreign origin.
  std::function<void(httplib::Response&, const std::string& origin)> forbidden_origin;
};

// The guard as the server's pre- and post-routing handlers.
void install_request_guard(httplib::Server& server, RequestGuard guard);

// A handler's exception is logged as "<log_prefix> METHOD PATH: what" and answered with a plain
// 500.
void answer_failures(httplib::Server& server, std::string log_prefix);

}  // namespace kivrel::api
