#pragma once

#include <string_view>

namespace kivrel::api {

// Paths and prefixes the page scripts reach before they hold the token. Decided by path alone.
bool is_token_exempt(std::string_view path);

// DNS-rebinding guard: only a Host naming the loopback address or localhost with the port the
// server listens on is answered.
bool is_allowed_host(std::string_view host_header, int port);

// The four page origins allowed to call across origins (no credentials).
bool is_allowed_origin(std::string_view origin);

}  // namespace kivrel::api
