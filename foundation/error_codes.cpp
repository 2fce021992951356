/*
 * Turns an error code into its log line and, for callers that answer over HTTP, into a JSON
 * record. The enumeration value indexes a fixed table holding each code's text, level and
 * visibility. emit checks its arguments, logs through log_only and then builds the record; the
 * line itself comes from format_error_log_line, which renders the context in the style of Python
 * literals. The context therefore reaches the log but is not copied to the record.
 */
#include "foundation/error_codes.h"

#include <array>

#include "foundation/logging.h"

#ifndef KIVREL_SUPPORT_BASE_URL
// Used when the build sets none. It must be a string literal, because the compiler joins it with
// the path in the next definition.
#define KIVREL_SUPPORT_BASE_URL "https://selvarin.example"
#endif

namespace kivrel {

const std::string_view SUPPORT_BASE_URL = KIVREL_SUPPORT_BASE_URL "/support/codes";

namespace {

using json = nlohmann::ordered_json;

// In the order of the SV enumeration.
constexpr std::array<ErrorDef, 18> kRegistry = {{
    {"SV-AUTH_001", "auth", "Unauthorised — invalid or missing session token.", "warning", true},
    {"SV-SNAP_001", "snapshot", "No index found. Please run the initial index from Settings.",
     "info", true},
    {"SV-SNAP_002", "snapshot",
     "Snapshot integrity check failed. The index file may have been modified. Please re-index to "
     "restore.",
     "error", true},
    {"SV-SNAP_003", "snapshot",
     "Could not decrypt the index. This usually means the index was created on a different "
     "machine or user account.",
     "error", true},
    {"SV-SNAP_004", "snapshot", "Index is currently loading. Please wait a moment and try again.",
     "info", true},
    {"SV-SNAP_005", "snapshot", "Migrating index to encrypted format (one-time, automatic).",
     "info", false},
    {"SV-SNAP_006", "snapshot",
     "Index file could not be accessed — it may be locked by another process. If you have "
     "antivirus software running, try adding the Selvarin data folder to its exclusion list, "
     "then restart.",
     "error", true},
    {"SV-THRB_001", "thread_builder",
     "Thread not found. It may have been removed in the last re-index.", "info", true},
    {"SV-THRB_002", "thread_builder", "Index not yet ready. Please wait for loading to complete.",
     "warning", true},
    {"SV-IDX_001", "indexer",
     "Could not connect to Outlook COM interface. Ensure Classic Outlook is installed and "
     "running.",
     "error", true},
    {"SV-IDX_002", "indexer", "Outlook is not open. Please open Outlook and try again.", "warning",
     true},
    {"SV-IDX_003", "indexer", "One or more selected folders were not found during indexing.",
     "warning", false},
    {"SV-IDX_004", "indexer", "Email limit reached for one or more folders.", "info", false},
    {"SV-IDX_005", "indexer",
     "Indexer module could not be loaded. Installation may be corrupt. Please reinstall "
     "Selvarin.",
     "error", true},
    {"SV-CFG_001", "config", "Configuration file could not be read. Defaults will be used.",
     "warning", true},
    {"SV-CFG_002", "config", "Invalid configuration value.", "warning", true},
    {"SV-NET_001", "network", "Could not reach the update server.", "warning", false},
    {"SV-NET_002", "network", "Update server returned an unexpected response.", "warning", false},
}};
// NET_002 is 17, so 18 rows are expected. Only the count is checked: a row out of order would give
// a code another code's text, and a member added after NET_002 has to be named here instead.
static_assert(kRegistry.size() == static_cast<std::size_t>(SV::NET_002) + 1);

// Any text other than "info" and "error" logs as a warning.
logging::Level level_of(const ErrorDef& def) {
  if (def.log_level == "info") return logging::Level::kInfo;
  if (def.log_level == "error") return logging::Level::kError;
  return logging::Level::kWarning;
}

// Text as a literal of the map rendering: single quotes unless the text holds a single quote
// and no double quote.
void append_quoted(std::string& out, std::string_view s) {
  // The text it's comes out as "it's"; text with both kinds of quote goes in single quotes, with
  // the inner single ones escaped by a backslash.
  const char quote =
      s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos ? '"' : '\'';
  out.push_back(quote);
  // Read as unsigned, so UTF-8 bytes of 0x80 and up do not fall under the control character test
  // and pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c == static_cast<unsigned char>(quote)) {
          out.push_back('\\');
          out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7f) {
          // Control characters without a short escape above become two hex digits: 0x1b is written
          // \x1b.
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back(quote);
}

// Recurses into arrays and objects, keeping key order: {"id":"a","n":[1,true,null]} becomes {'id':
// 'a', 'n': [1, True, None]}.
void append_literal(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      append_quoted(out, v.get_ref<const std::string&>());
      return;
    case json::value_t::boolean:
      out += v.get<bool>() ? "True" : "False";
      return;
    case json::value_t::null:
      out += "None";
      return;
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        append_literal(out, item);
      }
      out.push_back(']');
      return;
    }
    case json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        append_quoted(out, key);
        out += ": ";
        append_literal(out, item);
      }
      out.push_back('}');
      return;
    }
    default:
      out += v.dump();
      return;  // numbers bare
  }
}

}  // namespace

const ErrorDef& error_def(SV code) {
  // at() throws std::out_of_range for a number cast to SV that has no row.
  return kRegistry.at(static_cast<std::size_t>(code));
}

std::string format_error_log_line(SV code, const ErrorFields& context) {
  const ErrorDef& def = error_def(code);
  std::string line = "[";
  line += def.code;
  line += "] ";
  line += def.message;
  // A null, non-object or empty context adds nothing to the line. Newlines in its text are
  // escaped, so they do not split the log line.
  if (context.is_object() && !context.empty()) {
    line += " | context=";
    append_literal(line, context);
  }
  return line;
}

void log_only(SV code, const ErrorFields& context) {
  logging::log(level_of(error_def(code)), format_error_log_line(code, context));
}

json emit(SV code, const ErrorFields& extra, const ErrorFields& context,
          std::optional<int> http_status) {
  const ErrorDef& def = error_def(code);
  // Checked before anything is logged, since a key in extra would be copied to the response.
  if (extra.is_object() && extra.contains("context")) {
    throw ErrorRegistryMisuse("emit() called with 'context' inside extra for " +
                              std::string(def.code) +
                              ". Context is log-only and must never be passed via extra.");
  }
  log_only(code, context);
  // Each inner pair begins with a string, which makes the JSON library build an object rather than
  // an array. For SV-SNAP_005, which is not user-facing, the record says "Internal error." while
  // the log line keeps the real message.
  json record{
      {"error_code", def.code},
      {"error_message", def.user_facing ? def.message : std::string_view("Internal error.")},
      {"error_domain", def.domain},
      {"support_ref", std::string(SUPPORT_BASE_URL) + "#" + std::string(def.code)}};
  if (http_status) record["http_status"] = *http_status;
  // An extra that is not an object is ignored. These fields come last so that they can replace the
  // ones above, http_status included.
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) record[key] = value;
  }
  return record;
}

}  // namespace kivrel
