#include "api/json_reply.h"

#include <httplib.h>

#include "foundation/error_codes.h"

namespace kivrel::api {

void reply_json(httplib::Response& res, std::string body, int status) {
  res.status = status;
  res.set_content(std::move(body), kJsonType);
}

void reply_json(httplib::Response& res, const nlohmann::ordered_json& body, int status) {
  reply_json(res, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), status);
}

std::optional<nlohmann::ordered_json> json_object_body(const httplib::Request& req,
                                                       httplib::Response& res) {
  nlohmann::ordered_json body = nlohmann::ordered_json::parse(req.body, nullptr, false);
  if (!body.is_discarded() && body.is_object()) return body;
  const char* msg = body.is_discarded() ? "value is not valid JSON" : "value is not a valid dict";
  const char* type = body.is_discarded() ? "value_error.jsondecode" : "type_error.dict";
  reply_json(
      res, nlohmann::ordered_json{{"detail", {{{"loc", {"body"}}, {"msg", msg}, {"type", type}}}}},
      422);
  return std::nullopt;
}

std::string auth_error_record() {
  return emit(SV::AUTH_001, ErrorFields::object(), ErrorFields::object(), 401).dump();
}

}  // namespace kivrel::api
