/*
 * Turns optional query parameters into thread filters and decides which events pass them.
 * read_thread_filters trims the values and checks them in turn; the first bad one fills the 422
 * reply itself, so a caller that gets nothing back has its answer ready. event_passes relies on
 * that preparation: it compares direction and mailbox with values already lower-cased, and takes
 * an empty field as no condition. An event must meet all the conditions that are set.
 */
#include "api/search/thread_filters.h"

#include <httplib.h>

#include <charconv>

#include "api/frame/json_reply.h"
#include "api/search/text_functions.h"
#include "foundation/unicode_text.h"

namespace kivrel::api {

namespace {

std::string lower_trimmed(std::string_view s) {
  return unicode::lower(unicode::trim(s));
}

std::string param(const httplib::Request& req, const char* name) {
  // An absent parameter and a blank one both come back empty, which the filters take as not set.
  return req.has_param(name) ? std::string(unicode::trim(req.get_param_value(name)))
                             : std::string();
}

void reject(httplib::Response& res, const char* name, const char* msg, const char* type) {
  // The arguments go into the JSON unescaped, so they must hold no quotes or backslashes; the
  // callers pass literals.
  reply_json(res,
             std::string(R"({"detail":[{"loc":["query",")") + name + R"("],"msg":")" + msg +
                 R"(","type":")" + type + R"("}]})",
             422);
}

bool looks_like_time(std::string_view t) {
  // A date at least; what follows is compared as text, as stored times are.
  if (t.size() < 10 || t[4] != '-' || t[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

}  // namespace

std::string_view domain_of(std::string_view address) {
  const auto at = address.rfind('@');
  return at == std::string_view::npos ? std::string_view() : address.substr(at + 1);
}

bool address_matches(std::string_view address, std::string_view wanted) {
  const std::string a = lower_trimmed(address);
  std::string w = lower_trimmed(wanted);
  if (a.empty() || w.empty()) return false;
  if (w.front() == '@') w.erase(0, 1);
  if (w.find('@') != std::string::npos) return a == w;
  const std::string_view d = domain_of(a);
  // A subdomain needs a dot just before the match: for "acme.com", "mail.acme.com" has one at
  // index 13 - 8 - 1 = 4, while "notacme.com" has a "t" at index 2 and fails.
  return d == w || (d.size() > w.size() && d.ends_with(w) && d[d.size() - w.size() - 1] == '.');
}

std::optional<ThreadFilters> read_thread_filters(const httplib::Request& req,
                                                 httplib::Response& res) {
  ThreadFilters f;
  f.from = param(req, "from");
  f.to = param(req, "to");
  f.since = param(req, "since");
  f.until = param(req, "until");
  f.direction = unicode::lower(param(req, "direction"));
  f.mailbox = lower_trimmed(param(req, "mailbox"));
  for (auto [name, value] : {std::pair{"since", &f.since}, std::pair{"until", &f.until}}) {
    if (!value->empty() && !looks_like_time(*value)) {
      reject(res, name, "expected a date as YYYY-MM-DD", "value_error.date");
      return std::nullopt;
    }
  }
  if (!f.direction.empty() && f.direction != "in" && f.direction != "out") {
    reject(res, "direction", "expected in or out", "value_error.direction");
    return std::nullopt;
  }
  const std::string offset = param(req, "offset");
  if (!offset.empty()) {
    const auto [end, ec] = std::from_chars(offset.data(), offset.data() + offset.size(), f.offset);
    // from_chars stops at the first character it can't use, so "12x" yields 12 with `end` short of
    // the text; comparing `end` rejects it.
    if (ec != std::errc() || end != offset.data() + offset.size()) {
      reject(res, "offset", "value is not a valid non-negative integer", "type_error.integer");
      return std::nullopt;
    }
  }
  return f;
}

bool event_passes(const EventRecord& e, const ThreadFilters& f) {
  if (!f.direction.empty() && e.direction != f.direction) return false;
  if (!f.mailbox.empty() && lower_trimmed(e.source_mailbox) != f.mailbox) return false;
  if (!f.since.empty() || !f.until.empty()) {
    const std::string_view t = e.timestamp ? std::string_view(*e.timestamp) : std::string_view();
    // With either bound set, an undated event fails.
    if (t.empty()) return false;
    if (!f.since.empty() && t < std::string_view(f.since)) return false;
    // "until 2024-03-31" takes the whole day: compare at the precision given.
    if (!f.until.empty() && t.substr(0, f.until.size()) > std::string_view(f.until)) return false;
  }
  if (!f.from.empty() && !address_matches(e.sender.address.value_or(""), f.from)) return false;
  if (!f.to.empty()) {
    bool any = false;
    // Only To and CC are asked; a BCC recipient does not make an event pass.
    for (const auto* list : {&e.to, &e.cc})
      for (const RecipientRecord& r : *list) any = any || address_matches(r.address, f.to);
    if (!any) return false;
  }
  return true;
}

}  // namespace kivrel::api
