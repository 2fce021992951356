#pragma once

#include <string>

namespace httplib {
struct Response;
}

namespace kivrel::api {

// JSON answers carry a charset parameter, which also keeps the framework from compressing large
// search answers on the request thread.
inline constexpr const char* kJsonType = "application/json; charset=utf-8";

void reply_json(httplib::Response& res, std::string body, int status = 200);

// The SV-AUTH_001 record with `http_status` 401, serialised.
std::string auth_error_record();

}  // namespace kivrel::api
