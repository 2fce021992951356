#pragma once

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kivrel::api {

struct ApiContext;

// GET /manifest?form=csv|dat: the custody manifest of the whole snapshot, or, with a query
// (`q`) or filters as the thread search takes them, of the threads that search lists (all of
// them, not one page). `part=header` answers the DAT's side file instead of the DAT. Each export
// is recorded in the activity log.
void get_manifest(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);

// GET /evidence: the loaded snapshot's SHA-256 (of the sealed file as stored) and the time the
// index was built; with `thread=ID` also that thread's messages with their hashes and control
// numbers and the rows hash a manifest of that thread carries.
void get_evidence(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);

}  // namespace kivrel::api
