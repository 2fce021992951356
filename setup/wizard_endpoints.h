/*
 * Declares the request handlers of the setup server, which share one shape: the setup state by
 * reference, the request as const and the response to fill. They return nothing, so an outcome can
 * reach the caller through the context or the response. The httplib types are declared by name
 * alone, so including this header does not pull in the HTTP library.
 */
#pragma once

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

// The wizard's endpoints and the server's own control endpoints.
namespace kivrel::setup {

// A reference needs no full type; a source that looks inside the context must include its
// definition.
struct SetupContext;

void serve_wizard_page(SetupContext& ctx, const httplib::Request& req, httplib::Response& res);
// The shared page script and style sheet, by exact name (api/frame/page_serving.h).
void serve_shared_asset(SetupContext& ctx, const httplib::Request& req, httplib::Response& res);
void system_check_endpoint(SetupContext& ctx, const httplib::Request& req, httplib::Response& res);
void mailbox_source_endpoint(SetupContext& ctx, const httplib::Request& req,
                             httplib::Response& res);
void accounts_endpoint(SetupContext& ctx, const httplib::Request& req, httplib::Response& res);
void folders_endpoint(SetupContext& ctx, const httplib::Request& req, httplib::Response& res);
void folder_tree_endpoint(SetupContext& ctx, const httplib::Request& req, httplib::Response& res);
void save_config_endpoint(SetupContext& ctx, const httplib::Request& req, httplib::Response& res);
void shutdown_endpoint(SetupContext& ctx, const httplib::Request& req, httplib::Response& res);
void main_ready_endpoint(SetupContext& ctx, const httplib::Request& req, httplib::Response& res);
void signal_main_ready_endpoint(SetupContext& ctx, const httplib::Request& req,
                                httplib::Response& res);

}  // namespace kivrel::setup
