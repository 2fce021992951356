#include "indexer/index_summary.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <system_error>

#include "indexer/text_format.h"

namespace kivrel::indexer {

namespace {

const std::string kRule(80, '=');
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
  const auto whole = static_cast<std::int64_t>(std::floor(duration));
  return std::to_string(whole / 60) + " minutes " + std::to_string(whole % 60) + " seconds";
}

std::string pct(double value) {
  return fixed(value, 0);
}

std::string summary_name(Clock::time_point when) {
  return "refresh_data_" + format_local(when, "%Y-%m-%d_%H%M%S") + ".txt";
}

// The summary is read by people only, but a replaced file should still never be seen half written.
void write_whole_file(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), tmp.string());
  std::size_t done = 0;
  int err = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), path.string());
  }
}

}  // namespace

std::string render_index_summary(const IndexSummaryInput& in) {
  const double duration = seconds_between(in.start_time, in.end_time);
  std::ostringstream out;
  section(out, "KIVREL INDEX SUMMARY");
  out << "Date: " << format_local(in.start_time, "%Y-%m-%d %H:%M:%S") << '\n';
  out << "Time Range: " << in.days_back << " days (" << in.days_back << " days ago to now)\n";
  out << "Max Items/Folder: "
      << (in.max_items >= kUnlimited ? std::string("UNLIMITED") : with_thousands(in.max_items))
      << '\n';
  out << "Status: " << in.status << "\n\n";

  if (in.status == "FAILED" && in.error && !in.error->empty()) {
    section(out, "ERROR DETAILS");
    out << *in.error << "\n\n";
    out << "Indexing failed after " << fixed(duration, 1) << " seconds\n";
    out << kRule << '\n';
    return out.str();
  }

  section(out, "INDEXING PHASE");
  out << "Started: " << format_local(in.start_time, "%H:%M:%S") << '\n';
  out << "Completed: " << format_local(in.end_time, "%H:%M:%S") << '\n';
  out << "Duration: " << minutes_seconds(duration) << " (" << fixed(duration, 1) << " seconds)\n\n";
  if (in.inbox_stats) folder_block(out, "Inbox:", *in.inbox_stats);
  if (in.sent_stats && in.sent_stats->emails > 0) folder_block(out, "Sent:", *in.sent_stats);

  const double processing =
      (in.inbox_stats ? in.inbox_stats->time : 0) + (in.sent_stats ? in.sent_stats->time : 0);
  const double average = processing > 0 ? static_cast<double>(in.total_emails) / processing : 0;
  out << "Total Emails: " << with_thousands(in.total_emails) << '\n';
  out << "Total Processing Time: " << fixed(processing, 1) << " seconds\n";
  out << "Average Speed: " << fixed(average, 1) << " emails/second\n\n";

  if (in.thread_stats) {
    const ThreadStats& t = *in.thread_stats;
    section(out, "THREAD RECONSTRUCTION");
    if (t.start_time && t.end_time) {
      out << "Started: " << format_local(*t.start_time, "%H:%M:%S") << '\n';
      out << "Completed: " << format_local(*t.end_time, "%H:%M:%S") << '\n';
      out << "Duration: " << fixed(seconds_between(*t.start_time, *t.end_time), 1)
          << " seconds\n\n";
    }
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
  const auto size = std::filesystem::file_size(in.snapshot_file, ec);
  if (!ec) out << "Snapshot size: " << fixed(static_cast<double>(size) / 1048576.0, 1) << " MB\n";
  out << kRule << '\n';
  return out.str();
}

std::string write_index_summary(const std::filesystem::path& logs_dir,
                                const IndexSummaryInput& in) {
  try {
    std::filesystem::create_directories(logs_dir);
    const std::filesystem::path file = logs_dir / summary_name(in.start_time);
    write_whole_file(file, render_index_summary(in));
    const bool failure_form = in.status == "FAILED" && in.error && !in.error->empty();
    std::printf("[SUMMARY] Wrote %s: %s\n", failure_form ? "failure summary" : "index summary",
                file.c_str());
    std::fflush(stdout);
    return file.string();
  } catch (const std::exception& e) {
    std::printf("[SUMMARY] Error writing index summary: %s\n", e.what());
    std::fflush(stdout);
    return {};
  }
}

std::string render_simple_index_summary(Clock::time_point now, std::int64_t total_emails,
                                        double duration_seconds, const std::string& status,
                                        const std::optional<std::string>& error) {
  std::ostringstream out;
  section(out, "KIVREL INDEX SUMMARY");
  out << "Date: " << format_local(now, "%Y-%m-%d %H:%M:%S") << '\n';
  out << "Status: " << status << '\n';
  out << "Total emails: " << with_thousands(total_emails) << '\n';
  out << "Duration: " << fixed(duration_seconds, 1) << " seconds ("
      << fixed(duration_seconds / 60.0, 1) << " minutes)\n";
  if (status == "FAILED" && error && !error->empty()) out << "\nERROR:\n" << *error << '\n';
  out << kRule << '\n';
  return out.str();
}

std::string write_simple_index_summary(const std::filesystem::path& logs_dir,
                                       std::int64_t total_emails, double duration_seconds,
                                       const std::string& status,
                                       const std::optional<std::string>& error) {
  try {
    const auto now = Clock::now();
    std::filesystem::create_directories(logs_dir);
    const std::filesystem::path file = logs_dir / summary_name(now);
    write_whole_file(
        file, render_simple_index_summary(now, total_emails, duration_seconds, status, error));
    std::printf("[SUMMARY] Wrote simple summary: %s\n", file.c_str());
    std::fflush(stdout);
    return file.string();
  } catch (const std::exception& e) {
    std::printf("[SUMMARY] Error writing summary: %s\n", e.what());
    std::fflush(stdout);
    return {};
  }
}

}  // namespace kivrel::indexer
