/*
 * Answers two requests about the loaded snapshot as evidence: a custody manifest as a download,
 * and a JSON record of hashes and control numbers. Both load the data if needed and then work from
 * one `ctx.data()` result, so rows, metadata and counts belong to the same load. The manifest
 * takes its threads from the whole snapshot or from a repeat of the thread search; the evidence
 * answer builds a manifest of one thread, so its rows hash comes from the same code. Both state
 * the snapshot file's hash, which requests share through a cache under its own mutex.
 */
#include "api/control/evidence_endpoints.h"

#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "api/frame/api_context.h"
#include "api/frame/json_reply.h"
#include "api/loading/snapshot_loader.h"
#include "api/report/people_cache.h"
#include "api/search/event_facts.h"
#include "api/search/query_syntax.h"
#include "api/search/thread_filters.h"
#include "foundation/config_manager.h"
#include "foundation/logging.h"
#include "foundation/unicode_text.h"
#include "indexer/custody_manifest.h"

namespace kivrel::api {

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The sealed file's hash, kept while its size and time stay the same: hashing a large snapshot
// for every report page would cost more than the page.
struct SealedHash {
  std::mutex mutex;
  // Path, size and time are the key of the cached hash: all three must match before `sha256` is
  // reused. An empty `sha256` means that nothing has been hashed yet.
  fs::path path;
  std::uintmax_t size = 0;
  fs::file_time_type time{};
  std::string sha256;
};

// One cache for the process, built on first use; the language guarantees a single initialisation
// even when two requests arrive together.
SealedHash& sealed_hash_cache() {
  static SealedHash cache;
  return cache;
}

// The hash of the snapshot file the loaded data came from; empty when the file is gone or has
// been replaced by a newer one since (the next load picks that up).
std::string loaded_snapshot_sha256(ApiContext& ctx) {
  // The time is read first, compared with the load's time and read once more after hashing, so the
  // result belongs to one unchanged file and not to a mix of two. A file system error at any step
  // gives the empty answer.
  std::error_code ec;
  const auto time = fs::last_write_time(ctx.data_file, ec);
  if (ec) return {};
  const auto size = fs::file_size(ctx.data_file, ec);
  if (ec) return {};
  {
    // Held for the comparison only and released before the hashing, so a long hash does not hold
    // up a load. The two mutexes are never held together here.
    std::lock_guard lock(ctx.load_mutex);
    if (!ctx.last_load_time || *ctx.last_load_time != time) return {};
  }
  SealedHash& cache = sealed_hash_cache();
  // Held through the hashing: a second request for the same file waits and then finds the result
  // instead of reading the whole file again.
  std::lock_guard lock(cache.mutex);
  if (cache.path == ctx.data_file && cache.size == size && cache.time == time &&
      !cache.sha256.empty())
    return cache.sha256;
  auto sha = custody::file_sha256_hex(ctx.data_file);
  // A file replaced while it was read shows another time now. Its hash is then neither stored nor
  // returned, and the earlier cache entry stays.
  const auto after = fs::last_write_time(ctx.data_file, ec);
  if (!sha || ec || after != time) return {};
  cache.path = ctx.data_file;
  cache.size = size;
  cache.time = time;
  cache.sha256 = *sha;
  return cache.sha256;
}

// Metadata that is no object, a missing key and a value that is not a string all give empty text,
// so callers have one case to test.
std::string metadata_text(const Json& metadata, const char* key) {
  if (!metadata.is_object()) return {};
  const auto it = metadata.find(key);
  return it != metadata.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An unreadable configuration does not stop an export: numbering and custodian are then worked out
// from an empty object, and the log says so.
Json load_config_quietly(const ApiContext& ctx) {
  try {
    return config::ConfigStore(ctx.data_path("config.json")).load();
  } catch (const std::exception& e) {
    logging::warning(std::string("Configuration unreadable for the manifest: ") + e.what());
    return Json::object();
  }
}

// The threads the thread search lists for this request, every one of them, newest first: the
// same selection as the search (query, filters), without its page.
std::vector<const ThreadNode*> searched_threads(ApiContext& ctx, const LoadedData& data,
                                                const httplib::Request& req,
                                                const ThreadFilters& filters) {
  const ThreadSearchIndex& index = data.search_index;
  const std::string q = query_of(req);
  const bool narrowed = filters.narrows();
  // Worked out once for all threads, and only when a filter is set; otherwise the set stays empty
  // and the loop must not consult it.
  const EventSet passing =
      narrowed ? passing_events(*data.events, data.event_facts(), filters) : EventSet();
  // A query without a word in it is not matched at all. The people pointer is guaranteed only for
  // the duration of the `match_query` call.
  const QueryMatch match = unicode::words(q).empty()
                               ? QueryMatch()
                               : match_query(index, *data.events, q, extended_syntax(req),
                                             query_people(ctx, data, req).get(), &data.gap_events);
  std::vector<const ThreadNode*> out;
  for (std::uint32_t t : index.newest_first()) {
    if (!match.thread_selected(index, t)) continue;
    // One passing event is enough to keep a thread: with events 4 and 9 of which only 9 passes,
    // the whole thread is listed, event 4 included.
    if (narrowed) {
      const auto members = index.thread_events(t);
      if (std::none_of(members.begin(), members.end(),
                       [&](std::uint32_t e) { return passing.contains(e); }))
        continue;
    }
    // An entry without a root node has no rows to give and is left out.
    if (const ThreadNode* root = index.entry(t).root) out.push_back(root);
  }
  return out;
}

// What chose the rows, as the header names it: the search's own parameters.
std::string query_description(const httplib::Request& req, bool whole) {
  if (whole) return "(whole snapshot)";
  std::string out;
  for (const auto& [key, value] : req.params) {
    if (key == "form" || key == "part") continue;
    if (!out.empty()) out += "; ";
    out += key + "=" + value;
  }
  return out;
}

void reply_detail(httplib::Response& res, int status, std::string detail) {
  reply_json(res, Json{{"detail", std::move(detail)}}, status);
}

}  // namespace

// Checks the parameters before it touches the data, so a wrong `form` is answered with 422 even
// while nothing is loaded. A missing `form` means CSV.
void get_manifest(ApiContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::string form_text = req.has_param("form") ? req.get_param_value("form") : "csv";
  const auto form = custody::manifest_form_named(form_text);
  if (!form) {
    reply_detail(res, 422, "form must be csv or dat");
    return;
  }
  const bool header_only = req.has_param("part") && req.get_param_value("part") == "header";
  const auto filters = read_thread_filters(req, res);
  if (!filters) return;
  if (!load_data_if_exists(ctx)) {
    reply_detail(res, 503, "Data not yet loaded — please wait for indexing to complete");
    return;
  }
  // The roots below are raw pointers into this data, so it must be held at least until the
  // manifest is built.
  const auto data = ctx.data();
  if (!data->builder) {
    reply_detail(res, 503, "Thread builder not initialised");
    return;
  }
  // A query without words counts as no query; together with filters that narrow nothing it selects
  // the whole snapshot, and the search is not repeated.
  const bool whole = unicode::words(query_of(req)).empty() && !filters->narrows();
  const std::vector<const ThreadNode*> roots =
      whole ? data->threads : searched_threads(ctx, *data, req, *filters);
  const Json config = load_config_quietly(ctx);
  const std::string custodian = custody::custodian_of(config, data->export_metadata);
  const custody::Manifest manifest =
      custody::build_manifest(roots, custody::control_numbering(config), custodian);
  // The hash is empty when the file was replaced after the load; the rows still come from the
  // loaded data.
  custody::ManifestHeader header =
      custody::header_from_snapshot(data->export_metadata, loaded_snapshot_sha256(ctx), custodian);
  header.query = query_description(req, whole);

  const bool csv = *form == custody::ManifestForm::kCsv;
  std::string name = "selvarin-manifest";
  std::string body, type;
  // The CSV is built with the header. The DAT is built from the rows alone, which is why its
  // header is a part to be fetched separately.
  if (csv) {
    body = custody::manifest_csv(manifest, header);
    type = "text/csv; charset=utf-8";
    name += ".csv";
  } else if (header_only) {
    body = custody::manifest_dat_header(manifest, header);
    type = "text/plain; charset=utf-8";
    name += ".header.txt";
  } else {
    body = custody::manifest_dat(manifest);
    type = "application/octet-stream";
    name += ".dat";
  }
  // The side file is the DAT's own; its export is the DAT's.
  if (ctx.logging_enabled && !header_only) {
    ctx.activity->log("export", {{"format", csv ? "manifest csv" : "manifest dat"},
                                 {"count", manifest.threads},
                                 {"messages", manifest.messages},
                                 {"attachments", manifest.attachments},
                                 {"query", header.query},
                                 {"rowsSha256", manifest.rows_sha256}});
  }
  res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
  // Sent with each form, so a DAT, built without the header, still arrives with the hash of its
  // rows.
  res.set_header("X-Manifest-Rows-Sha256", manifest.rows_sha256);
  res.set_content(std::move(body), type);
}

void get_evidence(ApiContext& ctx, const httplib::Request& req, httplib::Response& res) {
  if (!load_data_if_exists(ctx)) {
    reply_detail(res, 503, "Data not yet loaded — please wait for indexing to complete");
    return;
  }
  const auto data = ctx.data();
  Json body;
  const std::string sha = loaded_snapshot_sha256(ctx);
  // Unknown values are written as null rather than left out, here and in the message records, so a
  // reader finds the same keys each time.
  body["snapshotSha256"] = sha.empty() ? Json() : Json(sha);
  const std::string built = metadata_text(data->export_metadata, "export_time");
  body["indexedAt"] = built.empty() ? Json() : Json(built);
  const Json config = load_config_quietly(ctx);
  const custody::ControlNumbering numbering = custody::control_numbering(config);
  const auto message_record = [&](const EventRecord& e) {
    Json m;
    m["emailId"] = e.id ? Json(*e.id) : Json();
    const std::string number = custody::control_number_text(numbering, e.control_number);
    m["controlNumber"] = number.empty() ? Json() : Json(number);
    m["sha256"] = e.sha256 ? Json(*e.sha256) : Json();
    m["md5"] = e.md5 ? Json(*e.md5) : Json();
    return m;
  };
  if (req.has_param("thread")) {
    const std::string id = req.get_param_value("thread");
    const auto root = data->builder ? data->builder->get_thread_by_id(id) : nullptr;
    if (!root) {
      reply_detail(res, 404, "Thread not found: " + id);
      return;
    }
    // A single root goes through the same builder as an export, which makes the counts and the
    // rows hash comparable with a manifest of this thread alone.
    const ThreadNode* roots[] = {root.get()};
    const custody::Manifest manifest = custody::build_manifest(
        roots, numbering, custody::custodian_of(config, data->export_metadata));
    body["threadId"] = id;
    body["messageCount"] = manifest.messages;
    body["attachmentCount"] = manifest.attachments;
    body["rowsSha256"] = manifest.rows_sha256;
    body["withoutHashes"] = manifest.without_hashes;
    Json messages = Json::array();
    // Depth first with an explicit stack, so a long reply chain does not deepen the call stack.
    // Children are pushed in reverse: for replies A and B, B goes on first, so A and everything
    // below it comes out before B.
    std::vector<const ThreadNode*> stack{root.get()};
    while (!stack.empty()) {
      const ThreadNode* n = stack.back();
      stack.pop_back();
      messages.push_back(message_record(*n->event));
      for (auto c = n->children.rbegin(); c != n->children.rend(); ++c) stack.push_back(*c);
    }
    body["messages"] = std::move(messages);
  }
  reply_json(res, body);
}

}  // namespace kivrel::api
