/*
 * Formats log records and writes them to one process-wide root logger. log() and log_failure()
 * build the whole record first and pass it to emit(), which holds the mutex while writing, so
 * records from different threads do not mix. Until root::attach_file() supplies a writer, records
 * go to standard error; after that they go to the file, and to the console descriptor if one is
 * attached.
 */
#include "foundation/logging.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "foundation/root_logger.h"

namespace kivrel::logging {

namespace {

// Never destroyed: threads that outlive main, and the exit-time drain of the captured streams,
// still log while static destructors run.
struct RootLogger {
  std::mutex mutex;
  std::unique_ptr<RotatingFileWriter> file;
  int console_fd = -1;
};

RootLogger& root_logger() {
  static RootLogger* logger = new RootLogger;
  return *logger;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    // A short write goes round again with the remaining bytes; an error or a zero result drops the
    // rest without a report.
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void emit(std::string record) {
  RootLogger& r = root_logger();
  std::lock_guard lock(r.mutex);
  if (r.file) {
    r.file->write(record);
    if (r.console_fd >= 0) write_all(r.console_fd, record);
  } else {
    write_all(STDERR_FILENO, record);
  }
}

// Control characters written out, so that no text can end a record early or start one of
// its own.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass for control
    // characters without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      // Two digits, high half first: the escape byte 0x1b becomes "\x1b", from kHex[1] and
      // kHex[11].
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    }
  }
}

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarning:
      return "WARNING";
    case Level::kError:
      return "ERROR";
    case Level::kCritical:
      return "CRITICAL";
  }
  return "INFO";
}

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

std::string format_record(Clock::time_point t, Level level, std::string_view message) {
  char level_field[16];
  // Eight is the length of "CRITICAL", the longest name, so the message column lines up in every
  // record.
  std::snprintf(level_field, sizeof level_field, "%-8s", level_name(level));
  std::string record = format_local_time(t, "%Y-%m-%d %H:%M:%S");
  record += " | ";
  record += level_field;
  record += " | ";
  record.reserve(record.size() + message.size() + 1);
  append_escaped(record, message);
  record += '\n';
  return record;
}

void log(Level level, std::string_view message) {
  emit(format_record(Clock::now(), level, message));
}

void log_failure(Level level, std::string_view message, std::string_view trace) {
  std::string record = format_record(Clock::now(), level, message);
  // The trace goes in unescaped and keeps its line breaks. A missing final line feed is added, so
  // that the next record starts on a line of its own.
  record += trace;
  if (!trace.empty() && trace.back() != '\n') record += '\n';
  emit(std::move(record));
}

namespace root {

void attach_file(std::unique_ptr<RotatingFileWriter> writer) {
  RootLogger& r = root_logger();
  std::lock_guard lock(r.mutex);
  r.file = std::move(writer);
}

void attach_console(int fd) {
  RootLogger& r = root_logger();
  std::lock_guard lock(r.mutex);
  r.console_fd = fd;
}

int file_descriptor() {
  // Read without the lock: the crash capture may run while the crashing thread holds it.
  RootLogger& r = root_logger();
  return r.file ? r.file->fd() : -1;
}

}  // namespace root

}  // namespace kivrel::logging
