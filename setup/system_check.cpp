/*
 * Gathers the facts that decide whether setup can go on and turns them into JSON records.
 * run_system_check fills a SystemCheck from the mailbox layer, a free-space figure its caller
 * measured and a live probe of the query API's port. The two record builders then just read that
 * struct, and share one helper for the fields they have in common. mailbox_source_record stands
 * apart: it takes nothing from a SystemCheck and resolves the profile again on every call.
 */
#include "setup/system_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>

#include "outlook/installation.h"

namespace kivrel::setup {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A constant, so this term cannot fail the verdict; it still feeds the key that both records
// carry.
bool windows_ok() {
  return true;
}

// A reachable mailbox with local data still fails while new_outlook_active is set.
// is_classic_outlook and the error text are reported but not weighed here.
bool outlook_ok(const outlook::PrerequisiteResult& p) {
  return p.outlook_accessible && !p.new_outlook_active && p.has_local_data;
}

std::optional<std::uintmax_t> free_bytes(const fs::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts the blocks an unprivileged process may use, in units of f_frsize. With
  // 4096-byte units, 128,000 blocks give 524,288,000 bytes, which is exactly the minimum and so
  // still refused by the strict comparison in disk_space_ok.
  return static_cast<std::uintmax_t>(st.f_bavail) * st.f_frsize;
}

bool disk_space_ok(std::optional<std::uintmax_t> free) {
  return free && *free > kMinimumFreeBytes;
}

bool port_available(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a socket nothing was learnt about the port, so it counts as free and does not fail the
  // check.
  if (fd < 0) return true;
  // On Linux the send timeout also bounds connect(), so the probe gives up after 2 seconds. A
  // connect that times out counts as not accepted, hence as a free port.
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return !accepted;
}

SystemCheck run_system_check(outlook::Installation& installation,
                             std::optional<std::uintmax_t> free, int main_port) {
  SystemCheck c;
  c.windows_ok = windows_ok();
  c.prerequisites = outlook::check_prerequisites(installation);
  // Reads c.prerequisites, so it has to come after the line that fills it.
  c.outlook_ok = outlook_ok(c.prerequisites);
  c.disk_space_ok = disk_space_ok(free);
  c.port_available = port_available(main_port);
  return c;
}

namespace {

// The checks both records carry, in their order; each record places the rest.
void put_prerequisite_fields(Json& out, const SystemCheck& c) {
  const auto& p = c.prerequisites;
  Json stores = Json::array();
  for (const auto& s : p.stores) stores.push_back(outlook::to_json(s));
  out["windows_ok"] = c.windows_ok;
  out["outlook_ok"] = c.outlook_ok;
  out["outlook_accessible"] = p.outlook_accessible;
  out["outlook_version"] = p.outlook_version;
  out["new_outlook_active"] = p.new_outlook_active;
  out["is_classic_outlook"] = p.is_classic_outlook;
  out["stores"] = std::move(stores);
  out["has_local_data"] = p.has_local_data;
}

}  // namespace

Json system_check_record(const SystemCheck& c) {
  // The JSON type keeps insertion order, so the order of these assignments is the order of the
  // fields in the answer.
  Json out = Json::object();
  put_prerequisite_fields(out, c);
  out["outlook_error"] = c.prerequisites.error;
  out["disk_space_ok"] = c.disk_space_ok;
  out["port_available"] = c.port_available;
  return out;
}

bool recheck_passed(const SystemCheck& c) {
  return c.windows_ok && c.outlook_ok && c.disk_space_ok && c.port_available;
}

Json recheck_record(const SystemCheck& c) {
  // The verdict goes in before the shared fields, because whatever is inserted first comes first
  // in the record.
  Json out = {{"passed", recheck_passed(c)}};
  put_prerequisite_fields(out, c);
  out["disk_space_ok"] = c.disk_space_ok;
  out["port_available"] = c.port_available;
  out["outlook_error"] = c.prerequisites.error;
  return out;
}

Json mailbox_source_record(const fs::path& data_dir) {
  outlook::MailboxFilesOptions options;
  options.data_directory = data_dir;
  const outlook::Profile profile = outlook::resolve_profile(options);
  const char* env = std::getenv("KIVREL_PROFILE");
  std::string source = "discovery";
  // A variable that is set but empty counts as unset, and the label then depends on the profile's
  // origin.
  if (env != nullptr && *env != '\0') {
    source = "environment";
  } else if (profile.origin != "discovery") {
    source = "profile";
  }
  Json stores = Json::array();
  for (const auto& s : profile.stores) {
    // With an error code, fs::exists returns false for a path it cannot examine instead of
    // throwing, so one bad store does not lose the whole record.
    std::error_code ec;
    stores.push_back({{"path", s.path.string()},
                      {"display_name", s.display_name},
                      {"kind", outlook::source_kind(s.path)},
                      {"exists", fs::exists(s.path, ec)}});
  }
  return {{"source", source},
          {"location", source == "discovery" ? std::string() : profile.origin},
          {"searched", Json::array({"~/Maildir", "~/mail",
                                    "Thunderbird profiles (~/.thunderbird/*/Mail/*, "
                                    "ImapMail/*)",
                                    "Evolution local mail (~/.local/share/evolution/mail/local)",
                                    ".pst and .ost files under ~/Documents"})},
          {"stores", stores},
          {"how_to_point",
           "Set KIVREL_PROFILE to a mailbox (a .pst/.ost file, a Maildir folder, an mbox file or "
           "folder, or a folder of .eml files) or to a profile file, or write profile.json in " +
               (data_dir / "profile.json").string() +
               " as {\"stores\": [{\"path\": \"/home/me/Maildir\"}]}, then check again: "
               "the list is read afresh each time."}};
}

}  // namespace kivrel::setup
