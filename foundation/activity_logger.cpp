/*
 * Keeps the most recent activity entries as JSON in a bounded buffer and turns them into a text
 * log with one line per entry. An event is stamped and queued by log(), which drops the oldest
 * entries beyond the limit and regularly has flush_locked() rewrite the whole log file from the
 * buffer. A snapshot writes the same lines to a separate file, while append_to_file() goes past
 * the buffer and adds its line to the log file directly. One mutex covers the buffer, its counters
 * and the file writes. The helpers at the end store their arguments under the keys that
 * entry_text() looks up, so a key must be changed in both places.
 */
#include "foundation/activity_logger.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>

#include "foundation/atomic_file.h"
#include "foundation/console.h"
#include "foundation/data_directory.h"
#include "foundation/local_time.h"
#include "foundation/logging.h"
#include "foundation/private_files.h"
#include "foundation/text_format.h"

namespace kivrel::activity {

namespace fs = std::filesystem;

namespace {

const std::string kRule(80, '=');

// False when the range runs past the end, so display_time() can probe any position without
// checking the length first.
bool digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// ISO 8601 date or date-time (fraction, zone offset and a trailing "Z" accepted) shown as
// "%Y-%m-%d %H:%M:%S"; nullopt when it is not one.
std::optional<std::string> display_time(std::string_view t) {
  if (!t.empty() && t.back() == 'Z') t.remove_suffix(1);
  // The tests run from left to right: digits() and the size test come before t[4] and t[7] are
  // read, which keeps those reads inside the text.
  if (!digits(t, 0, 4) || t.size() < 10 || t[4] != '-' || !digits(t, 5, 2) || t[7] != '-' ||
      !digits(t, 8, 2)) {
    return std::nullopt;
  }
  std::string date(t.substr(0, 10));
  if (t.size() == 10) return date + " 00:00:00";
  // The text is longer than 10 characters here, so t[10] exists. Either "T" or a space may
  // separate date and time.
  if ((t[10] != 'T' && t[10] != ' ') || !digits(t, 11, 2) || t.size() < 16 || t[13] != ':' ||
      !digits(t, 14, 2)) {
    return std::nullopt;
  }
  std::string time(t.substr(11, 5));
  size_t pos = 16;
  // Seconds are optional: "2024-05-01T09:30" is shown as "2024-05-01 09:30:00".
  if (pos < t.size() && t[pos] == ':') {
    if (!digits(t, pos + 1, 2)) return std::nullopt;
    time += std::string(t.substr(pos, 3));
    pos += 3;
  } else {
    time += ":00";
  }
  // The fraction is skipped, not rounded: 09:30:15.987 is shown as 09:30:15. A point with no digit
  // after it rejects the text.
  if (pos < t.size() && t[pos] == '.') {
    size_t end = pos + 1;
    while (end < t.size() && std::isdigit(static_cast<unsigned char>(t[end]))) ++end;
    if (end == pos + 1) return std::nullopt;
    pos = end;
  }
  // The offset is checked for its form but not applied, so "2024-05-01T09:30:00+02:00" is shown as
  // 09:30:00.
  if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    if (!digits(t, pos + 1, 2) || t.size() < pos + 6 || t[pos + 3] != ':' ||
        !digits(t, pos + 4, 2)) {
      return std::nullopt;
    }
    pos += 6;
  }
  // Anything left over means the text is not a plain timestamp, even if it begins like one.
  if (pos != t.size()) return std::nullopt;
  // stoi cannot fail, as each of these positions has already been tested for digits. Only the form
  // is known so far; month 13 or hour 24 is refused by the range test that follows.
  const int month = std::stoi(date.substr(5, 2)), day = std::stoi(date.substr(8, 2));
  const int hour = std::stoi(time.substr(0, 2)), minute = std::stoi(time.substr(3, 2)),
            second = std::stoi(time.substr(6, 2));
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  return date + " " + time;
}

// An absent key gives an empty string value, so the templates in entry_text() need no test for
// missing fields. A key that is present with null stays null.
Json field(const Json& e, const char* key) {
  auto it = e.find(key);
  return it == e.end() ? Json("") : *it;
}

std::string text_of(const Json& e, const char* key) {
  return display_text(field(e, key));
}

// A number shown with `decimals` places; any other value as it stands.
std::string fixed(const Json& v, int decimals) {
  // Formatting needs a real number, so text or null goes to display_text() instead: 1.5 with two
  // decimals gives "1.50".
  if (!v.is_number()) return display_text(v);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v.get<double>());
  return buf;
}

std::string thousands(const Json& v) {
  return v.is_number_integer() ? with_thousands(v.get<long long>()) : display_text(v);
}

// Decides whether an optional part of a line is shown. Null, 0, false and the empty string count
// as absent; arrays and objects count as present, even when empty.
bool present_and_nonzero(const Json& e, const char* key) {
  auto it = e.find(key);
  if (it == e.end() || it->is_null()) return false;
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) return !it->get<std::string>().empty();
  return true;
}

std::string entry_text(const Json& e) {
  const std::string type = e.contains("type") ? text_of(e, "type") : "unknown";
  if (type == "search") {
    return "[SEARCH] Query: '" + text_of(e, "query") + "' → " + text_of(e, "results") +
           " results (" + fixed(field(e, "duration"), 2) + "s)";
  }
  if (type == "thread") {
    std::string s = "[THREAD] Opened thread: " + text_of(e, "id");
    if (present_and_nonzero(e, "email_count")) s += " (" + text_of(e, "email_count") + " emails)";
    return s;
  }
  if (type == "email") return "[EMAIL] Opened email in Outlook: " + text_of(e, "id");
  if (type == "filter") {
    return "[FILTER] " + text_of(e, "filter_type") + ": " + text_of(e, "value") + " → " +
           text_of(e, "results") + " threads";
  }
  if (type == "export") {
    return "[EXPORT] Exported " + text_of(e, "count") + " threads to " + text_of(e, "format");
  }
  if (type == "reindex_start") {
    // A limit of 999999 or more is shown as "unlimited", and 999998 still as a number. The
    // is_number() test comes first because get<double>() throws on a string.
    const Json limit = field(e, "limit");
    const std::string shown =
        limit.is_number() && limit.get<double>() >= 999999 ? "unlimited" : thousands(limit);
    return "[REINDEX] Started: " + text_of(e, "days") + " days, " + shown + " emails/folder";
  }
  if (type == "reindex_complete") {
    return "[REINDEX] Completed: " + thousands(field(e, "emails")) + " emails in " +
           fixed(field(e, "duration"), 1) + " minutes";
  }
  if (type == "error") {
    // Without a status the arrow and the number are left out, which matches log_error() not
    // storing a status of 0.
    if (present_and_nonzero(e, "status")) {
      return "[ERROR] " + text_of(e, "endpoint") + " → " + text_of(e, "status") + ": " +
             text_of(e, "error");
    }
    return "[ERROR] " + text_of(e, "endpoint") + ": " + text_of(e, "error");
  }
  if (type == "startup") return "[STARTUP] KIVREL " + text_of(e, "version") + " started";
  if (type == "shutdown") return "[SHUTDOWN] KIVREL closed gracefully";

  // Types with no template of their own get a general form, so a new event type can be logged
  // without a change here: type "sync" with a key "count" gives "[SYNC] count=" and the value.
  std::string upper = type;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string s = "[" + upper + "] ";
  // A flag is needed because the skipped keys may come first in the iteration; testing for the
  // first element could leave a stray comma.
  bool first = true;
  for (auto it = e.begin(); it != e.end(); ++it) {
    if (it.key() == "timestamp" || it.key() == "type") continue;
    if (!first) s += ", ";
    s += it.key() + "=" + display_text(*it);
    first = false;
  }
  return s;
}

std::string entry_lines(const std::deque<Json>& buffer) {
  std::string s;
  // log() appends at the back, so the lines run from the oldest entry to the newest.
  for (const auto& e : buffer) s += format_entry_line(e);
  return s;
}

}  // namespace

std::string format_entry_line(const Json& entry) {
  // A timestamp that display_time() cannot read is printed as it stands. The newline is added
  // after the escaping, as it would otherwise be escaped too.
  const std::string stamp = text_of(entry, "timestamp");
  // Queries and filter values are request text: one entry stays one line.
  return logging::escape_control_characters(display_time(stamp).value_or(stamp) + " " +
                                            entry_text(entry)) +
         "\n";
}

// Zero is raised to 1 for both limits: flush_every_ is a divisor in log(), and a limit of 0 would
// remove each entry as soon as it was added. log_file_ is built from the member log_dir_, since
// the parameter has been moved from; log_dir_ must therefore be declared first in the class.
ActivityLogger::ActivityLogger(fs::path log_dir, size_t max_entries, size_t flush_every)
    : max_entries_(max_entries == 0 ? 1 : max_entries),
      flush_every_(flush_every == 0 ? 1 : flush_every),
      log_dir_(std::move(log_dir)),
      log_file_(log_dir_ / "kivrel_activity.log") {
  std::error_code ec;
  make_private_dir(log_dir_, ec);
  if (!fs::exists(log_file_, ec)) return;
  std::ifstream in(log_file_, std::ios::binary);
  if (!in) {
    console::print("[LOGGER] Warning: Could not load existing log: cannot open " +
                   log_file_.string());
    return;
  }
  // Lines are counted for the message only; buffer_ starts empty.
  size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  console::print("[LOGGER] Loaded " + std::to_string(lines) + " existing log entries");
}

namespace {

Json stamped_entry(std::string_view event_type, const Json& details) {
  Json entry;
  entry["timestamp"] = now_local_timestamp();
  entry["type"] = std::string(event_type);
  // Details are copied last, so a "timestamp" or "type" among them replaces the value set above.
  // Details that are not an object are ignored, leaving an entry with just those two keys.
  if (details.is_object()) {
    for (auto it = details.begin(); it != details.end(); ++it) entry[it.key()] = *it;
  }
  return entry;
}

}  // namespace

void ActivityLogger::log(std::string_view event_type, const Json& details) {
  // Built before the lock is taken, to hold it for less time. Two threads may therefore queue
  // their entries in a slightly different order than their timestamps.
  Json entry = stamped_entry(event_type, details);
  std::lock_guard lock(mutex_);
  buffer_.push_back(std::move(entry));
  while (buffer_.size() > max_entries_) buffer_.pop_front();
  dirty_ = true;
  ++event_count_;
  // Counts all events logged, not the buffer's size, which stops growing at max_entries_. With
  // flush_every_ = 10 the file is written at events 10, 20, 30 and so on.
  if (event_count_ % flush_every_ == 0) flush_locked();
}

void ActivityLogger::flush() {
  std::lock_guard lock(mutex_);
  flush_locked();
}

// The caller must hold mutex_. The function does not lock it because log() and snapshot() call it
// with the lock already taken.
void ActivityLogger::flush_locked() {
  // With nothing new since the last successful write the file is left alone, including its
  // "Generated" time.
  if (!dirty_ || buffer_.empty()) return;
  try {
    std::string text = "KIVREL Activity Log (Last " + std::to_string(buffer_.size()) + " events)\n";
    text += "Generated: " + format_local_time(Clock::now(), "%Y-%m-%d %H:%M:%S") + "\n";
    text += kRule + "\n\n";
    text += entry_lines(buffer_);
    write_file_atomically(log_file_, text);
    // Cleared only once the write has succeeded. After an exception dirty_ stays set, so the next
    // flush tries again, and the error is printed instead of reaching the code that logged the
    // event.
    dirty_ = false;
    console::print("[LOGGER] Flushed " + std::to_string(buffer_.size()) + " entries to " +
                   log_file_.string());
  } catch (const std::exception& e) {
    console::print(std::string("[LOGGER] Error flushing log: ") + e.what());
  }
}

std::string ActivityLogger::snapshot() {
  std::lock_guard lock(mutex_);
  // One reading of the clock serves both the file name and the "Captured" line, so they agree.
  const auto now = Clock::now();
  const fs::path path =
      log_dir_ / ("snapshot_" + format_local_time(now, "%Y-%m-%d_%H%M%S") + ".txt");
  std::string text = kRule + "\nKIVREL ACTIVITY SNAPSHOT\n" + kRule + "\n";
  text += "Captured: " + format_local_time(now, "%Y-%m-%d %H:%M:%S") + "\n";
  text += "Events: " + std::to_string(buffer_.size()) + " (last " + std::to_string(max_entries_) +
          " max)\n";
  text += kRule + "\n\n";
  // An empty buffer still produces a file, with a note in place of the entries.
  text += buffer_.empty() ? "(No recent activity)\n" : entry_lines(buffer_);
  try {
    write_file_atomically(path, text);
  } catch (const std::exception& e) {
    console::print(std::string("[LOGGER] Error creating snapshot: ") + e.what());
    // An empty path tells the caller that no snapshot was written; the log file is not flushed in
    // that case.
    return "";
  }
  flush_locked();
  console::print("[LOGGER] Created snapshot: " + path.string());
  return path.string();
}

bool ActivityLogger::append_to_file(std::string_view event_type, const Json& details) {
  const Json entry = stamped_entry(event_type, details);
  // Held from reading the file to replacing it. If a flush from this logger came in between, the
  // older text written back here would undo it.
  std::lock_guard lock(mutex_);
  try {
    std::string text;
    // If the file cannot be opened, text stays empty and the new entry becomes its first line.
    if (std::ifstream in(log_file_, std::ios::binary); in) {
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Ends an unfinished last line, so the new entry is not joined to it.
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    text += format_entry_line(entry);
    write_file_atomically(log_file_, text);
    return true;
  } catch (const std::exception& e) {
    console::print(std::string("[LOGGER] Error adding to log: ") + e.what());
    return false;
  }
}

void ActivityLogger::shutdown() {
  log("shutdown");
  // log() writes only at every flush_every_-th event, so the final entries need this. If log() has
  // just written them, dirty_ is false and nothing happens.
  flush();
}

size_t ActivityLogger::buffered() const {
  std::lock_guard lock(mutex_);
  return buffer_.size();
}

ActivityLogger& activity_log() {
  // Created on first use and kept until exit. The data directory is looked up that one time, so a
  // later change to it does not move the log.
  static ActivityLogger logger(data_dir::get_data_dir() / "logs");
  return logger;
}

void log_search(std::string_view query, long long results, double duration, ActivityLogger& to) {
  to.log("search", {{"query", std::string(query)}, {"results", results}, {"duration", duration}});
}

void log_thread_view(std::string_view thread_id, long long email_count, ActivityLogger& to) {
  Json d = {{"id", std::string(thread_id)}};
  // A count of 0 is not stored, and entry_text() then leaves out the part in brackets.
  if (email_count != 0) d["email_count"] = email_count;
  to.log("thread", d);
}

void log_email_open(std::string_view email_id, ActivityLogger& to) {
  // The inner braces form a key and value pair, which makes the argument a JSON object. That
  // matters because stamped_entry() ignores details of any other kind.
  to.log("email", {{"id", std::string(email_id)}});
}

// value is taken as JSON and stored unchanged, so a filter can log a number or a list as well as
// text.
void log_filter(std::string_view filter_type, const Json& value, long long results,
                ActivityLogger& to) {
  to.log("filter",
         {{"filter_type", std::string(filter_type)}, {"value", value}, {"results", results}});
}

void log_export(std::string_view format_type, long long count, ActivityLogger& to) {
  to.log("export", {{"format", std::string(format_type)}, {"count", count}});
}

void log_error(std::string_view endpoint, std::string_view error, int status, ActivityLogger& to) {
  Json d = {{"endpoint", std::string(endpoint)}, {"error", std::string(error)}};
  if (status != 0) d["status"] = status;
  to.log("error", d);
}

void log_startup(std::string_view version, ActivityLogger& to) {
  to.log("startup", {{"version", std::string(version)}});
}

}  // namespace kivrel::activity
