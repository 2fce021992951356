#include "api/loading/snapshot_loader.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "api/frame/api_context.h"
#include "foundation/config_manager.h"
#include "foundation/console.h"
#include "foundation/crash_capture.h"
#include "foundation/error_codes.h"
#include "foundation/logging.h"
#include "foundation/private_files.h"
#include "storage/snapshot_file.h"

namespace kivrel::api {

namespace {

namespace fs = std::filesystem;

// A failure of the load as a whole: logged as "[ERROR] Failed to load data: ...".
struct LoadFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

void wait_for_other_loader(const ApiContext& ctx) {
  std::error_code ec;
  if (!fs::exists(ctx.lock_file, ec)) return;
  console::print("[INFO] Another process is loading data, waiting...");
  for (int i = 0; i < ctx.lock_poll_attempts; ++i) {
    std::this_thread::sleep_for(ctx.lock_poll_interval);
    if (!fs::exists(ctx.lock_file, ec)) {
      console::print("[INFO] Other process finished loading");
      return;
    }
  }
  console::print("[WARN] Lock file timeout, removing stale lock");
  remove_quietly(ctx.lock_file);
}

void write_lock_file(const fs::path& p) {
  try {
    write_private_file(p, std::to_string(::getpid()));
  } catch (const std::exception&) {
    throw LoadFailure("could not write the loading lock file " + p.string());
  }
}

unsigned workers(const ApiContext& ctx) {
  if (ctx.index_workers) return ctx.index_workers;
  return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

// The opt-in linking passes the configuration asks for ("threading" -> "use_references",
// "use_quoted_headers"); both off when it says nothing, and a missing file is not created here.
ThreadingOptions threading_options(const ApiContext& ctx) {
  ThreadingOptions options;
  const fs::path file = ctx.data_path("config.json");
  std::error_code ec;
  if (!fs::exists(file, ec)) return options;
  const config::Json cfg = config::ConfigStore(file).load();
  const auto threading = cfg.find("threading");
  if (threading == cfg.end() || !threading->is_object()) return options;
  const auto flag = [&](const char* key) {
    const auto it = threading->find(key);
    return it != threading->end() && it->is_boolean() && it->get<bool>();
  };
  options.use_references = flag("use_references");
  options.use_quoted_headers = flag("use_quoted_headers");
  return options;
}

// The missing messages, found once the forest is linked. A failure here costs only the gap
// answers, never the threads.
void find_gaps(LoadedData& data) {
  const auto started = std::chrono::steady_clock::now();
  try {
    auto gaps = std::make_shared<const ThreadGaps>(ThreadGaps::find(*data.builder));
    data.gap_events = EventSet(data.events->size());
    for (std::uint32_t e : gaps->naming_events()) data.gap_events.insert(e);
    data.gaps = std::move(gaps);
  } catch (const std::exception& e) {
    console::print_error(std::string("[ERROR] Finding missing messages failed: ") + e.what());
    data.gaps.reset();
    data.gap_events = EventSet(data.events->size());
    return;
  }
  char line[160];
  std::snprintf(line, sizeof line, "[TIMING] Missing messages: %zu found in %.3fs",
                data.gaps->missing().size(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  console::print(line);
}

// Reads, decrypts, parses and indexes. Returns null when the load ended with an integrity
// failure (already recorded); throws LoadFailure for every other failure.
std::shared_ptr<LoadedData> read_and_build(ApiContext& ctx, bool& migrated) {
  console::print("Loading data from " + ctx.data_file.string() + "...");
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  auto seconds_since = [](Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
  };
  SnapshotReadHooks hooks;
  hooks.on_migration_start = [] {
    console::print("[INFO] Plaintext snapshot detected — encrypting in place (one-time migration)");
    logging::info("[KSEC-07] Migrating plaintext snapshot to encrypted format.");
  };
  hooks.on_migration_done = [] { console::print("[INFO] Snapshot migration complete."); };
  SnapshotReadResult read = read_snapshot(ctx.data_file, *ctx.secrets_store, hooks);
  migrated = read.was_plaintext;
  const double read_s = seconds_since(started);
  const auto threads_started = Clock::now();

  const std::string file = ctx.data_file.string();
  switch (read.status) {
    case SnapshotReadStatus::kOk:
      break;
    case SnapshotReadStatus::kIntegrityError: {
      const auto record = emit(SV::SNAP_002, ErrorFields::object(),
                               ErrorFields{{"file", file}, {"exception", read.error}});
      ctx.set_integrity_failure(record["error_message"].get<std::string>());
      return nullptr;
    }
    case SnapshotReadStatus::kDecryptionError:
      emit(SV::SNAP_003, ErrorFields::object(),
           ErrorFields{{"file", file}, {"exception", read.error}});
      throw LoadFailure("Could not decrypt snapshot: " + read.error);
    case SnapshotReadStatus::kUnexpectedFormat:
      throw LoadFailure("Unexpected data format in " + file);
    default:
      throw LoadFailure(read.error);
  }

  auto data = std::make_shared<LoadedData>();
  SnapshotDocument& doc = read.document;
  data->export_version = doc.export_version();
  if (doc.bare_array) {
    console::print("[WARN] Old export format detected. Threading may be limited.");
  } else {
    data->export_metadata = std::move(doc.export_metadata);
    console::print("[INFO] Export version: " + data->export_version);
  }
  data->events = std::make_shared<const EventArray>(std::move(doc.events));
  const std::string event_count = std::to_string(data->events->size());
  console::print("Loaded " + event_count + " events");
  console::print("Building thread index...");
  console::print("[DEBUG] About to create ThreadBuilder with " + event_count + " events");

  // The word index needs only the events: it is built while the forest is.
  auto words = std::async(std::launch::async, [events = data->events, n = workers(ctx)] {
    return ThreadSearchIndex::build_words(*events, n);
  });
  try {
    auto builder = std::make_shared<ThreadBuilder>(data->events, threading_options(ctx));
    console::print("[DEBUG] ThreadBuilder created successfully");
    console::print("[DEBUG] Calling THREAD_BUILDER.build()...");
    const auto& roots = builder->build();
    data->threads.assign(roots.begin(), roots.end());
    data->builder = std::move(builder);
    console::print("[DEBUG] build() returned " + std::to_string(data->threads.size()) + " threads");
  } catch (const std::exception& e) {
    console::print_error(std::string("[ERROR] Thread building failed: ") + e.what());
    console::print_error(logging::caught_failure_trace());
    data->threads.clear();
    data->builder.reset();
    console::print("[WARN] Continuing with empty thread list due to build error");
  }

  const double threads_s = seconds_since(threads_started);
  const auto index_started = Clock::now();
  const std::string thread_count = std::to_string(data->threads.size());
  console::print("Thread building complete: " + thread_count + " conversation threads");
  console::print("Building search index...");
  if (!data->builder || data->threads.empty()) {
    console::print("[WARN] Skipping search index - no threads built");
  }
  // The missing messages need only the forest: found while the search index is built.
  std::future<void> gaps;
  if (data->builder) gaps = std::async(std::launch::async, [&data] { find_gaps(*data); });
  // The word index covers every event (the timeline and the lens search them too).
  data->search_index = words.get();
  if (data->builder && !data->threads.empty())
    data->search_index.add_threads(*data->events, *data->builder, workers(ctx));
  if (gaps.valid()) gaps.get();
  console::print("API ready. Serving " + thread_count + " threads from " + event_count +
                 " emails.");
  char timing[160];
  std::snprintf(timing, sizeof timing,
                "[TIMING] Snapshot read %.2fs, threads %.2fs, search index %.2fs (total %.2fs)",
                read_s, threads_s, seconds_since(index_started), seconds_since(started));
  console::print(timing);
  return data;
}

}  // namespace

bool load_data_if_exists(ApiContext& ctx) {
  std::lock_guard lock(ctx.load_mutex);
  std::error_code ec;
  if (!fs::exists(ctx.data_file, ec)) return false;

  if (ctx.data_loaded && !ctx.data()->events->empty()) {
    const auto mtime = fs::last_write_time(ctx.data_file, ec);
    if (ec) {
      console::print("[WARN] Could not check snapshot timestamp: " + ec.message());
      return true;
    }
    if (ctx.last_load_time && mtime <= *ctx.last_load_time) {
      console::print("[INFO] Data already loaded and snapshot unchanged, skipping");
      return true;
    }
    if (ctx.last_load_time) {
      console::print("[RELOAD] Snapshot updated - reloading data...");
      ctx.data_loaded = false;
    }
  }

  wait_for_other_loader(ctx);

  try {
    write_lock_file(ctx.lock_file);
    // Taken before reading: a snapshot replaced while this load reads it is newer than this
    // time, so the next call reloads it.
    auto mtime_before = fs::last_write_time(ctx.data_file);
    bool migrated = false;
    auto data = read_and_build(ctx, migrated);
    // A migration rewrote the file itself: its new time is this load's, not a newer snapshot.
    if (migrated) mtime_before = fs::last_write_time(ctx.data_file);
    if (!data) {
      remove_quietly(ctx.lock_file);
      return false;
    }
    auto builder = data->builder;
    const bool has_threads = !data->threads.empty();
    ctx.publish(std::move(data));
    // The load's working memory and, on a reload, the data it replaced are free now: their
    // pages go back to the system instead of staying resident in the allocator's free lists.
    ::malloc_trim(0);
    ctx.data_loaded = true;
    ParticipantStatsState::launch(ctx.participant_stats, has_threads ? builder : nullptr);
    ctx.last_load_time = mtime_before;
    remove_quietly(ctx.lock_file);
    return true;
  } catch (const std::exception& e) {
    console::print(std::string("[ERROR] Failed to load data: ") + e.what());
    remove_quietly(ctx.lock_file);
    return false;
  }
}

}  // namespace kivrel::api
