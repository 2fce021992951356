// The frame under a load of new connections, one request each, with 10,000 other TCP sockets
// open on the machine (5,000 loopback connections this process holds, both ends): what asking
// the kernel for each connection's user costs.
//
// BM_NewConnectionPerRequest/clients:N loads two servers, one that checks every connection's
// user and one that does not, in turn, from N client threads: the counters give each one's
// requests per second and the check's cost in percent of the throughput. BM_PeerOwnerLookup is
// one lookup on its own.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/frame/api_server.h"
#include "api/frame/peer_owner.h"
#include "bench/bench_mailbox.h"

namespace {

using namespace kivrel;
namespace fs = std::filesystem;

constexpr size_t kOtherSockets = 10000;

sockaddr_in loopback(int port) {
  return sockaddr_in{.sin_family = AF_INET,
                     .sin_port = htons(static_cast<uint16_t>(port)),
                     .sin_addr = {htonl(INADDR_LOOPBACK)},
                     .sin_zero = {}};
}

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = loopback(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
    return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Established loopback connections, both ends held open and idle.
class IdleSockets {
 public:
  explicit IdleSockets(size_t count) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < count + 2048) throw std::runtime_error("too few file descriptors allowed");
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("no listener for the idle sockets");
    const int port = ntohs(addr.sin_port);
    while (fds_.size() < count) {
      const int client = connect_to(port);
      const int server = client < 0 ? -1 : ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (server < 0) throw std::runtime_error("could not open the idle sockets");
      fds_.push_back(client);
      fds_.push_back(server);
    }
  }
  ~IdleSockets() {
    for (const int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  size_t size() const { return fds_.size(); }
  int any_accepted() const { return fds_[1]; }

 private:
  int listener_ = -1;
  std::vector<int> fds_;
};

std::unique_ptr<api::ApiServer> start_server(const fs::path& dir, bool check_peer_owner) {
  fs::create_directories(dir);
  api::ApiServerOptions options;
  options.port = 0;
  options.data_dir = dir;
  options.limits.check_peer_owner = check_peer_owner;
  auto server = std::make_unique<api::ApiServer>(options);
  if (!server->start()) throw std::runtime_error("the server could not bind");
  return server;
}

struct Fixture {
  fs::path dir = bench::bench_folder("frame");
  IdleSockets idle{kOtherSockets};
  std::unique_ptr<api::ApiServer> unchecked = start_server(dir / "unchecked", false);
  std::unique_ptr<api::ApiServer> checked = start_server(dir / "checked", true);

  ~Fixture() {
    unchecked.reset();
    checked.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// One connection, one request, read to the server's close. The client resets instead of
// closing, so no TIME_WAIT holds its port and a long run does not run out of ports.
bool one_request(int port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return false;
  const int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size());
  char buf[4096];
  size_t total = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (total == 0) ok = ok && n >= 12 && std::string_view(buf, 12) == "HTTP/1.1 200";
    total += size_t(n);
  }
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return ok && total > 0;
}

// Seconds for `clients` threads to make `per_client` connections each, one request apiece.
double load_seconds(int port, int clients, int per_client, std::atomic<bool>& failed) {
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      for (int i = 0; i < per_client && !failed; ++i)
        if (!one_request(port, request)) failed = true;
    });
  }
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration is one round: the same load on the server without the check and on the one
// with it, in alternating order, so that a machine getting busier or the sockets left in
// TIME_WAIT weigh on both alike.
void BM_NewConnectionPerRequest(benchmark::State& state) {
  Fixture& f = fixture();
  const int clients = static_cast<int>(state.range(0));
  const int per_client = 2000 / clients;
  std::atomic<bool> failed = false;
  double seconds[2] = {0, 0};
  std::vector<double> ratios;  // per round: time with the check over time without
  size_t round = 0;
  for (auto _ : state) {
    double took[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      const bool check = (round + size_t(k)) % 2 == 1;
      const int port = check ? f.checked->port() : f.unchecked->port();
      took[check] = load_seconds(port, clients, per_client, failed);
      seconds[check] += took[check];
    }
    ratios.push_back(took[1] / took[0]);
    ++round;
    if (failed) {
      state.SkipWithError("a request failed");
      break;
    }
  }
  const double requests = double(round) * clients * per_client;
  const double unchecked = requests / seconds[0];
  const double checked = requests / seconds[1];
  state.counters["unchecked_per_s"] = unchecked;
  state.counters["checked_per_s"] = checked;
  state.counters["cost_percent"] = (1.0 - checked / unchecked) * 100.0;
  // A burst of load from elsewhere on the machine hits one round, not the median.
  if (!ratios.empty()) {
    std::nth_element(ratios.begin(), ratios.begin() + long(ratios.size() / 2), ratios.end());
    state.counters["median_round_cost_percent"] = (1.0 - 1.0 / ratios[ratios.size() / 2]) * 100.0;
  }
  state.counters["other_sockets"] = double(f.idle.size());
}
BENCHMARK(BM_NewConnectionPerRequest)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(8)
    ->Iterations(31)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PeerOwnerLookup(benchmark::State& state) {
  Fixture& f = fixture();
  api::PeerOwnerLookup lookup;
  for (auto _ : state) {
    const api::PeerOwner owner = lookup.owner_of_accepted(f.idle.any_accepted());
    if (owner.outcome != api::PeerOwner::kFound) {
      state.SkipWithError(("lookup failed: " + owner.error).c_str());
      break;
    }
    benchmark::DoNotOptimize(owner.uid);
  }
}
BENCHMARK(BM_PeerOwnerLookup)->Unit(benchmark::kMicrosecond);

// The kernel's part alone: the addresses known already.
void BM_PeerOwnerLookupOfKnownAddresses(benchmark::State& state) {
  Fixture& f = fixture();
  sockaddr_storage peer{}, local{};
  socklen_t len = sizeof peer;
  ::getpeername(f.idle.any_accepted(), reinterpret_cast<sockaddr*>(&peer), &len);
  len = sizeof local;
  ::getsockname(f.idle.any_accepted(), reinterpret_cast<sockaddr*>(&local), &len);
  api::PeerOwnerLookup lookup;
  for (auto _ : state) benchmark::DoNotOptimize(lookup.owner(peer, local).uid);
}
BENCHMARK(BM_PeerOwnerLookupOfKnownAddresses)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
