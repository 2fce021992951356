#pragma once

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kivrel::api {

struct ApiContext;

// The settings drawer's endpoints. None touches the loaded data: what they write takes effect at
// the next indexing run or start.
void get_accounts(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);
void get_folders(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);
void get_current_config(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);
void update_config_only(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);
void check_update_now(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);

}  // namespace kivrel::api
