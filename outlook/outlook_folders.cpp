/*
 * Walks the folder hierarchy of one Outlook store and turns it into a pruned tree for display,
 * mail tallies per folder, or a single folder found by its slash-separated path. The calls that
 * take an Installation open a ComSession, let choose_store pick the store and work down from its
 * root folder. node_list, tally_into and find_folder_by_path must keep joining and splitting names
 * the same way, because a path made by one is looked up by another. Hidden names are pruned from
 * the tree alone; tallies, lookups and the recursive collection still reach those folders. The
 * recursive walks skip a folder they cannot read and carry on.
 */
#include "outlook/outlook_folders.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "foundation/unicode_text.h"
#include "outlook/text_util.h"
#include "outlook/well_known_folders.h"

namespace kivrel::outlook {

// Compared with the whole lower-cased name, so "Drafts" is hidden while "Drafts 2024" stays
// visible. Entries must be written in lower case, since one with a capital letter would never
// match.
const std::vector<std::string> kHiddenFolderNames = {"bin",
                                                     "junk",
                                                     "spam",
                                                     "files",
                                                     "notas",
                                                     "notes",
                                                     "tasks",
                                                     "trash",
                                                     "drafts",
                                                     "finder",
                                                     "outbox",
                                                     "purges",
                                                     "taches",
                                                     "tareas",
                                                     "journal",
                                                     "notizen",
                                                     "aufgaben",
                                                     "borrador",
                                                     "calendar",
                                                     "contacts",
                                                     "entwurfe",
                                                     "kalender",
                                                     "kontakte",
                                                     "schedule",
                                                     "versions",
                                                     "companies",
                                                     "conflicts",
                                                     "contacten",
                                                     "deletions",
                                                     "mecontact",
                                                     "scheduled",
                                                     "borradores",
                                                     "brouillons",
                                                     "calendario",
                                                     "calendrier",
                                                     "conflictos",
                                                     "ipm_subtree",
                                                     "postausgang",
                                                     "personmetadata",
                                                     "externalcontacts",
                                                     "historial de conversación",
                                                     "problemas de sincronización",
                                                     "correo electrónico no deseado",
                                                     "configuración de pasos rápidos",
                                                     "configuración de acción de conversación",
                                                     "rss feeds",
                                                     "team chat",
                                                     "junk email",
                                                     "fuentes rss",
                                                     "junk e-mail",
                                                     "junk-e-mail",
                                                     "sync issues",
                                                     "yammer root",
                                                     "common views",
                                                     "gal contacts",
                                                     "deleted items",
                                                     "spooler queue",
                                                     "local failures",
                                                     "errores locales",
                                                     "recipient cache",
                                                     "server failures",
                                                     "deleted messages",
                                                     "bandeja de salida",
                                                     "correo no deseado",
                                                     "recoverable items",
                                                     "rss subscriptions",
                                                     "elements supprimes",
                                                     "geloschte elemente",
                                                     "suggested contacts",
                                                     "contactos sugeridos",
                                                     "quick step settings",
                                                     "conversation history",
                                                     "elementos eliminados",
                                                     "errores del servidor",
                                                     "elementos recuperables",
                                                     "organizational contacts",
                                                     "top of information store",
                                                     "conversation action settings",
                                                     "correo electronico no deseado",
                                                     "conflicts (this computer only)",
                                                     "sync issues (this computer only)",
                                                     "peoplecentricconversation buddies",
                                                     "local failures (this computer only)",
                                                     "server failures (this computer only)"};
// Matched anywhere in the lower-cased name, so a short entry here hides far more than one in the
// exact list: "avast" also hides "Avast quarantine".
const std::vector<std::string> kHiddenNameFragments = {
    "(this computer only)", "antispam", "anti-spam", "avast", "norton", "mcafee"};
// Substrings looked for by infer_direction, in lower case. "sent" already covers "Sent Items", and
// "envoy" covers "envoyés".
const std::vector<std::string> kSentIndicators = {
    "sent",    "elementos enviados", "enviados", "envoyés", "envoy", "gesendet",
    "inviati", "verzonden",          "wysłane"};

namespace {

bool is_gmail_container(std::string_view name) {
  return std::any_of(std::begin(kGmailContainerNames), std::end(kGmailContainerNames),
                     [&](const char* c) { return unicode::iequals(name, c); });
}

// A folder's subfolders and how many there are; none when they cannot be listed.
struct Subfolders {
  Folders list;
  long count = 0;
};

// The count is read inside the try as well, so a failure there gives an empty handle with count 0.
// Callers loop up to the count and therefore never touch the empty handle.
Subfolders subfolders_of(const Folder& folder) {
  try {
    Folders subs = folder.Folders();
    const long n = subs.Count();
    return {subs, n};
  } catch (const std::exception&) {
    return {};
  }
}

// Builds the nodes below a folder depth first. A hidden folder is dropped together with everything
// under it, because the recursion never enters it. A folder whose handle or name cannot be read is
// skipped, and its siblings are still listed.
std::vector<FolderNode> node_list(const Folder& folder, const std::string& prefix) {
  std::vector<FolderNode> out;
  const auto [subs, n] = subfolders_of(folder);
  // Outlook collections are numbered from 1, so the last valid index is n itself.
  for (long i = 1; i <= n; ++i) {
    Folder f;
    std::string name;
    try {
      f = subs.Item(i);
      name = f.Name();
    } catch (const std::exception&) {
      continue;
    }
    if (is_hidden_folder(name)) continue;
    // The empty prefix at the root keeps top-level paths free of a leading slash: "Clients", then
    // "Clients/Acme".
    std::string path = prefix.empty() ? name : prefix + "/" + name;
    // The container gets no node of its own and its children take its place in this level. Their
    // paths still include the container's name, which find_folder_by_path needs to walk down to
    // them: "Work" inside container "X" is shown as "Work" with path "X/Work".
    if (is_gmail_container(name)) {
      for (auto& c : node_list(f, path)) out.push_back(std::move(c));
      continue;
    }
    out.push_back(FolderNode{name, path, node_list(f, path)});
  }
  return out;
}

// Counts the nodes of this level plus all levels below. Two top-level nodes, one of them with
// three children, give 2 + 3 = 5. Hidden folders and flattened containers have no node and so are
// not counted.
std::size_t count_nodes(const std::vector<FolderNode>& nodes) {
  std::size_t n = nodes.size();
  for (auto& c : nodes) n += count_nodes(c.children);
  return n;
}

FolderTreeResult error_result(std::string message) {
  return {{}, "error", std::move(message)};
}

// Picks the first store whose display name contains the account name, ignoring case, so "acme"
// finds "Sales@Acme". With no name, or no match, it falls back to the first store and then to the
// default store. It never returns an empty optional: it either yields a store or lets the last
// OutlookError through, which is why callers dereference the result inside a try.
std::optional<Store> choose_store(const Namespace& ns,
                                  const std::optional<std::string>& account_name) {
  Stores stores = ns.Stores();
  if (account_name && !account_name->empty()) {
    std::string wanted = unicode::lower(*account_name);
    try {
      long n = stores.Count();
      for (long i = 1; i <= n; ++i) {
        // The inner try keeps one store with an unreadable name from ending the search; the outer
        // one covers a failing count.
        try {
          Store s = stores.Item(i);
          if (unicode::lower(s.DisplayName()).find(wanted) != std::string::npos) return s;
        } catch (const OutlookError&) {
        }
      }
    } catch (const OutlookError&) {
    }
  }
  try {
    return stores.Item(1);
  } catch (const OutlookError&) {
    return ns.DefaultStore();
  }
}

// Calls use with the root folder of the account's store, while the session that opened it
// lives; false when there is none to open.
bool with_store_root(Installation& installation, const std::optional<std::string>& account_name,
                     const std::function<void(const Folder&)>& use) {
  Folder root;
  // Declared outside the try so that the session is still held while use runs.
  Namespace ns;
  try {
    ns = installation.create_application().GetNamespace("MAPI");
    root = choose_store(ns, account_name)->GetRootFolder();
  } catch (const std::exception&) {
    return false;
  }
  if (!root) return false;
  // Runs outside the try, so an exception thrown by the callback reaches the caller and is not
  // reported as a store that failed to open.
  use(root);
  return true;
}

// Stretches the span to include d. The first date sets both ends; after that only a date outside
// the span changes anything. tally_into relies on this to merge a child's span by feeding in its
// two ends.
void widen(FolderTally& t, const DateTime& d) {
  if (!t.oldest || d < *t.oldest) t.oldest = d;
  if (!t.newest || *t.newest < d) t.newest = d;
}

std::string day_of(const DateTime& d) {
  // Ten characters and the terminator fit for a four-digit year. The zero padding makes text order
  // equal date order, so the days map is sorted by time: "2001-05-14" comes before "2001-10-02".
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", d.year, d.month, d.day);
  return text;
}

// One pass over the folder's own mail, by the date a run's cutoff is held against: when it was
// sent, else when it came.
void tally_items(const Folder& folder, FolderTally& t) {
  const Items items = folder.Items();
  // Set before any item is read, so an item whose date is missing or unreadable still counts as
  // mail. The sum over days can therefore be smaller than the count.
  t.count = items.Count();
  for (long i = 1; i <= t.count; ++i) {
    try {
      const Item item = items.Item(i);
      Value when = item.SentOn();
      if (when.is_empty()) when = item.ReceivedTime();
      if (const DateTime* d = when.date()) {
        widen(t, *d);
        ++t.days[day_of(*d)];
      }
    } catch (const std::exception&) {
    }
  }
}

// Fills out for a folder after all its subfolders, because their totals, spans and days are added
// into the parent's. A folder with 3 messages of its own and one child whose total is 5 ends with
// count 3 and total 8. A folder whose items cannot be read still gets an entry and still collects
// its subfolders.
const FolderTally& tally_into(const Folder& folder, const std::string& path,
                              std::map<std::string, FolderTally>& out) {
  FolderTally t;
  try {
    tally_items(folder, t);
  } catch (const std::exception&) {
  }
  // Placed after the catch so that it picks up whatever count was reached, even when tally_items
  // stopped early.
  t.total = t.count;
  const auto [subs, n] = subfolders_of(folder);
  for (long i = 1; i <= n; ++i) {
    try {
      const Folder f = subs.Item(i);
      const std::string name = f.Name();
      // The reference points into the map; std::map keeps its elements in place when others are
      // inserted. Only the child's total is added, since that already contains its own count and
      // everything below it.
      const FolderTally& c = tally_into(f, path.empty() ? name : path + "/" + name, out);
      t.total += c.total;
      if (c.oldest) widen(t, *c.oldest);
      if (c.newest) widen(t, *c.newest);
      for (const auto& [day, k] : c.days) t.days[day] += k;
    } catch (const std::exception&) {
    }
  }
  return out[path] = std::move(t);
}

}  // namespace

std::map<std::string, FolderTally> tally_folders(Installation& installation,
                                                 const std::optional<std::string>& account_name) {
  // Declared first so that it is destroyed last, after the Outlook handles used during the walk
  // have been released.
  ComSession session;
  std::map<std::string, FolderTally> out;
  with_store_root(installation, account_name,
                  [&](const Folder& root) { tally_into(root, "", out); });
  return out;
}

std::vector<std::string> unknown_folder_paths(Installation& installation,
                                              const std::optional<std::string>& account_name,
                                              const std::vector<std::string>& paths) {
  // With nothing to check, Outlook is not contacted at all.
  if (paths.empty()) return {};
  ComSession session;
  std::vector<std::string> out;
  const bool opened = with_store_root(installation, account_name, [&](const Folder& root) {
    for (const auto& p : paths) {
      // A path with no usable part, such as "/", finds no folder and is reported as unknown too.
      if (!find_folder_by_path(root, p)) out.push_back(p);
    }
  });
  return opened ? out : paths;
}

// Tests the exact list, then the fragments, then names wrapped in braces such as "{1234}".
// node_list asks this before it checks for a Gmail container, so a name that matches here is
// hidden even if it is also a container.
bool is_hidden_folder(std::string_view name) {
  std::string lower = unicode::lower(name);
  if (std::find(kHiddenFolderNames.begin(), kHiddenFolderNames.end(), lower) !=
      kHiddenFolderNames.end())
    return true;
  for (auto& f : kHiddenNameFragments)
    if (lower.find(f) != std::string::npos) return true;
  // The length test comes first because front() and back() must not be called on an empty name.
  return name.size() >= 2 && name.front() == '{' && name.back() == '}';
}

// Connects, picks the store and opens its root in separate steps, so that the error message tells
// which one failed. Once the root is open the status is "ok" even if some folders could not be
// read; they are simply missing from the tree and from the number in the message.
FolderTreeResult get_folder_tree(Installation& installation,
                                 const std::optional<std::string>& account_name) {
  ComSession session;
  Namespace ns;
  try {
    ns = installation.create_application().GetNamespace("MAPI");
  } catch (const std::exception& e) {
    return error_result(std::string("Could not connect to Outlook: ") + e.what());
  }
  Store store;
  try {
    store = *choose_store(ns, account_name);
  } catch (const std::exception& e) {
    return error_result(std::string("Could not access Outlook store: ") + e.what());
  }
  Folder root;
  try {
    root = store.GetRootFolder();
  } catch (const std::exception& e) {
    return error_result(std::string("Could not access mailbox root: ") + e.what());
  }
  FolderTreeResult r;
  r.folders = node_list(root, "");
  r.status = "ok";
  r.message = "Loaded " + std::to_string(count_nodes(r.folders)) + " folders.";
  return r;
}

// Goes down one level for each path part and takes the first subfolder whose name matches.
// "Clients//Acme/" is walked as "Clients", "Acme". A sibling that cannot be read is passed over,
// but a level that cannot be listed or has no match ends the search with an empty handle.
Folder find_folder_by_path(const Folder& root, std::string_view path) {
  std::vector<std::string> parts;
  for (auto& p : split(path, '/')) {
    std::string t(unicode::trim_ascii(p));
    if (!t.empty()) parts.push_back(t);
  }
  // A path without parts gives an empty handle and not the root, so a blank path cannot select the
  // whole store by accident.
  if (parts.empty()) return {};
  Folder current = root;
  for (auto& part : parts) {
    Folder next;
    try {
      Folders subs = current.Folders();
      long n = subs.Count();
      for (long i = 1; i <= n && !next; ++i) {
        try {
          Folder f = subs.Item(i);
          if (unicode::iequals(f.Name(), part)) next = f;
        } catch (const std::exception&) {
        }
      }
    } catch (const std::exception&) {
      return {};
    }
    if (!next) return {};
    current = next;
  }
  return current;
}

// Puts the folder itself first and then each subfolder's complete list in turn, so a parent
// precedes its descendants. Hidden folders are included. The slash is added even after an empty
// path, unlike in node_list: "" and "Inbox" give "/Inbox".
std::vector<std::pair<Folder, std::string>> _collect_folders_recursive(const Folder& folder,
                                                                       const std::string& path) {
  std::vector<std::pair<Folder, std::string>> out{{folder, path}};
  const auto [subs, n] = subfolders_of(folder);
  for (long i = 1; i <= n; ++i) {
    try {
      Folder f = subs.Item(i);
      auto below = _collect_folders_recursive(f, path + "/" + f.Name());
      out.insert(out.end(), below.begin(), below.end());
    } catch (const std::exception&) {
    }
  }
  return out;
}

// Only the last component is examined: "Clients/Sent Items" gives "out", while "Sent Items/2023"
// gives "in". A path ending in a slash has an empty last component and gives "in".
std::string infer_direction(std::string_view path) {
  auto slash = path.rfind('/');
  std::string last = unicode::lower(
      unicode::trim_ascii(slash == std::string_view::npos ? path : path.substr(slash + 1)));
  for (auto& s : kSentIndicators)
    if (last.find(s) != std::string::npos) return "out";
  return "in";
}

// Subtrees are moved into place, never copied: a brace list copies its values, and a key added
// after a subtree may copy it again, so each level would copy all the levels below it.
nlohmann::ordered_json to_json(const FolderNode& node) {
  // Created explicitly as an array, because a default-constructed JSON value is null and a folder
  // without children has to come out as [].
  nlohmann::ordered_json children = nlohmann::ordered_json::array();
  for (auto& c : node.children) children.push_back(to_json(c));
  nlohmann::ordered_json out = {{"name", node.name}, {"path", node.path}};
  out["children"] = std::move(children);
  return out;
}

nlohmann::ordered_json to_json(const FolderTreeResult& tree) {
  nlohmann::ordered_json folders = nlohmann::ordered_json::array();
  for (auto& f : tree.folders) folders.push_back(to_json(f));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Room for the keys that follow the tree, here and in the wizard's answer.
  out.get_ref<nlohmann::ordered_json::object_t&>().reserve(4);
  out["folders"] = std::move(folders);
  out["status"] = tree.status;
  out["message"] = tree.message;
  return out;
}

}  // namespace kivrel::outlook
