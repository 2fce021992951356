/*
 * Examines an Outlook installation: whether it can be used, which stores and accounts it holds,
 * and what folders an account has. check_prerequisites reports on the program and its stores,
 * get_accounts tries several ways to find accounts until one yields a record, and get_folders
 * lists two levels of folders. Each of them opens its own ComSession and turns failures into an
 * error text, a console line or an empty result. Account records get their message counts through
 * folder_count, which copes with localized folder names.
 */
#include "outlook/outlook_scanner.h"

#include <filesystem>
#include <iostream>
#include <thread>

#include "foundation/unicode_text.h"
#include "outlook/text_util.h"

namespace kivrel::outlook {

// Looked for as substrings of lower-cased folder names, so the entries must be lower case
// themselves.
const std::vector<std::string> kInboxWords = {
    "inbox",          "posteingang", "boîte de réception", "bandeja de entrada", "caixa de entrada",
    "posta in arrivo"};
// Also substrings: "gesendete" covers "Gesendete Elemente", and "sent" alone already matches "Sent
// Items" and "Sent Mail".
const std::vector<std::string> kSentWords = {
    "sent",           "sent items",    "gesendete", "envoyés", "elementos enviados",
    "itens enviados", "posta inviata", "sent mail"};

namespace {

void say(const std::string& line) {
  // endl flushes, so each progress line appears at once even when a later Outlook call takes long.
  std::cout << line << std::endl;
}

bool contains_any(const std::string& lower_name, const std::vector<std::string>& words) {
  for (auto& w : words)
    if (lower_name.find(w) != std::string::npos) return true;
  return false;
}

// Case-sensitive on purpose of the lookup key: these are the two spellings record_from passes, and
// only they switch folder_count to the Sent word list.
bool is_sent_name(std::string_view wanted) {
  return wanted == "Sent Items" || wanted == "Sent";
}

long count_of(const Folder& f) {
  return f.Items().Count();
}

AccountRecord record_from(const std::string& name, const std::string& store_id,
                          const Folder& root) {
  AccountRecord a;
  a.name = name;
  a.store_id = store_id;
  a.inbox_count = folder_count(root, "Inbox");
  a.sent_count = folder_count(root, "Sent Items");
  // folder_count gives 0 both for a missing folder and for an empty one, so either case leads to
  // the second lookup.
  if (a.sent_count == 0) a.sent_count = folder_count(root, "Sent");
  a.total_folders = root.Folders().Count();
  return a;
}

// One account detection strategy over a collection of the session: each item that can be
// read gives a record, and a collection that cannot be listed ends the strategy with a warning.
template <typename List, typename Record>
void records_of_each(int strategy, const char* title, const List& list, const Record& record,
                     std::vector<AccountRecord>& out) {
  const std::string number = std::to_string(strategy);
  say("[INFO] Strategy " + number + ": " + title);
  try {
    // The collection is fetched here, inside the try, so a session that cannot supply it produces
    // the warning and the next strategy can still run.
    const auto items = list();
    long n = items.Count();
    for (long i = 1; i <= n; ++i) {
      try {
        out.push_back(record(items.Item(i)));
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception& e) {
    say("[WARN] Strategy " + number + " failed: " + e.what());
  }
}

// Switches Outlook online and checks up to ten times, sleeping one poll interval after each check.
// The ten seconds in the warning correspond to an interval of 1000 ms. Failures are only printed,
// so account detection continues with whatever is available offline.
void go_online(const Namespace& ns, std::chrono::milliseconds poll) {
  try {
    if (!ns.Offline()) return;
    ns.SetOffline(false);
    for (int i = 0; i < 10; ++i) {
      if (!ns.Offline()) return;
      std::this_thread::sleep_for(poll);
    }
    if (ns.Offline()) say("[WARN] Outlook did not connect after 10 seconds");
  } catch (const std::exception& e) {
    say(std::string("[WARN] Could not bring Outlook online: ") + e.what());
  }
}

}  // namespace

// An empty path means the store has no local file. The extension is tried first, ignoring case, so
// "ARCHIVE.PST" gives "pst"; source_kind is asked only for other paths, and a kind outside the
// four accepted here becomes "unknown".
std::string store_file_type(const std::string& file_path) {
  if (file_path.empty()) return "online";
  std::string ext = unicode::lower(std::filesystem::path(file_path).extension().string());
  if (ext == ".ost") return "ost";
  if (ext == ".pst") return "pst";
  std::string kind = source_kind(file_path);
  if (kind == "maildir" || kind == "mbox" || kind == "eml" || kind == "mh") return kind;
  return "unknown";
}

bool is_outlook_running(Installation& installation) {
  try {
    return installation.is_running();
  } catch (...) {
    return true;  // a broken check must never block the user
  }
}

// Collects as much as can be read and returns it in one result. The new_outlook_active flag is set
// before the running check, so it is filled in even when the method returns early with
// kOutlookNotOpenError.
PrerequisiteResult check_prerequisites(Installation& installation) {
  PrerequisiteResult r;
  try {
    r.new_outlook_active = installation.new_outlook_active();
  } catch (...) {
    r.new_outlook_active = false;
  }
  if (!is_outlook_running(installation)) {
    r.error = kOutlookNotOpenError;
    return r;
  }
  ComSession session;
  try {
    Application app = installation.create_application();
    // Provisional: if a later step such as GetNamespace throws, the outer catch sets it back to
    // false and stores the error text. Trouble with the version or the stores does not undo it.
    r.outlook_accessible = true;
    try {
      r.outlook_version = app.Version();
    } catch (const OutlookError&) {
      r.outlook_version.clear();
    }
    r.is_classic_outlook = !r.new_outlook_active && !r.outlook_version.empty();
    Namespace ns = app.GetNamespace("MAPI");
    try {
      Stores stores = ns.Stores();
      long n = stores.Count();
      for (long i = 1; i <= n; ++i) {
        try {
          Store s = stores.Item(i);
          StoreEntry e;
          try {
            std::string name = s.DisplayName();
            // A blank name is stored as empty, while a name that cannot be read becomes a numbered
            // one, such as "Store 2" for the second store.
            e.name = unicode::trim_ascii(name).empty() ? "" : name;
          } catch (const OutlookError&) {
            e.name = "Store " + std::to_string(i);
          }
          try {
            e.file_path = s.FilePath();
          } catch (const OutlookError&) {
            e.file_path.clear();
          }
          std::error_code ec;
          // The error_code overload keeps exists from throwing on a path that cannot be checked;
          // such a file counts as missing.
          e.file_exists = !e.file_path.empty() && std::filesystem::exists(e.file_path, ec) && !ec;
          e.file_type = store_file_type(e.file_path);
          r.stores.push_back(std::move(e));
        } catch (const std::exception&) {
          // A store that fails as a whole is left out.
        }
      }
    } catch (const std::exception&) {
      // The list stays as far as it got.
    }
    // Starts false for an empty list, so that having no stores does not count as all of them being
    // online.
    bool any_local = false, all_online = !r.stores.empty();
    for (auto& s : r.stores) {
      bool local = s.file_type == "ost" || s.file_type == "pst" || s.file_type == "maildir" ||
                   s.file_type == "mbox" || s.file_type == "eml" || s.file_type == "mh";
      if (local && s.file_exists) any_local = true;
      if (s.file_type != "online") all_online = false;
    }
    // True when at least one local file exists, or when every store is online. A missing .ost
    // beside an online store gives false, since neither condition holds.
    r.has_local_data = any_local || all_online;
  } catch (const std::exception& e) {
    r.outlook_accessible = false;
    r.error = e.what();
  }
  return r;
}

// Tries the exact name, then the word lists among the top-level folders, then one level deeper for
// Sent folders. The first match wins, and the result is that folder's own item count without its
// subfolders. Names other than Inbox and the two Sent spellings must match in full, ignoring case.
// Failure and no match both give 0.
long folder_count(const Folder& root, std::string_view wanted) {
  try {
    Folders subs = root.Folders();
    try {
      return count_of(subs.Item(wanted));
    } catch (const OutlookError&) {
      // Not there by that name: look by the word lists.
    }
    std::string wanted_lower = unicode::lower(wanted);
    long n = subs.Count();
    for (long i = 1; i <= n; ++i) {
      Folder f = subs.Item(i);
      std::string name = unicode::lower(f.Name());
      bool match = wanted == "Inbox"      ? contains_any(name, kInboxWords)
                   : is_sent_name(wanted) ? contains_any(name, kSentWords)
                                          : name == wanted_lower;
      if (match) return count_of(f);
    }
    // Reached only when no top-level folder matched, for stores that keep their Sent folder inside
    // another folder.
    if (is_sent_name(wanted)) {
      for (long i = 1; i <= n; ++i) {
        Folders inner = subs.Item(i).Folders();
        long m = inner.Count();
        for (long j = 1; j <= m; ++j) {
          Folder f = inner.Item(j);
          if (contains_any(unicode::lower(f.Name()), kSentWords)) return count_of(f);
        }
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}

// Goes online and logs on before looking, then runs the strategies in order. The first one that
// yields even a single record ends the search, so records from different strategies are never
// mixed and an account is not listed twice that way.
std::vector<AccountRecord> get_accounts(Installation& installation,
                                        std::chrono::milliseconds poll_interval) {
  ComSession session;
  try {
    Application app = installation.create_application();
    Namespace ns = app.GetNamespace("MAPI");
    go_online(ns, poll_interval);
    try {
      // Empty profile and password with the dialog turned off, so no prompt can hold up the scan.
      // A failure is only noted, because the session may already be usable.
      ns.Logon("", "", false, true);
    } catch (const std::exception& e) {
      say(std::string("[INFO] Logon failed (may be harmless): ") + e.what());
    }

    std::vector<AccountRecord> out;
    records_of_each(
        2, "Folders enumeration", [&] { return ns.Folders(); },
        [](const Folder& f) { return record_from(f.Name(), f.StoreID(), f); }, out);
    if (!out.empty()) return out;

    records_of_each(
        3, "Stores collection", [&] { return ns.Stores(); },
        [](const Store& s) { return record_from(s.DisplayName(), s.StoreID(), s.GetRootFolder()); },
        out);
    if (!out.empty()) return out;

    say("[INFO] Strategy 4: Default Inbox");
    try {
      Folder inbox = ns.GetDefaultFolder(kFolderInbox);
      // An inbox without a parent is not used, and the method then ends with the error line and an
      // empty list.
      if (inbox && inbox.Parent()) {
        Store s = inbox.Store();
        out.push_back(record_from(s.DisplayName(), s.StoreID(), s.GetRootFolder()));
        return out;
      }
    } catch (const std::exception& e) {
      say(std::string("[WARN] Strategy 4 failed: ") + e.what());
    }
    say("[ERROR] All account detection strategies failed");
    return {};
  } catch (const std::exception& e) {
    say(std::string("[ERROR] Fatal error in get_accounts: ") + e.what());
    return {};
  }
}

// Here the account name must be the name of a top-level folder of the session; if Item does not
// find it, the result is empty. Paths are joined with a backslash, as in "Inbox\Acme", unlike the
// slash paths of the folder tree.
std::vector<FolderListEntry> get_folders(Installation& installation,
                                         const std::string& account_name) {
  ComSession session;
  std::vector<FolderListEntry> out;
  try {
    Namespace ns = installation.create_application().GetNamespace("MAPI");
    Folder top = ns.Folders().Item(account_name);
    Folders subs = top.Folders();
    long n = subs.Count();
    for (long i = 1; i <= n; ++i) {
      try {
        Folder f = subs.Item(i);
        FolderListEntry e;
        e.name = f.Name();
        e.count = count_of(f);
        Folders children = f.Folders();
        long m = children.Count();
        e.has_subfolders = m > 0;
        e.path = e.name;
        // Added before its children, so each parent precedes them in the flat list. It is copied
        // because e.name is still needed for their paths.
        out.push_back(e);
        for (long j = 1; j <= m; ++j) {
          try {
            Folder c = children.Item(j);
            FolderListEntry ce;
            ce.name = c.Name();
            ce.count = count_of(c);
            ce.path = e.name + "\\" + ce.name;
            out.push_back(std::move(ce));
          } catch (const std::exception&) {
          }
        }
      } catch (const std::exception& e) {
        say(std::string("Error reading folder: ") + e.what());
      }
    }
  } catch (const std::exception& e) {
    say("Error getting folders for " + account_name + ": " + e.what());
    return {};
  }
  return out;
}

// A brace list made up only of pairs that start with a string becomes a JSON object, which keeps
// the keys in the order written.
nlohmann::ordered_json to_json(const StoreEntry& s) {
  return {{"name", s.name},
          {"file_path", s.file_path},
          {"file_exists", s.file_exists},
          {"file_type", s.file_type}};
}

nlohmann::ordered_json to_json(const PrerequisiteResult& r) {
  // Starts as an explicit array so that an empty store list is written as [] and not as null.
  nlohmann::ordered_json stores = nlohmann::ordered_json::array();
  for (auto& s : r.stores) stores.push_back(to_json(s));
  return {{"outlook_accessible", r.outlook_accessible},
          {"is_classic_outlook", r.is_classic_outlook},
          {"outlook_version", r.outlook_version},
          {"new_outlook_active", r.new_outlook_active},
          {"stores", stores},
          {"has_local_data", r.has_local_data},
          {"error", r.error}};
}

nlohmann::ordered_json to_json(const AccountRecord& a) {
  return {{"name", a.name},
          {"store_id", a.store_id},
          {"inbox_count", a.inbox_count},
          {"sent_count", a.sent_count},
          {"total_folders", a.total_folders}};
}

nlohmann::ordered_json to_json(const FolderListEntry& f) {
  return {
      {"name", f.name}, {"count", f.count}, {"has_subfolders", f.has_subfolders}, {"path", f.path}};
}

}  // namespace kivrel::outlook
