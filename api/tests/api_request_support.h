#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "api_test_support.h"

namespace kivrel::api::testing {

// POST with the token and a JSON body (raw text as given); fails the test unless the answer is
// `status`; the parsed answer (discarded when it is not JSON).
nlohmann::ordered_json post_json(const LiveServer& server, const std::string& path,
                                 const std::string& body = "{}", int status = 200);

// The server's configuration file as it is on disk.
nlohmann::ordered_json read_config(const LiveServer& server);
void write_config(const LiveServer& server, const nlohmann::ordered_json& config);

}  // namespace kivrel::api::testing
