/*
 * Holds the query server's routes as one constant table and answers from it which methods a path
 * takes. route_table hands out the rows themselves, while allowed_methods matches a path against
 * regexes compiled from the same rows, so a route added to the table is known to both.
 */
#include "api/frame/route_table.h"

#include <array>
#include <regex>
#include <vector>

#include "api/control/diagnostics_endpoints.h"
#include "api/control/evidence_endpoints.h"
#include "api/control/message_view_endpoints.h"
#include "api/control/refresh_endpoints.h"
#include "api/control/settings_endpoints.h"
#include "api/control/status_endpoints.h"
#include "api/frame/page_serving.h"
#include "api/report/analysis_report_endpoints.h"
#include "api/report/people_endpoints.h"
#include "api/report/report_endpoints.h"
#include "api/search/duplicate_groups.h"
#include "api/search/search_facets.h"
#include "api/search/thread_gaps_view.h"
#include "api/search/thread_search.h"

namespace kivrel::api {

namespace {

using enum HttpMethod;

// A "([^/]+)" group takes one path segment, which keeps "/messages/7/raw" from matching the plain
// message row; "(.+)" also takes slashes. A path that serves two methods has a row for each, as
// "/api/people" does.
constexpr RouteDesc kRoutes[] = {
    {kGet, "/", serve_main_ui},
    {kGet, "/ui", serve_main_ui},
    {kGet, "/progress", serve_progress_page},
    {kGet, "/kivrel_progress.html", redirect_old_progress},
    {kGet, "/assets/([^/]+)", serve_asset},
    {kGet, "/health", health},
    {kGet, "/meta", get_meta},
    {kGet, "/export-progress", get_export_progress},
    {kGet, "/open-email", open_email},
    {kGet, R"(/messages/([^/]+))", get_message_view},
    {kGet, R"(/messages/([^/]+)/raw)", get_message_raw},
    {kGet, R"(/messages/([^/]+)/attachments/([0-9]+))", get_message_attachment},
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
    {kGet, "/thread-facets", thread_facets},
    {kGet, "/timeline/months", timeline_months},
    {kGet, "/gaps", get_gaps},
    {kGet, "/gap-report", serve_gap_report_page},
    {kGet, "/duplicates", get_duplicates},
    {kGet, R"(/audit-trail/([^/]+))", get_audit_trail},
    {kGet, R"(/audit-trail-report/([^/]+))", serve_audit_trail_page},
    {kGet, "/project-brief", get_project_brief},
    {kGet, "/project-brief-report", serve_project_brief_page},
    {kGet, "/relationship-intelligence/(.+)", get_relationship_intelligence},
    {kGet, "/relationship-intelligence-report/(.+)", serve_relationship_intelligence_page},
    {kGet, "/api/people", get_people},
    {kPost, "/api/people", update_people},
    {kGet, "/manifest", get_manifest},
    {kGet, "/evidence", get_evidence},
};

}  // namespace

// The span points at static storage and stays valid for the life of the program.
std::span<const RouteDesc> route_table() {
  return kRoutes;
}

// "/api/people" gives "GET, HEAD, POST", "/refresh-data" gives "POST" and a path no row matches
// gives an empty string. HEAD goes with GET because the framework answers HEAD requests through
// the GET routes.
std::string allowed_methods(std::string_view path) {
  // Compiled once; the framework matches the same patterns against the whole path.
  static const std::vector<std::regex> patterns = [] {
    std::vector<std::regex> out;
    // Kept in table order, since the loop below uses one index for both lists. A malformed pattern
    // throws here, on the first call, not when the program is built.
    for (const RouteDesc& r : kRoutes) out.emplace_back(std::string(r.pattern));
    return out;
  }();
  bool get = false, post = false;
  const std::string p(path);
  // Runs through the whole table instead of stopping at the first match, because a later row may
  // add the other method. Whatever is not kGet counts as POST, so a new HttpMethod value needs a
  // flag of its own.
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (!std::regex_match(p, patterns[i])) continue;
    (kRoutes[i].method == kGet ? get : post) = true;
  }
  if (get && post) return "GET, HEAD, POST";
  if (get) return "GET, HEAD";
  return post ? "POST" : "";
}

}  // namespace kivrel::api
