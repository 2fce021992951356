/*
 * Assembles the query server around one shared ApiContext and runs it. The constructor resolves
 * the directories, fills the context, and installs the request guard, error answers and routes on
 * a BoundedServer, so everything is in place before a port is bound. start() then listens on a
 * background thread and run() on the caller's; both go through bind(), which records the port the
 * guard compares against. Handlers and guard callbacks hold a reference to the context, so it must
 * outlive the server; stop() ends the loop and joins the thread.
 */
#include "api/frame/api_server.h"

#include <httplib.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "api/control/refresh_endpoints.h"
#include "api/frame/api_context.h"
#include "api/frame/bounded_server.h"
#include "api/frame/json_reply.h"
#include "api/frame/page_serving.h"
#include "api/frame/request_guard.h"
#include "api/frame/route_table.h"
#include "api/frame/session_token.h"
#include "foundation/activity_logger.h"
#include "foundation/config_manager.h"
#include "foundation/console.h"
#include "foundation/data_directory.h"
#include "foundation/logging.h"
#include "foundation/version.h"
#include "outlook/installation.h"
#include "storage/snapshot_file.h"

namespace kivrel::api {

namespace {

// Idle keep-alive connections wait in the bounded front, holding no worker, and are let go after
// a few seconds.
constexpr time_t kKeepAliveSeconds = 3;
constexpr size_t kKeepAliveMaxRequests = 100000;
constexpr std::string_view kTokenHeader = "X-KIVREL-Token";

// Exempt paths and page assets pass without a token. A request for another path must carry the
// session token in its header; a missing header reads as an empty string and goes through the same
// comparison.
bool token_ok(const ApiContext& ctx, const httplib::Request& req) {
  if (is_token_exempt(req.path) || is_page_asset_path(req.path)) return true;
  return token_matches(req.get_header_value(std::string(kTokenHeader).c_str()), ctx.session_token);
}

void add_routes(httplib::Server& server, ApiContext& ctx) {
  for (const RouteDesc& route : route_table()) {
    // `fn` is copied into the closure, while `ctx` is captured by reference and must stay at its
    // address as long as the server can run a handler.
    auto handler = [&ctx, fn = route.handler](const httplib::Request& req, httplib::Response& res) {
      fn(ctx, req, res);
    };
    const std::string pattern(route.pattern);
    switch (route.method) {
      case HttpMethod::kGet:
        server.Get(pattern, handler);
        break;
      case HttpMethod::kPost:
        server.Post(pattern, handler);
        break;
    }
  }
}

void configure(httplib::Server& server, ApiContext& ctx) {
  server.set_tcp_nodelay(true);
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  server.set_keep_alive_max_count(kKeepAliveMaxRequests);
  // These are seconds of waiting for the socket to become ready, not a limit on the whole request.
  server.set_read_timeout(10);
  server.set_write_timeout(30);
  server.set_payload_max_length(64 * 1024 * 1024);

  // What every request meets first: the Host check, then the token filter, then cross-origin.
  RequestGuard guard;
  // Read at each request rather than copied here, because configure() runs before bind(): with
  // port 0 the context still holds 0 now, and the system's choice, say 49152, only later.
  guard.port = [&ctx] { return ctx.port; };
  guard.extra_request_header = kTokenHeader;
  guard.disallowed_origin_text = "Disallowed CORS origin";
  guard.disallowed_headers_text = "Disallowed CORS headers";
  guard.misdirected = [](httplib::Response& res, int port) {
    res.status = 421;
    res.set_content("Misdirected request: this server answers only http://127.0.0.1:" +
                        std::to_string(port) + "\n",
                    "text/plain; charset=utf-8");
  };
  guard.admitted = [&ctx](const httplib::Request& req) { return token_ok(ctx, req); };
  guard.refuse = [](httplib::Response& res) { reply_json(res, auth_error_record(), 401); };
  install_request_guard(server, std::move(guard));

  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        // The framework answers 404 for a known path asked with a method it does not take.
        if (res.status == 404 && res.body.empty()) {
          // A GET-only path asked with POST arrives as an empty 404, becomes 405 with an Allow
          // header here, skips the next test and gets its body from the 405 branch. An unknown
          // path has no allowed methods and stays 404. Answers that already have a body are left
          // as the handler wrote them.
          if (const std::string allow = allowed_methods(req.path); !allow.empty()) {
            res.status = 405;
            res.set_header("Allow", allow);
          }
        }
        if (res.status == 404 && res.body.empty()) {
          reply_json(res, R"({"detail":"Not Found"})", 404);
          return httplib::Server::HandlerResponse::Handled;
        }
        if (res.status == 405 && res.body.empty()) {
          reply_json(res, R"({"detail":"Method Not Allowed"})", 405);
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      }));

  answer_failures(server, "Unhandled failure in");

  add_routes(server, ctx);
  console::print("[DEBUG] Progress route registered!");
}

// Answers of a megabyte built on many pool threads would otherwise leave one allocator arena per
// thread holding freed memory; a few shared arenas keep the resident size near the data's.
void limit_allocator_arenas() {
  // The cap applies to the whole process and limits arenas made from now on, so it is set before
  // the listen loop creates its worker pool.
  mallopt(M_ARENA_MAX, 4);
}

// The one start-up line about the mailbox: only the configured account name is used.
void log_mailbox(const std::filesystem::path& data_dir) {
  // A configuration that cannot be read must not stop the server from starting. A missing,
  // non-text or empty account name is logged as "unknown".
  try {
    const auto config = config::ConfigStore(data_dir / "config.json").load();
    std::string mailbox;
    const auto m = config.find("mailbox");
    if (m != config.end() && m->is_object()) {
      const auto a = m->find("account_name");
      if (a != m->end() && a->is_string()) mailbox = a->get<std::string>();
    }
    logging::info("MAILBOX: " + (mailbox.empty() ? std::string("unknown") : mailbox));
  } catch (const std::exception&) {
    logging::info("MAILBOX: could not read from config");
  }
}

}  // namespace

ApiServer::ApiServer(ApiServerOptions options)
    : options_(std::move(options)), ctx_(std::make_unique<ApiContext>()) {
  ApiContext& ctx = *ctx_;
  ctx.resource_dir = options_.resource_dir.empty()
                         ? data_dir::get_resource_dir()
                         : std::filesystem::absolute(options_.resource_dir);
  // Only the default directory triggers the migration; a directory given by the caller is used as
  // it is, made absolute so a later change of working directory does not move it.
  if (options_.data_dir.empty()) {
    ctx.data_dir = data_dir::get_data_dir();
    data_dir::migrate_old_data();
  } else {
    ctx.data_dir = std::filesystem::absolute(options_.data_dir);
  }
  ctx.data_file = ctx.data_path(kSnapshotFileName);
  ctx.lock_file = ctx.data_path(".kivrel_loading.lock");
  ctx.installation = options_.installation;
  ctx.exit_process = options_.exit_process;
  // Takes the data directory by value of the context, so it has to follow the block that resolves
  // it.
  ctx.refresh = std::make_shared<RefreshState>(ctx.data_dir, options_.run_indexing);
  ctx.refresh->installation = options_.installation;
  log_mailbox(ctx.data_dir);
  ctx.session_token = make_session_token();
  ctx.port = options_.port;
  server_ = std::make_unique<BoundedServer>(options_.limits);
  configure(*server_, ctx);
  try {
    if (options_.data_dir.empty()) {
      ctx.activity = &activity::activity_log();
    } else {
      // The context owns this logger, and `activity` merely points into it.
      ctx.own_activity = std::make_unique<activity::ActivityLogger>(ctx.data_path("logs"));
      ctx.activity = ctx.own_activity.get();
    }
    // Raised only after a logger is set, so a true flag implies that `activity` is not null. If
    // creating the logger throws, the flag stays false and the server works without activity
    // logging.
    ctx.logging_enabled = true;
    activity::log_startup(kProgramVersion, *ctx.activity);
  } catch (const std::exception&) {
    console::print("[WARN] activity_logger not found, logging disabled");
  }
}

// Joins the thread before the members go; destroying a joinable std::thread would terminate the
// process.
ApiServer::~ApiServer() {
  stop();
}

// The context's port changes only on success, and before listening begins, so the first request
// already meets the right Host check.
bool ApiServer::bind() {
  if (options_.port == 0) {
    const int port = server_->bind_to_any_port(options_.host);
    if (port <= 0) return false;
    ctx_->port = port;
    return true;
  }
  if (!server_->bind_to_port(options_.host, options_.port)) return false;
  ctx_->port = options_.port;
  return true;
}

bool ApiServer::start() {
  // A second call while the thread is unjoined does not bind again.
  if (thread_.joinable()) return true;
  limit_allocator_arenas();
  if (!bind()) return false;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only ends a loop that has begun; connections made before then wait in the backlog.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // True means the port is bound. The wait above gives up after 5000 sleeps of one millisecond, at
  // least five seconds in all.
  return true;
}

bool ApiServer::run() {
  limit_allocator_arenas();
  if (!bind()) return false;
  return server_->listen_after_bind();
}

// The loop must be told to end before the join, which would otherwise wait forever. After start(),
// a request handler must not call this: the join waits for requests in flight, its own included.
void ApiServer::stop() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

int ApiServer::port() const {
  return ctx_->port;
}

}  // namespace kivrel::api
