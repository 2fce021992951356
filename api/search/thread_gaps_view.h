#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "storage/event_record.h"
#include "thread_builder/thread_gaps.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kivrel::api {

struct ApiContext;

// The record of one missing message: what its replies tell about it, each value with the
// message it was read from (`evidence`), and the present messages that name it (`namedBy`).
nlohmann::ordered_json missing_record(const ThreadGaps& gaps, const EventArray& events,
                                      std::uint32_t missing);

// Places the missing messages the messages of `tree` (built from `root`) name as nodes of their
// own (`"missing": true`): below their nearest present ancestor when the tree holds it,
// otherwise where their first reply was, with their replies below them. Depths, roots and child
// counts follow the new shape. Returns how many it placed; with none the tree is left as it was.
std::size_t add_gap_nodes(const ThreadGaps& gaps, const EventArray& events, const ThreadNode& root,
                          nlohmann::ordered_json& tree);

// The missing messages named from within the tree of `root`, in the order they were found.
std::vector<std::uint32_t> missing_of_tree(const ThreadGaps& gaps, const EventArray& events,
                                           const ThreadNode& root);

// GET /gaps: the threads with missing messages, most first, each with its missing messages;
// `sender` keeps those whose probable sender contains it, `after` and `before` (dates) those
// that can have been sent in that range.
void get_gaps(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);
// GET /gap-report: the page over it.
void serve_gap_report_page(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);

}  // namespace kivrel::api
