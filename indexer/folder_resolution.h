#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outlook/outlook.h"

namespace kivrel::indexer {

// One folder of a run: the folder, its label (path, or "Inbox"/"Sent" in the default mode)
// and its direction ("in" or "out").
struct FolderEntry {
  outlook::Folder folder;
  std::string label;
  std::string direction;
};

struct FolderList {
  std::vector<FolderEntry> entries;
  std::vector<std::string> skipped;  // becomes `skipped_folders` in the export metadata
};

struct FolderResolution {
  FolderList list;
  // "No Inbox found" or "No folders found to index" when the run cannot go on.
  std::optional<std::string> failure;
};

// The first immediate subfolder whose name equals `name` ignoring case; unreadable names are
// passed over and a failing enumeration finds nothing.
std::optional<outlook::Folder> find_child(const outlook::Folder& parent, std::string_view name);

// The folders to index below the store's root: the saved selection, each path expanded to the
// folder and all its descendants, or (with no selection) the Inbox and Sent folders found by
// their names in several languages.
FolderResolution resolve_folders(const outlook::Folder& root,
                                 const std::vector<std::string>& selected_folders);

}  // namespace kivrel::indexer
