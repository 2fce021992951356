#include "api/report/report_endpoints.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "api/frame/api_context.h"
#include "api/frame/json_reply.h"
#include "api/frame/page_serving.h"
#include "api/loading/snapshot_loader.h"
#include "api/report/people_cache.h"
#include "api/report/report_as_of_param.h"
#include "api/search/duplicate_groups.h"
#include "api/search/thread_gaps_view.h"
#include "foundation/local_time.h"
#include "foundation/logging.h"
#include "reports/audit_trail.h"

namespace kivrel::api {

namespace {

// The framework's plain HTTP error: an object whose only key is `detail`.
void reply_report_detail(httplib::Response& res, int status, const std::string& detail) {
  reply_json(res, nlohmann::ordered_json{{"detail", detail}}, status);
}

// The first `n` characters of UTF-8 text, never cutting one in half.
std::string first_characters(const std::string& text, std::size_t n) {
  std::size_t end = 0;
  for (std::size_t chars = 0; end < text.size() && chars < n; ++chars) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

}  // namespace

void get_audit_trail(ApiContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::string thread_id = req.matches[1];
  std::optional<ReportAsOf> as_of;
  if (!read_as_of_param(req, res, as_of)) return;
  if (!load_data_if_exists(ctx)) {
    reply_report_detail(res, 503, "Data not yet loaded — please wait for indexing to complete");
    return;
  }
  const auto data = ctx.data();
  if (!data->builder) {
    reply_report_detail(res, 503, "Thread builder not initialised");
    return;
  }
  const auto root = data->builder->get_thread_by_id(thread_id);
  if (!root) {
    reply_report_detail(res, 404, "Thread not found: " + thread_id);
    return;
  }
  nlohmann::ordered_json trail =
      _build_audit_trail(thread_id, *root, data->export_metadata, now_local_timestamp());
  // The trail shows the forms the mail wrote; a form that belongs to another person's address
  // says whose it is.
  const auto people = people_of(ctx, *data);
  if (!people->empty())
    for (auto& [address, actor] : trail["participants"].items())
      if (const std::string person = people->person_of(address); person != address)
        actor["person"] = person;
  // The trail has no window to move; like the other reports it says which moment was asked for.
  if (as_of)
    trail["asOf"] = as_of_record(*as_of, report_as_of_time(as_of, *data, Clock::now()), *data, {});
  // gaps=1: the messages the thread names but the mailbox lacks, with their evidence.
  if (req.has_param("gaps") && req.get_param_value("gaps") == "1") {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    if (data->gaps)
      for (std::uint32_t m : missing_of_tree(*data->gaps, *data->events, *root))
        list.push_back(missing_record(*data->gaps, *data->events, m));
    trail["gaps"] = {{"missingCount", list.size()}, {"missing", std::move(list)}};
  }
  // duplicates=1: per message its other locations and "same id, different content".
  if (req.has_param("duplicates") && req.get_param_value("duplicates") == "1")
    trail["duplicates"] = duplicate_marks(*duplicate_groups(data), *data->events, *root);
  logging::info("AUDIT-TRAIL: thread=" + first_characters(thread_id, 20) +
                "... messages=" + std::to_string(trail["thread"]["messageCount"].get<long long>()) +
                " actors=" + std::to_string(trail["participants"].size()));
  reply_json(res, trail);
}

void serve_audit_trail_page(ApiContext& ctx, const httplib::Request&, httplib::Response& res) {
  serve_page(ctx, "kivrel_audit_trail.html", res, [](const std::string& path) {
    return "<h1>Audit Trail report page not found</h1><p>kivrel_audit_trail.html not found at: " +
           path + "</p><p>This file will be added in KD-2.</p>";
  });
}

}  // namespace kivrel::api
