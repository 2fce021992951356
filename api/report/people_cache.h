#pragma once

// The people of the loaded mail, worked out once per load and settings: every report asks for
// them, and grouping a whole snapshot's addresses on each request would cost more than most
// reports themselves.

#include <memory>

#include "reports/people.h"

namespace httplib {
struct Request;
}

namespace kivrel::api {

struct ApiContext;
struct LoadedData;

// The people of `data` under the settings as the configuration holds them now.
std::shared_ptr<const People> people_of(const ApiContext& ctx, const LoadedData& data);

// The people a search needs: those of `data` when the request's query is in the extended syntax
// and has a between: term, else none (a plain search never works them out).
std::shared_ptr<const People> query_people(const ApiContext& ctx, const LoadedData& data,
                                           const httplib::Request& req);

}  // namespace kivrel::api
