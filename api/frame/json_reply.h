#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kivrel::api {

// JSON answers carry a charset parameter, which also keeps the framework from compressing large
// search answers on the request thread.
inline constexpr const char* kJsonType = "application/json; charset=utf-8";

void reply_json(httplib::Response& res, std::string body, int status = 200);
// `value` as compact JSON; invalid UTF-8 in stored mail text becomes "?" rather than failing.
std::string compact_json(const nlohmann::ordered_json& value);
// The body serialised by compact_json.
void reply_json(httplib::Response& res, const nlohmann::ordered_json& body, int status = 200);
// Literal bodies are text, not JSON values to serialise.
inline void reply_json(httplib::Response& res, const char* body, int status = 200) {
  reply_json(res, std::string(body), status);
}

// `value` as compact JSON text, invalid UTF-8 replaced by U+FFFD (answers assembled from parts).
std::string json_text(const nlohmann::ordered_json& value);

// The request's `q` parameter; empty when absent.
std::string query_of(const httplib::Request& req);

// The request's body when it is a JSON object; otherwise answers 422 with the field error and
// returns nothing, so the handler just returns.
std::optional<nlohmann::ordered_json> json_object_body(const httplib::Request& req,
                                                       httplib::Response& res);

// A JSON integer as a whole number; nothing for any other value (booleans and fractions
// included, and integers too large to hold).
std::optional<long long> json_integer(const nlohmann::ordered_json& v);

// The SV-AUTH_001 record with `http_status` 401, serialised.
std::string auth_error_record();

}  // namespace kivrel::api
