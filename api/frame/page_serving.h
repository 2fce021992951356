#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kivrel::api {

struct ApiContext;

// Every HTML page of both servers carries these: no other site may show it in a frame and steer
// real clicks through it (X-Frame-Options for older browsers, frame-ancestors for the rest).
void forbid_framing(httplib::Response& res);

// The block every delivered page carries: the session token and the fixed API base.
std::string token_script_block(std::string_view token);

// Inserts the block before the first "</head>", or in front of the page when it has none.
std::string inject_token(std::string_view html, std::string_view token);

// Answers `file` from the resource folder with the token injected (200), or the 404 page whose
// heading is `missing_heading`.
void serve_page(const ApiContext& ctx, std::string_view file, std::string_view missing_heading,
                httplib::Response& res);
// The same with the whole 404 body made from the full path that was tried.
void serve_page(const ApiContext& ctx, std::string_view file, httplib::Response& res,
                const std::function<std::string(const std::string& path)>& missing_body);

// The scripts and style sheets the pages load, each by its exact name under /assets/. They hold no
// secret, so they are answered without the session token; no other name is.
enum class AssetSet {
  kShared,  // the helpers and palette every page uses: both servers
  kAll,     // those and the main page's own files: the query server
};

// True when `path` is "/assets/" followed by a name of `set`; decided by path alone.
bool is_page_asset_path(std::string_view path, AssetSet set = AssetSet::kAll);

// The tag the asset answers carry: a hash of the bytes, quoted.
std::string asset_etag(std::string_view bytes);

// Answers req.path from `resource_dir` when it names an asset of `set`: 200 with the file,
// revalidated on every use (the page that loads it may change with it), 304 when If-None-Match
// names its tag, 404 for any other name or a missing file.
void serve_page_asset(const std::filesystem::path& resource_dir, AssetSet set,
                      const httplib::Request& req, httplib::Response& res);

void serve_asset(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);
void serve_main_ui(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);
void serve_progress_page(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);
void redirect_old_progress(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);

}  // namespace kivrel::api
