/*
 * Runs the HTTP server behind the setup wizard and the gate pages. The constructor fills the
 * shared context from the options and installs limits, the request guard, error replies and
 * routes; binding then fixes the port, and listening follows either on the caller's thread or on
 * one of its own. A request that reaches a route passes that row's checks before its handler gets
 * the context. Handlers hold references to the context, so it must outlive the server's activity.
 */
#include "setup/setup_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <nlohmann/json.hpp>

#include "api/frame/bounded_server.h"
#include "api/frame/json_reply.h"
#include "api/frame/request_guard.h"
#include "foundation/console.h"
#include "foundation/data_directory.h"
#include "foundation/json_input.h"
#include "foundation/logging.h"
#include "outlook/installation.h"
#include "setup/setup_context.h"
#include "setup/setup_routes.h"
#include "setup/system_check.h"

namespace kivrel::setup {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Outcome = httplib::Server::HandlerResponse;

// The wizard holds a few keep-alive connections; idle ones are let go quickly. Connections wait
// for their whole request in the bounded front, so slow clients hold no worker.
constexpr size_t kWorkerThreads = 16;
constexpr time_t kKeepAliveSeconds = 2;

void reply(httplib::Response& res, const Json& body, int status) {
  api::reply_json(res, body.dump(), status);
}

// 127.0.0.1 or localhost (with the port), nothing else: the server is bound to 127.0.0.1.
constexpr std::array<std::string_view, 2> kSetupHostNames = {"127.0.0.1", "localhost"};
// Every state change is a POST.
constexpr std::array<std::string_view, 1> kOriginCheckedMethods = {"POST"};

// The server has no session token, so a page of another site must not reach it: by a
// rebound host name (Host) or by a plain cross-site form post (Origin). Its own origins are
// allowed too, since the standalone start for development takes the first free port from 9000.
api::RequestGuard setup_guard(const SetupContext& ctx) {
  api::RequestGuard guard;
  // Read through a function at request time, because the guard is installed in the constructor,
  // before binding has set the port.
  guard.port = [&ctx] { return ctx.port; };
  guard.host_names = kSetupHostNames;
  guard.own_origins = true;
  guard.origin_checked_methods = kOriginCheckedMethods;
  guard.misdirected = [](httplib::Response& res, int port) {
    reply(res,
          {{"detail", "Misdirected request: this server answers only http://127.0.0.1:" +
                          std::to_string(port) + " and http://localhost:" + std::to_string(port)}},
          421);
  };
  guard.forbidden_origin = [](httplib::Response& res, const std::string& origin) {
    reply(res,
          {{"detail", "Forbidden: requests from " + origin + " may not change Selvarin's setup"}},
          403);
  };
  return guard;
}

// Only tests the body; the handler still receives the raw text. Broken JSON is refused, and so is
// valid JSON of another kind, such as "[1]".
bool body_is_object(const std::string& body) {
  // The frame bounds the body's size.
  const Json parsed = json_input::parse_ordered_or_discard(body, json_input::kAnySize);
  return !parsed.is_discarded() && parsed.is_object();
}

// The row's request checks, then its handler.
void dispatch(SetupContext& ctx, const SetupRoute& route, const httplib::Request& req,
              httplib::Response& res) {
  // Only presence is tested: "?account=" passes, so the handler has to cope with an empty value.
  if (!route.required_query.empty() && !req.has_param(std::string(route.required_query).c_str())) {
    reply(res,
          {{"detail",
            {{{"loc", {"query", route.required_query}},
              {"msg", "field required"},
              {"type", "value_error.missing"}}}}},
          422);
    return;
  }
  if (route.object_body && !body_is_object(req.body)) {
    reply(res,
          {{"detail",
            {{{"loc", {"body"}},
              {"msg", "a JSON object is required"},
              {"type", "type_error.dict"}}}}},
          422);
    return;
  }
  route.handler(ctx, req, res);
}

void add_routes(httplib::Server& server, SetupContext& ctx) {
  for (const SetupRoute& route : setup_routes()) {
    // Keeps references, not copies. The row lives in a static table and the context belongs to the
    // SetupServer, so both outlast this function.
    auto handler = [&ctx, &route](const httplib::Request& req, httplib::Response& res) {
      dispatch(ctx, route, req, res);
    };
    const std::string path(route.path);
    if (route.method == Method::kGet) {
      server.Get(path, handler);
    } else {
      server.Post(path, handler);
    }
  }
}

void configure(httplib::Server& server, SetupContext& ctx) {
  server.set_tcp_nodelay(true);
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  server.set_read_timeout(10);
  server.set_write_timeout(30);
  // 4 MiB, that is 4194304 bytes.
  server.set_payload_max_length(4 * 1024 * 1024);
  api::install_request_guard(server, setup_guard(ctx));
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&,
                                                                   httplib::Response& res) {
    // Gives a JSON body to bare 404 and 405 replies only. An error that already has a body, such
    // as a 422 from the request checks, keeps it.
    if (res.body.empty() && (res.status == 404 || res.status == 405)) {
      reply(res, {{"detail", res.status == 404 ? "Not Found" : "Method Not Allowed"}}, res.status);
      return Outcome::Handled;
    }
    return Outcome::Unhandled;
  }));
  api::answer_failures(server, "Setup server: failure in");
  add_routes(server, ctx);
}

}  // namespace

// Empty or null options fall back to defaults. Paths given by the caller are made absolute, so a
// later change of working directory does not move them.
SetupServer::SetupServer(SetupServerOptions options)
    : options_(std::move(options)), ctx_(std::make_unique<SetupContext>()) {
  SetupContext& ctx = *ctx_;
  ctx.resource_dir = options_.resource_dir.empty() ? data_dir::get_resource_dir()
                                                   : fs::absolute(options_.resource_dir);
  ctx.data_dir =
      options_.data_dir.empty() ? data_dir::get_data_dir() : fs::absolute(options_.data_dir);
  ctx.config = config::ConfigStore(ctx.data_dir / "config.json");
  ctx.installation = options_.installation;
  if (!ctx.installation) {
    outlook::MailboxFilesOptions files;
    files.data_directory = ctx.data_dir;
    ctx.installation = outlook::mailbox_files_installation(files);
  }
  ctx.main_port = options_.main_port;
  ctx.instance_nonce = options_.instance_nonce;
  ctx.free_space = options_.free_space;
  if (!ctx.free_space) {
    // Evaluated at each call, so it follows the current directory. The error code form returns
    // nullopt on failure instead of throwing.
    ctx.free_space = []() -> std::optional<std::uintmax_t> {
      std::error_code ec;
      const fs::path cwd = fs::current_path(ec);
      if (ec) return std::nullopt;
      return free_bytes(cwd);
    };
  }
  api::FrameLimits limits;
  limits.worker_threads = kWorkerThreads;
  server_ = std::make_unique<api::BoundedServer>(limits);
  configure(*server_, ctx);
}

// A std::thread destroyed while still joinable ends the program, so the server is stopped and
// joined first.
SetupServer::~SetupServer() {
  stop();
}

// Kept apart from listening so that the real port is known before any request is served. Port 0
// lets the system choose, and the number it returns is stored in place of the 0.
bool SetupServer::bind() {
  if (options_.port == 0) {
    const int port = server_->bind_to_any_port(options_.host);
    if (port <= 0) return false;
    ctx_->port = port;
  } else {
    if (!server_->bind_to_port(options_.host, options_.port)) return false;
    ctx_->port = options_.port;
  }
  ctx_->server.store(server_.get());
  return true;
}

// Binds on the caller's thread, so failure is returned directly and port() is right as soon as
// this returns true. A second call while the thread exists changes nothing.
bool SetupServer::start() {
  if (thread_.joinable()) return true;
  if (!bind()) return false;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return true;
}

// Blocks the caller until the server stops listening.
bool SetupServer::run() {
  if (!bind()) return false;
  return server_->listen_after_bind();
}

// The order matters: stopping makes the listening call return, which lets the join finish. The
// pointer is cleared last. Must not be called from the listening thread, which cannot join itself.
void SetupServer::stop() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
  ctx_->server.store(nullptr);
}

int SetupServer::port() const {
  return ctx_->port;
}

// Blocks for the server's whole life. False may mean that the port could not be bound or that
// listening failed.
bool run_server(int port, std::shared_ptr<outlook::Installation> installation,
                std::string instance_nonce) {
  SetupServerOptions options;
  options.port = port;
  options.installation = std::move(installation);
  options.instance_nonce = std::move(instance_nonce);
  SetupServer server(std::move(options));
  return server.run();
}

// Probes each port by binding a socket to it and closing it again. The port is not reserved on
// return, so the caller still has to handle a failed bind.
std::optional<int> find_available_port(int start_port, int max_attempts) {
  for (int port = start_port; port < start_port + max_attempts; ++port) {
    // Starting at 65530 with ten attempts tries 65530 to 65535 and skips the rest. Without this
    // test 65536 would shrink to 0 in 16 bits, which asks for any free port and would look
    // available.
    if (port < 1 || port > 65535) continue;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (bound) return port;
  }
  return std::nullopt;
}

// Starts from the default resource directory, not from one passed in a server's options.
fs::path get_resource_path(const std::string& relative_path) {
  return data_dir::get_resource_dir() / relative_path;
}

}  // namespace kivrel::setup
