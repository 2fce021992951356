/*
 * Asks an update server over HTTPS for the newest version and stores the answer in the settings.
 * Control runs from check_for_update or check_update_now through update_server, which picks the
 * address, to fetch_update_info, which runs request_once on a worker thread under one deadline.
 * The name lookup, the connection and the reading of the answer share that deadline, and an
 * Exchange lets the waiting thread cut the connection when it passes. Failures travel as
 * exceptions up to the two entry points: the startup check swallows them, the manual one turns
 * them into a message. Unfinished name lookups are the only state kept between checks.
 */
#include "api/control/update_check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/console.h"
#include "foundation/json_input.h"
#include "foundation/local_time.h"
#include "foundation/logging.h"
#include "foundation/platform_env.h"
#include "foundation/unicode_text.h"
#include "foundation/version.h"

namespace kivrel::api {

namespace {

using config::Json;

// Limits for the whole exchange, name lookup included, not for each step. The manual check may
// take longer.
constexpr auto kStartupTimeout = std::chrono::seconds(3);
constexpr auto kManualTimeout = std::chrono::seconds(5);

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// A missing section, a missing key, a value that is not text and a blank text all come back as an
// empty string, which update_server takes as "not set".
std::string text_at(const Json& config, const char* section, const char* key) {
  const auto s = config.find(section);
  if (s == config.end() || !s->is_object()) return {};
  const auto v = s->find(key);
  return v != s->end() && v->is_string() ? std::string(unicode::trim_ascii(v->get<std::string>()))
                                         : std::string();
}

struct Target {
  std::string host;
  int port = 443;
  std::string prefix;  // no trailing slash
};

Target parse_base(const std::string& base) {
  if (!starts_with_nocase(base, "https://")) {
    throw std::runtime_error("the update server address is not an https address: " + base);
  }
  std::string rest = base.substr(8);
  Target t;
  const auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos) t.prefix = rest.substr(slash);
  while (!t.prefix.empty() && t.prefix.back() == '/') t.prefix.pop_back();
  if (authority.find('@') != std::string::npos) {
    throw std::runtime_error("the update server address carries user information");
  }
  const auto colon = authority.rfind(':');
  if (colon != std::string::npos) {
    const std::string digits = authority.substr(colon + 1);
    // At most five digits keeps stoi within int: the largest possible value is 99999, and the
    // range check below refuses what lies above 65535.
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      throw std::runtime_error("the update server address has a bad port: " + base);
    }
    t.port = std::stoi(digits);
    authority.resize(colon);
  }
  if (authority.empty() || t.port < 1 || t.port > 65535) {
    throw std::runtime_error("the update server address names no host: " + base);
  }
  t.host = authority;
  return t;
}

std::string text_value(const Json& answer, const char* key) {
  const auto it = answer.find(key);
  // Unlike text_at, this accepts a missing key but throws on a value of another type, null
  // included, which fails the whole check.
  if (it == answer.end()) return {};
  if (!it->is_string()) throw std::runtime_error(std::string("'") + key + "' is not text");
  return std::string(unicode::trim_ascii(it->get<std::string>()));
}

// Beyond any answer the protocol needs: larger answers are refused unread.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
constexpr std::size_t kMaxVersionChars = 64;

using Clock = std::chrono::steady_clock;

// The sockets of one exchange, which the waiting side cuts at the deadline. Each is held as a
// duplicate descriptor, so that a cut can never reach a descriptor number the client has
// closed and the process has reused.
class Exchange {
 public:
  ~Exchange() {
    if (fd_ >= 0) ::close(fd_);
  }
  void adopt(int sock) {
    // The client's thread calls this while the waiting thread may call cut, so both take the
    // mutex. If the cut came first, the new socket is shut down at once; otherwise it would escape
    // the deadline.
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::fcntl(sock, F_DUPFD_CLOEXEC, 0);
    if (cut_) ::shutdown(sock, SHUT_RDWR);
  }
  void cut() {
    std::lock_guard lock(mutex_);
    // The flag is set even when there is no socket yet, so that one adopted later is cut as well.
    // shutdown acts on the connection itself, so using the duplicate descriptor also ends the
    // client's reads and writes.
    cut_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  bool is_cut() {
    std::lock_guard lock(mutex_);
    return cut_;
  }

 private:
  std::mutex mutex_;
  int fd_ = -1;
  bool cut_ = false;
};

// A name lookup in the C library's own thread, since getaddrinfo takes no time-out. One that
// overruns its deadline and cannot be cancelled keeps its request block until it finishes;
// such blocks are freed by a later lookup.
struct Lookup {
  std::string name;
  addrinfo hints{};
  // Holds pointers into name and hints, so the block must keep its address while the lookup runs.
  // That is why it is created on the heap and passed on by unique_ptr.
  gaicb request{};
  ~Lookup() {
    // Must not run while the lookup is in progress, since the C library still writes to the
    // request then.
    if (request.ar_result != nullptr) ::freeaddrinfo(request.ar_result);
  }
};

std::mutex unfinished_mutex;
std::vector<std::unique_ptr<Lookup>> unfinished_lookups;

void keep_until_finished(std::unique_ptr<Lookup> lookup) {
  std::lock_guard lock(unfinished_mutex);
  // Drops the lookups that have finished since the last call before adding the new one, so the
  // list does not grow with finished entries.
  std::erase_if(unfinished_lookups,
                [](const auto& l) { return ::gai_error(&l->request) != EAI_INPROGRESS; });
  unfinished_lookups.push_back(std::move(lookup));
}

// The first address of `host` as numeric text.
std::string address_of(const std::string& host, Clock::time_point deadline) {
  in6_addr numeric;
  // A host that is already a numeric address, IPv4 or IPv6, needs no lookup and is returned
  // unchanged.
  if (::inet_pton(AF_INET, host.c_str(), &numeric) == 1 ||
      ::inet_pton(AF_INET6, host.c_str(), &numeric) == 1)
    return host;
  auto lookup = std::make_unique<Lookup>();
  lookup->name = host;
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->request.ar_name = lookup->name.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* list[] = {&lookup->request};
  if (::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
    throw std::runtime_error("the update server's name could not be looked up");
  }
  int status = EAI_INPROGRESS;
  // gai_suspend can return early, for instance on a signal, so each round asks for the status
  // again and works out anew how much time is left.
  while ((status = ::gai_error(&lookup->request)) == EAI_INPROGRESS) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left <= std::chrono::nanoseconds::zero()) break;
    // timespec wants whole seconds and the remainder apart: 2,500,000,000 ns becomes 2 s and
    // 500,000,000 ns.
    timespec wait{static_cast<time_t>(left.count() / 1'000'000'000),
                  static_cast<long>(left.count() % 1'000'000'000)};
    const gaicb* waiting[] = {&lookup->request};
    ::gai_suspend(waiting, 1, &wait);
  }
  if (status == EAI_INPROGRESS) {
    // EAI_NOTCANCELED means that the library is still using the block, so ownership moves to the
    // waiting list. In the other cases the unique_ptr frees it when the exception leaves.
    if (::gai_cancel(&lookup->request) == EAI_NOTCANCELED) keep_until_finished(std::move(lookup));
    throw std::runtime_error("the update server's name was not found in time");
  }
  if (status != 0 || lookup->request.ar_result == nullptr) {
    throw std::runtime_error(std::string("the update server's name was not found: ") +
                             ::gai_strerror(status));
  }
  char text[INET6_ADDRSTRLEN] = {};
  // Only the first entry of the result list is used; later addresses of the same name are not
  // tried.
  const addrinfo* a = lookup->request.ar_result;
  const void* raw =
      a->ai_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
  if (::inet_ntop(a->ai_family, raw, text, sizeof text) == nullptr) {
    throw std::runtime_error("the update server's address could not be read");
  }
  return text;
}

// A version text as release names are written; anything else counts as no answer.
bool is_plausible_version(std::string_view v) {
  // An empty text passes, because all_of is true for no characters. A missing version therefore
  // causes no warning in request_once, and callers must test for empty themselves.
  return v.size() <= kMaxVersionChars && std::all_of(v.begin(), v.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
         });
}

UpdateInfo request_once(const UpdateServer& server, Clock::time_point deadline,
                        Exchange& exchange) {
  const Target t = parse_base(server.base_url);
  const std::string address = address_of(t.host, deadline);
  // The lookup may have used up the time. Stopping here avoids setting up a client whose socket
  // would be cut straight away.
  if (exchange.is_cut()) throw std::runtime_error("the exchange was cut at its deadline");
  httplib::SSLClient client(t.host, t.port);
  // The client connects to the address found above and so makes no lookup of its own, which the
  // deadline could not bound.
  client.set_hostname_addr_map({{t.host, address}});  // verified against the name all the same
  client.set_socket_options([&exchange](int sock) { exchange.adopt(sock); });
  client.enable_server_certificate_verification(true);
  if (!server.ca_file.empty()) client.set_ca_cert_path(server.ca_file);
  // Each wait is bounded by what is left; the cut at the deadline ends the exchange as a whole.
  const auto left = std::max<long long>(
      1, std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count());
  // Splits the microseconds left, for example 2,750,000 into 2 s and 750,000 µs. The lower bound
  // of 1 above keeps a deadline that has just passed from giving a negative time-out.
  const auto sec = static_cast<time_t>(left / 1'000'000);
  const auto usec = static_cast<time_t>(left % 1'000'000);
  client.set_connection_timeout(sec, usec);
  client.set_read_timeout(sec, usec);
  client.set_write_timeout(sec, usec);
  client.set_keep_alive(false);
  client.set_decompress(false);  // no Accept-Encoding: the request carries v and the User-Agent

  const std::string version = kProgramVersion;
  const httplib::Headers headers = {{"User-Agent", "Selvarin/" + version}};
  std::string body;
  bool too_large = false;
  const auto res = client.Get(
      t.prefix + "/version.json?v=" + version, headers,
      [&](const httplib::Response& head) {
        const auto length = head.get_header_value("Content-Length");
        // A length of more than 18 characters is refused without converting it; up to 18 digits
        // fit in 64 bits. A missing header passes, and the body check below then sets the limit.
        too_large = length.size() > 18 || (!length.empty() && std::strtoull(length.c_str(), nullptr,
                                                                            10) > kMaxAnswerBytes);
        return !too_large;
      },
      [&](const char* data, size_t size) {
        // body never grows past the limit, so the subtraction cannot wrap around. With 65,000
        // bytes held, 536 are left, and a block of 600 stops the transfer.
        too_large = size > kMaxAnswerBytes - body.size();
        if (!too_large) body.append(data, size);
        return !too_large;
      });
  // Must come before the test of res: a callback that returns false makes Get fail too, and the
  // size would then be reported as a mere cancelled request.
  if (too_large) throw std::runtime_error("the update server's answer exceeds 64 KiB");
  if (!res) {
    std::string why = httplib::to_string(res.error());
    if (res.error() == httplib::Error::SSLServerVerification) {
      // The client checks the host name itself, after a chain that verified.
      const long chain = client.get_openssl_verify_result();
      why += chain == X509_V_OK ? " (the certificate is not for " + t.host + ")"
                                : std::string(" (") + X509_verify_cert_error_string(chain) + ")";
    }
    throw std::runtime_error(why);
  }
  // The client does not follow redirects unless told to, so a 3xx answer ends here as well.
  if (res->status < 200 || res->status >= 300) {
    throw std::runtime_error("the update server answered HTTP " + std::to_string(res->status));
  }
  const Json answer = json_input::parse_ordered(body, kMaxAnswerBytes);
  if (!answer.is_object()) throw std::runtime_error("the answer is not a JSON object");
  UpdateInfo info;
  info.version = text_value(answer, "version");
  if (!is_plausible_version(info.version)) {
    logging::warning("[UPDATE] The update server named no plausible version");
    // Cleared instead of thrown: the callers take an empty version as "no version named" and store
    // nothing.
    info.version.clear();
  }
  info.download_url = https_only(text_value(answer, "download_url"));
  return info;
}

// Digit groups as numerals without leading zeros, so any length compares exactly.
std::vector<std::string> digit_groups(std::string_view v) {
  // "1.02.10-b3" gives 1, 2, 10 and 3: whatever is not a digit only separates. A run of zeros
  // keeps its last one, so 0 remains a group.
  std::vector<std::string> groups;
  size_t i = 0;
  while (i < v.size()) {
    if (v[i] < '0' || v[i] > '9') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < v.size() && v[j] >= '0' && v[j] <= '9') ++j;
    std::string_view run = v.substr(i, j - i);
    while (run.size() > 1 && run.front() == '0') run.remove_prefix(1);
    groups.emplace_back(run);
    i = j;
  }
  return groups;
}

int compare_numerals(const std::string& a, const std::string& b) {
  // Without leading zeros the longer numeral is the larger, so 10 beats 9. At equal length, text
  // order is number order.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

void store_answer(const config::ConfigStore& store, const UpdateInfo& info) {
  // The three values are written in one update, so they belong to the same answer. An empty
  // download_url also overwrites the one stored before.
  store.update([&](Json& c) {
    Json& updates = c["updates"];
    if (!updates.is_object()) updates = Json::object();
    updates["latest_version"] = info.version;
    updates["download_url"] = info.download_url;
    updates["checked_at"] = now_local_timestamp();
  });
}

}  // namespace

UpdateServer update_server(const config::Json& config) {
  UpdateServer s;
  // Later sources win: the built-in address, then the settings, then the environment variables.
  // The CA file follows the same order but has no built-in value here.
  s.base_url = KIVREL_UPDATE_BASE_URL;
  if (const std::string v = text_at(config, "updates", "server_url"); !v.empty()) s.base_url = v;
  if (const std::string v = text_at(config, "updates", "ca_file"); !v.empty()) s.ca_file = v;
  if (auto v = platform::env_value("KIVREL_UPDATE_URL"))
    s.base_url = std::string(unicode::trim_ascii(*v));
  if (auto v = platform::env_value("KIVREL_UPDATE_CA_FILE"))
    s.ca_file = std::string(unicode::trim_ascii(*v));
  return s;
}

UpdateInfo fetch_update_info(const UpdateServer& server, std::chrono::milliseconds timeout) {
  // The request runs on a thread of its own so that the wait ends at the deadline whatever
  // the server does; then its connection is cut and the thread joined, which ends it at once.
  const auto deadline = Clock::now() + timeout;
  Exchange exchange;
  std::promise<UpdateInfo> result;
  std::future<UpdateInfo> answer = result.get_future();
  // The worker refers to locals of this function, so it must be joined before any return. Its
  // exceptions are caught and carried through the promise, because one leaving the thread would
  // end the process.
  std::thread worker([&] {
    try {
      result.set_value(request_once(server, deadline, exchange));
    } catch (...) {
      result.set_exception(std::current_exception());
    }
  });
  const bool in_time = answer.wait_until(deadline) == std::future_status::ready;
  if (!in_time) exchange.cut();
  worker.join();
  // An answer that arrives between the deadline and the join is dropped: the outcome depends only
  // on whether it was ready in time.
  if (!in_time) {
    throw std::runtime_error("no answer from the update server within " +
                             std::to_string(timeout.count()) + " ms");
  }
  return answer.get();
}

std::string https_only(std::string_view url) {
  // Length 8 is the bare scheme with nothing behind it. Refusal is an empty string, not an
  // exception, so a bad download address does not lose the version that came with it.
  if (!starts_with_nocase(url, "https://") || url.size() == 8) return {};
  for (const char c : url) {
    // Refuses blanks, control characters and DEL. The cast matters where char is signed: without
    // it, bytes from 0x80 up would be negative and refused too.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return {};
  }
  return std::string(url);
}

bool is_up_to_date(std::string_view latest, std::string_view current) {
  const auto a = digit_groups(latest);
  const auto b = digit_groups(current);
  // The first differing group decides: latest 1.10 against current 1.9 compares 10 with 9 and
  // gives false. If the shared groups are equal, a longer latest is newer, as 1.2.1 is against
  // 1.2.
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (const int c = compare_numerals(a[i], b[i]); c != 0) return c < 0;
  }
  return a.size() <= b.size();
}

void check_for_update(const config::ConfigStore& store) {
  try {
    const Json config = store.load();
    const auto updates = config.find("updates");
    if (updates != config.end() && updates->is_object()) {
      const auto on = updates->find("check_on_startup");
      // Only a stored false turns the check off; a missing key or a value of another type leaves
      // it on.
      if (on != updates->end() && on->is_boolean() && !on->get<bool>()) {
        console::print("[UPDATE] Automatic version check disabled — skipping.");
        return;
      }
    }
    const UpdateInfo info = fetch_update_info(update_server(config), kStartupTimeout);
    // Returns before storing, so an answer without a version leaves the result of an earlier check
    // in place.
    if (info.version.empty()) return;
    store_answer(store, info);
    console::print(std::string("[UPDATE] Version check: running ") + kProgramVersion + ", latest " +
                   info.version);
  } catch (...) {
    // The user never sees a failure of this check.
  }
}

config::Json check_update_now(const config::ConfigStore& store) {
  Json answer;
  try {
    // Runs whatever check_on_startup says, since the user asked for it. Loading the settings is
    // inside the try, so an unreadable file also ends in an answer and not in an exception.
    const UpdateInfo info = fetch_update_info(update_server(store.load()), kManualTimeout);
    if (info.version.empty()) {
      answer["success"] = false;
      answer["message"] = "Could not read version from server.";
      return answer;
    }
    // Stored before the comparison, so the settings show the latest version and the time of the
    // check even when the program is up to date.
    store_answer(store, info);
    answer["success"] = true;
    if (is_up_to_date(info.version, kProgramVersion)) {
      answer["upToDate"] = true;
      answer["currentVersion"] = kProgramVersion;
    } else {
      answer["upToDate"] = false;
      answer["currentVersion"] = kProgramVersion;
      answer["latestVersion"] = info.version;
      answer["downloadUrl"] = info.download_url;
    }
    return answer;
  } catch (const std::exception& e) {
    logging::warning(std::string("[UPDATE] Manual check failed: ") + e.what());
  } catch (...) {
    logging::warning("[UPDATE] Manual check failed: unknown failure");
  }
  // Reached only after an exception; the answer is started afresh so that it holds nothing but the
  // failure.
  answer = Json();
  answer["success"] = false;
  answer["message"] = "Could not reach update server. Check your connection.";
  return answer;
}

}  // namespace kivrel::api
