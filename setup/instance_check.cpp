#include "setup/instance_check.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "api/frame/json_reply.h"
#include "setup/setup_context.h"

namespace kivrel::setup {

void instance_endpoint(SetupContext& ctx, const httplib::Request&, httplib::Response& res) {
  // No store may keep it, though it proves nothing once this server is gone.
  res.set_header("Cache-Control", "no-store");
  api::reply_json(res, nlohmann::ordered_json{{"instance", ctx.instance_nonce}}.dump());
}

}  // namespace kivrel::setup
