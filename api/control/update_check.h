#pragma once

// The update information protocol: GET "{base}/version.json?v={version}" with the User-Agent
// "Selvarin/{version}" over verified HTTPS, and nothing else. Used by the launcher's start-up
// check and by the query server's manual check.

#include <chrono>
#include <string>
#include <string_view>

#include "foundation/config_manager.h"

namespace kivrel::api {

struct UpdateServer {
  std::string base_url;  // "https://host[:port][/prefix]"
  std::string ca_file;   // empty: the system's certificate store
};

// The environment's KIVREL_UPDATE_URL and KIVREL_UPDATE_CA_FILE, else the configuration's
// `updates.server_url` and `updates.ca_file`, else the address the program was built with.
UpdateServer update_server(const config::Json& config);

struct UpdateInfo {
  std::string version;       // trimmed; empty unless a plausible version (64 characters of
                             // letters, digits, dots and dashes at most)
  std::string download_url;  // trimmed; empty unless an https address
};

// One request, given at most `timeout` in all (name lookup included); at the time-out its
// connection is cut and its thread ended before the call returns. Throws std::runtime_error
// for every failure: a base address that is not https, no connection, a certificate that does
// not verify, an error status, an answer beyond 64 KiB or that is not a JSON object, a value
// that is not text.
UpdateInfo fetch_update_info(const UpdateServer& server, std::chrono::milliseconds timeout);

// The address when it is an https address, otherwise empty: a link the page shows can never
// run script or open a local file.
std::string https_only(std::string_view url);

// Digit-group comparison: every run of digits is one number, compared left to right, and a
// sequence that is a prefix of the other is the smaller. True when `latest` <= `current`.
bool is_up_to_date(std::string_view latest, std::string_view current);

// The start-up check: silent, at most about 3 seconds, obeys `updates.check_on_startup`.
// Stores `latest_version`, `download_url` and `checked_at` when the server named a version.
void check_for_update(const config::ConfigStore& store = config::default_store());

// The manual check's answer (it ignores `check_on_startup`: the user asked).
config::Json check_update_now(const config::ConfigStore& store);

}  // namespace kivrel::api
