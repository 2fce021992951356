#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kivrel {

// One structured error code: what support staff search the diagnostic log for.
struct ErrorDef {
  std::string_view code;                   // "SV-THRB_001"
  std::string_view domain;                 // "thread_builder"
  std::string_view message;                // for the user and for the log
  std::string_view log_level = "warning";  // "info", "warning" or "error"
  bool user_facing = true;
};

// The registry; each member's definition is error_def(member).
enum class SV {
  AUTH_001,
  SNAP_001,
  SNAP_002,
  SNAP_003,
  SNAP_004,
  SNAP_005,
  SNAP_006,
  THRB_001,
  THRB_002,
  IDX_001,
  IDX_002,
  IDX_003,
  IDX_004,
  IDX_005,
  CFG_001,
  CFG_002,
  NET_001,
  NET_002,
};

const ErrorDef& error_def(SV code);

// The public page that explains the codes: scheme and host are a build setting (the compile
// definition KIVREL_SUPPORT_BASE_URL, e.g. "https://selvarin.example"), the path is
// "/support/codes". Records point at SUPPORT_BASE_URL + "#" + code.
extern const std::string_view SUPPORT_BASE_URL;

// Ordered maps keep the caller's order in records and in the rendered log context.
using ErrorFields = nlohmann::ordered_json;

// A caller passed a `context` key inside `extra`: a programming error.
class ErrorRegistryMisuse : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Logs "[{code}] {message}" (plus " | context={...}" for a non-empty context) at the code's
// level and returns the error response record: error_code, error_message ("Internal error."
// for codes that are not user-facing), error_domain, support_ref, http_status when given, then
// the extra fields (an extra key equal to one of those replaces its value in place). The
// context goes to the log only. Raises ErrorRegistryMisuse, logging nothing, when extra holds
// a `context` key.
nlohmann::ordered_json emit(SV code, const ErrorFields& extra = ErrorFields::object(),
                            const ErrorFields& context = ErrorFields::object(),
                            std::optional<int> http_status = std::nullopt);

// The log line of emit() without a record, for code paths with no HTTP response.
void log_only(SV code, const ErrorFields& context = ErrorFields::object());

// The log message emit() and log_only() write: "[SV-THRB_001] Thread not found. ... |
// context={'thread_id': 'abc'}".
std::string format_error_log_line(SV code, const ErrorFields& context);

}  // namespace kivrel
