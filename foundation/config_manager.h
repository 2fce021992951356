#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// The configuration store: "config.json" in the data directory, with the built-in defaults
// deep-merged in on every load. There is no in-memory copy; every call reads the file afresh.
namespace kivrel::config {

using Json = nlohmann::ordered_json;

// A save that failed; the old file is intact.
struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Time ranges run from 1 to kMaxTimeRangeDays days; kAllMailDays stands for all mail, however
// old, the way kNoItemLimit stands for no item limit.
inline constexpr long long kMaxTimeRangeDays = 3650;
inline constexpr long long kAllMailDays = 36500;
inline constexpr long long kNoItemLimit = 999999;

// 1 to kMaxTimeRangeDays, or kAllMailDays.
bool is_accepted_time_range(long long days);
// "all mail" for kAllMailDays (or more), otherwise "{days} days".
std::string describe_time_range(long long days);
// "UNLIMITED" for kNoItemLimit (or more), otherwise the limit with thousands separators.
std::string describe_item_limit(long long limit);

// The built-in defaults, in the key order of a first-run file.
const Json& default_config();

// A new record: `override` merged over `base`, nested objects merged key by key.
Json deep_merge(const Json& base, const Json& override);

// One configuration file. Every store of the process shares one lock, and every process takes
// an advisory lock on "<file>.lock" beside it for each save and update, so each load, save and
// update is whole with respect to the others, in this process or another.
class ConfigStore {
 public:
  explicit ConfigStore(std::filesystem::path file) : file_(std::move(file)) {}
  const std::filesystem::path& path() const { return file_; }

  // The merged record; creates the file with the defaults when it is missing (a failure to
  // write it throws ConfigError). A broken file yields the defaults, reported on the console.
  Json load() const;
  // Atomic replace; prints "Error saving config: ..." and throws ConfigError on failure.
  void save(const Json& config) const;
  // Load, change, save under the lock, so concurrent updates never lose one another's change.
  // Returns the saved record. Throws ConfigError when the save fails; the file is then unchanged.
  Json update(const std::function<void(Json&)>& change) const;

 private:
  std::filesystem::path file_;
};

// The store of the data directory's "config.json".
const ConfigStore& default_store();

Json load_config(const ConfigStore& store = default_store());
void save_config(const Json& config, const ConfigStore& store = default_store());
// Every writer of the configuration goes through this.
Json update_config(const std::function<void(Json&)>& change,
                   const ConfigStore& store = default_store());
void ensure_config_dir(const ConfigStore& store = default_store());

Json get_mailbox_settings(const ConfigStore& store = default_store());
Json get_indexing_settings(const ConfigStore& store = default_store());
Json get_behaviour_settings(const ConfigStore& store = default_store());
std::vector<std::string> get_selected_folders(const ConfigStore& store = default_store());

void update_last_indexed(long long count, const ConfigStore& store = default_store());
bool is_first_run(const ConfigStore& store = default_store());
void complete_first_run(const ConfigStore& store = default_store());
void update_mailbox_config(const std::string& account_name, const std::vector<std::string>& folders,
                           const std::optional<std::vector<std::string>>& selected_folders,
                           const ConfigStore& store = default_store());
void update_indexing_config(long long time_range_days, std::optional<long long> max_items,
                            const ConfigStore& store = default_store());
// A whole number of hours is stored as an integer, so it reads back as it was given.
void update_behaviour_config(std::optional<bool> auto_refresh_on_open,
                             std::optional<double> auto_refresh_threshold_hours,
                             const ConfigStore& store = default_store());
std::string get_config_summary(const ConfigStore& store = default_store());

}  // namespace kivrel::config
