#pragma once

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kivrel::api {

struct ApiContext;

// "/thread-facets": how many threads the search (and its narrowing) lists in all, and, per
// sender, recipient, domain, direction, mailbox and month, in how many of them it occurs.
void thread_facets(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);

// "/timeline/months": every matching message counted per month, not only the newest ones the
// timeline lists.
void timeline_months(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);

}  // namespace kivrel::api
