/*
 * Starts index runs from the web page, saves settings for a re-index after a restart, reports
 * participant statistics and ends the process. A refresh runs on a background thread that shares
 * `RefreshState` with the handlers: `trigger_refresh` sets `running`, `run_indexer` clears it, and
 * the answer leaves without waiting for the run. `reindex_emails` indexes nothing itself; it
 * writes the configuration and a flag file. The handlers report the refusals they word themselves
 * in the JSON answer, under `status` or `success`.
 */
#include "api/control/refresh_endpoints.h"

#include <httplib.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "api/frame/api_context.h"
#include "api/frame/json_reply.h"
#include "foundation/activity_logger.h"
#include "foundation/atomic_file.h"
#include "foundation/background_thread.h"
#include "foundation/console.h"
#include "foundation/local_time.h"
#include "foundation/logging.h"
#include "foundation/text_format.h"
#include "indexer/kivrel_pellwick_export_enhanced.h"
#include "indexer/run_lock.h"
#include "outlook/outlook.h"
#include "storage/secrets_store.h"
#include "storage/snapshot_file.h"

namespace kivrel::api {

namespace {

using Json = nlohmann::ordered_json;

const std::string kRule(60, '=');

// The failure is told by the `status` field; callers pass no HTTP status along with it.
Json error_answer(const std::string& message) {
  return Json{{"status", "error"}, {"message", message}};
}

std::string capitalised(std::string s) {
  // The cast matters because `toupper` is undefined for negative values, which a plain `char`
  // beyond ASCII can have. Only the first byte changes: `incremental` becomes `Incremental`.
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

// Step 4 of the worker: the new snapshot's count into `last_indexed`.
void update_count(RefreshState& state) {
  // Held over both counting and saving, so of two updates under this mutex the later one also
  // writes the later count.
  std::lock_guard guard(state.count_mutex);
  try {
    LocalSecretsStore secrets;
    // The count is taken from the snapshot file itself, not from what the run reported. A failure
    // here is only logged, since the index run has already finished.
    const SnapshotCountResult r =
        count_snapshot_events(state.data_dir / kSnapshotFileName, secrets);
    if (!r.count) throw std::runtime_error(r.error);
    const auto count = static_cast<long long>(*r.count);
    config::update_last_indexed(count, state.config);
    logging::info("[REFRESH THREAD] last_indexed updated: " + with_thousands(count) + " emails");
  } catch (const std::exception& e) {
    logging::warning(std::string("[REFRESH THREAD] Could not update last_indexed: ") + e.what());
  }
}

// The body of the background thread. No exception may get past the handlers: it would skip the
// last line, `running` would stay true and each later refresh would be refused.
void run_indexer(const std::shared_ptr<RefreshState>& state,
                 const std::function<void(indexer::RunMode)>& run, indexer::RunMode mode) {
  const std::string name = indexer::run_mode_name(mode);
  try {
    // COM is initialised per thread, so the session is opened here on the worker and not in the
    // request handler.
    outlook::ComSession session;
    logging::info("[REFRESH THREAD] COM initialized, calling main(mode='" + name + "')");
    run(mode);
    logging::info("[REFRESH THREAD] Indexer completed successfully");
    // Done while `running` is still true, so no refresh started through this state can replace the
    // snapshot while it is being counted.
    update_count(*state);
  } catch (const std::exception& e) {
    logging::log_failure(logging::Level::kError,
                         std::string("[REFRESH THREAD] Indexer failed with exception: ") + e.what(),
                         std::string("RuntimeError: ") + e.what());
  } catch (...) {
    logging::error("[REFRESH THREAD] Indexer failed with exception: unknown failure");
  }
  state->running = false;
}

// An empty limit means unlimited and is described through `kNoItemLimit`, the value that also goes
// into the configuration.
std::string limit_display(std::optional<long long> limit) {
  return config::describe_item_limit(limit.value_or(config::kNoItemLimit));
}

}  // namespace

// `config` is built from the member `data_dir`, because `dir` has been moved from by then. Members
// are initialised in the order of their declaration, so `data_dir` must stay declared before
// `config`.
RefreshState::RefreshState(std::filesystem::path dir, std::function<void(indexer::RunMode)> r)
    : data_dir(std::move(dir)), config(data_dir / "config.json"), run(std::move(r)) {}

// Defined here because deleting the owned `Indexer` needs its complete type, which this file
// includes.
RefreshState::~RefreshState() = default;

// A function given to the constructor wins. Otherwise one `Indexer` is built on first use, under
// the lock so that two requests cannot build two, and is reused for later runs.
std::function<void(indexer::RunMode)> RefreshState::runner() {
  if (run) return run;
  std::lock_guard lock(indexer_mutex_);
  if (!own_) {
    // Static because the environment keeps its address beyond this call. The stream is empty, so a
    // read from it ends at once instead of waiting for a person.
    static std::istringstream no_console_input;  // a server has no console to ask on
    indexer::IndexerEnvironment env;
    env.data_dir = data_dir;
    env.logs_dir = data_dir / "logs";
    env.config = &config;
    env.installation = installation;
    env.input = &no_console_input;
    own_ = std::make_unique<indexer::Indexer>(std::move(env));
  }
  // The returned function holds a plain pointer, valid only while this `RefreshState` lives. The
  // worker thread ensures that by holding the state as a shared pointer.
  indexer::Indexer* own = own_.get();
  return [own](indexer::RunMode mode) { own->run(mode); };
}

void trigger_refresh(ApiContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const auto body = json_object_body(req, res);
  if (!body) return;
  std::string mode_text = "incremental";
  if (const auto it = body->find("mode"); it != body->end()) {
    // A mode that is not a string is turned into its JSON text, so that a refusal can quote it: 5
    // gives "Invalid mode: 5".
    mode_text = it->is_string() ? it->get<std::string>() : it->dump();
  }
  const auto mode = indexer::parse_run_mode(mode_text);
  if (!mode) return reply_json(res, error_answer("Invalid mode: " + mode_text));

  // A shared copy, because the run goes on after this request has ended.
  const std::shared_ptr<RefreshState> state = ctx.refresh;
  logging::info("[REFRESH] Attempting to import indexer module...");
  std::function<void(indexer::RunMode)> run;
  try {
    run = state->runner();
  } catch (const std::exception& e) {
    logging::error(std::string("[REFRESH] Failed to import indexer: ") + e.what());
    return reply_json(res, error_answer(std::string("Failed to import indexer: ") + e.what()));
  }
  if (!run) {
    logging::error("[REFRESH] Indexer module has no 'main' function");
    return reply_json(res, error_answer("Indexer module missing main() function"));
  }
  logging::info("[REFRESH] Indexer module imported successfully");

  // Two runs would write the same snapshot and progress file: the second request is refused.
  // A run of the launcher's own (the first index) holds the run lock without this flag: it is
  // refused the same way rather than queued behind the lock while the answer says "started".
  bool busy = state->running.exchange(true);
  // `exchange` returned the old value, so of two requests arriving together only one sees false.
  // Only that one may take the flag back; a request that found it set must leave it to the run
  // that owns it.
  if (!busy && indexer::RunLock::is_held(state->data_dir / kSnapshotFileName)) {
    state->running = false;
    busy = true;
  }
  if (busy) {
    logging::warning("[REFRESH] Refused: a refresh is already running");
    return reply_json(res, error_answer("A refresh is already running. Wait for it to finish, "
                                        "then try again."));
  }
  try {
    logging::info("[REFRESH] Starting " + mode_text + " refresh in background thread");
    const std::string thread_name = "Indexer-" + mode_text;
    // State, function and mode are captured by value: nothing in the thread refers to this
    // handler's locals.
    start_background_thread(thread_name, [state, run, m = *mode] { run_indexer(state, run, m); });
    logging::info("[REFRESH] Thread started: " + thread_name);
  } catch (const std::exception& e) {
    // The worker never started and so cannot clear the flag; without this line no further refresh
    // would be accepted.
    state->running = false;
    logging::log_failure(logging::Level::kError,
                         std::string("[REFRESH] Failed to start refresh: ") + e.what(), e.what());
    return reply_json(res, error_answer(std::string("Failed to start refresh: ") + e.what()));
  }
  reply_json(res, Json{{"status", "started"},
                       {"mode", mode_text},
                       {"message", capitalised(mode_text) +
                                       " refresh started. Monitor progress at /progress"}});
}

void reindex_emails(ApiContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const auto body = json_object_body(req, res);
  if (!body) return;
  const auto refuse = [&res](const char* message) {
    reply_json(res, Json{{"success", false}, {"message", message}});
  };

  // A missing field means 180 days. A field that is present but holds no integer leaves `days`
  // empty and is refused, not replaced by the default.
  std::optional<long long> days = 180;
  if (const auto it = body->find("time_range_days"); it != body->end()) days = json_integer(*it);
  if (!days || !config::is_accepted_time_range(*days)) {
    return refuse("Invalid time range (must be 1-3650 days)");
  }
  // Three cases: a missing field means 2000, null means no limit, and a number must be at least 1.
  // From here on an empty `limit` means unlimited, never invalid.
  std::optional<long long> limit = 2000;
  if (const auto it = body->find("max_emails_per_folder"); it != body->end()) {
    if (it->is_null()) {
      limit.reset();
    } else {
      limit = json_integer(*it);
      if (!limit || *limit < 1) {
        return refuse("Invalid email limit (must be positive integer or null for unlimited)");
      }
    }
  }
  const std::string range = config::describe_time_range(*days);
  const std::string limit_text = limit_display(limit);

  try {
    config::ConfigStore(ctx.data_path("config.json")).update([&](Json& c) {
      c["first_run_complete"] = true;
      Json& indexing = c["indexing"];
      // A missing or damaged section is first filled with the defaults, so that the settings not
      // named here exist too. In an intact section only the two values below change.
      if (!indexing.is_object()) indexing = config::default_config()["indexing"];
      indexing["time_range_days"] = *days;
      indexing["max_items_per_folder"] = limit.value_or(config::kNoItemLimit);
    });
    console::print();
    console::print("[RE-INDEX] Config saved:");
    console::print("[RE-INDEX]   Time range: " + range);
    console::print("[RE-INDEX]   Email limit: " + limit_text + " per folder");
    console::print("[RE-INDEX]   first_run_complete = True");

    const auto flag = ctx.data_path(".refresh_requested");
    // A try of its own: the settings are already saved, so a flag file that cannot be written
    // gives a warning and the answer still reports success.
    try {
      write_file_atomically(flag, "Refresh requested at " + now_local_timestamp() +
                                      "\nTime range: " + range + "\nEmail limit: " + limit_text +
                                      "\n");
      console::print("[RE-INDEX] Created refresh flag: " + flag.string());
    } catch (const std::exception& e) {
      console::print(std::string("[RE-INDEX] Warning: Could not create refresh flag: ") + e.what());
    }
    console::print("[RE-INDEX] Settings saved. User must restart Selvarin to re-index.");
    reply_json(res, Json{{"success", true},
                         {"message", "Settings updated. Restart Selvarin to re-index " + range +
                                         " with " + limit_text + " email limit."}});
  } catch (const std::exception& e) {
    console::print_error(std::string("[ERROR] Re-index failed: ") + e.what());
    console::print_error(std::string("RuntimeError: ") + e.what());
    reply_json(res, Json{{"success", false}, {"message", e.what()}});
  }
}

void get_participant_stats(ApiContext& ctx, const httplib::Request&, httplib::Response& res) {
  const auto& state = *ctx.participant_stats;
  if (!state.ready()) return reply_json(res, Json{{"ready", false}});
  // Size and rows are both taken from this one result, so they describe the same table.
  const auto stats = state.current();
  Json map = Json::object();
  // Addresses are unique already: appended in order, without a lookup per key.
  auto& entries = map.get_ref<Json::object_t&>();
  // The ordered object is a vector of pairs, and an insert by key searches the entries before it:
  // 10,000 addresses would cost about 50 million comparisons. Appending skips that search, so it
  // depends on the addresses being unique.
  entries.reserve(stats->entries.size());
  for (const auto& [address, r] : stats->entries) {
    entries.emplace_back(address, Json{{"displayName", r.display_name},
                                       {"sentCount", r.sent_count},
                                       {"toCount", r.to_count},
                                       {"ccCount", r.cc_count},
                                       {"role", r.role},
                                       {"totalMessages", r.total_messages}});
  }
  reply_json(res, Json{{"ready", true}, {"stats", std::move(map)}});
}

void shutdown_kivrel(ApiContext& ctx, const httplib::Request&, httplib::Response& res) {
  console::print();
  console::print(kRule);
  console::print("[INFO] Shutdown requested via UI");
  // The activity log is closed now because the exit below runs no destructors. A failure is logged
  // and does not stop the shutdown.
  if (ctx.logging_enabled && ctx.activity) {
    try {
      ctx.activity->shutdown();
    } catch (const std::exception& e) {
      logging::warning(std::string("Activity log shutdown failed: ") + e.what());
    }
  }
  console::print("[INFO] Closing Selvarin...");
  console::print(kRule);
  // The answer leaves first; the end is immediate, with no clean-up, so the instance lock is
  // left behind for the next start to recognise as stale.
  const std::function<void(int)> exit_process = ctx.exit_process;
  std::thread([exit_process] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (exit_process) {
      exit_process(0);
    } else {
      std::_Exit(0);
    }
  }).detach();
  reply_json(res, Json{{"status", "success"}, {"message", "Shutting down..."}});
}

}  // namespace kivrel::api
