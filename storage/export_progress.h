#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kivrel {

inline constexpr const char* kExportProgressFileName = "export_progress.json";

// The record the progress page polls; serialised in this key order, `error` only when set.
struct ProgressRecord {
  std::string status;  // "running", "complete" or "error"
  std::int64_t current = 0;
  std::int64_t total = 0;
  std::string message;
  std::string detail;
  std::string timestamp;  // local timestamp text of the write
  std::vector<std::string> logs;
  std::int64_t threads = 0;
  std::optional<std::string> error;  // only error records carry one
};

// Two-space indented JSON with every non-ASCII character as a \u escape (pure ASCII).
std::string serialize_progress(const ProgressRecord& record);

// Builds the record with the current local time and atomically replaces the file at path
// (a temporary file of its own, then rename). Never raises: a failure prints
// "[WARN] Could not write progress: {e}" and returns false; the next write tries again.
bool write_progress(const std::filesystem::path& path, const std::string& status,
                    std::int64_t current, std::int64_t total, const std::string& message,
                    const std::string& detail = "", const std::vector<std::string>& logs = {},
                    std::int64_t threads = 0, const std::optional<std::string>& error = {});

// {"status": "waiting", "message": "Waiting for export to start...", "current": 0, "total": 0}
nlohmann::ordered_json progress_waiting_record();

// The parsed file unchanged, whatever it holds; the waiting record when the file does not exist,
// is not valid UTF-8 JSON (logged as the warning "Transient progress file read error (will
// retry): {e}") or cannot be read (logged as the error "Unexpected error reading progress file:
// {e}"). Never raises.
nlohmann::ordered_json read_progress(const std::filesystem::path& path);

}  // namespace kivrel
