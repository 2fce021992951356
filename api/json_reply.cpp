/*
 * Writes JSON answers and reads JSON request bodies. A JSON value is turned into compact text by a
 * recursive writer and then passed to the string overload of reply_json, which sets status and
 * content type. json_object_body uses the same path to send its own 422.
 */
#include "api/json_reply.h"

#include <httplib.h>

#include <charconv>

#include "foundation/error_codes.h"
#include "storage/json_text.h"

namespace kivrel::api {

void reply_json(httplib::Response& res, std::string body, int status) {
  res.status = status;
  res.set_content(std::move(body), kJsonType);
}

namespace {

// Compact JSON through the storage's string writer, which copies plain runs whole: several
// times faster than the library's dump on large report answers.
void append_compact(std::string& out, const nlohmann::ordered_json& value) {
  using V = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case V::string:
      json_text::append_string(out, value.get_ref<const std::string&>());
      return;
    case V::number_integer:
    case V::number_unsigned: {
      // Room for the longest cases: the largest unsigned and the lowest signed 64-bit value each
      // take 20 characters.
      char buf[24];
      // Unsigned values are read as such because those above the signed maximum would not fit an
      // int64.
      const auto r = value.is_number_unsigned()
                         ? std::to_chars(buf, buf + sizeof buf, value.get<std::uint64_t>())
                         : std::to_chars(buf, buf + sizeof buf, value.get<std::int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case V::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        // The comma goes before each item but the first, so an empty array comes out as "[]" with
        // nothing to trim.
        if (!first) out.push_back(',');
        first = false;
        append_compact(out, item);
      }
      out.push_back(']');
      return;
    }
    case V::object: {
      out.push_back('{');
      bool first = true;
      // ordered_json keeps insertion order, so keys appear in the order the handler added them.
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        json_text::append_string(out, it.key());
        out.push_back(':');
        append_compact(out, it.value());
      }
      out.push_back('}');
      return;
    }
    default:  // null, booleans, floating point
      out += value.dump();
  }
}

}  // namespace

std::string compact_json(const nlohmann::ordered_json& value) {
  std::string out;
  out.reserve(4096);
  append_compact(out, value);
  return out;
}

void reply_json(httplib::Response& res, const nlohmann::ordered_json& body, int status) {
  reply_json(res, compact_json(body), status);
}

std::optional<nlohmann::ordered_json> json_object_body(const httplib::Request& req,
                                                       httplib::Response& res) {
  // With exceptions off, a parse failure yields a discarded value instead of a throw; an empty
  // body ends up there too.
  nlohmann::ordered_json body = nlohmann::ordered_json::parse(req.body, nullptr, false);
  // On nullopt the 422 is already in `res`, so the caller should just return. The body "[1]"
  // parses but is no object and gets "type_error.dict"; "{" gets "value_error.jsondecode".
  if (!body.is_discarded() && body.is_object()) return body;
  const char* msg = body.is_discarded() ? "value is not valid JSON" : "value is not a valid dict";
  const char* type = body.is_discarded() ? "value_error.jsondecode" : "type_error.dict";
  reply_json(
      res, nlohmann::ordered_json{{"detail", {{{"loc", {"body"}}, {"msg", msg}, {"type", type}}}}},
      422);
  return std::nullopt;
}

std::string auth_error_record() {
  return emit(SV::AUTH_001, ErrorFields::object(), ErrorFields::object(), 401).dump();
}

}  // namespace kivrel::api
