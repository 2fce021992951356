#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/config_manager.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kivrel::outlook {
class Installation;
}

namespace kivrel::indexer {
enum class RunMode;
class Indexer;
}  // namespace kivrel::indexer

namespace kivrel::api {

struct ApiContext;

// What "/refresh-data" needs beyond the request: how to run the indexer, and whether a run is
// going. Shared with the run's thread, so a run that outlives its server stays safe.
struct RefreshState {
  RefreshState(std::filesystem::path data_dir, std::function<void(indexer::RunMode)> run);
  ~RefreshState();

  std::filesystem::path data_dir;
  config::ConfigStore config;
  // The launcher passes its own indexer's run; null: an indexer of this server's own.
  std::function<void(indexer::RunMode)> run;
  std::shared_ptr<outlook::Installation> installation;  // for the server's own indexer
  std::atomic<bool> running{false};                     // one run at a time
  std::mutex count_mutex;                               // the count update's guard

  // The run to call: `run`, or the server's own indexer, made at first use. Throws when the
  // indexer cannot be made.
  std::function<void(indexer::RunMode)> runner();

 private:
  std::mutex indexer_mutex_;
  std::unique_ptr<indexer::Indexer> own_;
};

// "/refresh-data" (trigger_refresh): starts an indexing run on a thread named "Indexer-{mode}".
void trigger_refresh(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);
// "/api/reindex" (reindex_emails): new range and limit, and the flag file for the next start.
void reindex_emails(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);
// "/participant-stats" (get_participant_stats).
void get_participant_stats(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);
// "/api/shutdown" (shutdown_kivrel): answers, then ends the process a second later.
void shutdown_kivrel(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);

}  // namespace kivrel::api
