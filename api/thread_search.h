#pragma once

#include <string>
#include <string_view>

#include "storage/event_record.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kivrel::api {

struct ApiContext;

// "Name <address>", or the lower-cased address alone when the name adds nothing.
std::string _format_sender_label(const EventRecord& event);

// White space collapsed; cut at `max_chars` characters (at the last blank when it lies past the
// middle) and ended with "…" when shortened.
std::string _truncate_preview(std::string_view text, std::size_t max_chars = 120);

void search_threads(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);
void get_thread_detail(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);
void demo_timeline(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);
void attachments_lens(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);

}  // namespace kivrel::api
