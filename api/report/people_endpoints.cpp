/*
 * Reads and edits the part of config.json that decides whose mailbox this is and which addresses
 * count as one person. The read side combines the stored settings with the grouping computed from
 * the loaded mail. The write side checks the whole body first and then applies it in one store
 * update, so the next call to people_of sees changed settings and regroups. Neither side touches
 * the people cache directly.
 */
#include "api/report/people_endpoints.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "api/frame/api_context.h"
#include "api/frame/json_reply.h"
#include "api/loading/snapshot_loader.h"
#include "api/report/people_cache.h"
#include "foundation/config_manager.h"
#include "foundation/logging.h"
#include "foundation/mail_address.h"
#include "foundation/unicode_text.h"
#include "reports/people.h"
#include "reports/report_scope.h"

namespace kivrel::api {

namespace {

using Json = nlohmann::ordered_json;

config::ConfigStore store_of(const ApiContext& ctx) {
  return config::ConfigStore(ctx.data_path("config.json"));
}

Json answer(bool ok, const std::string& message) {
  return Json{{"success", ok}, {"message", message}};
}

// A list of addresses, each trimmed and lower-cased; nullopt when it is not a list of
// non-empty texts.
std::optional<std::vector<std::string>> address_list(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& a : v) {
    if (!a.is_string()) return std::nullopt;
    std::string key = unicode::lower(unicode::trim(a.get<std::string>()));
    if (key.empty()) return std::nullopt;
    if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(std::move(key));
  }
  return out;
}

}  // namespace

void get_people(ApiContext& ctx, const httplib::Request&, httplib::Response& res) {
  const config::ConfigStore store = store_of(ctx);
  const PeopleSettings settings = _get_people_settings(store);
  // Where the owner comes from: an address the user or the indexer stored, or the store's name.
  // A store's name where an address should be ("Personal folders") names no owner.
  const bool known = mail_address::looks_like_address(settings.owner);
  // Starts from the weaker answer; only a non-blank owner_address in the configuration raises it
  // to "settings", and a failed load leaves it as it is.
  std::string source = known ? "store" : "none";
  try {
    const config::Json cfg = store.load();
    const auto mailbox = cfg.find("mailbox");
    if (known && mailbox != cfg.end() && mailbox->is_object()) {
      const auto owner = mailbox->find("owner_address");
      if (owner != mailbox->end() && owner->is_string() &&
          !unicode::trim(owner->get<std::string>()).empty())
        source = "settings";
    }
  } catch (const std::exception&) {
    // Unreadable: the owner, if any, came from the defaults' store name.
  }
  Json merges = Json::array();
  // The computed grouping needs a loaded snapshot, whereas the user's groups below come from the
  // settings alone and are listed even before that.
  if (load_data_if_exists(ctx)) merges = people_merges_json(*people_of(ctx, *ctx.data()));
  Json user = Json::array();
  for (const auto& group : settings.merges) user.push_back(group);
  reply_json(res, Json{{"owner", known ? settings.owner : std::string()},
                       {"ownerSource", source},
                       {"merges", std::move(merges)},
                       {"userMerges", std::move(user)},
                       {"unmerged", settings.unmerged}});
}

void update_people(ApiContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const auto parsed = json_object_body(req, res);
  if (!parsed) return;
  const Json& body = *parsed;
  // Returns void, so `return refuse(...)` answers and leaves the handler in one statement.
  const auto refuse = [&res](const char* message) { reply_json(res, answer(false, message)); };

  // The three optionals tell "not sent" from "sent empty": nullopt, also used for a JSON null,
  // keeps the stored value, while an empty text or list overwrites it.
  std::optional<std::string> owner;
  if (const auto v = body.find("owner_address"); v != body.end() && !v->is_null()) {
    if (!v->is_string()) return refuse("owner_address must be text");
    owner = unicode::lower(unicode::trim(v->get<std::string>()));
    if (!owner->empty() && !mail_address::looks_like_address(*owner))
      return refuse("owner_address must be an address such as name@example.com");
  }
  std::optional<Json> merges;
  if (const auto v = body.find("merges"); v != body.end() && !v->is_null()) {
    if (!v->is_array()) return refuse("merges must be a list of address lists");
    merges = Json::array();
    for (const auto& group : *v) {
      const auto list = address_list(group);
      if (!list) return refuse("merges must be a list of address lists");
      if (list->size() >= 2) merges->push_back(*list);
    }
  }
  std::optional<std::vector<std::string>> unmerged;
  if (const auto v = body.find("unmerged"); v != body.end() && !v->is_null()) {
    unmerged = address_list(*v);
    if (!unmerged) return refuse("unmerged must be a list of addresses");
  }
  try {
    // Reached only when every field sent has passed its checks, which is why a refusal can return
    // earlier without undoing anything.
    store_of(ctx).update([&](config::Json& c) {
      if (owner) {
        // operator[] inserts null for a missing key, so this test covers both an absent section
        // and one of the wrong type; an existing object keeps its other keys.
        if (!c["mailbox"].is_object()) c["mailbox"] = config::Json::object();
        c["mailbox"]["owner_address"] = *owner;
      }
      if (merges || unmerged) {
        if (!c["people"].is_object()) c["people"] = config::Json::object();
        // Each list is written on its own, so a body with only `unmerged` leaves the stored merges
        // in place.
        if (merges) c["people"]["merges"] = *merges;
        if (unmerged) c["people"]["unmerged"] = *unmerged;
      }
    });
  } catch (const std::exception& e) {
    logging::log_failure(logging::Level::kError,
                         std::string("[CONFIG] Failed to update people: ") + e.what(), e.what());
    return reply_json(res, answer(false, std::string("Failed to update config: ") + e.what()));
  }
  logging::info("[CONFIG] People updated" + (owner ? ": owner=" + *owner : std::string()));
  reply_json(res, answer(true, "People updated"));
}

}  // namespace kivrel::api
