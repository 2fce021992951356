/*
 * Renders the plain-text report of a run and writes it to a file named after a point in time.
 * There is a full form, which turns into a short failure form when a failed run has an error text,
 * and a simple form for callers with just a total and a duration. Rendering is kept apart from
 * writing: both write functions hand their renderer to `write_summary_file`, which turns
 * exceptions into a printed line and an empty path, so a report that fails does not throw at the
 * caller.
 */
#include "indexer/index_summary.h"

#include <cmath>
#include <cstdio>
#include <sstream>

#include "foundation/atomic_file.h"
#include "foundation/config_manager.h"
#include "foundation/local_time.h"
#include "foundation/private_files.h"
#include "foundation/text_format.h"
#include "indexer/text_format.h"

namespace kivrel::indexer {

namespace {

const std::string kRule(80, '=');
// Item limits from this value up are shown as UNLIMITED instead of as a number.
constexpr std::int64_t kUnlimited = 999999;

void section(std::ostringstream& out, const char* title) {
  out << kRule << '\n' << title << '\n' << kRule << '\n';
}

void folder_block(std::ostringstream& out, const char* title, const FolderStats& s) {
  out << title << '\n'
      << "  - Emails processed: " << with_thousands(s.emails) << '\n'
      << "  - Time: " << fixed(s.time, 1) << " seconds\n"
      << "  - Speed: " << fixed(s.speed, 1) << " emails/second\n\n";
}

std::string minutes_seconds(double duration) {
  // The fraction is dropped, not rounded: 125.7 becomes 125, which prints as "2 minutes 5
  // seconds". The full form prints the exact figure beside it in its indexing phase.
  const auto whole = static_cast<std::int64_t>(std::floor(duration));
  return std::to_string(whole / 60) + " minutes " + std::to_string(whole % 60) + " seconds";
}

std::string pct(double value) {
  return fixed(value, 0);
}

std::string summary_name(Clock::time_point when) {
  // The time goes into the name down to the second; a second summary for the same second gets the
  // same name.
  return "refresh_data_" + format_local_time(when, "%Y-%m-%d_%H%M%S") + ".txt";
}

// Writes the text into logs_dir under the name for `when` and prints where it went, as
// `wrote`, or why it did not, as `failed`; answers the path, or "" when it could not be written.
template <typename Render>
std::string write_summary_file(const std::filesystem::path& logs_dir, Clock::time_point when,
                               const char* wrote, const char* failed, const Render& render) {
  try {
    // The directory comes first, since the file is written inside it.
    make_private_dir(logs_dir);
    const std::filesystem::path file = logs_dir / summary_name(when);
    // The text is rendered inside the try, so an exception while rendering is reported like a
    // failed write.
    write_file_atomically(file, render());
    std::printf("[SUMMARY] Wrote %s: %s\n", wrote, file.c_str());
    // Flushed at once, so that the line shows up promptly even when the output is a pipe or a file
    // and therefore buffered.
    std::fflush(stdout);
    return file.string();
  } catch (const std::exception& e) {
    std::printf("[SUMMARY] Error writing %s: %s\n", failed, e.what());
    std::fflush(stdout);
    return {};
  }
}

}  // namespace

std::string render_index_summary(const IndexSummaryInput& in) {
  // Start and end come from the caller, so the same input gives the same times whenever it is
  // rendered; the size of the snapshot file is what is looked up while rendering.
  const double duration = seconds_between(in.start_time, in.end_time);
  std::ostringstream out;
  section(out, "KIVREL INDEX SUMMARY");
  out << "Date: " << format_local_time(in.start_time, "%Y-%m-%d %H:%M:%S") << '\n';
  // From `kAllMailDays` up the number of days says nothing useful, so words replace it.
  if (in.days_back >= config::kAllMailDays) {
    out << "Time Range: all mail\n";
  } else {
    out << "Time Range: " << in.days_back << " days (" << in.days_back << " days ago to now)\n";
  }
  out << "Max Items/Folder: "
      << (in.max_items >= kUnlimited ? std::string("UNLIMITED") : with_thousands(in.max_items))
      << '\n';
  out << "Status: " << in.status << "\n\n";

  // The failure form ends here, without figures, since a failed run may have none. A FAILED status
  // with no error text, or an empty one, still gets the full form. `write_index_summary` repeats
  // this condition and the two must agree.
  if (in.status == "FAILED" && in.error && !in.error->empty()) {
    section(out, "ERROR DETAILS");
    out << *in.error << "\n\n";
    out << "Indexing failed after " << fixed(duration, 1) << " seconds\n";
    out << kRule << '\n';
    return out.str();
  }

  section(out, "INDEXING PHASE");
  out << "Started: " << format_local_time(in.start_time, "%H:%M:%S") << '\n';
  out << "Completed: " << format_local_time(in.end_time, "%H:%M:%S") << '\n';
  out << "Duration: " << minutes_seconds(duration) << " (" << fixed(duration, 1) << " seconds)\n\n";
  // The inbox block appears whenever its figures are present, even with zero emails; the sent
  // block also needs at least one email.
  if (in.inbox_stats) folder_block(out, "Inbox:", *in.inbox_stats);
  if (in.sent_stats && in.sent_stats->emails > 0) folder_block(out, "Sent:", *in.sent_stats);
  bool any_passed_over = false;
  for (const PassedOver& p : in.passed_over) {
    if (p.total() == 0) continue;
    // The heading is printed with the first folder that has something to show, so a run where
    // nothing was passed over has no empty section.
    if (!any_passed_over) out << "Passed over (not mail):\n";
    any_passed_over = true;
    out << "  - " << p.label << ": " << passed_over_text(p) << '\n';
  }
  if (any_passed_over) out << '\n';

  // An absent folder counts as 0 seconds. This is scanning time, not the duration above: 30 s for
  // the inbox and 10 s for sent make 40 s, and 800 emails then give an average of 20.0 a second.
  const double processing =
      (in.inbox_stats ? in.inbox_stats->time : 0) + (in.sent_stats ? in.sent_stats->time : 0);
  // Without any scanning time the average is 0 rather than a division by zero.
  const double average = processing > 0 ? static_cast<double>(in.total_emails) / processing : 0;
  out << "Total Emails: " << with_thousands(in.total_emails) << '\n';
  out << "Total Processing Time: " << fixed(processing, 1) << " seconds\n";
  out << "Average Speed: " << fixed(average, 1) << " emails/second\n\n";

  if (in.thread_stats) {
    const ThreadStats& t = *in.thread_stats;
    section(out, "THREAD RECONSTRUCTION");
    // Both ends are needed for a duration; with one missing the three lines are left out together.
    if (t.start_time && t.end_time) {
      out << "Started: " << format_local_time(*t.start_time, "%H:%M:%S") << '\n';
      out << "Completed: " << format_local_time(*t.end_time, "%H:%M:%S") << '\n';
      out << "Duration: " << fixed(seconds_between(*t.start_time, *t.end_time), 1)
          << " seconds\n\n";
    }
    // A count of 0 is read as "not built yet", which is what the indexer passes: it fills in the
    // header figures alone.
    if (t.count == 0) {
      out << "Threads built: N/A (built on first startup)\n";
    } else {
      out << "Threads built: " << with_thousands(t.count) << '\n';
    }
    out << "Average thread size: " << fixed(t.avg_size, 1) << " emails\n";
    out << "Largest thread: " << t.max_size << " emails\n";
    out << "Orphaned messages: " << t.orphaned << "\n\n";
    if (t.headers) {
      const HeaderStats& h = *t.headers;
      out << "Threading headers:\n";
      out << "  - With Message-ID: " << with_thousands(h.message_id) << " ("
          << pct(h.message_id_pct) << "%)\n";
      out << "  - With In-Reply-To: " << with_thousands(h.in_reply_to) << " ("
          << pct(h.in_reply_to_pct) << "%)\n";
      out << "  - With Conversation-Index: " << with_thousands(h.conv_index) << " ("
          << pct(h.conv_index_pct) << "%)\n";
      out << "  - With CC recipients: " << with_thousands(h.cc) << " (" << pct(h.cc_pct)
          << "%)\n\n";
    }
  }

  section(out, "SUMMARY");
  out << "Status: " << in.status << '\n';
  out << "Total emails: " << with_thousands(in.total_emails) << '\n';
  if (in.thread_stats) out << "Total threads: " << with_thousands(in.thread_stats->count) << '\n';
  out << "Total time: " << minutes_seconds(duration) << '\n';
  out << "Snapshot file: " << in.snapshot_file.string() << '\n';
  std::error_code ec;
  // The error code keeps a missing or unreadable snapshot from throwing; the size line is then
  // left out.
  const auto size = std::filesystem::file_size(in.snapshot_file, ec);
  // A megabyte is 1024 * 1024 bytes here, so 5242880 bytes print as 5.0 MB.
  if (!ec) out << "Snapshot size: " << fixed(static_cast<double>(size) / 1048576.0, 1) << " MB\n";
  out << kRule << '\n';
  return out.str();
}

std::string write_index_summary(const std::filesystem::path& logs_dir,
                                const IndexSummaryInput& in) {
  // This picks the wording of the console line; the form of the text is decided by
  // `render_index_summary` itself.
  const bool failure_form = in.status == "FAILED" && in.error && !in.error->empty();
  // Named after the start of the run, not the moment of writing, so the file name matches the
  // "Date" line inside.
  return write_summary_file(logs_dir, in.start_time,
                            failure_form ? "failure summary" : "index summary", "index summary",
                            [&] { return render_index_summary(in); });
}

std::string render_simple_index_summary(Clock::time_point now, std::int64_t total_emails,
                                        double duration_seconds, const std::string& status,
                                        const std::optional<std::string>& error) {
  std::ostringstream out;
  section(out, "KIVREL INDEX SUMMARY");
  out << "Date: " << format_local_time(now, "%Y-%m-%d %H:%M:%S") << '\n';
  out << "Status: " << status << '\n';
  out << "Total emails: " << with_thousands(total_emails) << '\n';
  out << "Duration: " << fixed(duration_seconds, 1) << " seconds ("
      << fixed(duration_seconds / 60.0, 1) << " minutes)\n";
  // Unlike the full form, this one keeps its figures and adds the error after them.
  if (status == "FAILED" && error && !error->empty()) out << "\nERROR:\n" << *error << '\n';
  out << kRule << '\n';
  return out.str();
}

std::string write_simple_index_summary(const std::filesystem::path& logs_dir,
                                       std::int64_t total_emails, double duration_seconds,
                                       const std::string& status,
                                       const std::optional<std::string>& error) {
  // Read once and used for both the name and the text, so the two cannot differ by a second.
  const auto now = Clock::now();
  return write_summary_file(logs_dir, now, "simple summary", "summary", [&] {
    return render_simple_index_summary(now, total_emails, duration_seconds, status, error);
  });
}

}  // namespace kivrel::indexer
