#include "api/json_reply.h"

#include <httplib.h>

#include "foundation/error_codes.h"

namespace kivrel::api {

void reply_json(httplib::Response& res, std::string body, int status) {
  res.status = status;
  res.set_content(std::move(body), kJsonType);
}

std::string auth_error_record() {
  return emit(SV::AUTH_001, ErrorFields::object(), ErrorFields::object(), 401).dump();
}

}  // namespace kivrel::api
