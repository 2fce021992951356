#pragma once

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kivrel::api {

struct ApiContext;

// GET "/api/people": whose mailbox it is and how its addresses form people. Keys: `owner` (the
// owner's address the reports use, empty when none is known), `ownerSource` ("settings" when
// the user or the indexer gave it, "store" when it is the store's name, "none"), `merges` (each
// address that joined a person, with its evidence; empty before the snapshot is loaded),
// `userMerges` (the user's groups) and `unmerged` (the automatic merges the user undid).
void get_people(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);

// POST "/api/people" with any of `owner_address` (text; empty clears it), `merges` (a list of
// lists of addresses, each list one person) and `unmerged` (a list of addresses whose automatic
// merge is undone). Answers {success, message}; a refused body changes nothing.
void update_people(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);

}  // namespace kivrel::api
