#pragma once

// Where an Application comes from: the stand-in for "Outlook installed on this machine".
//
// Callers hold a std::shared_ptr<Installation> (built once in main, passed down) and ask it
// for the Application the way the Parts create "Outlook.Application". The product uses
// mailbox_files_installation(); tests pass fake_installation() from fake_outlook.h.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "outlook/outlook.h"

namespace kivrel::outlook {

class Installation {
 public:
  virtual ~Installation() = default;
  // The cheap "is Outlook running" answer. Never throws; needs no session.
  virtual bool is_running() = 0;
  // The registry flag that switches Outlook to its new edition. Never throws.
  virtual bool new_outlook_active() = 0;
  // Creates the application object on the calling thread. Needs a ComSession; throws
  // OutlookError when the profile cannot be opened. The Application and everything reached
  // from it belong to the calling thread.
  virtual Application create_application() = 0;
};

// One mailbox source of a profile.
struct ProfileStore {
  std::filesystem::path path;
  std::string display_name;  // empty: derived from the source
};

struct Profile {
  std::vector<ProfileStore> stores;  // the first is the default store
  std::string origin;                // where it came from, for messages: a path or "discovery"
};

struct MailboxFilesOptions {
  // Data directory holding an optional profile.json.
  std::filesystem::path data_directory;
  // Home directory searched by discovery; empty: $HOME.
  std::filesystem::path home;
  // Command that Display() runs with the message file appended, started detached.
  std::vector<std::string> open_command = {"xdg-open"};
  // Worker threads that parse ahead while a caller enumerates Items; 0: one per core, up to 14.
  unsigned parse_threads = 0;
};

// Resolves the profile: KIVREL_PROFILE (a profile file or one mailbox source), then
// profile.json in the data directory, then discovery of the usual places. Never throws; an
// unusable profile file yields no stores and a warning in the diagnostic log.
Profile resolve_profile(const MailboxFilesOptions& options);

// Reads a profile file ({"stores": [{"path": ..., "display_name": ...}]}). Relative paths are
// taken relative to the file's folder. Throws std::runtime_error with a readable reason.
Profile read_profile_file(const std::filesystem::path& file);

// The kind of mailbox source at path: "pst", "ost", "maildir", "mbox", "eml", "mh", or "" when it
// is none of these or does not exist. Never throws.
std::string source_kind(const std::filesystem::path& path);

// The product's installation: mailbox files on disk, opened read-only. The profile is resolved
// again on every is_running() and create_application(), since the user may add mail meanwhile.
std::shared_ptr<Installation> mailbox_files_installation(MailboxFilesOptions options);

// The same over a fixed profile (tests, benchmarks, the sample mailbox).
std::shared_ptr<Installation> mailbox_files_installation(Profile profile,
                                                         MailboxFilesOptions options = {});

// The layer's own version text, what Application::Version() answers.
inline constexpr const char* kLayerVersion = "16.0.kivrel-mailbox-1";

}  // namespace kivrel::outlook
