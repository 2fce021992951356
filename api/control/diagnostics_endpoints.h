#pragma once

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kivrel::api {

struct ApiContext;

// "/ui_error" (log_ui_error): a page's error into the diagnostic log.
void log_ui_error(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);
// "/save-bug-report" (save_bug_report): the posted report into "bug_reports"; the file's name
// comes from the clock alone, and a second report in the same second gets a name of its own.
// The folder is private (0700) like the data directory, each report 0600; a body over 1 MiB
// is refused with 413.
void save_bug_report(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);
// "/api/snapshot-logs" (snapshot_activity_logs).
void snapshot_activity_logs(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);

}  // namespace kivrel::api
