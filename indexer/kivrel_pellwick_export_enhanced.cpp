/*
 * Runs one export from Outlook into the snapshot file, either in full or as a refresh on top of
 * the earlier snapshot. `Indexer::run` reads the settings again, takes the run lock, works out the
 * cutoff, scans the resolved folders, then sanitizes, deduplicates and numbers the events and
 * writes them. Earlier control numbers have to be learned before the write replaces the file they
 * come from. `current_` is shared with `settings()` and guarded by `settings_mutex_`; the run
 * itself works on a copy. Failures to take the lock or during the export are recorded and thrown
 * on to the caller.
 */
#include "indexer/kivrel_pellwick_export_enhanced.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <stdexcept>
#include <string_view>

#include "foundation/console.h"
#include "foundation/interrupts.h"
#include "foundation/local_time.h"
#include "foundation/mail_address.h"
#include "foundation/text_format.h"
#include "foundation/unicode_text.h"
#include "foundation/version.h"
#include "indexer/control_numbers.h"
#include "indexer/folder_export.h"
#include "indexer/folder_resolution.h"
#include "indexer/incremental_snapshot.h"
#include "indexer/index_summary.h"
#include "indexer/json_sanitize.h"
#include "indexer/naive_time.h"
#include "indexer/passed_over.h"
#include "indexer/progress_writer.h"
#include "indexer/run_failure.h"
#include "indexer/run_lock.h"
#include "indexer/source_files.h"
#include "indexer/store_resolution.h"
#include "indexer/text_format.h"
#include "outlook/text_util.h"
#include "storage/export_progress.h"
#include "storage/snapshot_file.h"
#include "storage/snapshot_merge.h"

namespace kivrel::indexer {

namespace {

using Json = config::Json;
using Steady = std::chrono::steady_clock;

const std::string kDivider(60, '=');

// Reads the indexer's settings from a configuration record; throws when a value has the
// wrong type. The mailbox name is replaced only by a non-empty configured name.
IndexerSettings settings_from(const Json& cfg, IndexerSettings base) {
  // Both sections must exist, as `at` throws on a missing key; the keys inside them are optional
  // and leave the value of `base` standing when absent.
  const Json& indexing = cfg.at("indexing");
  const Json& mailbox = cfg.at("mailbox");
  if (indexing.contains("time_range_days")) {
    base.days_back = indexing.at("time_range_days").get<std::int64_t>();
  }
  if (indexing.contains("max_items_per_folder")) {
    base.max_items = indexing.at("max_items_per_folder").get<std::int64_t>();
  }
  if (mailbox.contains("account_name") && !mailbox.at("account_name").is_null()) {
    std::string name =
        unicode::lower(unicode::trim_ascii(mailbox.at("account_name").get<std::string>()));
    if (!name.empty()) base.mailbox_name = std::move(name);
  }
  // Cleared first, unlike the other settings: a selection removed from the configuration must not
  // live on from `base`, which during a run holds the previous settings.
  base.selected_folders.clear();
  if (mailbox.contains("selected_folders") && !mailbox.at("selected_folders").is_null()) {
    base.selected_folders = mailbox.at("selected_folders").get<std::vector<std::string>>();
  }
  return base;
}

// A folder scanned in no measurable time gets a speed of 0 instead of a division by zero.
double per_second(std::int64_t count, double seconds) {
  return seconds > 0 ? static_cast<double>(count) / seconds : 0.0;
}

// Over the earlier events carried over (none for a full run) and the events of this run.
HeaderStats header_stats(const std::vector<StoredEvent>& earlier,
                         const std::vector<EventRecord>& events) {
  HeaderStats h;
  for (const StoredEvent& e : earlier) {
    // Stored events already carry these marks as values that can be added up; for the run's own
    // events the same is derived from the texts below.
    h.message_id += e.message_id;
    h.in_reply_to += e.in_reply_to;
    h.conv_index += e.conversation_index;
    h.cc += e.cc;
  }
  // An empty header counts as missing, just like an absent one.
  auto set = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  for (const EventRecord& e : events) {
    h.message_id += set(e.threading.message_id);
    h.in_reply_to += set(e.threading.in_reply_to);
    h.conv_index += set(e.threading.conversation_index);
    h.cc += !e.cc.empty();
  }
  const double n = static_cast<double>(earlier.size() + events.size());
  // The share is taken over stored and new events together: 3 of 4 give 75.0. With no events at
  // all it is 0.
  auto pct = [n](std::int64_t c) { return n > 0 ? static_cast<double>(c) / n * 100.0 : 0.0; };
  h.message_id_pct = pct(h.message_id);
  h.in_reply_to_pct = pct(h.in_reply_to);
  h.conv_index_pct = pct(h.conv_index);
  h.cc_pct = pct(h.cc);
  return h;
}

// The mailbox layer names a store after its owner where it can tell; the reports need that
// address, and a run started without the wizard has stored none. A configured owner stands.
void remember_owner(const outlook::Store& store, const config::ConfigStore& config_store) {
  try {
    const std::string name = unicode::lower(unicode::trim_ascii(store.DisplayName()));
    // A display name that is no address, such as a plain title, is not stored as the owner.
    if (!mail_address::looks_like_address(name)) return;
    config::update_config(
        [&](Json& c) {
          Json& mailbox = c["mailbox"];
          // Setting a key on a text or a number would throw, so a mailbox value that is no object
          // is replaced by an empty one.
          if (!mailbox.is_object()) mailbox = Json::object();
          // An address under either key is enough to leave the configuration record as it is; the
          // `return` leaves the lambda, not the outer function.
          for (const char* key : {"owner_address", "account_name"}) {
            const auto v = mailbox.find(key);
            if (v != mailbox.end() && v->is_string() &&
                mail_address::looks_like_address(unicode::trim_ascii(v->get<std::string>())))
              return;
          }
          mailbox["owner_address"] = name;
          console::print("[INFO] Mailbox owner: " + name);
        },
        config_store);
  } catch (const std::exception& e) {
    // The owner is a convenience for later reports, so failing to store it is a warning and the
    // export goes on.
    console::print(std::string("[WARN] Could not store the mailbox owner: ") + e.what());
  }
}

// Whether an incremental run that adds no event would leave the stored metadata as it is but
// for what only says when and how much the last run read: then the snapshot need not be written
// again. Any other difference (another version, range, skipped folder or an older form's keys)
// has the snapshot rewritten.
// A full run rebuilds the events, but each message keeps the control number it was first
// given: the earlier snapshot, when there is one that reads, says which.
void learn_from_earlier_snapshot(ControlNumbers& numbers, const std::filesystem::path& snapshot,
                                 LocalSecretsStore& secrets) {
  std::error_code ec;
  // Without an earlier snapshot `numbers` stays as it was constructed, and no warning is needed.
  if (!std::filesystem::exists(snapshot, ec)) return;
  // A failed read can show up as a status or as an exception. Both end in a warning here, so a
  // standard exception from reading does not come out of the future in `run` and fail a full run,
  // which does not need the old events.
  try {
    const StoredSnapshot earlier = read_stored_snapshot(snapshot, secrets);
    if (earlier.status == SnapshotReadStatus::kOk) {
      numbers.learn(earlier.export_metadata, earlier.events, true);
      return;
    }
    console::print("[WARN] The earlier snapshot could not be read (" + earlier.error +
                   "); control numbers are given afresh from 1");
  } catch (const std::exception& e) {
    console::print(std::string("[WARN] The earlier snapshot could not be read (") + e.what() +
                   "); control numbers are given afresh from 1");
  }
}

// Compares the metadata in both directions while ignoring the keys that change with each run.
// Every other fresh key must be stored with an equal value, and the two counts must match. If
// fresh has 5 such keys, all equal, and stored has 6, the answer is false because stored holds a
// key that is no longer written.
bool metadata_still_holds(const Json& stored, const Json& fresh) {
  static constexpr std::string_view kPerRun[] = {"last_incremental_refresh", "is_incremental",
                                                 "new_emails_this_refresh"};
  auto per_run = [](const std::string& key) {
    return std::find(std::begin(kPerRun), std::end(kPerRun), key) != std::end(kPerRun);
  };
  // Guards the lookups below, which need an object.
  if (!stored.is_object()) return false;
  std::size_t compared = 0;
  for (const auto& [key, value] : fresh.items()) {
    if (per_run(key)) continue;
    const auto it = stored.find(key);
    if (it == stored.end() || *it != value) return false;
    ++compared;
  }
  std::size_t stored_compared = 0;
  for (const auto& [key, value] : stored.items()) stored_compared += !per_run(key);
  return stored_compared == compared;
}

std::string local_clock_text() {
  return format_local_time(Clock::now(), "%Y-%m-%d %H:%M:%S");
}

}  // namespace

// The match is exact, so "Full" or " full" gives nothing and the caller decides what to do about
// it.
std::optional<RunMode> parse_run_mode(std::string_view text) {
  if (text == "full") return RunMode::kFull;
  if (text == "incremental") return RunMode::kIncremental;
  return std::nullopt;
}

const char* run_mode_name(RunMode mode) {
  return mode == RunMode::kIncremental ? "incremental" : "full";
}

// Reads the configuration once, up front. A configuration that cannot be read does not stop
// construction; the built-in defaults take its place. `first_read_` is kept as the fallback for a
// run whose own reading fails.
Indexer::Indexer(IndexerEnvironment env) : env_(std::move(env)) {
  try {
    first_read_ = settings_from(config::load_config(*env_.config), IndexerSettings{});
  } catch (const std::exception& e) {
    console::print(std::string("[ERROR] Failed to load config: ") + e.what());
    first_read_ = IndexerSettings{};
  }
  current_ = first_read_;
  console::print("[INFO] Max items per folder: " + with_thousands(first_read_.max_items));
}

std::filesystem::path Indexer::snapshot_path() const {
  return env_.data_dir / kSnapshotFileName;
}

std::filesystem::path Indexer::progress_path() const {
  return env_.data_dir / kExportProgressFileName;
}

IndexerSettings Indexer::settings() const {
  // Answers a copy made under the lock, so the caller holds a consistent set that a run cannot
  // change underneath it.
  std::lock_guard lock(settings_mutex_);
  return current_;
}

// Returns normally after a finished export, but also when no folder could be resolved; in that
// case the progress file holds the error. Other failures of the export are thrown. `requested` is
// what the caller asked for, while `mode`, set further down, is what is really done.
void Indexer::run(RunMode requested) {
  const std::filesystem::path snapshot = snapshot_path();
  const std::filesystem::path progress = progress_path();
  const interrupts::InterruptScope interruptible;
  // Declared ahead of the Outlook objects, which live in the try block below, so that they are
  // released before the COM session ends.
  const outlook::ComSession com;
  ProgressWriter progress_file(progress);

  // Durations come from the steady clock, which does not jump when the system time is set; the
  // wall clock serves the times shown to the user.
  const Steady::time_point t0 = Steady::now();
  const Clock::time_point start_time = Clock::now();
  console::print(kDivider);
  console::print(requested == RunMode::kIncremental
                     ? "Selvarin INCREMENTAL REFRESH - New Emails Only"
                     : "Selvarin ENHANCED INDEXING - Thread Reconstruction MVP");
  console::print(kDivider);
  console::print();
  console::print("[TIMING] Indexing started at: " + local_clock_text());
  console::print(std::string("[MODE] ") +
                 (requested == RunMode::kIncremental ? "INCREMENTAL" : "FULL"));

  IndexerSettings settings;
  {
    std::lock_guard lock(settings_mutex_);
    try {
      // The current settings are the base, so a limit or range missing from the configuration
      // keeps its last value. If the reading throws, `current_` has not been assigned and is still
      // whole.
      current_ = settings_from(config::load_config(*env_.config), current_);
      // The cap is stored as well, so `settings()` reports the limit that really applies.
      current_.max_items = std::min(current_.max_items, kUnlimitedItems);
      settings = current_;
      console::print(
          "[CONFIG] Re-read at runtime: " + config::describe_time_range(settings.days_back) + ", " +
          with_thousands(settings.max_items) + " emails/folder");
      console::print("[CONFIG] Mailbox: '" + settings.mailbox_name + "'");
      console::print("[CONFIG] Selected folders: " +
                     (settings.selected_folders.empty()
                          ? std::string("(none — legacy fallback will apply)")
                          : list_text(settings.selected_folders)));
    } catch (const std::exception& e) {
      console::print(std::string("[WARN] Could not re-read config (") + e.what() +
                     "), using module defaults");
      // Just the range and the limit go back to the first reading; mailbox name and folder
      // selection stay as they were last known.
      current_.days_back = first_read_.days_back;
      current_.max_items = std::min(first_read_.max_items, kUnlimitedItems);
      settings = current_;
    }
  }

  // Held for the rest of the run. A data directory where it cannot be taken (read-only, say)
  // fails the run like any other failure, so the user is told why.
  std::optional<RunLock> run_lock;
  try {
    // Built in place inside the try, while the optional lives outside it: the failure can be
    // recorded, and the lock still lasts until `run` returns.
    run_lock.emplace(snapshot);
  } catch (...) {
    record_run_failure(std::current_exception(), progress_file, env_.logs_dir, start_time, settings,
                       snapshot);
    throw;
  }

  progress_file.write("running", 0, 0, "Initializing indexing...", "Connecting to Outlook");

  RunMode mode = requested;
  std::optional<EarlierSnapshot> earlier;
  if (mode == RunMode::kIncremental) {
    // Done under the run lock, since loading may also rewrite a plaintext snapshot in its
    // encrypted form.
    earlier = prepare_incremental(snapshot, secrets_, settings.mailbox_name);
    // From here on `earlier` holds a value exactly when `mode` is incremental. The unchecked uses
    // of `earlier->` below depend on that, so test `mode` and not `requested`.
    if (!earlier) mode = RunMode::kFull;
  }

  // A full run keeps each message's control number from the earlier snapshot. Read beside the
  // extraction, from the start, its text is gone before the new events fill memory.
  std::future<ControlNumbers> earlier_numbers;
  if (mode == RunMode::kFull) {
    // The task refers to `this` and to the local `snapshot`. That holds even when `run` leaves
    // early, because the destructor of a future from `std::async` waits for the task, and
    // `snapshot` is destroyed after it. Until `get()` is called below, `run` itself must not use
    // `secrets_`, which the task is working with.
    earlier_numbers = std::async(std::launch::async, [this, &snapshot] {
      ControlNumbers numbers;
      learn_from_earlier_snapshot(numbers, snapshot, secrets_);
      return numbers;
    });
  }

  outlook::DateTime cutoff;
  if (mode == RunMode::kIncremental) {
    // A last refresh at 10:00:00 gives a cutoff of 09:59:00. Messages from that minute may be read
    // twice; `events_not_kept` drops those already stored.
    cutoff = minus_seconds(earlier->last_refresh, 60);
    console::print("[INCREMENTAL] Indexing emails since: " + cutoff.to_text());
    console::print("[INCREMENTAL] (1-minute buffer for safety)");
  } else {
    // A hand-edited range of any size must not overflow into a cutoff after now: nothing is
    // older than "all mail".
    const std::int64_t days = std::clamp<std::int64_t>(settings.days_back, 0, config::kAllMailDays);
    // A day is 86400 seconds, so 30 days go back 2592000 seconds. A negative range has been
    // clamped to 0 and puts the cutoff at the current time.
    cutoff = minus_seconds(local_now(), days * 86400);
    console::print(settings.days_back >= config::kAllMailDays
                       ? std::string("[INFO] Indexing all mail, however old")
                       : "[INFO] Indexing emails from the last " +
                             std::to_string(settings.days_back) + " days");
    console::print("[INFO] Cutoff date: " + cutoff.to_text());
  }

  try {
    const outlook::Application app = env_.installation->create_application();
    const outlook::Namespace ns = app.GetNamespace("MAPI");
    progress_file.write("running", 0, 0, "Connected to Outlook", "Selecting mailbox");

    // A variable of its own, because the name in effect after the store has been selected is what
    // the events and the metadata carry, and it is written back to `current_` for `settings()`.
    std::string mailbox_name = settings.mailbox_name;
    const outlook::Store store = select_store(ns, mailbox_name, *env_.input);
    {
      std::lock_guard lock(settings_mutex_);
      current_.mailbox_name = mailbox_name;
    }
    remember_owner(store, *env_.config);
    // The source files are hashed beside the extraction; an incremental run keeps the entries
    // of files whose size and time are as they were.
    std::string store_path;
    try {
      store_path = store.FilePath();
    } catch (const outlook::OutlookError&) {
      // A store without a data file has no source file to record.
    }
    // Started before the folders are scanned, so the hashing can use the time the extraction
    // takes. A full run, or a snapshot without such entries, starts from an empty array.
    SourceFileHashing source_hashing(
        store_path, mode == RunMode::kIncremental && earlier->metadata.contains("source_files")
                        ? earlier->metadata.at("source_files")
                        : Json::array());
    const outlook::Folder root = store.GetRootFolder();
    progress_file.write("running", 0, 0, "Finding folders...", "Resolving folder list");
    const FolderResolution resolution = resolve_folders(root, settings.selected_folders);
    // This is an expected outcome that the user can mend in the settings, so it is reported and
    // ends with a plain return. The snapshot is not written and no summary is made.
    if (resolution.failure) {
      progress_file.write("error", 0, 0, "Export failed", "", {}, *resolution.failure);
      console::print(*resolution.failure == "No Inbox found"
                         ? "[ERROR] No Inbox was found in the mailbox, so nothing was indexed. "
                           "Choose the folders to index in Settings."
                         : "[ERROR] None of the chosen folders was found in the mailbox, so "
                           "nothing was indexed. Choose the folders to index in Settings.");
      return;
    }
    const FolderList& folders = resolution.list;

    std::vector<std::string> labels;
    for (const FolderEntry& f : folders.entries) labels.push_back(f.label);
    console::print("[INFO] Indexing " + std::to_string(labels.size()) +
                   " folder(s): " + list_text(labels));
    console::print(kDivider);
    console::print("INDEXING EMAILS...");
    console::print(kDivider);

    std::vector<EventRecord> events;
    std::vector<std::string> logs;
    FolderStats inbox_stats, sent_stats;
    bool have_inbox = false, have_sent = false;
    std::vector<PassedOver> passed_over;
    for (const FolderEntry& entry : folders.entries) {
      progress_file.write(
          "running", static_cast<std::int64_t>(events.size()), 0, "Indexing " + entry.label + "...",
          settings.days_back >= config::kAllMailDays
              ? std::string("Scanning all mail")
              : "Scanning emails from last " + std::to_string(settings.days_back) + " days",
          logs);
      const Steady::time_point f0 = Steady::now();
      // The reference is good until the next `emplace_back`, which may move the elements; it is
      // used within this round of the loop alone.
      PassedOver& passed = passed_over.emplace_back(PassedOver{entry.label, {}, 0});
      // Events and log lines pile up in the shared vectors over all folders, while the count
      // returned is for this folder, which is what the speed needs.
      const std::int64_t n = export_folder(
          {entry, cutoff, settings.max_items, mailbox_name, progress_file, events, logs, passed});
      const double seconds = std::chrono::duration<double>(Steady::now() - f0).count();
      const double speed = per_second(n, seconds);
      console::print("[TIMING] " + entry.label + ": " + std::to_string(n) + " emails in " +
                     fixed(seconds, 1) + "s (" + fixed(speed, 1) + " emails/sec)");
      console::print();
      // The summary has room for one incoming and one outgoing folder, and the first of each
      // direction fills it. With Inbox at 100 emails and a second incoming folder at 40, the block
      // shows 100 while the total includes both.
      if (entry.direction == "in" && !have_inbox) {
        inbox_stats = {n, seconds, speed};
        have_inbox = true;
      } else if (entry.direction == "out" && !have_sent) {
        sent_stats = {n, seconds, speed};
        have_sent = true;
      }
    }

    console::print(kDivider);
    console::print("INDEXING COMPLETE");
    console::print(kDivider);
    console::print("[INFO] Total events indexed: " + std::to_string(events.size()));
    console::print("[INFO] Index file: " + snapshot.string());
    progress_file.write("running", static_cast<std::int64_t>(events.size()), 0,
                        "Building thread index...", "Analyzing email relationships", logs);

    // Taken now because `events` is moved from below.
    const auto extracted = static_cast<std::int64_t>(events.size());
    // This has to precede the comparison of ids: the stored ids were cleaned before they were
    // written, so an uncleaned one would not match its stored twin and the message would be added
    // again.
    for (EventRecord& e : events) sanitize_for_json(e);
    // The earlier events (incremental runs only) come first, as stored; then this run's.
    static const std::vector<StoredEvent> kNoEarlierEvents;
    // The static empty vector gives the reference something lasting to bind to in a full run, and
    // the stored events are not copied.
    const std::vector<StoredEvent>& kept =
        mode == RunMode::kIncremental ? earlier->stored.events : kNoEarlierEvents;
    // With nothing stored there is nothing to compare, so the events pass through as they are.
    std::vector<EventRecord> added =
        kept.empty() ? std::move(events) : events_not_kept(kept, std::move(events));
    ControlNumbers numbers;
    if (mode == RunMode::kIncremental) {
      numbers.learn(earlier->metadata, kept, false);
    } else {
      // Waits for the background reading to finish. It must come before the write below, which
      // replaces the file being read.
      numbers = earlier_numbers.get();
    }
    // The earlier numbers have been learned by now, so known messages can keep theirs. Only the
    // added events are passed; stored ones are carried over unchanged.
    numbers.assign(added);

    const std::string write_time = local_now().to_text();
    ExportMetadata meta;
    meta.version = kProgramVersion;
    meta.last_incremental_refresh = write_time;
    meta.export_time = write_time;
    if (mode == RunMode::kIncremental) {
      const Json& old = earlier->metadata;
      // A refresh keeps the time of the original export. This also matters for
      // `metadata_still_holds`, which compares that key: a new time on each refresh would make the
      // metadata differ every time.
      if (old.contains("export_time") && old.at("export_time").is_string()) {
        meta.export_time = old.at("export_time").get<std::string>();
      }
    }
    meta.is_incremental = mode == RunMode::kIncremental;
    meta.days_back = settings.days_back;
    meta.total_events = static_cast<std::int64_t>(kept.size() + added.size());
    // For a refresh this counts what was read, before deduplication: 12 messages read, 10 of them
    // already stored, give 12 here while the total grows by 2.
    meta.new_emails_this_refresh = mode == RunMode::kIncremental ? extracted : meta.total_events;
    meta.skipped_folders = folders.skipped;
    meta.source_mailbox = mailbox_name;
    // `sanitize_for_json` deals with events, so the texts that go into the metadata are cleaned
    // separately.
    for (std::string& s : meta.skipped_folders) sanitize_in_place(s);
    sanitize_in_place(meta.source_mailbox);

    console::print("[INFO] Sanitizing data for JSON export...");
    const auto event_count = meta.total_events;
    // Counted before the write, as a full run moves `added` into the document.
    const HeaderStats headers = header_stats(kept, added);
    // The last point where a stop leaves the earlier snapshot as it was.
    if (interrupts::requested()) throw RunStopped();
    Json metadata = export_metadata_json(meta);
    // Stored with the snapshot so that a later run can learn where the numbering goes on.
    metadata[kNextControlNumberKey] = numbers.next();
    if (!source_hashing.ready()) {
      console::print("[INFO] Finishing the SHA-256 of the mailbox files...");
      progress_file.write("running", event_count, 0, "Hashing the mailbox files...",
                          "Recording the source files' SHA-256", logs);
    }
    // If the result is no array the key is left out. A stored snapshot that has the key then
    // counts as different and is written again.
    if (Json sources = source_hashing.result(); sources.is_array())
      metadata["source_files"] = std::move(sources);
    // A refresh that finds nothing new leaves the sealed file as it is: rewriting it would only
    // move the refresh time, and the next refresh then starts from the earlier cutoff, which
    // reads at most what this one read.
    const bool unchanged = mode == RunMode::kIncremental && added.empty() &&
                           !earlier->stored.was_plaintext &&
                           metadata_still_holds(earlier->metadata, metadata);
    // When the write is skipped this keeps its default value, and the check of `written.ok` below
    // still looks at it.
    SnapshotWriteResult written;
    if (unchanged) {
      console::print("[INCREMENTAL] Nothing new: the snapshot stays as it was");
    } else if (mode == RunMode::kIncremental) {
      written = write_merged_snapshot(snapshot, metadata, earlier->stored, added, secrets_);
    } else {
      SnapshotDocument document;
      document.export_metadata = metadata;
      document.events = std::move(added);
      // The write takes the events and frees them while the file syncs.
      written = write_snapshot(snapshot, std::move(document), secrets_);
    }
    // Thrown into the handler at the end, so a failed write is recorded and the run is not
    // reported as complete.
    if (!written.ok) throw std::runtime_error(written.error);
    if (!unchanged) {
      console::print("[SUCCESS] Wrote " + std::to_string(event_count) + " events to " +
                     snapshot.string());
    }

    const std::string of = "/" + std::to_string(event_count);
    console::print("THREADING HEADER STATS:");
    console::print("  - " + std::to_string(headers.message_id) + of + " emails have Message-ID");
    console::print("  - " + std::to_string(headers.in_reply_to) + of + " emails have In-Reply-To");
    console::print("  - " + std::to_string(headers.conv_index) + of +
                   " emails have Conversation-Index");
    console::print("  - " + std::to_string(headers.cc) + of + " emails have CC recipients");
    console::print();
    console::print("Ready for thread reconstruction!");

    const double total_duration = std::chrono::duration<double>(Steady::now() - t0).count();
    // The rate covers all events in the snapshot over the whole run; for a refresh that includes
    // the ones carried over.
    const double rate = per_second(event_count, total_duration);
    console::print(kDivider);
    console::print("[TIMING] Indexing completed at: " + local_clock_text());
    console::print("[TIMING] Total duration: " + fixed(total_duration, 1) + " seconds (" +
                   fixed(total_duration / 60.0, 2) + " minutes)");
    console::print("[TIMING] Average speed: " + fixed(rate, 1) + " emails/second");
    console::print(kDivider);

    // The snapshot is settled by now, so a summary that cannot be made is just a warning and must
    // not turn the run into a failed one.
    try {
      IndexSummaryInput summary = run_summary(start_time, settings, snapshot);
      summary.inbox_stats = inbox_stats;
      summary.sent_stats = sent_stats;
      summary.passed_over = std::move(passed_over);
      // Threads are not built here. With the count left at 0 the summary says they are built on
      // first startup, and the header figures are the part that is filled in.
      ThreadStats threads;
      threads.headers = headers;
      summary.thread_stats = threads;
      summary.total_emails = event_count;
      write_index_summary(env_.logs_dir, summary);
    } catch (const std::exception& e) {
      console::print(std::string("[WARN] Could not write index summary: ") + e.what());
    }

    // Written last, so "complete" does not appear before the snapshot and the summary have been
    // dealt with. Done and total are the same number here.
    progress_file.write("complete", event_count, event_count, "Indexing complete!",
                        "Indexed " + std::to_string(event_count) + " emails in " +
                            fixed(total_duration, 1) + "s (" + fixed(rate, 1) + " emails/sec)",
                        logs);
  } catch (...) {
    // Catches everything, `RunStopped` from an interrupt included, so that the progress file and
    // logs tell how the run ended; the same exception then goes on to the caller.
    record_run_failure(std::current_exception(), progress_file, env_.logs_dir, start_time, settings,
                       snapshot);
    throw;
  }
}

}  // namespace kivrel::indexer
