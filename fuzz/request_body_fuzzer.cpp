// The JSON bodies of the query server's POST requests, through their real handlers: the first
// byte picks the route, the rest is the body. Files the handlers write (the configuration, the
// refresh flag, bug reports) go to a scratch data folder; no refresh is ever started.

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "api/control/diagnostics_endpoints.h"
#include "api/control/refresh_endpoints.h"
#include "api/control/settings_endpoints.h"
#include "api/frame/api_context.h"
#include "fuzz_support.h"

namespace {

kivrel::api::ApiContext& context() {
  static kivrel::api::ApiContext* ctx = [] {
    auto* c = new kivrel::api::ApiContext;
    c->data_dir = kivrel::fuzz::scratch_dir() / "data";
    std::filesystem::create_directories(c->data_dir);
    c->refresh = std::make_shared<kivrel::api::RefreshState>(c->data_dir, [](auto) {});
    c->refresh->running = true;  // a run "going": the request is read, then refused
    return c;
  }();
  return *ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Handler = void (*)(kivrel::api::ApiContext&, const httplib::Request&, httplib::Response&);
  static constexpr Handler kRoutes[] = {kivrel::api::update_config_only, kivrel::api::log_ui_error,
                                        kivrel::api::save_bug_report, kivrel::api::trigger_refresh,
                                        kivrel::api::reindex_emails};
  if (size == 0) return 0;
  auto& ctx = context();
  httplib::Request req;
  req.method = "POST";
  req.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  req.set_header("Content-Type", "application/json");
  httplib::Response res;
  kRoutes[data[0] % (sizeof kRoutes / sizeof *kRoutes)](ctx, req, res);
  std::error_code ec;
  std::filesystem::remove_all(ctx.data_dir / "bug_reports", ec);
  return 0;
}
