#pragma once

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kivrel::api {

struct ApiContext;

// "/relationship-intelligence/{email}?days=": the report about one contact as JSON; the
// address is the rest of the path after percent-decoding, slashes included.
void get_relationship_intelligence(ApiContext& ctx, const httplib::Request& req,
                                   httplib::Response& res);
// "/relationship-intelligence-report/{email}": its page, which reads the address from its path.
void serve_relationship_intelligence_page(ApiContext& ctx, const httplib::Request& req,
                                          httplib::Response& res);

// "/project-brief?q=&domain=&days=": the brief over a scope of threads as JSON.
void get_project_brief(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);
// "/project-brief-report": its page, which reads q, domain and days from its own address.
void serve_project_brief_page(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);

}  // namespace kivrel::api
