#pragma once

#include <span>
#include <string_view>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kivrel::setup {

struct SetupContext;

enum class Method { kGet, kPost };

using Handler = void (*)(SetupContext&, const httplib::Request&, httplib::Response&);

// One endpoint. The request checks of a row run before its handler: a missing
// `required_query` parameter, or a body that is not a JSON object when `object_body` is set,
// is answered 422 and the handler never runs.
struct SetupRoute {
  Method method;
  std::string_view path;
  Handler handler;
  std::string_view required_query = {};
  bool object_body = false;
};

std::span<const SetupRoute> setup_routes();

}  // namespace kivrel::setup
