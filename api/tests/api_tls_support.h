#pragma once

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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
  UpdateServerStub(const TestCertificates& certs, std::string prefix = "");
  ~UpdateServerStub();

  void answer(int status, std::string body);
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
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  int status_ = 200;
  std::string body_ = "{}";
  Seen last_;
};

}  // namespace kivrel::api::testing
