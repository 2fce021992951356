/*
 * Keeps the settings as one JSON file and gives out sections and single values from it. A read
 * parses the file and merges it over the built-in defaults, so a key missing on disk still has a
 * value. A change runs as load, change, save under a process-wide mutex and then a lock file,
 * taken in that order; the *_unlocked helpers take neither and leave that to ConfigStore. Failed
 * writes surface as ConfigError, while a file that cannot be read or parsed yields the defaults.
 * The getters and setters further down are thin layers over ConfigStore's load and update.
 */
#include "foundation/config_manager.h"

#include <cmath>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "foundation/atomic_file.h"
#include "foundation/console.h"
#include "foundation/data_directory.h"
#include "foundation/json_input.h"
#include "foundation/local_time.h"
#include "foundation/private_files.h"
#include "foundation/text_format.h"

namespace kivrel::config {

namespace fs = std::filesystem;

namespace {

// Serialises the stores of this process; the lock file beside the store (below) does the
// same for the other processes on the data directory, such as the setup server beside the
// query server.
std::mutex& store_mutex() {
  // A function-local static is built on first use, so the lock also works for code that runs
  // during static initialisation.
  static std::mutex m;
  return m;
}

// The JSON type keeps insertion order, so the order of these lines is the key order of a newly
// written file.
Json build_defaults() {
  Json d;
  d["version"] = "0.9.0-beta";
  d["first_run_complete"] = false;
  d["setup_date"] = nullptr;
  d["mailbox"]["account_name"] = nullptr;
  d["mailbox"]["folders"] = Json::array({"Inbox", "Sent Items"});
  d["mailbox"]["selected_folders"] = Json::array();
  d["indexing"]["time_range_days"] = 180;
  d["indexing"]["max_items_per_folder"] = 2000;
  d["indexing"]["custom_date_range"] = nullptr;
  d["behaviour"]["auto_refresh_on_open"] = true;
  d["behaviour"]["auto_refresh_threshold_hours"] = 1;
  d["privacy"]["header_metadata_only"] = true;
  d["updates"]["check_on_startup"] = true;
  d["last_indexed"] = nullptr;
  d["last_indexed_count"] = 0;
  return d;
}

// The caller holds the mutex and the lock file. Whatever goes wrong, from creating the folder to
// the final rename, is printed and rethrown as ConfigError, so callers have one type to catch.
void save_unlocked(const fs::path& file, const Json& config) {
  try {
    make_private_dir(file.parent_path());
    write_file_atomically(file, config.dump(2));
  } catch (const std::exception& e) {
    console::print(std::string("Error saving config: ") + e.what());
    throw ConfigError(e.what());
  }
}

// Held for every load-change-save, so that no process's change is lost to another's.
std::unique_ptr<TargetLock> lock_across_processes(const fs::path& file) {
  try {
    make_private_dir(file.parent_path());
    return std::make_unique<TargetLock>(file);
  } catch (const std::exception& e) {
    console::print(std::string("Error saving config: ") + e.what());
    throw ConfigError(e.what());
  }
}

// The caller holds the mutex, and also the lock file when the store may be missing, since this
// then writes it. A failed write of the defaults throws, but a failed read does not: it is printed
// and answered with the defaults, and the file on disk is left alone.
Json load_unlocked(const fs::path& file) {
  std::error_code ec;
  // When the existence check itself fails (`ec` set), the file may well be there, so it is not
  // overwritten with defaults; the open below then decides.
  if (!fs::exists(file, ec) && !ec) {
    save_unlocked(file, default_config());
    return default_config();
  }
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + file.string());
    std::ostringstream text;
    text << in.rdbuf();
    // Far beyond any configuration the program writes.
    constexpr std::size_t kMaxConfigBytes = 16 * 1024 * 1024;
    Json parsed = json_input::parse_ordered(text.str(), kMaxConfigBytes);
    if (!parsed.is_object()) throw std::runtime_error("the configuration is not a JSON object");
    // Merging over the defaults gives files that lack newer keys a value for them without
    // rewriting the file.
    return deep_merge(default_config(), parsed);
  } catch (const std::exception& e) {
    console::print(std::string("Error loading config: ") + e.what());
    console::print("Using default configuration");
    return default_config();
  }
}

// Returns a copy, so changing the result does not touch the store. `key` must be one of the
// default sections, because the const lookup in the fallback has no defined result for a missing
// key.
Json section(const ConfigStore& store, const char* key) {
  const Json config = store.load();
  if (auto it = config.find(key); it != config.end() && it->is_object()) return *it;
  return default_config()[key];
}

// A section to change in place; a value of another type gives way to the defaults.
Json& writable_section(Json& config, const char* key) {
  // operator[] inserts null for a missing key, which the next line then replaces with the
  // defaults, so callers get an object in either case.
  Json& s = config[key];
  if (!s.is_object()) s = default_config()[key];
  return s;
}

}  // namespace

bool is_accepted_time_range(long long days) {
  // 1, 180 and 3650 pass, as does 36500; 0, 3651 and 36499 do not.
  return (days >= 1 && days <= kMaxTimeRangeDays) || days == kAllMailDays;
}

std::string describe_time_range(long long days) {
  if (days >= kAllMailDays) return "all mail";
  return std::to_string(days) + " days";
}

std::string describe_item_limit(long long limit) {
  if (limit >= kNoItemLimit) return "UNLIMITED";
  return with_thousands(limit);
}

// Built once, thread-safely, and shared by reference for the rest of the run; code that wants to
// alter it takes a copy.
const Json& default_config() {
  static const Json defaults = build_defaults();
  return defaults;
}

// Only object-over-object pairs recurse; arrays, scalars and null from `override` replace the base
// value whole. Merging {"a":{"y":3},"b":4} over {"a":{"x":1,"y":2}} gives
// {"a":{"x":1,"y":3},"b":4}. Base keys keep their position and new ones are appended.
Json deep_merge(const Json& base, const Json& override) {
  Json result = base;
  for (auto it = override.begin(); it != override.end(); ++it) {
    auto existing = result.find(it.key());
    if (existing != result.end() && existing->is_object() && it->is_object()) {
      *existing = deep_merge(*existing, *it);
    } else {
      result[it.key()] = *it;
    }
  }
  return result;
}

Json ConfigStore::load() const {
  std::lock_guard lock(store_mutex());
  // A file that is there is read as it is (every write replaces it whole); writing the
  // defaults of a missing one is a change like any other.
  std::error_code ec;
  if (fs::exists(file_, ec) || ec) return load_unlocked(file_);
  const auto across = lock_across_processes(file_);
  // The existence check is repeated inside, now under the lock file: if another process created
  // the store while this one waited, its content is read instead of being replaced by defaults.
  return load_unlocked(file_);
}

// Writes `config` exactly as given, with no merge, so keys it lacks disappear from the file and
// come back as defaults on the next load.
void ConfigStore::save(const Json& config) const {
  std::lock_guard lock(store_mutex());
  const auto across = lock_across_processes(file_);
  save_unlocked(file_, config);
}

// `change` runs while the non-recursive mutex is held, so it must not call any store function or
// it would deadlock. If it throws, nothing is saved and the exception reaches the caller as it is.
Json ConfigStore::update(const std::function<void(Json&)>& change) const {
  std::lock_guard lock(store_mutex());
  const auto across = lock_across_processes(file_);
  Json config = load_unlocked(file_);
  change(config);
  save_unlocked(file_, config);
  return config;
}

// The path is resolved once, at first use, and stays the same for the life of the process.
const ConfigStore& default_store() {
  static const ConfigStore store(data_dir::get_data_file_path("config.json"));
  return store;
}

Json load_config(const ConfigStore& store) {
  return store.load();
}
void save_config(const Json& config, const ConfigStore& store) {
  store.save(config);
}
Json update_config(const std::function<void(Json&)>& change, const ConfigStore& store) {
  return store.update(change);
}

void ensure_config_dir(const ConfigStore& store) {
  make_private_dir(store.path().parent_path());
}

Json get_mailbox_settings(const ConfigStore& store) {
  return section(store, "mailbox");
}
Json get_indexing_settings(const ConfigStore& store) {
  return section(store, "indexing");
}
Json get_behaviour_settings(const ConfigStore& store) {
  return section(store, "behaviour");
}

// Entries that are not strings are skipped, and a value that is not an array gives an empty list.
std::vector<std::string> get_selected_folders(const ConfigStore& store) {
  std::vector<std::string> folders;
  const Json mailbox = get_mailbox_settings(store);
  if (auto it = mailbox.find("selected_folders"); it != mailbox.end() && it->is_array()) {
    for (const auto& f : *it) {
      if (f.is_string()) folders.push_back(f.get<std::string>());
    }
  }
  return folders;
}

void update_last_indexed(long long count, const ConfigStore& store) {
  // Time and count go into one update, so a reader does not see a new time beside an old count.
  store.update([&](Json& c) {
    c["last_indexed"] = now_local_timestamp();
    c["last_indexed_count"] = count;
  });
}

bool is_first_run(const ConfigStore& store) {
  const Json config = store.load();
  auto it = config.find("first_run_complete");
  // Only a real boolean true ends the first run; a missing key, null or the string "true" still
  // counts as first run.
  return !(it != config.end() && it->is_boolean() && it->get<bool>());
}

void complete_first_run(const ConfigStore& store) {
  store.update([](Json& c) {
    c["first_run_complete"] = true;
    c["setup_date"] = now_local_timestamp();
  });
  console::print("✓ First-run setup marked as complete");
}

void update_mailbox_config(const std::string& account_name, const std::vector<std::string>& folders,
                           const std::optional<std::vector<std::string>>& selected_folders,
                           const ConfigStore& store) {
  store.update([&](Json& c) {
    Json& mailbox = writable_section(c, "mailbox");
    mailbox["account_name"] = account_name;
    mailbox["folders"] = folders;
    // No value leaves the stored selection untouched, whereas an empty list clears it.
    if (selected_folders) mailbox["selected_folders"] = *selected_folders;
  });
}

void update_indexing_config(long long time_range_days, std::optional<long long> max_items,
                            const ConfigStore& store) {
  store.update([&](Json& c) {
    Json& indexing = writable_section(c, "indexing");
    indexing["time_range_days"] = time_range_days;
    // Without a value the stored limit stays as it is.
    if (max_items) indexing["max_items_per_folder"] = *max_items;
  });
}

void update_behaviour_config(std::optional<bool> auto_refresh_on_open,
                             std::optional<double> auto_refresh_threshold_hours,
                             const ConfigStore& store) {
  store.update([&](Json& c) {
    Json& behaviour = writable_section(c, "behaviour");
    if (auto_refresh_on_open) behaviour["auto_refresh_on_open"] = *auto_refresh_on_open;
    if (auto_refresh_threshold_hours) {
      const double h = *auto_refresh_threshold_hours;
      // Below 1e15 each whole double fits a long long exactly, so the cast loses nothing: 2.0 is
      // stored as 2, while 0.5 stays a double. Testing for finite first keeps infinity and NaN
      // away from the cast, where the result would be undefined.
      if (std::isfinite(h) && std::trunc(h) == h && std::fabs(h) < 1e15) {
        behaviour["auto_refresh_threshold_hours"] = static_cast<long long>(h);
      } else {
        behaviour["auto_refresh_threshold_hours"] = h;
      }
    }
  });
}

std::string get_config_summary(const ConfigStore& store) {
  const Json c = store.load();
  // Yields null for a missing key or a parent that is not an object, so a misshapen file still
  // gives a full summary.
  auto value = [](const Json& obj, const char* key) -> Json {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? Json(nullptr) : *it;
  };
  auto set = [](const Json& v) {
    // Null and the empty string both count as not set.
    return !(v.is_null() || (v.is_string() && v.get<std::string>().empty()));
  };
  const Json mailbox = value(c, "mailbox");
  const Json indexing = value(c, "indexing");
  const Json behaviour = value(c, "behaviour");

  std::string folders;
  const Json selected = value(mailbox, "selected_folders");
  // An empty selection is shown as the default folders, not as a blank line.
  if (selected.is_array() && !selected.empty()) {
    for (const auto& f : selected) {
      if (!folders.empty()) folders += ", ";
      folders += display_text(f);
    }
  } else {
    folders = "Inbox + Sent Items (default)";
  }
  const Json account = value(mailbox, "account_name");
  const Json last = value(c, "last_indexed");

  std::string s;
  s += "Selvarin Configuration\n";
  s += std::string(50, '=') + "\n";
  s += "Version: " + display_text(value(c, "version")) + "\n";
  s += "First run complete: " + display_text(value(c, "first_run_complete")) + "\n";
  s += "\nMailbox:\n";
  s += "  Account: " + (set(account) ? display_text(account) : "Not configured") + "\n";
  s += "  Folders: " + folders + "\n";
  s += "\nIndexing:\n";
  s += "  Time range: " + display_text(value(indexing, "time_range_days")) + " days\n";
  s += "  Max items: " + display_text(value(indexing, "max_items_per_folder")) + "\n";
  s += "\nBehaviour:\n";
  s += "  Auto-refresh on open: " + display_text(value(behaviour, "auto_refresh_on_open")) + "\n";
  s += "  Auto-refresh threshold: " +
       display_text(value(behaviour, "auto_refresh_threshold_hours")) + " hours\n";
  s += "\nLast indexed:\n";
  s += "  Date: " + (set(last) ? display_text(last) : "Never") + "\n";
  s += "  Count: " + display_text(value(c, "last_indexed_count")) + " emails";
  return s;
}

}  // namespace kivrel::config
