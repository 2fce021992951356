#include "api/report/analysis_report_endpoints.h"

#include <httplib.h>
#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>

#include "api/frame/api_context.h"
#include "api/frame/json_reply.h"
#include "api/frame/page_serving.h"
#include "api/loading/snapshot_loader.h"
#include "api/report/people_cache.h"
#include "api/report/report_addresses.h"
#include "api/report/report_as_of_param.h"
#include "api/report/report_scope_index.h"
#include "foundation/config_manager.h"
#include "foundation/local_time.h"
#include "foundation/logging.h"
#include "reports/people.h"
#include "reports/project_brief.h"
#include "reports/relationship_intelligence.h"
#include "reports/report_scope.h"
#include "storage/json_text.h"

namespace kivrel::api {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kNotLoadedLong = "Data not yet loaded — please wait for indexing to complete";
constexpr const char* kNoBuilder = "Thread builder not initialised";

// The framework's plain HTTP error: an object whose only key is `detail`.
void reply_detail(httplib::Response& res, int status, const std::string& detail) {
  reply_json(res, Json{{"detail", detail}}, status);
}

// A whole number as the framework's parameter validation reads one: optional blanks around an
// optional sign and digits. Nullopt for anything else, or beyond 64 bits.
std::optional<std::int64_t> whole_number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The `days` query parameter (365 when absent). Anything else than a whole number is refused
// with the framework's validation answer (422) before the report runs.
std::optional<std::int64_t> days_param(const httplib::Request& req, httplib::Response& res) {
  if (!req.has_param("days")) return 365;
  if (const auto days = whole_number(req.get_param_value("days"))) return days;
  reply_json(
      res,
      R"({"detail":[{"loc":["query","days"],"msg":"value is not a valid integer","type":"type_error.integer"}]})",
      422);
  return std::nullopt;
}

std::string text_param(const httplib::Request& req, const char* key) {
  return req.has_param(key) ? req.get_param_value(key) : std::string();
}

// `value` as compact JSON with the member `key`, where it holds null, written as `text`: a
// report's largest part comes as text, copied in rather than built as a value.
std::string answer_with_text(const Json& value, std::string_view key, const std::string& text) {
  std::string out;
  out.reserve(text.size() + 64 * 1024);
  out += '{';
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (out.size() > 1) out += ',';
    json_text::append_string(out, it.key());
    out += ':';
    if (it.key() == key && it.value().is_null())
      out += text;
    else
      out += compact_json(it.value());
  }
  out += '}';
  return out;
}

// Declared first in a handler, so it acts after the handler's values are gone: a large answer's
// working memory (its threads, its values, most of it freed on worker threads of their own) goes
// back to the system instead of staying resident in the allocator's free lists.
class TrimAfterLargeAnswer {
 public:
  explicit TrimAfterLargeAnswer(const httplib::Response& res) : res_(res) {}
  ~TrimAfterLargeAnswer() {
    if (res_.body.size() >= kLarge) ::malloc_trim(0);
  }
  TrimAfterLargeAnswer(const TrimAfterLargeAnswer&) = delete;
  TrimAfterLargeAnswer& operator=(const TrimAfterLargeAnswer&) = delete;

 private:
  static constexpr std::size_t kLarge = 1 << 20;
  const httplib::Response& res_;
};

}  // namespace

void get_relationship_intelligence(ApiContext& ctx, const httplib::Request& req,
                                   httplib::Response& res) {
  const TrimAfterLargeAnswer trim(res);
  const auto days = days_param(req, res);
  if (!days) return;
  std::optional<ReportAsOf> as_of;
  if (!read_as_of_param(req, res, as_of)) return;
  if (!load_data_if_exists(ctx)) return reply_detail(res, 503, kNotLoadedLong);
  const auto data = ctx.data();
  if (!data->builder) return reply_detail(res, 503, kNoBuilder);
  const std::string email = contact_key(req.matches[1].str());
  if (email.empty()) return reply_detail(res, 400, "Email address required");

  const auto at = report_as_of_time(as_of, *data, ReportClock::now());
  const auto addresses = report_addresses_of(ctx, *data);
  const People* people = addresses->people.get();
  const auto index = make_listed_contact_index(data, addresses);
  const auto threads =
      make_report_threads(_get_contact_threads(email, *days, index.get(), at, people));
  std::string history;
  Json report =
      build_relationship_report(email, threads, people->owner(), coverage_of(*data),
                                now_local_timestamp(), people, &addresses->book, &history);
  // Only a requested value adds the record: answers without one stay as they were.
  if (as_of) report["asOf"] = as_of_record(*as_of, at, *data, *days);
  const Json& summary = report["summary"];
  const long long messages = summary.is_null() ? 0 : summary["totalMessages"].get<long long>();
  logging::info("REL-INTEL: email=" + email + " threads=" + std::to_string(threads.size()) +
                " messages=" + std::to_string(messages) + " days=" + std::to_string(*days));
  reply_json(res, answer_with_text(report, "threadHistory", history));
}

void serve_relationship_intelligence_page(ApiContext& ctx, const httplib::Request&,
                                          httplib::Response& res) {
  serve_page(ctx, "kivrel_relationship_intelligence.html", res, [](const std::string& path) {
    return "<h1>Relationship Intelligence report page not found</h1>"
           "<p>kivrel_relationship_intelligence.html not found at: " +
           path + "</p><p>This file will be added in KD-10 step 2.</p>";
  });
}

void get_project_brief(ApiContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const TrimAfterLargeAnswer trim(res);
  const auto days = days_param(req, res);
  if (!days) return;
  std::optional<ReportAsOf> as_of;
  if (!read_as_of_param(req, res, as_of)) return;
  if (!load_data_if_exists(ctx)) return reply_detail(res, 503, "Data not yet loaded");
  const auto data = ctx.data();
  if (!data->builder) return reply_detail(res, 503, kNoBuilder);

  BriefScope scope{text_param(req, "q"), text_param(req, "domain"), *days};
  const auto index = make_scope_index(data);
  // The scope's window is held within years its date text can name anyway.
  const int window = static_cast<int>(std::clamp<std::int64_t>(*days, -2'900'000, 730'000));
  const auto at = report_as_of_time(as_of, *data, ReportClock::now());
  const auto threads =
      make_report_threads(_scope_threads_for_brief(scope.q, scope.domain, window, index.get(), at));
  std::vector<const ThreadNode*> roots;
  roots.reserve(threads.size());
  for (const ReportThread& t : threads) roots.push_back(t.root.get());
  const auto addresses = report_addresses_of(ctx, *data);
  const People* people = addresses->people.get();
  Json open_items = _get_open_items(roots, people->owner(), 90, 2, at, people);
  std::string timeline;
  Json brief = build_project_brief(scope, threads, std::move(open_items), coverage_of(*data),
                                   now_local_timestamp(), people, &addresses->book, &timeline);
  if (as_of) brief["asOf"] = as_of_record(*as_of, at, *data, window);
  logging::info("PROJECT-BRIEF: q='" + scope.q + "' domain='" + scope.domain +
                "' days=" + std::to_string(*days) + " threads=" + std::to_string(threads.size()) +
                " messages=" + std::to_string(brief["scope"]["messageCount"].get<long long>()));
  reply_json(res, answer_with_text(brief, "timeline", timeline));
}

void serve_project_brief_page(ApiContext& ctx, const httplib::Request&, httplib::Response& res) {
  serve_page(ctx, "kivrel_project_brief.html", res, [](const std::string& path) {
    return "<h1>Project Brief report page not found</h1><p>kivrel_project_brief.html not found "
           "at: " +
           path + "</p><p>This file will be added in KD-7 step 2.</p>";
  });
}

}  // namespace kivrel::api
