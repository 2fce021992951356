// The frame every request meets before the routes: one server per port, bounded headers, a
// deadline for slow senders, and connections that hold no worker while they wait.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "api/frame/bounded_server.h"
#include "api_test_support.h"
#include "tests/support/raw_client.h"

namespace kivrel::api {
namespace {

using testing::LiveServer;

using kivrel::testing::RawConnection;
using kivrel::testing::status_of;

// Host, `lines` - 1 padding lines, and Connection.
std::string request_with_headers(int port, size_t lines, size_t line_bytes) {
  std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (size_t i = 1; i < lines; ++i)
    req += "X-Pad-" + std::to_string(i) + ": " + std::string(line_bytes, 'a') + "\r\n";
  return req + "Connection: close\r\n\r\n";
}

TEST(RequestScan, CountsHeaderBytesLinesAndSmallBodies) {
  FrameLimits limits;
  limits.max_header_bytes = 200;
  limits.max_header_lines = 3;
  limits.max_buffered_body = 10;
  struct Case {
    std::string received;
    RequestScan::Outcome outcome;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n", RequestScan::kNeedMore},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", RequestScan::kComplete},
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", RequestScan::kComplete},
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", RequestScan::kTooLarge},
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n", RequestScan::kTooLarge},
      {"GET / HTTP/1.1\r\nA: " + std::string(200, 'a'), RequestScan::kTooLarge},
      {"POST / HTTP/1.1\r\ncontent-length: 5\r\n\r\nab", RequestScan::kNeedMore},
      {"POST / HTTP/1.1\r\nContent-Length:  5 \r\n\r\nabcde", RequestScan::kComplete},
      // Bodies above the limit, chunked or awaiting 100-continue are read by the worker.
      {"POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", RequestScan::kComplete},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
       RequestScan::kComplete},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       RequestScan::kComplete},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", RequestScan::kComplete},
  };
  for (const Case& c : cases)
    EXPECT_EQ(scan_request(c.received, limits).outcome, c.outcome) << c.received;
  EXPECT_EQ(scan_request("GET / HTTP/1.1\r\n\r\nGET", limits).header_bytes, 18u);
}

TEST(BoundedFrame, ABoundPortIsThisServersAlone) {
  LiveServer live;
  ApiServerOptions second;
  second.port = live.port();
  second.data_dir = live.data().path();
  second.resource_dir = live.resources().path();
  ApiServer other(second);
  EXPECT_FALSE(other.start()) << "a second server bound the busy port";

  // Not even a socket asking to share the port (httplib's own default) gets it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(live.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  EXPECT_EQ(live.get("/health", false)->status, 200);
}

TEST(BoundedFrame, HeadersBeyondTheLimitsGet431AndAFloodIsCutOff) {
  LiveServer live;
  const int port = live.port();
  struct Case {
    size_t lines;
    size_t line_bytes;
    int status;
  } cases[] = {
      {99, 10, 200},    // 100 header lines, Host and Connection included
      {100, 10, 431},   // one line more
      {10, 7000, 200},  // 63 KB: Host and nine lines of 7 KB
      {11, 7000, 431},  // past 64 KiB
  };
  for (const Case& c : cases) {
    RawConnection conn(port);
    ASSERT_TRUE(conn.connected());
    conn.send(request_with_headers(port, c.lines, c.line_bytes));
    const std::string answer = conn.read_all(c.status == 200 ? 1000 : 5000);
    EXPECT_EQ(status_of(answer), c.status) << c.lines << " lines of " << c.line_bytes;
    if (c.status == 431) {
      EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    }
  }

  // 100 MB of header lines: answered 431 and cut off long before the sender is done.
  RawConnection flood(port);
  flood.send("GET /meta HTTP/1.1\r\n");
  const std::string line = "X-Flood: " + std::string(8000, 'f') + "\r\n";
  size_t sent = 0;
  while (sent < 100u * 1024 * 1024 && flood.send(line)) sent += line.size();
  EXPECT_LT(sent, 100u * 1024 * 1024);
  EXPECT_EQ(status_of(flood.read_all()), 431);
  EXPECT_EQ(live.get("/health", false)->status, 200);
}

TEST(BoundedFrame, SlowSendersHoldNoWorkerAndMeetTheDeadline) {
  for (const auto deadline : {std::chrono::milliseconds(60000), std::chrono::milliseconds(300)}) {
    ApiServerOptions options;
    options.limits.worker_threads = 2;
    options.limits.header_deadline = deadline;
    LiveServer live(options);
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 20; ++i) {
      slow.push_back(std::make_unique<RawConnection>(live.port()));
      slow.back()->send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    if (deadline.count() > 10000) {
      // Two workers, twenty stalled headers: a normal request is still answered.
      auto cli = live.client();
      cli.set_read_timeout(10);
      auto res = cli.Get("/health");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
    } else {
      for (auto& conn : slow) EXPECT_EQ(status_of(conn->read_all()), 408);
    }
  }
}

TEST(BoundedFrame, ABurstOfNewConnectionsIsAnsweredWithoutWaitingForRetransmits) {
  // Clients connect at the same moment. With a short listen backlog the kernel drops most of
  // their SYNs, and those clients wait for TCP's retransmissions: 1 s, then 3 s and more. The
  // system's own cap on backlogs bounds the burst.
  size_t burst = 256;
  std::ifstream("/proc/sys/net/core/somaxconn") >> burst;
  burst = std::min<size_t>(burst, 256);
  LiveServer live;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(live.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(live.port()) +
      "\r\nConnection: close\r\n\r\n";
  const auto start = std::chrono::steady_clock::now();
  std::vector<pollfd> fds;
  for (size_t i = 0; i < burst; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fds.push_back({fd, POLLOUT, 0});
  }
  std::vector<bool> sent(fds.size()), answered(fds.size());
  size_t left = fds.size();
  const auto give_up = start + std::chrono::seconds(20);
  while (left > 0 && std::chrono::steady_clock::now() < give_up) {
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (!sent[i] && (fds[i].revents & POLLOUT)) {
        sent[i] = ::send(fds[i].fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                  ssize_t(request.size());
        fds[i].events = POLLIN;
      } else if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[512];
        answered[i] =
            ::recv(fds[i].fd, buf, sizeof buf, 0) > 12 && std::string(buf, 12) == "HTTP/1.1 200";
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --left;
      }
    }
  }
  const auto took = std::chrono::steady_clock::now() - start;
  for (auto& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(size_t(std::count(answered.begin(), answered.end(), true)), burst);
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

TEST(BoundedFrame, KeepAlivePipeliningAndBodiesInPieces) {
  LiveServer live;
  RawConnection conn(live.port());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(live.port()) + "\r\n";
  conn.send("GET /health HTTP/1.1\r\n" + host + "\r\nGET /health HTTP/1.1\r\n" + host + "\r\n");
  std::string answers;
  while (answers.find("HTTP/1.1 200", answers.find("HTTP/1.1 200") + 1) == std::string::npos) {
    const std::string more = conn.read_all(2000);
    if (more.empty()) break;
    answers += more;
  }
  EXPECT_NE(answers.find("HTTP/1.1 200", answers.find("HTTP/1.1 200") + 1), std::string::npos)
      << answers;

  // A body in two pieces, and one bigger than the front buffers, both reach the handler.
  const std::string token = "X-KIVREL-Token: " + live.token() + "\r\n";
  for (size_t size : {size_t(40), size_t(200000)}) {
    RawConnection post(live.port());
    const std::string body = "{\"message\":\"" + std::string(size, 'x') + "\"}";
    post.send("POST /no-such-endpoint HTTP/1.1\r\n" + host + token +
              "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nConnection: close\r\n\r\n" + body.substr(0, 10));
    ::usleep(200000);
    post.send(body.substr(10));
    EXPECT_EQ(status_of(post.read_all()), 404) << size;
  }
}

TEST(BoundedFrame, TheHeaderDeadlineStartsWithANewConnectionsFirstByte) {
  ApiServerOptions options;
  options.limits.header_deadline = std::chrono::milliseconds(200);
  LiveServer live(options);
  // A connection that sends nothing is let go only after the keep-alive time, far beyond the
  // deadline; it is made first, so it would be let go first if the deadline never began.
  RawConnection idle(live.port());
  RawConnection half(live.port());
  half.send("GET /hea");
  EXPECT_EQ(status_of(half.read_all()), 408);
  EXPECT_TRUE(idle.quiet()) << "the half request was cut at the keep-alive time, not the deadline";
}

TEST(BoundedFrame, ConnectionsOfOtherUsersAreRefusedBeforeAnyRequest) {
  if (!kivrel::testing::can_become_other_user())
    GTEST_SKIP() << "only root can connect as another user; not checked";
  LiveServer live;
  const std::string request =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(live.port()) +
      "\r\nConnection: close\r\n\r\n";
  // Refused with or without a request sent: nothing of it is read.
  for (const std::string& sent : {request, std::string()}) {
    EXPECT_EQ(kivrel::testing::exchange_as_user(kivrel::testing::kOtherUser, live.port(), sent),
              kivrel::testing::kOtherUserRefusal);
  }
  RawConnection own(live.port());
  own.send(request);
  EXPECT_EQ(status_of(own.read_all(2000)), 200);
}

TEST(BoundedFrame, APostWithoutContentLengthHasAnEmptyBody) {
  LiveServer live;
  const std::string head =
      "POST /update-config HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(live.port()) +
      "\r\nX-KIVREL-Token: " + live.token() + "\r\nConnection: close\r\n";
  // The client keeps its side open, as a browser does while it waits for the answer.
  RawConnection stated(live.port());
  stated.send(head + "Content-Length: 0\r\n\r\n");
  const std::string expected = stated.read_all();
  RawConnection unstated(live.port());
  unstated.send(head + "\r\n");
  const std::string answer = unstated.read_all();
  EXPECT_EQ(status_of(answer), status_of(expected));
  EXPECT_NE(status_of(answer), 400);
  EXPECT_EQ(kivrel::testing::body_of(answer), kivrel::testing::body_of(expected));
}

}  // namespace
}  // namespace kivrel::api
