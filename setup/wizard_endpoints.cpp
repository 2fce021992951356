#include "setup/wizard_endpoints.h"

#include <httplib.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/frame/json_reply.h"
#include "api/frame/page_serving.h"
#include "foundation/config_manager.h"
#include "foundation/console.h"
#include "foundation/json_input.h"
#include "foundation/local_time.h"
#include "foundation/mail_address.h"
#include "foundation/unicode_text.h"
#include "outlook/outlook_folders.h"
#include "outlook/outlook_scanner.h"
#include "setup/setup_context.h"
#include "setup/system_check.h"

namespace kivrel::setup {

namespace {

using Json = nlohmann::ordered_json;

constexpr long long kNoItemLimit = 999999;

// Folder names and mailbox paths come from the disk and need not be UTF-8: bad bytes become
// U+FFFD, as in the query server's answers, instead of failing the answer.
void wizard_reply(httplib::Response& res, const Json& body) {
  api::reply_json(res, api::json_text(body));
}

Json date_or_null(const std::optional<outlook::DateTime>& d) {
  return d ? Json(d->to_text()) : Json(nullptr);
}

// Each node's own and whole-subtree counts, date span and messages per day, so the wizard can
// say what a range would leave out before anything is indexed.
void add_tallies(Json& nodes, const std::map<std::string, outlook::FolderTally>& tallies) {
  for (Json& node : nodes) {
    const auto it = tallies.find(node["path"].get<std::string>());
    const outlook::FolderTally t = it == tallies.end() ? outlook::FolderTally{} : it->second;
    node["count"] = t.count;
    node["total"] = t.total;
    node["oldest"] = date_or_null(t.oldest);
    node["newest"] = date_or_null(t.newest);
    node["days"] = t.days;
    add_tallies(node["children"], tallies);
  }
}

std::string configured_account(const Json& config) {
  const auto m = config.find("mailbox");
  if (m == config.end() || !m->is_object()) return {};
  const auto a = m->find("account_name");
  return a != m->end() && a->is_string() ? a->get<std::string>() : std::string();
}

Json configured_selection(const Json& config) {
  const auto m = config.find("mailbox");
  if (m == config.end() || !m->is_object()) return Json::array();
  const auto s = m->find("selected_folders");
  return s != m->end() && s->is_array() ? *s : Json::array();
}

const Json& required(const Json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end()) throw std::runtime_error(std::string("missing required key: ") + key);
  return *it;
}

std::vector<std::string> string_list(const Json& value, const char* key) {
  if (!value.is_array()) throw std::runtime_error(std::string(key) + " must be an array");
  std::vector<std::string> out;
  for (const auto& v : value) {
    if (!v.is_string()) throw std::runtime_error(std::string(key) + " must hold only texts");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// A positive whole number; the indexer cannot use anything else.
long long positive_integer(const Json& value, const char* key) {
  if (!value.is_number_integer() || value.get<long long>() < 1) {
    throw std::runtime_error(std::string(key) + " must be a whole number of at least 1");
  }
  return value.get<long long>();
}

struct SaveRequest {
  std::string account;
  std::string account_store_id;
  Json folders;
  Json selected_folders;
  long long time_range_days = 0;
  long long max_items = kNoItemLimit;
  std::string owner_address;  // empty: none typed, the indexer looks for one
};

// Reads every key before anything is written, so a bad request leaves the file unchanged.
SaveRequest read_save_request(const Json& body) {
  SaveRequest r;
  const Json& account = required(body, "account");
  if (!account.is_string()) throw std::runtime_error("account must be a text");
  r.account = account.get<std::string>();
  r.folders = string_list(required(body, "folders"), "folders");
  r.time_range_days = positive_integer(required(body, "timeRangeDays"), "timeRangeDays");
  // Wider ranges overflow the indexer's cutoff; "all mail" has its own value.
  if (!config::is_accepted_time_range(r.time_range_days)) {
    throw std::runtime_error("timeRangeDays must be 1 to 3650, or 36500 for all mail");
  }
  if (const auto it = body.find("account_store_id"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) throw std::runtime_error("account_store_id must be a text");
    r.account_store_id = it->get<std::string>();
  }
  if (const auto it = body.find("ownerAddress"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) throw std::runtime_error("ownerAddress must be a text");
    r.owner_address = unicode::lower(unicode::trim(it->get<std::string>()));
    if (!r.owner_address.empty() && !mail_address::looks_like_address(r.owner_address))
      throw std::runtime_error("ownerAddress must be an address such as name@example.com");
  }
  r.selected_folders = Json::array();
  if (const auto it = body.find("selected_folders"); it != body.end() && !it->is_null()) {
    r.selected_folders = string_list(*it, "selected_folders");
  }
  if (const auto it = body.find("maxItemsPerFolder"); it != body.end() && !it->is_null()) {
    r.max_items = positive_integer(*it, "maxItemsPerFolder");
  }
  return r;
}

// Every chosen path must be a folder of the chosen mailbox: a run would otherwise index less
// than the user was shown, without a word.
void check_selected_folders(SetupContext& ctx, const SaveRequest& r) {
  std::vector<std::string> paths;
  for (const auto& p : r.selected_folders) paths.push_back(p.get<std::string>());
  const auto unknown = outlook::unknown_folder_paths(*ctx.installation, r.account, paths);
  if (unknown.empty()) return;
  std::string list;
  for (const auto& p : unknown) list += (list.empty() ? "" : ", ") + p;
  throw std::runtime_error("selected_folders names folders the mailbox does not have: " + list);
}

}  // namespace

void serve_wizard_page(SetupContext& ctx, const httplib::Request&, httplib::Response& res) {
  api::forbid_framing(res);
  const auto path = ctx.resource_path("setup_wizard.html");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    res.status = 500;
    res.set_content(
        "<h1>Error: setup_wizard.html not found</h1><p>Looked in: " + path.string() + "</p>",
        "text/html; charset=utf-8");
    return;
  }
  std::ostringstream text;
  text << in.rdbuf();
  res.status = 200;
  res.set_content(text.str(), "text/html; charset=utf-8");
}

void serve_shared_asset(SetupContext& ctx, const httplib::Request& req, httplib::Response& res) {
  api::serve_page_asset(ctx.resource_dir, api::AssetSet::kShared, req, res);
}

void system_check_endpoint(SetupContext& ctx, const httplib::Request&, httplib::Response& res) {
  wizard_reply(res, system_check_record(
                        run_system_check(*ctx.installation, ctx.free_space(), ctx.main_port)));
}

void mailbox_source_endpoint(SetupContext& ctx, const httplib::Request&, httplib::Response& res) {
  wizard_reply(res, mailbox_source_record(ctx.data_dir));
}

void accounts_endpoint(SetupContext& ctx, const httplib::Request&, httplib::Response& res) {
  Json out = Json::array();
  for (const auto& a : outlook::get_accounts(*ctx.installation)) out.push_back(outlook::to_json(a));
  wizard_reply(res, out);
}

void folders_endpoint(SetupContext& ctx, const httplib::Request& req, httplib::Response& res) {
  Json out = Json::array();
  for (const auto& f : outlook::get_folders(*ctx.installation, req.get_param_value("account"))) {
    out.push_back(outlook::to_json(f));
  }
  wizard_reply(res, out);
}

void folder_tree_endpoint(SetupContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::string asked = req.get_param_value("account");
  std::string account = asked;
  Json selection = Json::array();
  try {
    const Json config = ctx.config.load();
    if (account.empty()) account = configured_account(config);
    selection = configured_selection(config);
  } catch (const std::exception&) {
    account = asked;
  }
  const std::optional<std::string> name =
      account.empty() ? std::nullopt : std::optional<std::string>(account);
  Json tree = outlook::to_json(outlook::get_folder_tree(*ctx.installation, name));
  tree["selected_folders"] = selection;
  const auto tallies = outlook::tally_folders(*ctx.installation, name);
  add_tallies(tree["folders"], tallies);
  const auto whole = tallies.find("");
  const outlook::FolderTally t = whole == tallies.end() ? outlook::FolderTally{} : whole->second;
  tree["span"] = {
      {"total", t.total}, {"oldest", date_or_null(t.oldest)}, {"newest", date_or_null(t.newest)}};
  wizard_reply(res, tree);
}

void save_config_endpoint(SetupContext& ctx, const httplib::Request& req, httplib::Response& res) {
  try {
    const SaveRequest r =
        read_save_request(json_input::parse_ordered(req.body, json_input::kAnySize));
    check_selected_folders(ctx, r);
    // One write: a Ctrl+C during the save leaves either all of it or none, never the choices
    // without the first-run mark (which would bring the wizard back).
    ctx.config.update([&](Json& c) {
      if (!c["mailbox"].is_object()) c["mailbox"] = Json::object();
      if (!c["indexing"].is_object()) c["indexing"] = Json::object();
      c["mailbox"]["account_name"] = r.account;
      c["mailbox"]["account_store_id"] = r.account_store_id;
      if (!r.owner_address.empty()) c["mailbox"]["owner_address"] = r.owner_address;
      c["mailbox"]["folders"] = r.folders;
      c["mailbox"]["selected_folders"] = r.selected_folders;
      c["indexing"]["time_range_days"] = r.time_range_days;
      c["indexing"]["max_items_per_folder"] = r.max_items;
      c["first_run_complete"] = true;
      c["setup_date"] = now_local_timestamp();
    });
    console::print("✓ First-run setup marked as complete");
    wizard_reply(res, {{"status", "success"}, {"message", "Configuration saved"}});
  } catch (const std::exception& e) {
    wizard_reply(res, {{"status", "error"}, {"message", e.what()}});
  }
}

void shutdown_endpoint(SetupContext& ctx, const httplib::Request&, httplib::Response& res) {
  wizard_reply(res, {{"success", true}, {"message", "Server shutting down"}});
  // Stopping closes the listening socket only; this answer still goes out, and the serving
  // loop returns once the requests in progress are done.
  if (httplib::Server* server = ctx.server.load()) server->stop();
}

void main_ready_endpoint(SetupContext& ctx, const httplib::Request&, httplib::Response& res) {
  Json answer = {{"ready", ctx.main_ready.load()}};
  // The wizard's page moves to the address the main server actually took (8000 or a fallback).
  if (const int port = ctx.main_ready_port.load(); answer["ready"] == true && port != 0) {
    answer["url"] = "http://127.0.0.1:" + std::to_string(port) +
                    (ctx.main_ready_progress.load() ? "/progress" : "/");
  }
  wizard_reply(res, answer);
}

void signal_main_ready_endpoint(SetupContext& ctx, const httplib::Request& req,
                                httplib::Response& res) {
  // {"port": N, "page": "/progress"} names the main server's port and, while it indexes, its
  // progress page; only a number and a fixed page, so the wizard is never sent off this machine.
  // Any other body is a plain signal.
  const Json body = Json::parse(req.body, nullptr, false);
  if (body.is_object() && body.contains("port") && body["port"].is_number_integer()) {
    const auto port = body["port"].get<long long>();
    if (port >= 1 && port <= 65535) {
      ctx.main_ready_progress.store(body.value("page", Json()) == "/progress");
      ctx.main_ready_port.store(static_cast<int>(port));
    }
  }
  ctx.main_ready.store(true);
  wizard_reply(res, {{"success", true}});
}

}  // namespace kivrel::setup
