// The fixity check: every indexed message read again from its source and its bytes' SHA-256
// compared with the one the snapshot holds. The snapshot is only read, never written.

#include <algorithm>
#include <chrono>
#include <exception>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_map>

#include "foundation/activity_logger.h"
#include "foundation/atomic_file.h"
#include "foundation/config_manager.h"
#include "foundation/console.h"
#include "foundation/interrupts.h"
#include "foundation/local_time.h"
#include "foundation/private_files.h"
#include "foundation/text_format.h"
#include "indexer/folder_export.h"
#include "indexer/folder_resolution.h"
#include "indexer/kivrel_pellwick_export_enhanced.h"
#include "indexer/naive_time.h"
#include "indexer/passed_over.h"
#include "indexer/progress_writer.h"
#include "indexer/source_files.h"
#include "indexer/store_resolution.h"
#include "indexer/text_format.h"
#include "storage/snapshot_file.h"

namespace kivrel::indexer {

namespace {

using Clock = std::chrono::system_clock;

// One message listed in the report. The hashes `stored` and `now` are filled only for changed
// messages; the other lists leave both empty, and line_of then drops the two hash lines.
struct Finding {
  std::string id, subject, folder, stored, now;
};

// Starts with "  - Subject [Folder]", then the hash pair if there is one, then the id. If only one
// hash is known the other prints as "-", so the pair stays readable.
std::string line_of(const Finding& f) {
  std::string s = "  - " + (f.subject.empty() ? std::string("(no subject)") : f.subject);
  if (!f.folder.empty()) s += " [" + f.folder + "]";
  if (!f.stored.empty() || !f.now.empty()) {
    s += "\n      indexed " + (f.stored.empty() ? std::string("-") : f.stored);
    s += "\n      now     " + (f.now.empty() ? std::string("-") : f.now);
  }
  s += "\n      id " + f.id;
  return s;
}

// The title and count are printed for an empty list too, so a report shows "0" for a category
// rather than leaving it out.
void section(std::ostringstream& out, const std::string& title, const std::vector<Finding>& list) {
  out << title << ": " << list.size() << '\n';
  for (const Finding& f : list) out << line_of(f) << '\n';
}

// The snapshot's own time range: what its full run read, so that older mail the run never
// meant to index is not reported as added.
outlook::DateTime cutoff_of(const nlohmann::ordered_json& metadata) {
  // A missing or non-text `export_time` leaves this unset, and the range then falls back to the
  // widest one below.
  const auto text = metadata.is_object() && metadata.contains("export_time") &&
                            metadata.at("export_time").is_string()
                        ? parse_naive_datetime(metadata.at("export_time").get<std::string>())
                        : std::nullopt;
  // Clamped before it is multiplied into seconds: a negative value becomes 0 and a huge one
  // kAllMailDays. A missing or non-integer `days_back` counts as all mail.
  const std::int64_t days =
      metadata.is_object() && metadata.contains("days_back") &&
              metadata.at("days_back").is_number_integer()
          ? std::clamp<std::int64_t>(metadata.at("days_back").get<std::int64_t>(), 0,
                                     config::kAllMailDays)
          : config::kAllMailDays;
  if (!text || days >= config::kAllMailDays)
    return minus_seconds(local_now(), config::kAllMailDays * 86400);
  // Counted back from the export, not from today: an export at noon on 31 March with 30 days gives
  // noon on 1 March, however much later the check runs.
  return minus_seconds(*text, days * 86400);
}

// The activity log is rewritten from memory by the process that keeps it; the check adds its
// line to the file as it stands.
void log_activity(const std::filesystem::path& logs_dir, const activity::Json& details) {
  // A failure here only prints a warning, so a log that cannot be written does not change the
  // outcome of the check.
  try {
    activity::Json entry = details;
    entry["timestamp"] = local_now().to_text();
    entry["type"] = "fixity_check";
    const std::filesystem::path file = logs_dir / "kivrel_activity.log";
    std::string text;
    // The existing text is read whole because the atomic write below replaces the whole file; a
    // log that does not exist yet starts from empty text.
    if (std::ifstream in(file, std::ios::binary); in) {
      std::ostringstream s;
      s << in.rdbuf();
      text = s.str();
    }
    text += activity::format_entry_line(entry);
    write_file_atomically(file, text);
  } catch (const std::exception& e) {
    console::print(std::string("[WARN] Could not write the activity log: ") + e.what());
  }
}

}  // namespace

// Reads the snapshot, scans the mailbox again with export_folder, sorts the differences into lists
// by message id, then reports them. Returns 0 only when everything compared matches; differences,
// an unreadable snapshot and unresolved folders all return 1. Outlook errors during the scan are
// not caught here, apart from the store's file path, and reach the caller.
int Indexer::verify() {
  const interrupts::InterruptScope interruptible;
  // Declared before the Outlook objects so that it is destroyed after them, on early returns and
  // exceptions as well.
  const outlook::ComSession com;
  // The steady clock measures the duration, which a change of the system time must not distort;
  // `started` gives the date in the report and in its file name.
  const auto t0 = std::chrono::steady_clock::now();
  const Clock::time_point started = Clock::now();
  const std::string kDivider(60, '=');
  console::print(kDivider);
  console::print("Selvarin FIXITY CHECK - every indexed message read again from its source");
  console::print(kDivider);

  const SnapshotReadResult read = read_snapshot(snapshot_path(), secrets_);
  if (read.status != SnapshotReadStatus::kOk) {
    console::print(
        "[ERROR] The snapshot could not be read, so nothing was checked: " +
        (read.error.empty() ? std::string("no snapshot; run an index first") : read.error));
    log_activity(env_.logs_dir, {{"result", "no snapshot"}});
    return 1;
  }
  const std::vector<EventRecord>& stored = read.document.events;
  // Points into `read.document.events`, which must stay alive and unmodified until the comparison
  // is done. If an id occurs twice, emplace keeps the first record.
  std::unordered_map<std::string, const EventRecord*> by_id;
  for (const EventRecord& e : stored)
    if (e.id) by_id.emplace(*e.id, &e);
  console::print("[INFO] Snapshot: " + snapshot_path().string() + " (" +
                 with_thousands(static_cast<std::int64_t>(stored.size())) + " messages)");

  // Folders and item limit come from the settings, but the cutoff comes from the snapshot's
  // metadata.
  IndexerSettings settings = this->settings();
  settings.max_items = std::min(settings.max_items, kUnlimitedItems);
  const outlook::DateTime cutoff = cutoff_of(read.document.export_metadata);
  std::vector<EventRecord> now;
  std::map<std::string, std::string> folder_of;  // id -> the folder it was read from
  nlohmann::ordered_json sources_now;
  {
    // Progress goes to a file of the check's own. The block's end releases the Outlook objects
    // before the comparison, which needs only `now`, `folder_of` and `sources_now`.
    ProgressWriter progress(env_.data_dir / "kivrel_verify_progress.json");
    progress.write("running", 0, 0, "Checking messages...", "Connecting to the mailbox");
    const outlook::Application app = env_.installation->create_application();
    const outlook::Namespace ns = app.GetNamespace("MAPI");
    std::string mailbox_name = settings.mailbox_name;
    const outlook::Store store = select_store(ns, mailbox_name, *env_.input);
    std::string store_path;
    try {
      store_path = store.FilePath();
    } catch (const outlook::OutlookError&) {
      // A store without a data file has no source file to compare.
    }
    // Every source file is hashed again, beside the reading of the messages.
    SourceFileHashing source_hashing(store_path, nlohmann::ordered_json::array());
    const FolderResolution resolution =
        resolve_folders(store.GetRootFolder(), settings.selected_folders);
    // Stops instead of comparing: without its folders the scan would come up short, and indexed
    // messages would be listed as gone though nobody had looked for them.
    if (resolution.failure) {
      console::print("[ERROR] The indexed folders were not found in the mailbox (" +
                     *resolution.failure + "), so nothing was checked.");
      log_activity(env_.logs_dir, {{"result", "folders not found"}});
      return 1;
    }
    std::vector<std::string> logs;
    for (const FolderEntry& entry : resolution.list.entries) {
      PassedOver passed{entry.label, {}, 0};
      // export_folder appends to the one `now` vector, so the size beforehand marks where this
      // folder's messages begin. If the first folder gave 120, the second one's labels start at
      // index 120. An id met in two folders keeps the later label.
      const std::size_t before = now.size();
      export_folder({entry, cutoff, settings.max_items, mailbox_name, progress, now, logs, passed});
      for (std::size_t i = before; i < now.size(); ++i)
        if (now[i].id) folder_of[*now[i].id] = entry.label;
    }
    if (!source_hashing.ready())
      progress.write("running", static_cast<std::int64_t>(now.size()), 0,
                     "Checking the mailbox files...", "Hashing the source files");
    sources_now = source_hashing.result();
    progress.write("complete", static_cast<std::int64_t>(now.size()),
                   static_cast<std::int64_t>(now.size()), "Check complete", "");
  }

  // A message read again enters at most one of changed, added and unhashed. Messages without an id
  // cannot be paired, so they appear in no list, though the report's totals count them.
  std::vector<Finding> changed, gone, added, unhashed;
  std::unordered_map<std::string, bool> seen;
  for (const EventRecord& e : now) {
    if (!e.id) continue;
    // Marked before the branches below leave the loop, so that added and unhashed messages count
    // as seen; otherwise an unhashed one would also be reported as gone.
    seen[*e.id] = true;
    const auto it = by_id.find(*e.id);
    Finding f{*e.id, e.subject, folder_of[*e.id], {}, {}};
    if (it == by_id.end()) {
      added.push_back(std::move(f));
      continue;
    }
    const EventRecord& was = *it->second;
    // Tested before the hashes are compared, because a missing stored hash differs from any
    // present one and would make the message look changed.
    if (!was.sha256) {
      unhashed.push_back(std::move(f));
      continue;
    }
    // Compares optionals, so a message that had a hash and now yields none also counts as changed;
    // its new hash is left empty and prints as "-".
    if (was.sha256 != e.sha256) {
      f.stored = *was.sha256;
      f.now = e.sha256.value_or("");
      changed.push_back(std::move(f));
    }
  }
  // The folder stays empty here, since labels are known only for messages found in this scan.
  for (const EventRecord& e : stored)
    if (e.id && !seen.contains(*e.id)) gone.push_back({*e.id, e.subject, {}, {}, {}});

  const nlohmann::ordered_json& metadata = read.document.export_metadata;
  // Without a recorded list there is nothing to compare: the changes stay empty and do not prevent
  // a match, and the report says that the files were not recorded.
  const bool sources_recorded = metadata.is_object() && metadata.contains("source_files") &&
                                metadata.at("source_files").is_array();
  const std::vector<SourceFileChange> source_changes =
      sources_recorded ? compare_source_files(
                             metadata.at("source_files"),
                             sources_now.is_array() ? sources_now : nlohmann::ordered_json::array())
                       : std::vector<SourceFileChange>{};
  // Unhashed messages count against a match, because their bytes could not be compared. One such
  // message is enough for "DIFFERENCES FOUND" and exit code 1.
  const bool all_match = source_changes.empty() && changed.empty() && gone.empty() &&
                         added.empty() && unhashed.empty();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::ostringstream out;
  out << kDivider << "\nKIVREL FIXITY CHECK\n" << kDivider << '\n';
  out << "Date: " << format_local_time(started, "%Y-%m-%d %H:%M:%S") << '\n';
  out << "Snapshot: " << snapshot_path().string() << '\n';
  out << "Messages in the snapshot: " << stored.size() << '\n';
  out << "Messages read again: " << now.size() << '\n';
  out << "Duration: " << fixed(seconds, 1) << " seconds\n";
  out << "Result: " << (all_match ? "ALL MATCH" : "DIFFERENCES FOUND") << "\n\n";
  if (!sources_recorded) {
    out << "Source files: source files were not recorded at indexing; run a full index\n";
  } else {
    out << "Source files changed since indexing: " << source_changes.size() << '\n';
    for (const SourceFileChange& c : source_changes) {
      out << "  - " << c.path << " (" << c.what << ")\n";
      for (const std::string& d : c.details) out << "      " << d << '\n';
    }
  }
  section(out, "Messages whose bytes changed", changed);
  section(out, "Messages gone from the mailbox", gone);
  section(out, "Messages added since indexing", added);
  section(out, "Messages indexed before message hashing (a full run hashes them)", unhashed);
  out << kDivider << '\n';
  const std::string report = out.str();
  console::print(report);

  // The report is already on the console, so a failed write loses only the file copy and leaves
  // the result as it is.
  try {
    make_private_dir(env_.logs_dir);
    const std::filesystem::path file =
        env_.logs_dir / ("fixity_check_" + format_local_time(started, "%Y-%m-%d_%H%M%S") + ".txt");
    write_file_atomically(file, report);
    console::print("[SUMMARY] Wrote fixity check: " + file.string());
  } catch (const std::exception& e) {
    console::print(std::string("[SUMMARY] Error writing fixity check: ") + e.what());
  }
  // `source_files_changed` is null when the snapshot recorded no source files and 0 when it did
  // and none changed, so the two cases stay distinct in the log.
  log_activity(env_.logs_dir, {{"result", all_match ? "all match" : "differences found"},
                               {"checked", now.size()},
                               {"source_files_changed",
                                sources_recorded ? nlohmann::ordered_json(source_changes.size())
                                                 : nlohmann::ordered_json(nullptr)},
                               {"changed", changed.size()},
                               {"gone", gone.size()},
                               {"added", added.size()},
                               {"unhashed", unhashed.size()}});
  return all_match ? 0 : 1;
}

}  // namespace kivrel::indexer
