#pragma once

// Is the mailbox reachable, what does the profile hold, which accounts and folders does it
// offer. Nothing here throws: every failure ends as a value in the result.

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "outlook/installation.h"
#include "outlook/outlook.h"

namespace kivrel::outlook {

struct StoreEntry {
  std::string name;
  std::string file_path;
  bool file_exists = false;
  std::string file_type;  // "ost", "pst", "maildir", "mbox", "eml", "mh", "unknown" or "online"
};

struct PrerequisiteResult {
  bool outlook_accessible = false;
  bool is_classic_outlook = false;
  std::string outlook_version;
  bool new_outlook_active = false;
  std::vector<StoreEntry> stores;
  bool has_local_data = false;
  std::string error;
};

struct AccountRecord {
  std::string name;
  std::string store_id;
  long inbox_count = 0;
  long sent_count = 0;
  long total_folders = 0;
};

struct FolderListEntry {
  std::string name;
  long count = 0;
  bool has_subfolders = false;
  std::string path;
};

// Matched as substrings of the lower-cased folder name.
extern const std::vector<std::string> kInboxWords;
extern const std::vector<std::string> kSentWords;

inline constexpr const char* kOutlookNotOpenError =
    "Outlook is not currently open. Please start Microsoft Outlook and wait for it to fully load, "
    "then click Re-check prerequisites.";

bool is_outlook_running(Installation& installation);
PrerequisiteResult check_prerequisites(Installation& installation);
// poll_interval: the wait between reads of Offline while the namespace goes online.
std::vector<AccountRecord> get_accounts(
    Installation& installation, std::chrono::milliseconds poll_interval = std::chrono::seconds(1));
std::vector<FolderListEntry> get_folders(Installation& installation,
                                         const std::string& account_name);

// Items in the root's subfolder called wanted ("Inbox", "Sent Items" or "Sent"), found by name
// or by the word lists; 0 when there is none or anything fails.
long folder_count(const Folder& root, std::string_view wanted);

// "ost"/"pst" by extension ignoring case, "online" without a path, the mailbox-file kinds for
// those sources, otherwise "unknown".
std::string store_file_type(const std::string& file_path);

nlohmann::ordered_json to_json(const StoreEntry& s);
nlohmann::ordered_json to_json(const PrerequisiteResult& r);
nlohmann::ordered_json to_json(const AccountRecord& a);
nlohmann::ordered_json to_json(const FolderListEntry& f);

}  // namespace kivrel::outlook
