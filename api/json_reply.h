#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace httplib {
struct Response;
}

namespace kivrel::api {

// JSON answers carry a charset parameter, which also keeps the framework from compressing large
// search answers on the request thread.
inline constexpr const char* kJsonType = "application/json; charset=utf-8";

void reply_json(httplib::Response& res, std::string body, int status = 200);
// Serialised compactly; invalid UTF-8 in stored mail text is replaced rather than refused.
void reply_json(httplib::Response& res, const nlohmann::ordered_json& body, int status = 200);
// Literal bodies are text, not JSON values to serialise.
inline void reply_json(httplib::Response& res, const char* body, int status = 200) {
  reply_json(res, std::string(body), status);
}

// The SV-AUTH_001 record with `http_status` 401, serialised.
std::string auth_error_record();

}  // namespace kivrel::api
