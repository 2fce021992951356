/*
 * Reads one folder's mail into the caller's event list, newest first, until the cutoff, the item
 * limit or a stop request ends the scan. Items that are not mail are tallied in `passed_over`, and
 * mail becomes records through event_from_mail. Events, logs and progress belong to the caller and
 * carry on across folders, whereas the returned count covers this folder alone.
 */
#include "indexer/folder_export.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>

#include "foundation/console.h"
#include "foundation/interrupts.h"
#include "indexer/error_reporting.h"
#include "indexer/failure_classification.h"
#include "indexer/kivrel_pellwick_export_enhanced.h"
#include "indexer/mail_extraction.h"

namespace kivrel::indexer {

namespace {

// Relies on the opening words of classify_run_failure's messages, so rewording them there means
// changing these prefixes too. "RPC server is unavailable" yields "Could not connect..." and
// counts as a connection failure.
bool is_connection_failure(std::string_view text) {
  const RunFailure f = classify_run_failure(text);
  return f.user_message.rfind("Indexing failed: ", 0) != 0 &&
         f.user_message.rfind("Outlook configuration error", 0) != 0;
}

// The min keeps the start inside the vector: 4 lines with n = 10 gives all 4.
std::vector<std::string> last_lines(const std::vector<std::string>& lines, std::size_t n) {
  return {lines.end() - static_cast<std::ptrdiff_t>(std::min(n, lines.size())), lines.end()};
}

}  // namespace

std::int64_t export_folder(const FolderScan& s) {
  const outlook::Items items = s.entry.folder.Items();
  // Descending order is what lets the loop stop at the first message older than the cutoff; the
  // received time is the fallback key.
  try {
    items.Sort("[SentOn]", true);
  } catch (const std::exception&) {
    try {
      items.Sort("[ReceivedTime]", true);
    } catch (const std::exception&) {
    }
  }
  std::int64_t count = 0;
  for (const outlook::Item& item : items) {
    if (interrupts::requested()) throw RunStopped();
    // Checked before the item is read, so the limit is logged only if another item follows:
    // exactly 500 items under a limit of 500 log nothing.
    if (count >= s.limit) {
      log_folder_limit_reached(s.entry.label, s.limit);
      break;
    }
    try {
      const outlook::Value klass = item.Class();
      const std::int64_t* k = klass.integer();
      if (!k) {
        ++s.passed_over.unreadable;
        continue;
      }
      if (*k != outlook::item_class::kMail) {
        s.passed_over.add(static_cast<int>(*k));
        continue;
      }
    } catch (const std::exception&) {
      ++s.passed_over.unreadable;
      continue;
    }
    outlook::Value when;
    try {
      when = item.SentOn();
      if (when.is_empty()) when = item.ReceivedTime();
    } catch (const std::exception& e) {
      // A lost connection ends the run; a message whose own dates cannot be read is skipped
      // like any item that cannot be extracted, so one broken message never blocks indexing.
      if (is_connection_failure(e.what())) throw;
      console::print(std::string("[WARN] Failed to extract email: ") + e.what());
      continue;
    }
    // Strictly older: a message dated exactly at the cutoff is kept, and one without a date does
    // not end the scan.
    if (const outlook::DateTime* d = when.date(); d && *d < s.cutoff) {
      s.logs.push_back("Reached items older than cutoff in " + s.entry.label + ", stopping.");
      console::print("[INFO] " + s.logs.back());
      break;
    }
    std::optional<EventRecord> event = event_from_mail(item, s.entry.direction, s.mailbox_name);
    if (!event) continue;
    s.events.push_back(std::move(*event));
    ++count;
    if (count % 50 == 0) {
      s.logs.push_back("Processed " + std::to_string(count) + " emails from " + s.entry.label +
                       " (total: " + std::to_string(s.events.size()) + ")");
      console::print("  " + s.logs.back());
      s.progress.write("running", static_cast<std::int64_t>(s.events.size()), 0,
                       "Creating index file for " + s.entry.label + "...",
                       "Processing email " + std::to_string(count) + "...", last_lines(s.logs, 10));
    }
  }
  s.logs.push_back("Indexed " + std::to_string(count) + " emails from " + s.entry.label);
  console::print("  -> " + s.logs.back());
  if (s.passed_over.total() > 0) {
    console::print("  -> Passed over in " + s.entry.label +
                   " (not mail): " + passed_over_text(s.passed_over));
  }
  return count;
}

}  // namespace kivrel::indexer
