/*
 * Lists the setup server's endpoints in one constant table that the server walks at start-up to
 * register its handlers.
 */
#include "setup/setup_routes.h"

#include <array>

#include "setup/gate_pages.h"
#include "setup/wizard_endpoints.h"

namespace kivrel::setup {

namespace {

// Paths are patterns for httplib: the group in the assets row takes exactly one segment, so
// "/assets/a/b" does not match it. The folders row needs an "account" parameter and the
// save-config row a JSON object as its body.
constexpr std::array kRoutes = {
    SetupRoute{Method::kGet, "/", serve_wizard_page},
    SetupRoute{Method::kGet, "/assets/([^/]+)", serve_shared_asset},
    SetupRoute{Method::kGet, "/api/setup/system-check", system_check_endpoint},
    SetupRoute{Method::kGet, "/api/setup/mailbox-source", mailbox_source_endpoint},
    SetupRoute{Method::kGet, "/api/setup/accounts", accounts_endpoint},
    SetupRoute{Method::kGet, "/api/setup/folders", folders_endpoint, "account"},
    SetupRoute{Method::kGet, "/api/setup/folder-tree", folder_tree_endpoint},
    SetupRoute{Method::kPost, "/api/setup/save-config", save_config_endpoint, {}, true},
    SetupRoute{Method::kGet, "/prereqs-failed", serve_prereqs_failed_page},
    SetupRoute{Method::kPost, "/api/prereqs-recheck", prereqs_recheck_endpoint},
    SetupRoute{Method::kGet, "/eula", serve_eula_page},
    SetupRoute{Method::kPost, "/api/accept-eula", accept_eula_endpoint},
    SetupRoute{Method::kPost, "/api/shutdown", shutdown_endpoint},
    SetupRoute{Method::kGet, "/api/setup/main-ready", main_ready_endpoint},
    SetupRoute{Method::kPost, "/api/setup/signal-main-ready", signal_main_ready_endpoint},
    SetupRoute{Method::kGet, "/api/setup/instance", instance_endpoint},
};

}  // namespace

// The span views a static array, so references to its rows stay valid until the program ends. The
// registered handlers depend on that.
std::span<const SetupRoute> setup_routes() {
  return kRoutes;
}

}  // namespace kivrel::setup
