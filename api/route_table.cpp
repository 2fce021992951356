/*
 * Lists the GET routes as constant data, each pairing a path pattern with the function that
 * answers it. The table is handed out as a span over a static array, so it stays valid for the
 * life of the program and needs no copy.
 */
#include "api/route_table.h"

#include <array>

#include "api/page_serving.h"
#include "api/report_endpoints.h"
#include "api/search_facets.h"
#include "api/status_endpoints.h"
#include "api/thread_search.h"

namespace kivrel::api {

namespace {

using enum HttpMethod;

// The group ([^/]+) captures one non-empty path segment and stops at a slash; get_audit_trail
// reads it as req.matches[1].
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
    {kGet, "/thread-facets", thread_facets},
    {kGet, "/timeline/months", timeline_months},
    {kGet, R"(/audit-trail/([^/]+))", get_audit_trail},
    {kGet, R"(/audit-trail-report/([^/]+))", serve_audit_trail_page},
};

}  // namespace

std::span<const RouteDesc> route_table() {
  return kRoutes;
}

}  // namespace kivrel::api
