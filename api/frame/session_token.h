#pragma once

#include <string>
#include <string_view>

namespace kivrel::api {

// 32 bytes from OpenSSL's secure random source as 64 lowercase hex digits. Lives in memory only:
// never log it or write it anywhere.
std::string make_session_token();

// Constant-time comparison; the token's length is public, its content is not.
bool token_matches(std::string_view presented, std::string_view expected);

}  // namespace kivrel::api
