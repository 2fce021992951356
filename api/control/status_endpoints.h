#pragma once

#include <filesystem>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kivrel::api {

struct ApiContext;

// Reads and deletes the skipped-refresh flag file; true when it existed.
bool _check_auto_refresh_skipped_flag(const std::filesystem::path& data_dir);

void health(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);
void get_meta(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);
void get_export_progress(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);
void open_email(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);

}  // namespace kivrel::api
