#pragma once

#include <string>
#include <string_view>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

// The two start-up gate pages, built here rather than read from page files (apart from the
// agreement text), and the endpoints that record their outcome in the configuration.
namespace kivrel::setup {

struct SetupContext;

// Ampersand, angle brackets and both quotes.
std::string escape_html(std::string_view text);

// The agreement shown when LICENSE.txt cannot be read.
extern const std::string kBuiltInAgreement;

std::string prereqs_failed_page(std::string_view support_address);
std::string eula_page(std::string_view agreement_text);

void serve_prereqs_failed_page(SetupContext& ctx, const httplib::Request& req,
                               httplib::Response& res);
void prereqs_recheck_endpoint(SetupContext& ctx, const httplib::Request& req,
                              httplib::Response& res);
void serve_eula_page(SetupContext& ctx, const httplib::Request& req, httplib::Response& res);
void accept_eula_endpoint(SetupContext& ctx, const httplib::Request& req, httplib::Response& res);

// {"instance": nonce}: the nonce the server was started with ("" when none), by which the
// launcher tells its own setup server from another program on the port before it opens a gate.
void instance_endpoint(SetupContext& ctx, const httplib::Request& req, httplib::Response& res);

}  // namespace kivrel::setup
