/*
 * Answers the settings drawer's requests from two sources: config.json in the data directory and
 * the mailbox layer. The reading handlers load the settings anew for each request, look values up
 * through helpers that turn a missing or misshapen section into null, and then replace null with a
 * default where there is one. update_config_only works in two steps: it checks the request body
 * first, then applies the accepted changes inside a single ConfigStore update. Folder lists from
 * the drawer are merged with the hidden folders already saved, since the drawer's tree cannot show
 * those.
 */
#include "api/control/settings_endpoints.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "api/control/update_check.h"
#include "api/frame/api_context.h"
#include "api/frame/json_reply.h"
#include "foundation/config_manager.h"
#include "foundation/logging.h"
#include "foundation/text_format.h"
#include "foundation/unicode_text.h"
#include "outlook/outlook.h"
#include "outlook/outlook_folders.h"
#include "outlook/outlook_scanner.h"

namespace kivrel::api {

namespace {

using Json = nlohmann::ordered_json;

// The stored settings' own default range, so the drawer never shows another one.
const Json kDefaultDays = config::default_config()["indexing"]["time_range_days"];

// Whether the drawer's tree hides this path (a hidden folder hides everything below it).
bool hidden_path(const std::string& path) {
  // Checks the path one segment at a time. The min turns "no further slash" into the end of the
  // path, so the last segment is checked too, and start then passes the size and ends the loop.
  // For "A/B": "A" is checked with slash at 1, then "B" with slash at 3, and start becomes 4.
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    if (outlook::is_hidden_folder(unicode::trim_ascii(path.substr(start, slash - start))))
      return true;
    start = slash + 1;
  }
  return false;
}

// The drawer cannot show hidden folders, so a list from it never holds them: ones chosen in
// the wizard or by hand stay chosen.
Json with_hidden_kept(const std::vector<std::string>& chosen, const Json& saved) {
  // The drawer's list comes first in its own order, then the saved hidden paths that it does not
  // already hold. A saved value that is no list, such as null before the first choice, adds
  // nothing. Saved paths that are not hidden are dropped, which is how unticking a folder takes
  // effect.
  Json out = chosen;
  if (!saved.is_array()) return out;
  for (const auto& f : saved) {
    if (!f.is_string() || !hidden_path(f.get<std::string>())) continue;
    if (std::find(chosen.begin(), chosen.end(), f.get<std::string>()) == chosen.end())
      out.push_back(f);
  }
  return out;
}

config::ConfigStore store_of(const ApiContext& ctx) {
  return config::ConfigStore(ctx.data_path("config.json"));
}

// The value at a key of a section, or null.
Json value_at(const Json& config, const char* section, const char* key) {
  // find on a JSON value that is not an object gives end(), so a malformed settings file yields
  // null here rather than an exception. The result is a copy and may outlive the configuration it
  // came from.
  const auto s = config.find(section);
  if (s == config.end() || !s->is_object()) return nullptr;
  const auto v = s->find(key);
  return v == s->end() ? Json(nullptr) : *v;
}

Json or_default(Json v, Json fallback) {
  // Replaces null alone: a stored false or 0 is a real setting and stays.
  return v.is_null() ? fallback : v;
}

// A key that is present and not null; null counts as missing.
const Json* given(const Json& body, const char* key) {
  // The pointer leads into body, so the parsed request must live as long as the result is used.
  const auto it = body.find(key);
  return it == body.end() || it->is_null() ? nullptr : &*it;
}

std::optional<std::string> configured_account(const Json& config) {
  // A value that is not text counts as no account. An empty text is returned as it is, so callers
  // can receive an empty name.
  const Json v = value_at(config, "mailbox", "account_name");
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

std::vector<std::string> configured_folders(const Json& config) {
  std::vector<std::string> out;
  const Json v = value_at(config, "mailbox", "selected_folders");
  if (v.is_array()) {
    for (const auto& f : v) {
      // Entries that are not text are skipped one by one, so a single bad entry does not lose the
      // rest of the list.
      if (f.is_string()) out.push_back(f.get<std::string>());
    }
  }
  return out;
}

// The account name is checked only after the other keys, when the change is applied; its
// refusal leaves the file as it was.
struct AccountRefused {};

Json write_answer(bool ok, const std::string& message) {
  return Json{{"success", ok}, {"message", message}};
}

}  // namespace

void get_accounts(ApiContext& ctx, const httplib::Request&, httplib::Response& res) {
  Json body;
  try {
    // The session is opened before the first mailbox call and lasts to the end of the try block,
    // so it covers the whole listing.
    outlook::ComSession session;
    if (!ctx.installation) throw std::runtime_error("no mailbox layer configured");
    const auto accounts = outlook::get_accounts(*ctx.installation);
    const Json config = store_of(ctx).load();
    Json list = Json::array();
    for (const auto& a : accounts) list.push_back(outlook::to_json(a));
    body["accounts"] = std::move(list);
    const auto current = configured_account(config);
    // null means that no account is stored. The failure answer below carries an empty text
    // instead.
    body["current_account"] = current ? Json(*current) : Json(nullptr);
  } catch (const std::exception& e) {
    logging::error(std::string("[ACCOUNTS] Failed to enumerate accounts: ") + e.what());
    // Replaces the whole body, since the failure may have come after the account list was already
    // put in.
    body = Json{{"accounts", Json::array()}, {"current_account", ""}};
  }
  reply_json(res, body);
}

void get_folders(ApiContext& ctx, const httplib::Request& req, httplib::Response& res) {
  // Both conditions are needed: the installation is dereferenced further down without another
  // check.
  if (!ctx.folder_utils_available || !ctx.installation) {
    return reply_json(res, Json{{"folders", Json::array()},
                                {"status", "error"},
                                {"message", "Folder utilities not available."},
                                {"selected_folders", Json::array()}});
  }
  std::optional<std::string> account;
  std::vector<std::string> selected;
  try {
    const Json config = store_of(ctx).load();
    account = configured_account(config);
    selected = configured_folders(config);
  } catch (const std::exception&) {
    // Unreadable settings do not stop the tree from being shown. Both values are cleared together,
    // so an account read before the failure is not used without its folders.
    account.reset();
    selected.clear();
  }
  if (req.has_param("account")) {
    // An account picked in the drawer but not saved yet shows its own tree.
    const std::string wanted(unicode::trim_ascii(req.get_param_value("account")));
    // A parameter of blanks only leaves the stored account in force.
    if (!wanted.empty()) account = wanted;
  }
  outlook::ComSession session;
  Json body = outlook::to_json(outlook::get_folder_tree(*ctx.installation, account));
  // The selection comes from the stored settings, also when the tree is that of an account picked
  // but not yet saved.
  body["selected_folders"] = selected;
  reply_json(res, body);
}

void get_current_config(ApiContext& ctx, const httplib::Request&, httplib::Response& res) {
  Json body;
  try {
    const Json c = store_of(ctx).load();
    body["success"] = true;
    body["time_range_days"] = or_default(value_at(c, "indexing", "time_range_days"), kDefaultDays);
    const Json limit = or_default(value_at(c, "indexing", "max_items_per_folder"), 5000);
    // "No limit" is stored as a number, kNoItemLimit or above, and reported to the drawer as null.
    // The is_number test comes first because get<double> throws on text.
    const bool unlimited = limit.is_number() && limit.get<double>() >= config::kNoItemLimit;
    body["max_emails_per_folder"] = unlimited ? Json(nullptr) : limit;
    body["behaviour"] = {{"auto_refresh_on_open",
                          or_default(value_at(c, "behaviour", "auto_refresh_on_open"), true)},
                         {"auto_refresh_threshold_hours",
                          or_default(value_at(c, "behaviour", "auto_refresh_threshold_hours"), 1)}};
    // latest_version and checked_at have no default: they stay null until a version check has
    // stored its answer.
    body["updates"] = {
        {"check_on_startup", or_default(value_at(c, "updates", "check_on_startup"), true)},
        {"latest_version", value_at(c, "updates", "latest_version")},
        {"checked_at", value_at(c, "updates", "checked_at")}};
  } catch (const std::exception& e) {
    logging::error(std::string("[CONFIG] Failed to get config: ") + e.what());
    // Built anew so that nothing half filled is sent. It holds the same defaults as above, which
    // lets the drawer show usable values beside success = false.
    body =
        Json{{"success", false},
             {"time_range_days", kDefaultDays},
             {"max_emails_per_folder", 5000},
             {"behaviour", {{"auto_refresh_on_open", true}, {"auto_refresh_threshold_hours", 1}}},
             {"updates", {{"check_on_startup", true}}}};
  }
  reply_json(res, body);
}

void update_config_only(ApiContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const auto parsed = json_object_body(req, res);
  if (!parsed) return;
  const Json& body = *parsed;
  const auto refuse = [&res](const char* message) {
    reply_json(res, write_answer(false, message));
  };

  // An empty optional means that the request did not name the setting, and its stored value is
  // then left alone. This is why a null limit, as get_current_config reports for "no limit",
  // changes nothing when it is sent back.
  std::optional<long long> days, limit, threshold;
  if (const Json* v = given(body, "time_range_days")) {
    days = json_integer(*v);
    if (!days || !config::is_accepted_time_range(*days)) {
      return refuse("Invalid time range (must be 1-3650 days)");
    }
  }
  if (const Json* v = given(body, "max_emails_per_folder")) {
    limit = json_integer(*v);
    if (!limit || *limit < 1) return refuse("Invalid email limit (must be a positive integer)");
  }
  // Tells a missing list from an empty one: without the key the stored choice stays, while []
  // clears it except for the hidden folders.
  std::optional<std::vector<std::string>> folders;
  if (const Json* v = given(body, "selected_folders")) {
    if (!v->is_array()) return refuse("selected_folders must be a list");
    folders.emplace();
    for (const auto& f : *v) {
      if (!f.is_string() || unicode::trim_ascii(f.get<std::string>()).empty()) {
        return refuse("selected_folders must be a list of non-empty strings");
      }
      folders->push_back(f.get<std::string>());
    }
  }
  // Points into *parsed, which lives until the handler returns, so the update callback and the log
  // line below can still read it.
  const Json* auto_refresh = given(body, "auto_refresh_on_open");
  if (auto_refresh && !auto_refresh->is_boolean()) {
    return refuse("auto_refresh_on_open must be true or false");
  }
  if (const Json* v = given(body, "auto_refresh_threshold_hours")) {
    threshold = json_integer(*v);
    if (!threshold || *threshold < 1 || *threshold > 168) {
      return refuse("auto_refresh_threshold_hours must be 1-168");
    }
  }
  const Json* check = given(body, "check_on_startup");
  if (check && !check->is_boolean()) return refuse("check_on_startup must be true or false");
  const Json* account = given(body, "account_name");

  try {
    store_of(ctx).update([&](Json& c) {
      // Creates the section, or replaces a value there that is not an object. ordered_json keeps
      // its members in a vector, so adding a section can move the others: do not hold a returned
      // reference across a call for another section.
      const auto section = [&c](const char* key) -> Json& {
        Json& s = c[key];
        if (!s.is_object()) s = Json::object();
        return s;
      };
      if (days) section("indexing")["time_range_days"] = *days;
      if (limit) section("indexing")["max_items_per_folder"] = *limit;
      if (folders) {
        // On a new section the lookup of selected_folders inserts null, which with_hidden_kept
        // takes as nothing saved.
        Json& mailbox = section("mailbox");
        mailbox["selected_folders"] = with_hidden_kept(*folders, mailbox["selected_folders"]);
      }
      if (account) {
        if (!account->is_string() || unicode::trim_ascii(account->get<std::string>()).empty()) {
          throw AccountRefused{};
        }
        const std::string name(unicode::trim_ascii(account->get<std::string>()));
        Json& mailbox = section("mailbox");
        const Json saved = mailbox.contains("account_name") ? mailbox["account_name"] : Json();
        const std::string saved_name = saved.is_string() ? saved.get<std::string>() : "";
        // Folder paths belong to one mailbox: another account starts with none chosen.
        if (!unicode::iequals(name, unicode::trim_ascii(saved_name)))
          mailbox["selected_folders"] = Json::array();
        mailbox["account_name"] = name;
      }
      if (auto_refresh) section("behaviour")["auto_refresh_on_open"] = *auto_refresh;
      if (threshold) section("behaviour")["auto_refresh_threshold_hours"] = *threshold;
      if (check) section("updates")["check_on_startup"] = *check;
    });
  } catch (const AccountRefused&) {
    // AccountRefused does not derive from std::exception, so it needs this handler of its own. It
    // also keeps a mere input error out of the error log.
    return refuse("account_name must be a non-empty string");
  } catch (const std::exception& e) {
    logging::log_failure(logging::Level::kError,
                         std::string("[CONFIG] Failed to update config: ") + e.what(), e.what());
    return reply_json(res,
                      write_answer(false, std::string("Failed to update config: ") + e.what()));
  }

  const auto shown = [](const Json* v) { return v ? display_text(*v) : std::string("None"); };
  // Days from kAllMailDays upwards are logged as words, since such a number stands for the whole
  // mailbox and not for a real range.
  const std::string range =
      days ? (*days >= config::kAllMailDays ? "all mail" : std::to_string(*days)) : "None";
  const std::string limit_text =
      limit ? (*limit == config::kNoItemLimit ? "UNLIMITED" : std::to_string(*limit)) : "None";
  logging::info("[CONFIG] Updated: time_range=" + range + ", limit=" + limit_text + ", folders=" +
                shown(given(body, "selected_folders")) + ", auto_refresh=" + shown(auto_refresh) +
                ", threshold=" + shown(given(body, "auto_refresh_threshold_hours")) +
                ", check_on_startup=" + shown(check));
  reply_json(res, write_answer(true, "Configuration updated successfully"));
}

void check_update_now(ApiContext& ctx, const httplib::Request&, httplib::Response& res) {
  // The overload that takes a store does the work and turns its own failures into an answer. The
  // request waits for it, up to about five seconds when the server is silent.
  reply_json(res, api::check_update_now(store_of(ctx)));
}

}  // namespace kivrel::api
