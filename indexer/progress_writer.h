#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kivrel::indexer {

// Writes a run's progress records on a thread of its own, so the scan never waits for the
// file's fsyncs (several milliseconds each, and a record follows every 50 messages). Records
// are written in the order given; when the writer falls behind, only the newest pending record
// is written, which is all a polling reader would have seen. Destruction writes the last
// record before returning, so the file holds the run's final record when the run ends.
class ProgressWriter {
 public:
  explicit ProgressWriter(std::filesystem::path path);
  ~ProgressWriter();
  ProgressWriter(const ProgressWriter&) = delete;
  ProgressWriter& operator=(const ProgressWriter&) = delete;

  void write(std::string status, std::int64_t current, std::int64_t total, std::string message,
             std::string detail = "", std::vector<std::string> logs = {},
             std::optional<std::string> error = std::nullopt);

  // Returns once every record given so far is on disk (or has failed with its warning).
  void flush();

 private:
  struct Record {
    std::string status;
    std::int64_t current = 0;
    std::int64_t total = 0;
    std::string message, detail;
    std::vector<std::string> logs;
    std::optional<std::string> error;
  };
  void loop();

  std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Record> pending_;
  bool writing_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kivrel::indexer
