/*
 * Answers the questions a client asks about the running program: whether it is alive, what data is
 * loaded, how far an export has got, and whether a message can be opened in Outlook. health
 * reports on the data as it stands, while get_meta first tries to load it and refuses to describe
 * data once an integrity failure is set. get_meta also joins in values from config.json and uses
 * up the skipped-refresh flag file, so calling it has a side effect. open_email is the one handler
 * here that talks to the mailbox layer.
 */
#include "api/control/status_endpoints.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "api/frame/api_context.h"
#include "api/frame/json_reply.h"
#include "api/loading/snapshot_loader.h"
#include "foundation/config_manager.h"
#include "foundation/console.h"
#include "foundation/error_codes.h"
#include "foundation/logging.h"
#include "foundation/version.h"
#include "outlook/installation.h"
#include "storage/export_progress.h"

namespace kivrel::api {

namespace {

using Json = nlohmann::ordered_json;

// The value at a dotted path of the configuration, or null.
Json config_value(const Json& config, std::initializer_list<const char*> path) {
  // Goes down one key at a time and stops with null as soon as a level is missing or is not an
  // object. The pointer moves through the caller's configuration without copying, and only the
  // value found is copied out.
  const Json* at = &config;
  for (const char* key : path) {
    if (!at->is_object()) return nullptr;
    const auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return *at;
}

Json integrity_answer() {
  Json extra;
  extra["error"] = "snapshot_tampered";
  extra["appVersion"] = kProgramVersion;
  return emit(SV::SNAP_002, extra);
}

std::string id_prefix(const std::string& id) {
  // Keeps log lines short. An id of fewer than 50 characters comes back whole.
  return id.substr(0, 50);
}

}  // namespace

bool _check_auto_refresh_skipped_flag(const std::filesystem::path& data_dir) {
  const auto flag = data_dir / ".auto_refresh_skipped_outlook";
  std::error_code ec;
  // The error_code overloads keep file system errors from throwing, and an error while looking
  // counts as no flag. When the delete fails, the next call finds the file and returns true again.
  if (!std::filesystem::exists(flag, ec)) return false;
  std::filesystem::remove(flag, ec);  // a failed delete is ignored
  return true;
}

void health(ApiContext& ctx, const httplib::Request&, httplib::Response& res) {
  // Taken once and used for each figure, so the event and thread counts come from the same data.
  const auto data = ctx.data();
  Json body;
  body["status"] = "ok";
  body["version"] = kProgramVersion;
  body["exportVersion"] = data->export_version;
  body["totalEvents"] = data->events->size();
  body["totalThreads"] = data->threads.size();
  reply_json(res, json_text(body));
}

void get_meta(ApiContext& ctx, const httplib::Request&, httplib::Response& res) {
  if (ctx.integrity_failure) return reply_json(res, json_text(integrity_answer()));
  load_data_if_exists(ctx);
  // Checked a second time because the load just above can itself set the failure.
  if (ctx.integrity_failure) return reply_json(res, json_text(integrity_answer()));

  // Stays an empty object when the file cannot be read: the lookups below then give null, and the
  // rest of the answer is still sent.
  Json config = Json::object();
  try {
    config = config::ConfigStore(ctx.data_path("config.json")).load();
  } catch (const std::exception& e) {
    logging::warning(std::string("Could not read configuration for /meta: ") + e.what());
  }
  const Json mailbox = config_value(config, {"mailbox", "account_name"});
  // Fetched after load_data_if_exists, so that it shows what that call brought in.
  const auto data = ctx.data();
  const EventArray& events = *data->events;

  // This short answer returns before the skipped-refresh flag is read, so the flag file waits for
  // a call that has events to report.
  if (events.empty()) {
    console::print("[DEBUG] /meta returning 0 events (RAW_EVENTS is empty)");
    Json body;
    body["eventCount"] = 0;
    body["threadCount"] = 0;
    body["dateRange"] = {{"earliest", nullptr}, {"latest", nullptr}};
    body["mailboxName"] = mailbox;
    body["appVersion"] = kProgramVersion;
    return reply_json(res, json_text(body));
  }
  console::print("[DEBUG] /meta returning " + std::to_string(events.size()) + " events, " +
                 std::to_string(data->threads.size()) + " threads");
  const MetaCache& cache = data->meta_cache();
  const Json& meta = data->export_metadata;
  auto meta_value = [&](const char* key) -> Json {
    const auto it = meta.find(key);
    return it == meta.end() ? Json() : *it;
  };

  Json body;
  body["eventCount"] = events.size();
  body["threadCount"] = data->threads.size();
  // latest is dereferenced on the strength of earliest alone, so the cache must set the two
  // together. Without dates the whole range is null, whereas the empty answer above sends an
  // object with two nulls.
  body["dateRange"] =
      cache.earliest ? Json{{"earliest", *cache.earliest}, {"latest", *cache.latest}} : Json();
  body["mailboxName"] = mailbox;
  body["threadingStats"] = {{"withMessageId", cache.with_message_id},
                            {"withInReplyTo", cache.with_in_reply_to},
                            {"withCC", cache.with_cc}};
  body["exportMetadata"] = meta;
  body["exportTime"] = meta_value("export_time");
  body["lastIncrementalRefresh"] = meta_value("last_incremental_refresh");
  body["appVersion"] = kProgramVersion;
  body["latestVersion"] = config_value(config, {"updates", "latest_version"});
  body["downloadUrl"] = config_value(config, {"updates", "download_url"});
  const Json check = config_value(config, {"updates", "check_on_startup"});
  body["checkOnStartup"] = check.is_null() ? Json(true) : check;
  // The check deletes the file, so normally just one answer reports the skipped refresh.
  body["autoRefreshSkipped"] = _check_auto_refresh_skipped_flag(ctx.data_dir);
  const Json skipped = meta_value("skipped_folders");
  body["skippedFolders"] = skipped.is_null() ? Json::array() : skipped;
  reply_json(res, json_text(body));
}

void get_export_progress(ApiContext& ctx, const httplib::Request&, httplib::Response& res) {
  reply_json(res, json_text(read_progress(ctx.data_path(kExportProgressFileName))));
}

void open_email(ApiContext& ctx, const httplib::Request& req, httplib::Response& res) {
  if (!req.has_param("entry_id")) {
    // Sent as ready-made text with status 422, before any contact with Outlook.
    return reply_json(
        res,
        R"({"detail":[{"loc":["query","entry_id"],"msg":"field required","type":"value_error.missing"}]})",
        422);
  }
  const std::string entry_id = req.get_param_value("entry_id");
  Json body;
  try {
    // Declared first and therefore destroyed last, after the application, namespace and item
    // objects that are used within the session.
    outlook::ComSession session;
    if (!ctx.installation) throw std::runtime_error("no mailbox layer configured");
    const outlook::Application app = ctx.installation->create_application();
    const outlook::Namespace ns = app.GetNamespace("MAPI");
    // The inner try separates a message that cannot be opened from a failed connection, which the
    // outer handler reports with another text.
    try {
      const outlook::Item item = ns.GetItemFromID(entry_id);
      item.Display();
      const outlook::Value subject = item.Subject();
      logging::info("Opened email with EntryID: " + id_prefix(entry_id) + "...");
      body["success"] = true;
      body["message"] = "Email opened in Outlook";
      body["subject"] = subject.is_empty() ? std::string("(no subject)") : subject.to_text();
    } catch (const std::exception& e) {
      logging::error("Failed to open email with EntryID " + id_prefix(entry_id) + ": " + e.what());
      body["success"] = false;
      // The message was found, but its private copy has nowhere to go: that is what to say.
      const auto* blocked = dynamic_cast<const outlook::OutlookError*>(&e);
      body["error"] = blocked && blocked->hresult() == outlook::hresult::kAccessDenied
                          ? blocked->text()
                          : "Could not find email with this EntryID. It may have been deleted or "
                            "moved.";
      body["details"] = e.what();
    }
  } catch (const std::exception& e) {
    logging::error(std::string("Failed to connect to Outlook: ") + e.what());
    // Starts from an empty body, so that no field set before the failure is left in this answer.
    body = Json();
    body["success"] = false;
    body["error"] = "Could not connect to Outlook. Make sure Outlook is installed and running.";
    body["details"] = e.what();
  }
  reply_json(res, json_text(body));
}

}  // namespace kivrel::api
