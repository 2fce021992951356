/*
 * Declares four HTTP handlers of one shape: the shared ApiContext, a read-only request and a
 * response to fill. The httplib types are only forward declared, which is enough for references.
 */
#pragma once

#include <string>
#include <string_view>

#include "api/search/match_record.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kivrel::api {

struct ApiContext;

void search_threads(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);
void get_thread_detail(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);
void demo_timeline(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);
void attachments_lens(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);

}  // namespace kivrel::api
