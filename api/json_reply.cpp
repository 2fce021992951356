#include "api/json_reply.h"

#include <httplib.h>

namespace kivrel::api {

void reply_json(httplib::Response& res, std::string body, int status) {
  res.status = status;
  res.set_content(std::move(body), kJsonType);
}

std::string auth_error_record() {
  // TODO(error registry): build through emit() once foundation/error_codes.h lands.
  return R"({"error_code":"SV-AUTH_001","error_message":"Unauthorised — invalid or missing session token.","error_domain":"auth","support_ref":"https://support.selvarin.example/support/codes#SV-AUTH_001","http_status":401})";
}

}  // namespace kivrel::api
