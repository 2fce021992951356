/*
 * Keeps the latest grouping of addresses into people in a single process-wide slot and hands it
 * out again while the event array and the settings stay the same. The settings are read from
 * config.json on each call, so an edit shows at the next request without any explicit
 * invalidation. Callers share one immutable result, which lives for as long as somebody holds it.
 */
#include "api/report/people_cache.h"

#include <httplib.h>

#include <mutex>

#include "api/frame/api_context.h"
#include "api/frame/json_reply.h"
#include "api/loading/loaded_data.h"
#include "api/search/query_syntax.h"
#include "foundation/config_manager.h"

namespace kivrel::api {

namespace {

bool same(const PeopleSettings& a, const PeopleSettings& b) {
  return a.owner == b.owner && a.merges == b.merges && a.unmerged == b.unmerged;
}

// One entry is enough: one load is current at a time, and the settings change rarely.
struct Cache {
  std::mutex mutex;
  // Weak, so the slot does not keep a replaced load's events in memory.
  std::weak_ptr<const EventArray> events;
  PeopleSettings settings;
  std::shared_ptr<const People> people;
};

}  // namespace

std::shared_ptr<const People> people_of(const ApiContext& ctx, const LoadedData& data) {
  static Cache cache;
  PeopleSettings settings = _get_people_settings(config::ConfigStore(ctx.data_path("config.json")));
  {
    std::lock_guard lock(cache.mutex);
    if (cache.people && cache.events.lock() == data.events && same(cache.settings, settings))
      return cache.people;
  }
  // Built without the lock, so a slow grouping does not hold up hits; two simultaneous misses both
  // build and the later store stays.
  auto people = std::make_shared<const People>(build_people(*data.events, settings));
  std::lock_guard lock(cache.mutex);
  cache.events = data.events;
  cache.settings = std::move(settings);
  cache.people = people;
  return people;
}

std::shared_ptr<const People> query_people(const ApiContext& ctx, const LoadedData& data,
                                           const httplib::Request& req) {
  if (!extended_syntax(req) || !query_names_people(query_of(req))) return nullptr;
  return people_of(ctx, data);
}

}  // namespace kivrel::api
