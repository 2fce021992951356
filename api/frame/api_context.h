#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/loading/loaded_data.h"
#include "api/search/participant_stats.h"
#include "foundation/activity_logger.h"
#include "outlook/installation.h"
#include "storage/secrets_store.h"

namespace kivrel::api {

struct RefreshState;

// Everything a request handler may reach. The fixed parts are written once before serving
// starts; the loaded data is published whole and read without holding a lock.
struct ApiContext {
  std::string session_token;
  int port = 0;  // the port the server listens on (the Host check needs it)
  std::filesystem::path resource_dir;
  std::filesystem::path data_dir;
  std::filesystem::path data_file;  // DATA_FILE
  std::filesystem::path lock_file;  // _LOCK_FILE

  std::unique_ptr<LocalSecretsStore> secrets_store = std::make_unique<LocalSecretsStore>();
  bool logging_enabled = false;                            // LOGGING_ENABLED
  activity::ActivityLogger* activity = nullptr;            // set when logging_enabled
  std::unique_ptr<activity::ActivityLogger> own_activity;  // for a data directory of its own
  std::shared_ptr<outlook::Installation> installation;     // where "/open-email" finds Outlook
  bool folder_utils_available = true;  // FOLDER_UTILS_AVAILABLE: the folder tree is linked in
  // "/refresh-data" and "/api/shutdown": the refresh runs and how the process ends (null:
  // at once, with no clean-up).
  std::shared_ptr<RefreshState> refresh;
  std::function<void(int)> exit_process;

  // How long a leftover loading-lock file of another process is waited for.
  std::chrono::milliseconds lock_poll_interval{1000};
  int lock_poll_attempts = 10;
  unsigned index_workers = 0;  // 0: one per hardware thread, at most 8

  std::atomic<bool> data_loaded{false};        // DATA_LOADED
  std::atomic<bool> integrity_failure{false};  // _SNAPSHOT_INTEGRITY_FAILURE; never cleared
  std::mutex load_mutex;                       // _load_lock
  std::optional<std::filesystem::file_time_type> last_load_time;  // under load_mutex
  std::shared_ptr<ParticipantStatsState> participant_stats =
      std::make_shared<ParticipantStatsState>();

  std::filesystem::path resource_path(std::string_view name) const { return resource_dir / name; }
  std::filesystem::path data_path(std::string_view name) const { return data_dir / name; }

  std::shared_ptr<const LoadedData> data() const {
    std::lock_guard lock(data_mutex_);
    return data_;
  }
  void publish(std::shared_ptr<const LoadedData> data) {
    std::lock_guard lock(data_mutex_);
    data_ = std::move(data);
  }
  std::string integrity_message() const {
    std::lock_guard lock(data_mutex_);
    return integrity_message_;
  }
  void set_integrity_failure(std::string message) {
    std::lock_guard lock(data_mutex_);
    integrity_message_ = std::move(message);
    integrity_failure = true;
  }

 private:
  mutable std::mutex data_mutex_;  // held only to copy or swap a pointer
  std::shared_ptr<const LoadedData> data_ = std::make_shared<const LoadedData>();
  std::string integrity_message_;  // _SNAPSHOT_INTEGRITY_MESSAGE
};

}  // namespace kivrel::api
