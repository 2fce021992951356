#include "api/control/diagnostics_endpoints.h"

#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "api/frame/api_context.h"
#include "api/frame/json_reply.h"
#include "foundation/activity_logger.h"
#include "foundation/atomic_file.h"
#include "foundation/local_time.h"
#include "foundation/logging.h"
#include "foundation/private_files.h"
#include "foundation/text_format.h"

namespace kivrel::api {

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// A report is a page's form: far below this. A larger body is refused before it is parsed,
// so that no caller fills the data directory.
constexpr size_t kMaxBugReportBytes = 1024 * 1024;

// Choosing a free name and writing the file are one step for the reports of this process.
std::mutex& bug_report_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void log_ui_error(ApiContext&, const httplib::Request& req, httplib::Response& res) {
  const auto body = json_object_body(req, res);
  if (!body) return;
  std::string message;
  if (const auto it = body->find("message"); it != body->end()) {
    message = it->is_string() ? it->get<std::string>() : display_text(*it);
  }
  logging::error("[UI ERROR] " + message);
  reply_json(res, Json{{"status", "logged"}});
}

void save_bug_report(ApiContext& ctx, const httplib::Request& req, httplib::Response& res) {
  if (req.body.size() > kMaxBugReportBytes) {
    return reply_json(res, Json{{"detail", "Bug report too large (at most 1 MiB)"}}, 413);
  }
  const auto body = json_object_body(req, res);
  if (!body) return;
  try {
    const fs::path folder = ctx.data_path("bug_reports");
    make_private_dir(folder);
    const std::string stamp = format_local_time(Clock::now(), "%Y%m%d_%H%M%S");
    // Non-ASCII as \u escapes; texts that are not valid UTF-8 are replaced, never refused.
    const std::string content = body->dump(2, ' ', true, nlohmann::json::error_handler_t::replace);
    std::string name;
    {
      std::lock_guard lock(bug_report_mutex());
      name = "bug_report_" + stamp + ".json";
      for (int n = 2; fs::exists(folder / name); ++n) {
        name = "bug_report_" + stamp + "_" + std::to_string(n) + ".json";
      }
      write_file_atomically(folder / name, content);
    }
    const fs::path path = folder / name;
    reply_json(res, Json{{"success", true},
                         {"filename", name},
                         {"filepath", path.string()},
                         {"absolute_path", fs::absolute(path).string()},
                         {"message", "Bug report saved successfully"}});
  } catch (const std::exception& e) {
    reply_json(res, Json{{"success", false}, {"error", e.what()}});
  }
}

void snapshot_activity_logs(ApiContext& ctx, const httplib::Request&, httplib::Response& res) {
  if (!ctx.logging_enabled || !ctx.activity) {
    return reply_json(res, Json{{"success", false}, {"error", "Logging not enabled"}});
  }
  try {
    const std::string path = ctx.activity->snapshot();
    // The activity log answers an empty path when it could not write the file.
    if (path.empty()) {
      return reply_json(
          res, Json{{"success", false}, {"error", "Could not write the activity log snapshot"}});
    }
    reply_json(res, Json{{"success", true},
                         {"snapshot_file", path},
                         {"absolute_path", fs::absolute(path).string()},
                         {"entries", ctx.activity->buffered()}});
  } catch (const std::exception& e) {
    reply_json(res, Json{{"success", false}, {"error", e.what()}});
  }
}

}  // namespace kivrel::api
