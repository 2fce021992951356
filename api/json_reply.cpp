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

std::string auth_error_record() {
  return emit(SV::AUTH_001, ErrorFields::object(), ErrorFields::object(), 401).dump();
}

}  // namespace kivrel::api
