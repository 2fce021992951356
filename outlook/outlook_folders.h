#pragma once

// The folder tree users pick folders from, folder paths ("Clients/Acme"), and how a chosen
// folder is found again and expanded. Nothing here throws.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "outlook/installation.h"
#include "outlook/outlook.h"

namespace kivrel::outlook {

struct FolderNode {
  std::string name;
  std::string path;
  std::vector<FolderNode> children;
};

struct FolderTreeResult {
  std::vector<FolderNode> folders;
  std::string status;  // "ok" or "error"
  std::string message;
};

// Exact names (lower-cased display name) the tree leaves out and fragments that hide a folder
// when they occur in its lower-cased name. The containers whose children move up a level are
// the Gmail containers of well_known_folders.h.
extern const std::vector<std::string> kHiddenFolderNames;
extern const std::vector<std::string> kHiddenNameFragments;
extern const std::vector<std::string> kSentIndicators;

// Whether the tree hides a folder of this display name.
bool is_hidden_folder(std::string_view name);

FolderTreeResult get_folder_tree(Installation& installation,
                                 const std::optional<std::string>& account_name);

// A folder's own mail, its mail together with every subfolder's (hidden ones too: a run that
// reads the folder reads them), and the dates of that whole mail (sent, else received: what a
// run's cutoff is held against): its span and how many messages fall on each day ("2001-05-14").
struct FolderTally {
  long count = 0;
  long total = 0;
  std::optional<DateTime> oldest, newest;
  std::map<std::string, long> days;
};

// Every folder of the account's store by its tree path ("Clients/Acme"), and the whole store
// under "". Empty when the store cannot be opened.
std::map<std::string, FolderTally> tally_folders(Installation& installation,
                                                 const std::optional<std::string>& account_name);

// The paths that name no folder of the account's store (all of them when it cannot be opened).
std::vector<std::string> unknown_folder_paths(Installation& installation,
                                              const std::optional<std::string>& account_name,
                                              const std::vector<std::string>& paths);

// The folder at path below root (case-insensitive, empty parts ignored), or a handle to nothing.
Folder find_folder_by_path(const Folder& root, std::string_view path);

// The folder with its path, then every descendant depth first with "{path}/{name}".
std::vector<std::pair<Folder, std::string>> _collect_folders_recursive(const Folder& folder,
                                                                       const std::string& path);

// "out" when the last path component names a Sent folder, else "in".
std::string infer_direction(std::string_view path);

nlohmann::ordered_json to_json(const FolderNode& node);
nlohmann::ordered_json to_json(const FolderTreeResult& tree);

}  // namespace kivrel::outlook
