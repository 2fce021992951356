#pragma once

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kivrel::api {

struct ApiContext;

// One message read back from its mailbox source: headers, whole text, HTML part, attachments
// with their hashes, and where the stored bytes can be had.
void get_message_view(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);
// The message's stored bytes (file sources only), as a download.
void get_message_raw(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);
// Attachment n (1-based, in the order of the view) as a download.
void get_message_attachment(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);

}  // namespace kivrel::api
