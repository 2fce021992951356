/*
 * Answers requests for HTML pages and for the scripts and stylesheets they load, reading each file
 * from disk again on every request, so an edited file is served without a restart. An asset
 * request is first matched against fixed name lists, then tagged with a hash of its bytes so that
 * an unchanged copy costs only a 304. A page instead gets the session token written into its head
 * and is never stored. On both paths an absent file is a 404, while one that exists but cannot be
 * opened throws.
 */
#include "api/frame/page_serving.h"

#include <httplib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <span>
#include <sstream>
#include <stdexcept>

#include "api/frame/api_context.h"
#include "api/frame/header_lists.h"
#include "api/frame/json_reply.h"
#include "foundation/unicode_text.h"

namespace kivrel::api {

namespace {

constexpr std::string_view kAssetPrefix = "/assets/";

// Both servers: the helpers and palette every page uses.
constexpr std::string_view kSharedAssets[] = {"kivrel_common.js", "kivrel_common.css"};
// The query server only: the main page's own files.
constexpr std::string_view kMainPageAssets[] = {"kivrel_main.css", "kivrel_main_threads.js",
                                                "kivrel_main_views.js", "kivrel_main_controls.js",
                                                "kivrel_message_view.js"};

// The listed name `path` asks for, or "" for any other path: the file name is never taken
// from the request.
std::string_view asset_name(std::string_view path, AssetSet set) {
  // The rest of the path must equal a listed name exactly: "/assets/kivrel_common.js" gives
  // "kivrel_common.js", while a subdirectory, a "../" or another letter case gives "". The result
  // is a view into `path`, so it must not outlive the request's string.
  if (!path.starts_with(kAssetPrefix)) return {};
  const std::string_view name = path.substr(kAssetPrefix.size());
  const auto listed = [&](std::span<const std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  return listed(kSharedAssets) || (set == AssetSet::kAll && listed(kMainPageAssets))
             ? name
             : std::string_view{};
}

// If-None-Match: a list of tags, each maybe weak ("W/"), or "*".
bool tag_listed(std::string_view header, std::string_view etag) {
  // The visitor returns false on a match, which stops the walk and makes each_list_item return
  // false; hence the negation. With etag "b" (quotes included), the header W/"a", "b" passes over
  // the first item and stops at the second, giving true. An absent header is one empty item, which
  // matches nothing.
  return !each_list_item(header, [&](std::string_view item) {
    if (item.starts_with("W/")) item.remove_prefix(2);
    return !(item == "*" || item == etag);
  });
}

}  // namespace

bool is_page_asset_path(std::string_view path, AssetSet set) {
  return !asset_name(path, set).empty();
}

std::string asset_etag(std::string_view bytes) {
  // FNV-1a, 64 bits: enough to tell two versions of a page file apart.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    // Without the cast, bytes from 0x80 up would sign-extend where char is signed and flip the
    // upper bits of the hash too.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  // Needs 19 bytes: two quotes, 16 hex digits and the terminator. The quotes belong to the tag,
  // and tag_listed compares with them in place.
  char out[24];
  std::snprintf(out, sizeof out, "\"%016llx\"", static_cast<unsigned long long>(h));
  return out;
}

void serve_page_asset(const std::filesystem::path& resource_dir, AssetSet set,
                      const httplib::Request& req, httplib::Response& res) {
  const std::string_view name = asset_name(req.path, set);
  const std::filesystem::path path = name.empty() ? std::filesystem::path() : resource_dir / name;
  std::ifstream in;
  if (!name.empty()) in.open(path, std::ios::binary);
  if (name.empty() || !in) {
    // With an error code, exists() returns false instead of throwing when the lookup itself fails,
    // so that case also ends as a 404.
    std::error_code ec;
    if (!name.empty() && std::filesystem::exists(path, ec))
      throw std::runtime_error("cannot read page file " + path.string());
    // The servers' own 404 answer; an empty body would be taken for a wrong method.
    reply_json(res, R"({"detail":"Not Found"})", 404);
    return;
  }
  std::ostringstream read;
  read << in.rdbuf();
  std::string text = std::move(read).str();
  // Must be computed before `text` is moved into the response below.
  const std::string etag = asset_etag(text);
  // Kept, but asked about again on each use: a page and its scripts change together.
  res.set_header("Cache-Control", "no-cache");
  res.set_header("ETag", etag);
  res.set_header("X-Content-Type-Options", "nosniff");
  if (tag_listed(req.get_header_value("If-None-Match"), etag)) {
    res.status = 304;
    return;
  }
  res.status = 200;
  // The suffix test suffices because the lists hold only .css and .js names; a listed file of
  // another kind would go out as JavaScript.
  res.set_content(std::move(text), name.ends_with(".css") ? "text/css; charset=utf-8"
                                                          : "text/javascript; charset=utf-8");
}

void serve_asset(ApiContext& ctx, const httplib::Request& req, httplib::Response& res) {
  serve_page_asset(ctx.resource_dir, AssetSet::kAll, req, res);
}

void forbid_framing(httplib::Response& res) {
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
}

std::string token_script_block(std::string_view token) {
  std::string block = "<script>\n  window.KIVREL_TOKEN = \"";
  block += token;
  block += "\";\n  window.API_BASE = \"http://127.0.0.1:8000\";\n</script>\n";
  return block;
}

std::string inject_token(std::string_view html, std::string_view token) {
  const std::string block = token_script_block(token);
  // Placed just before the first "</head>", the block runs ahead of scripts in the body but after
  // those already in the head. "<head></head><body>" becomes "<head>", block, "</head><body>"; a
  // page without that exact lower-case tag gets the block in front.
  const auto head_end = html.find("</head>");
  std::string out;
  out.reserve(html.size() + block.size());
  if (head_end == std::string_view::npos) {
    out += block;
    out += html;
  } else {
    out += html.substr(0, head_end);
    out += block;
    out += html.substr(head_end);
  }
  return out;
}

void serve_page(const ApiContext& ctx, std::string_view file, std::string_view missing_heading,
                httplib::Response& res) {
  serve_page(ctx, file, res, [&](const std::string& path) {
    return "<h1>" + std::string(missing_heading) + "</h1><p>Looked in: " + path + "</p>";
  });
}

void serve_page(const ApiContext& ctx, std::string_view file, httplib::Response& res,
                const std::function<std::string(const std::string& path)>& missing_body) {
  // Set before the file is opened, so the 404 page carries these headers too.
  forbid_framing(res);
  const std::filesystem::path path = ctx.resource_path(file);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      res.status = 404;
      res.set_content(missing_body(path.string()), "text/html; charset=utf-8");
      return;
    }
    // Present but unreadable: an unhandled failure of the request (500).
    throw std::runtime_error("cannot read page file " + path.string());
  }
  std::ostringstream text;
  text << in.rdbuf();
  // Checked before anything is put in the response, since the content type below promises UTF-8.
  if (!unicode::is_valid(text.str()))
    throw std::runtime_error("page file is not UTF-8: " + path.string());
  res.status = 200;
  // The page carries the session token: no cache keeps a copy.
  res.set_header("Cache-Control", "no-store");
  res.set_content(inject_token(text.str(), ctx.session_token), "text/html; charset=utf-8");
}

void serve_main_ui(ApiContext& ctx, const httplib::Request&, httplib::Response& res) {
  serve_page(ctx, "kivrel_FINAL_with_tabs.html", "UI not found", res);
}

void serve_progress_page(ApiContext& ctx, const httplib::Request&, httplib::Response& res) {
  serve_page(ctx, "kivrel_progress.html", "Progress page not found", res);
}

// A 301 is permanent, so browsers may remember it and go straight to the new path.
void redirect_old_progress(ApiContext&, const httplib::Request&, httplib::Response& res) {
  res.set_redirect("/progress", 301);
}

}  // namespace kivrel::api
