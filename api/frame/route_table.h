#pragma once

#include <span>
#include <string>
#include <string_view>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kivrel::api {

struct ApiContext;

using RouteHandler = void (*)(ApiContext&, const httplib::Request&, httplib::Response&);

enum class HttpMethod { kGet, kPost };

// One row per route; `pattern` is the framework's regex ("(.+)" takes the rest of the path).
struct RouteDesc {
  HttpMethod method;
  std::string_view pattern;
  RouteHandler handler;
};

// Every route of the query server, in one table.
std::span<const RouteDesc> route_table();

// The methods the table takes for `path` ("GET", "GET, POST"), or "" when no route matches it.
std::string allowed_methods(std::string_view path);

}  // namespace kivrel::api
