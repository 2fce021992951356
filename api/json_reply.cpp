#include "api/json_reply.h"

#include <httplib.h>

#include <utility>
#include <vector>

#include "foundation/error_codes.h"

namespace kivrel::api {

namespace {

using Json = nlohmann::ordered_json;

// nlohmann's serializer recurses once per nesting level; answers this deep (a thread tree follows
// its reply chain) are written by the loop below instead.
constexpr std::size_t kRecursiveDumpDepth = 256;

std::string dump_leaf(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool deeper_than(const Json& body, std::size_t limit) {
  std::vector<std::pair<const Json*, std::size_t>> stack{{&body, 1}};
  while (!stack.empty()) {
    const auto [value, depth] = stack.back();
    stack.pop_back();
    if (!value->is_structured()) continue;
    if (depth > limit) return true;
    for (const Json& child : *value) stack.push_back({&child, depth + 1});
  }
  return false;
}

// The same bytes as the compact dump, without recursion.
std::string dump_without_recursion(const Json& body) {
  struct Frame {
    const Json* value;
    Json::const_iterator next;
  };
  std::string out;
  std::vector<Frame> stack;
  const auto open = [&](const Json& value) {
    if (!value.is_structured()) {
      out += dump_leaf(value);
      return;
    }
    out += value.is_object() ? '{' : '[';
    stack.push_back({&value, value.cbegin()});
  };
  open(body);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.value->cend()) {
      out += top.value->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (top.next != top.value->cbegin()) out += ',';
    const Json::const_iterator item = top.next++;
    if (top.value->is_object()) {
      out += dump_leaf(Json(item.key()));
      out += ':';
    }
    open(*item);  // may grow the stack: `top` is not used after this
  }
  return out;
}

}  // namespace

void reply_json(httplib::Response& res, std::string body, int status) {
  res.status = status;
  res.set_content(std::move(body), kJsonType);
}

void reply_json(httplib::Response& res, const nlohmann::ordered_json& body, int status) {
  reply_json(
      res, deeper_than(body, kRecursiveDumpDepth) ? dump_without_recursion(body) : dump_leaf(body),
      status);
}

std::string auth_error_record() {
  return emit(SV::AUTH_001, ErrorFields::object(), ErrorFields::object(), 401).dump();
}

}  // namespace kivrel::api
