#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kivrel::api::testing {

// A certificate authority made at run time, and server certificates it signs for 127.0.0.1 and
// localhost. Files are PEM in `dir`; nothing of it is ever kept beyond the test.
struct TestCertificates {
  std::filesystem::path ca_cert, server_cert, server_key;
};
// `name` keeps the files of several authorities apart in one folder.
TestCertificates make_test_certificates(const std::filesystem::path& dir, const std::string& name);

// An HTTPS server on a loopback port that answers GET "/version.json" (under an optional
// prefix) with the body and status a test sets, and records every request it saw.
class UpdateServerStub {
 public:
  UpdateServerStub(const TestCertificates& certs, std::string prefix = "",
                   std::string host = "127.0.0.1");
  ~UpdateServerStub();

  void answer(int status, std::string body);
  // An answer of `bytes` spaces after "{" (with a Content-Length when `declared`), written a
  // chunk each `pause`; it ends early once the client has gone.
  void answer_stream(std::size_t bytes, bool declared, std::size_t chunk,
                     std::chrono::milliseconds pause);
  // Bytes the streamed answers wrote, and whether one is still being written.
  std::size_t streamed() const { return streamed_.load(); }
  bool streaming() const { return streaming_.load(); }
  std::string base_url() const;
  int requests() const { return requests_.load(); }
  // Path, query parameters and headers of the last request.
  struct Seen {
    std::string path;
    httplib::Params params;
    httplib::Headers headers;
  };
  Seen last() const;

 private:
  struct Stream;
  void serve_stream(httplib::Response& res, const Stream& s);
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  std::string host_;
  int port_ = 0;
  std::atomic<std::size_t> streamed_{0};
  std::atomic<bool> streaming_{false};
  struct Stream {
    std::size_t bytes = 0;
    bool declared = false;
    std::size_t chunk = 0;
    std::chrono::milliseconds pause{0};
  };
  std::optional<Stream> stream_;
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  int status_ = 200;
  std::string body_ = "{}";
  Seen last_;
};

}  // namespace kivrel::api::testing
