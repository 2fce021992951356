#pragma once

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kivrel::api {

struct ApiContext;

// "/audit-trail/{thread_id}": the audit trail of one thread as JSON.
void get_audit_trail(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);
// "/audit-trail-report/{thread_id}": the report page, which reads the id from its own address.
void serve_audit_trail_page(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);

}  // namespace kivrel::api
