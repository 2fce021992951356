/*
 * Moves a progress record from the exporting side to a poller through one JSON file.
 * write_progress stamps a record with the local time, has serialize_progress turn it into text and
 * replaces the file in one step; read_progress loads whatever the file holds. File and JSON
 * failures come back as values: false from the writer, the waiting record from the reader, so a
 * poller gets a JSON value either way.
 */
#include "storage/export_progress.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/atomic_file.h"
#include "foundation/json_input.h"
#include "foundation/logging.h"
#include "storage/json_text.h"
#include "storage/local_timestamp.h"

namespace kivrel {

namespace {
using json = nlohmann::ordered_json;
}

std::string serialize_progress(const ProgressRecord& r) {
  json record{{"status", r.status},   {"current", r.current}, {"total", r.total},
              {"message", r.message}, {"detail", r.detail},   {"timestamp", r.timestamp},
              {"logs", r.logs},       {"threads", r.threads}};
  // An error that is set but empty is dropped too, so the key is present only with text in it.
  if (r.error && !r.error->empty()) record["error"] = *r.error;
  std::string out;
  json_text::append_value(out, record, 0, json_text::Charset::kAscii);
  return out;
}

bool write_progress(const std::filesystem::path& path, const std::string& status,
                    std::int64_t current, std::int64_t total, const std::string& message,
                    const std::string& detail, const std::vector<std::string>& logs,
                    std::int64_t threads, const std::optional<std::string>& error) {
  std::string failure;
  try {
    ProgressRecord record{status, current, total, message, detail, local_timestamp_now(),
                          logs,   threads, error};
    write_file_atomically(path, serialize_progress(record));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty()) return true;
  std::printf("[WARN] Could not write progress: %s\n", failure.c_str());
  std::fflush(stdout);
  return false;
}

json progress_waiting_record() {
  return json{{"status", "waiting"},
              {"message", "Waiting for export to start..."},
              {"current", 0},
              {"total", 0}};
}

json read_progress(const std::filesystem::path& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file returns without a log line, while any other open failure falls through with its
  // errno kept in err.
  if (fd < 0 && errno == ENOENT) return progress_waiting_record();  // no run has written one
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    char buf[8192];
    ssize_t n;
    // Zero is the end of the file; an interrupted read is simply repeated.
    while ((n = ::read(fd, buf, sizeof buf)) != 0) {
      if (n > 0) {
        text.append(buf, static_cast<std::size_t>(n));
      } else if (errno != EINTR) {
        // Kept before close() can change errno; a nonzero err also discards the text read so far.
        err = errno;
        break;
      }
    }
    ::close(fd);
  }
  if (err != 0) {
    logging::error("Unexpected error reading progress file: " + path.string() + ": " +
                   std::strerror(err));
    return progress_waiting_record();
  }
  try {
    constexpr std::size_t kMaxProgressBytes = 16 * 1024 * 1024;  // far beyond any progress record
    return json_input::parse_ordered(text, kMaxProgressBytes);
  } catch (const json::exception& e) {
    // A read that met the file half-written, or a foreign file: the next poll tries again.
    logging::warning(std::string("Transient progress file read error (will retry): ") + e.what());
    return progress_waiting_record();
  }
}

}  // namespace kivrel
