#include "api/route_table.h"

#include <array>

#include "api/diagnostics_endpoints.h"
#include "api/page_serving.h"
#include "api/refresh_endpoints.h"
#include "api/settings_endpoints.h"
#include "api/status_endpoints.h"
#include "api/thread_search.h"

namespace kivrel::api {

namespace {

using enum HttpMethod;

constexpr RouteDesc kRoutes[] = {
    {kGet, "/", serve_main_ui},
    {kGet, "/ui", serve_main_ui},
    {kGet, "/progress", serve_progress_page},
    {kGet, "/kivrel_progress.html", redirect_old_progress},
    {kGet, "/health", health},
    {kGet, "/meta", get_meta},
    {kGet, "/export-progress", get_export_progress},
    {kGet, "/open-email", open_email},
    {kGet, "/threads", search_threads},
    {kGet, R"(/threads/([^/]+))", get_thread_detail},
    {kGet, "/demo/timeline", demo_timeline},
    {kGet, "/attachments", attachments_lens},
    {kPost, "/refresh-data", trigger_refresh},
    {kPost, "/api/reindex", reindex_emails},
    {kGet, "/participant-stats", get_participant_stats},
    {kPost, "/api/shutdown", shutdown_kivrel},
    {kGet, "/accounts", get_accounts},
    {kGet, "/folders", get_folders},
    {kGet, "/get-config", get_current_config},
    {kPost, "/update-config", update_config_only},
    {kPost, "/check-update-now", check_update_now},
    {kPost, "/ui_error", log_ui_error},
    {kPost, "/save-bug-report", save_bug_report},
    {kPost, "/api/snapshot-logs", snapshot_activity_logs},
};

}  // namespace

std::span<const RouteDesc> route_table() {
  return kRoutes;
}

}  // namespace kivrel::api
