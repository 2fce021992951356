/*
 * Turns the configured folder selection, or the lack of one, into the ordered list of folders that
 * a run will scan. With a selection, each path is looked up and expanded into its leaves; without
 * one, the Inbox and a sent folder are searched for by lists of known names. Both searches by name
 * go through `find_child`, which swallows Outlook errors, so a folder that cannot be read counts
 * as not found. The outcome is a `FolderResolution`, whose `failure` is set when there is nothing
 * to index.
 */
#include "indexer/folder_resolution.h"

#include "foundation/console.h"
#include "foundation/unicode_text.h"
#include "indexer/error_reporting.h"
#include "indexer/text_format.h"
#include "outlook/outlook_folders.h"
#include "outlook/text_util.h"
#include "outlook/well_known_folders.h"

namespace kivrel::indexer {

namespace {

// The order of `names` is the priority, not the order of the folders: with names {"A", "B"} and a
// parent holding B before A, A is returned. Each name costs one more pass over the parent's
// children.
template <std::size_t N>
std::optional<outlook::Folder> first_child(const outlook::Folder& parent,
                                           const char* const (&names)[N]) {
  for (const char* name : names) {
    if (auto f = find_child(parent, name)) return f;
  }
  return std::nullopt;
}

// For console messages: a name that cannot be read becomes empty text, so that printing it does
// not end the search.
std::string name_of(const outlook::Folder& f) {
  try {
    return f.Name();
  } catch (const std::exception&) {
    return {};
  }
}

// Tries three places in turn and stops at the first hit: inside a Gmail container, directly below
// the root, then one level below each of the root's children. A Gmail container without a sent
// folder falls through to the other two.
std::optional<outlook::Folder> find_sent(const outlook::Folder& root) {
  if (auto gmail = first_child(root, outlook::kGmailContainerNames)) {
    if (auto sent = first_child(*gmail, outlook::kGmailSentNames)) {
      console::print("[INFO] Using Gmail Sent folder: " + name_of(*sent));
      return sent;
    }
  }
  if (auto sent = first_child(root, outlook::kSentNames)) {
    console::print("[INFO] Using Sent folder: " + name_of(*sent));
    return sent;
  }
  try {
    const outlook::Folders children = root.Folders();
    const long count = children.Count();
    // Outlook collections count from 1, so the last valid index is `count` itself.
    for (long i = 1; i <= count; ++i) {
      // The inner try passes over one failing child and goes on with the next; the outer one gives
      // up the nested search and ends in the warning below.
      try {
        const outlook::Folder child = children.Item(i);
        if (auto sent = first_child(child, outlook::kSentNames)) {
          console::print("[INFO] Using nested Sent folder: " + name_of(*sent) + " (under " +
                         child.Name() + ")");
          return sent;
        }
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  console::print("[WARN] Sent folder not found. Sent items will not be exported.");
  return std::nullopt;
}

}  // namespace

std::optional<outlook::Folder> find_child(const outlook::Folder& parent, std::string_view name) {
  try {
    const outlook::Folders children = parent.Folders();
    const long count = children.Count();
    for (long i = 1; i <= count; ++i) {
      try {
        const outlook::Folder child = children.Item(i);
        // Returning from inside the loop makes the first match in Outlook's order win when several
        // names differ only in case.
        if (unicode::iequals(child.Name(), name)) return child;
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

FolderResolution resolve_folders(const outlook::Folder& root,
                                 const std::vector<std::string>& selected) {
  FolderResolution out;
  if (!selected.empty()) {
    console::print("[KD-23] Using selected_folders from config: " + list_text(selected));
    for (const std::string& path : selected) {
      const outlook::Folder folder = outlook::find_folder_by_path(root, path);
      // A path that leads nowhere does not end the run: it is noted in `skipped` and the remaining
      // paths are still tried.
      if (!folder) {
        console::print("[WARN] Could not find folder '" + path + "' — skipping");
        log_folder_not_found(path);
        out.list.skipped.push_back(path);
        continue;
      }
      for (auto& [leaf, leaf_label] : outlook::_collect_folders_recursive(folder, path)) {
        // The direction is worked out and printed before the entry is built, because building it
        // moves the label away.
        std::string direction = outlook::infer_direction(leaf_label);
        console::print("[KD-23] Will index: '" + leaf_label + "' (direction=" + direction + ")");
        out.list.entries.push_back({std::move(leaf), std::move(leaf_label), std::move(direction)});
      }
    }
  } else {
    console::print("[INFO] No selected_folders configured — using default Inbox + Sent detection");
    console::print("[DEBUG] Falling back to hardcoded folder search");
    const auto inbox = first_child(root, outlook::kInboxNames);
    // In the default mode the Inbox is required and its absence fails the resolution, while a
    // missing sent folder is merely listed as skipped.
    if (!inbox) {
      console::print("[WARN] Inbox folder not found.");
      out.failure = "No Inbox found";
      return out;
    }
    console::print("[INFO] Using Inbox folder: " + name_of(*inbox));
    out.list.entries.push_back({*inbox, "Inbox", "in"});
    if (auto sent = find_sent(root)) {
      out.list.entries.push_back({*sent, "Sent", "out"});
    } else {
      out.list.skipped.push_back("Sent Items");
    }
  }
  // Reached with an empty list when none of the selected paths was found; the default mode has
  // added the Inbox by now.
  if (out.list.entries.empty()) out.failure = "No folders found to index";
  return out;
}

}  // namespace kivrel::indexer
