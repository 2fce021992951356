#pragma once

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

// How the launcher tells its own setup server from another program on the same port.
namespace kivrel::setup {

struct SetupContext;

// {"instance": nonce}: the nonce the server was started with ("" when none). Another program
// on the port cannot know it.
void instance_endpoint(SetupContext& ctx, const httplib::Request& req, httplib::Response& res);

}  // namespace kivrel::setup
