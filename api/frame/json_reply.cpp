#include "api/frame/json_reply.h"

#include <httplib.h>

#include <charconv>
#include <climits>
#include <cstddef>
#include <vector>

#include "foundation/error_codes.h"
#include "foundation/json_input.h"
#include "storage/json_text.h"

namespace kivrel::api {

void reply_json(httplib::Response& res, std::string body, int status) {
  res.status = status;
  res.set_content(std::move(body), kJsonType);
}

namespace {

// Compact JSON through the storage's string writer, which copies plain runs whole: several
// times faster than the library's dump on large report answers. An explicit stack of open
// arrays and objects rather than recursion: a thread's tree nests once per reply, and a reply
// chain of any length must not exhaust the stack.
void append_compact(std::string& out, const nlohmann::ordered_json& root) {
  using Json = nlohmann::ordered_json;
  using V = Json::value_t;
  struct Frame {
    const Json* container;
    std::size_t next;  // index of the next item to write
  };
  std::vector<Frame> open;
  const Json* value = &root;
  for (;;) {
    switch (value->type()) {
      case V::string:
        json_text::append_string(out, value->get_ref<const std::string&>());
        break;
      case V::number_integer:
      case V::number_unsigned: {
        char buf[24];
        const auto r = value->is_number_unsigned()
                           ? std::to_chars(buf, buf + sizeof buf, value->get<std::uint64_t>())
                           : std::to_chars(buf, buf + sizeof buf, value->get<std::int64_t>());
        out.append(buf, r.ptr);
        break;
      }
      case V::array:
        out.push_back('[');
        open.push_back({value, 0});
        break;
      case V::object:
        out.push_back('{');
        open.push_back({value, 0});
        break;
      default:  // null, booleans, floating point
        out += value->dump();
    }
    // The next value to write, closing every container that has none left.
    value = nullptr;
    while (value == nullptr && !open.empty()) {
      Frame& f = open.back();
      if (f.container->is_array()) {
        const auto& items = f.container->get_ref<const Json::array_t&>();
        if (f.next == items.size()) {
          out.push_back(']');
          open.pop_back();
          continue;
        }
        if (f.next > 0) out.push_back(',');
        value = &items[f.next++];
      } else {
        const auto& members = f.container->get_ref<const Json::object_t&>();
        if (f.next == members.size()) {
          out.push_back('}');
          open.pop_back();
          continue;
        }
        if (f.next > 0) out.push_back(',');
        const auto& member = *(members.begin() + static_cast<std::ptrdiff_t>(f.next++));
        json_text::append_string(out, member.first);
        out.push_back(':');
        value = &member.second;
      }
    }
    if (value == nullptr) return;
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
  // Bodies nesting deeper than any request the pages send are refused before parsing: the
  // handlers' copies and logs of a value would otherwise recurse once per level. The frame
  // bounds the body's size.
  json_input::Outcome outcome;
  nlohmann::ordered_json body =
      json_input::parse_ordered_or_discard(req.body, json_input::kAnySize, &outcome);
  if (outcome == json_input::Outcome::kTooDeep) {
    reply_json(res,
               nlohmann::ordered_json{{"detail",
                                       {{{"loc", {"body"}},
                                         {"msg", "value nests too deeply"},
                                         {"type", "value_error.jsondecode"}}}}},
               422);
    return std::nullopt;
  }
  if (!body.is_discarded() && body.is_object()) return body;
  const char* msg = body.is_discarded() ? "value is not valid JSON" : "value is not a valid dict";
  const char* type = body.is_discarded() ? "value_error.jsondecode" : "type_error.dict";
  reply_json(
      res, nlohmann::ordered_json{{"detail", {{{"loc", {"body"}}, {"msg", msg}, {"type", type}}}}},
      422);
  return std::nullopt;
}

std::optional<long long> json_integer(const nlohmann::ordered_json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(LLONG_MAX)) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (v.is_number_integer()) return v.get<long long>();
  return std::nullopt;
}

std::string auth_error_record() {
  return emit(SV::AUTH_001, ErrorFields::object(), ErrorFields::object(), 401).dump();
}

std::string json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string query_of(const httplib::Request& req) {
  return req.has_param("q") ? req.get_param_value("q") : std::string();
}

}  // namespace kivrel::api
