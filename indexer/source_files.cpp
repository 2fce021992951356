/*
 * Records the mail files a source consists of and finds what changed between two such records.
 * find_source_files picks a walk by the kind of source and returns a list sorted by path;
 * source_file_entries turns that list into JSON entries with a SHA-256 each, reusing earlier
 * hashes where it can. SourceFileHashing runs both steps in a background task that shares a stop
 * flag with its owner. compare_source_files then matches two entry arrays by path.
 */
#include "indexer/source_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <system_error>

#include "foundation/digest.h"
#include "foundation/unicode_text.h"
#include "indexer/json_sanitize.h"
#include "outlook/installation.h"

namespace kivrel::indexer {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

// The walk below keeps to what the mailbox layer reads as messages, so that a file the layer
// passes over (an index, a lock, a program's own list) never makes a source look changed.

bool ends_with_ci(const std::string& name, std::string_view ext) {
  // The name must be longer than the extension, so a file called just ".eml" does not match.
  return name.size() > ext.size() &&
         unicode::iequals(std::string_view(name).substr(name.size() - ext.size()), ext);
}

bool is_maildir_control_file(const std::string& name) {
  // Prefixes are compared with case, extensions without. The "." prefix also drops the "." and
  // ".." entries that readdir returns.
  static const char* kPrefixes[] = {
      "dovecot", "courierimap", "maildirfolder", "subscriptions", "maildirsize", "maildir.", "."};
  for (auto* p : kPrefixes)
    if (name.rfind(p, 0) == 0) return true;
  for (std::string_view ext : {".msf", ".lock", ".json", ".db", ".index", ".log", ".txt", ".md"})
    if (ends_with_ci(name, ext)) return true;
  return false;
}

// Digits alone make a message: "12" counts, while ",12" and ".mh_sequences" do not.
bool is_mh_message(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

bool is_mbox_index_file(const std::string& name) {
  if (name.empty() || name[0] == '.') return true;
  for (std::string_view ext :
       {".msf", ".dat", ".json", ".html", ".sqlite", ".lock", ".db", ".log", ".txt"})
    if (ends_with_ci(name, ext)) return true;
  return false;
}

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

bool stat_regular(const fs::path& p, struct stat& st) {
  // stat follows links, so a link to a regular file counts as one.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<fs::path> sorted_subdirs(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // An unreadable directory ends the loop instead of throwing, and what was gathered so far is
  // kept. Directory order is unspecified, hence the sort.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (it->is_directory(ec2)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> sorted_file_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (it->is_regular_file(ec2)) out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

SourceFile whole_file(std::string kind, const fs::path& p, const struct stat& st) {
  SourceFile f;
  f.kind = std::move(kind);
  f.path = p;
  f.size = static_cast<std::uint64_t>(st.st_size);
  f.modified_ns = mtime_ns(st);
  return f;
}

// A message folder: the message files of dirs (relative to `folder`), or nothing when it has
// none.
void add_folder(std::vector<SourceFile>& out, const fs::path& folder,
                const std::vector<std::pair<fs::path, std::string>>& dirs, bool mh) {
  SourceFile f;
  f.kind = "folder";
  f.path = folder;
  for (const auto& [dir, prefix] : dirs) {
    // readdir and fstatat rather than paths: a folder may hold a hundred thousand messages.
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    struct stat ds {};
    // A missing "cur" or "new" is skipped, so one list of directories serves complete and partial
    // Maildirs.
    if (!d || ::fstat(::dirfd(d.get()), &ds) != 0) continue;
    // Adding, removing or renaming a message changes its directory's time.
    f.modified_ns = std::max(f.modified_ns, mtime_ns(ds));
    while (const dirent* e = ::readdir(d.get())) {
      const std::string name = e->d_name;
      // Some file systems report no type, and a link may lead anywhere; both pass here and the
      // fstatat below, which follows links, decides.
      if (e->d_type != DT_REG && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
      // MH accepts just the names it knows as messages, Maildir everything but the names it knows
      // are not.
      if (mh ? !is_mh_message(name) : is_maildir_control_file(name)) continue;
      struct stat st {};
      if (::fstatat(::dirfd(d.get()), name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
      // Names are kept relative to the folder, such as "cur/<name>", because folder_digest appends
      // them to the folder's path to open the files.
      f.names.push_back(prefix + name);
      f.size += static_cast<std::uint64_t>(st.st_size);
      // Directory times miss a message rewritten in place, so the newest message time counts too.
      f.modified_ns = std::max(f.modified_ns, mtime_ns(st));
    }
  }
  f.count = f.names.size();
  // A directory that holds just subfolders gets no entry of its own.
  if (f.count) out.push_back(std::move(f));
}

void walk_maildir(std::vector<SourceFile>& out, const fs::path& dir, int depth) {
  // sorted_subdirs follows links to directories, so a link back to a parent would be walked again;
  // the depth limit bounds that.
  if (depth > 64) return;
  add_folder(out, dir, {{dir / "cur", "cur/"}, {dir / "new", "new/"}, {dir, ""}}, false);
  for (const fs::path& sub : sorted_subdirs(dir)) {
    const std::string n = sub.filename().string();
    // add_folder has already read "cur" and "new", and "tmp" holds messages still being delivered.
    // Names starting with a dot are walked here, unlike in the other walks, since Maildir
    // subfolders are commonly named that way.
    if (n == "cur" || n == "new" || n == "tmp") continue;
    walk_maildir(out, sub, depth + 1);
  }
}

void walk_mh(std::vector<SourceFile>& out, const fs::path& dir, int depth) {
  if (depth > 64) return;
  add_folder(out, dir, {{dir, ""}}, true);
  for (const fs::path& sub : sorted_subdirs(dir))
    if (const std::string n = sub.filename().string(); !n.empty() && n[0] != '.')
      walk_mh(out, sub, depth + 1);
}

void walk_eml(std::vector<SourceFile>& out, const fs::path& dir, int depth) {
  if (depth > 64) return;
  for (const std::string& name : sorted_file_names(dir)) {
    struct stat st {};
    if (ends_with_ci(name, ".eml") && stat_regular(dir / name, st))
      out.push_back(whole_file("eml", dir / name, st));
  }
  for (const fs::path& sub : sorted_subdirs(dir))
    if (const std::string n = sub.filename().string(); !n.empty() && n[0] != '.')
      walk_eml(out, sub, depth + 1);
}

// A directory of mbox files, subfolders in "<name>.sbd". Empty files hold no message.
void walk_mbox(std::vector<SourceFile>& out, const fs::path& dir, int depth) {
  if (depth > 64) return;
  for (const std::string& name : sorted_file_names(dir)) {
    struct stat st {};
    if (!is_mbox_index_file(name) && stat_regular(dir / name, st) && st.st_size > 0)
      out.push_back(whole_file("mbox", dir / name, st));
  }
  // For a mailbox file "Work" the subfolders are in "Work.sbd"; other directories are not entered.
  for (const fs::path& sub : sorted_subdirs(dir))
    if (ends_with_ci(sub.filename().string(), ".sbd")) walk_mbox(out, sub, depth + 1);
}

// SHA-256 of a file's bytes, read read-only in large pieces; nothing when it cannot be read
// or stop is set.
std::optional<std::string> file_sha256(const fs::path& p, const std::atomic<bool>* stop) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  digest::Hasher h(digest::Hasher::Kind::kSha256);
  // One buffer per thread: a Maildir has a hundred thousand small files to read.
  thread_local std::string buffer(1u << 20, '\0');
  bool ok = true;
  for (;;) {
    // Checked before each piece, so a stop takes effect within one buffer's worth of reading even
    // in a very large file.
    if (stop && stop->load(std::memory_order_relaxed)) {
      ok = false;
      break;
    }
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // A read error discards the hash, since one over part of the file would pass for a real one.
    if (n < 0) ok = false;
    if (n <= 0) break;
    h.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return h.hex();
}

// A missing key and a null both become empty text, and a number becomes its digits, so values can
// be compared as text whatever their JSON type.
std::string text_of(const Json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

std::vector<SourceFile> find_source_files(const fs::path& store_path) {
  std::vector<SourceFile> out;
  if (store_path.empty()) return out;
  try {
    const std::string kind = outlook::source_kind(store_path);
    struct stat st {};
    if (kind == "pst" || kind == "ost" || kind == "mbox") {
      if (stat_regular(store_path, st))
        out.push_back(whole_file(kind, store_path, st));
      else if (kind == "mbox")
        walk_mbox(out, store_path, 0);
    } else if (kind == "maildir") {
      walk_maildir(out, store_path, 0);
    } else if (kind == "mh") {
      walk_mh(out, store_path, 0);
    } else if (kind == "eml") {
      walk_eml(out, store_path, 0);
    }
  } catch (const std::exception&) {
    // A source that vanished or cannot be listed records what was found of it.
  }
  std::sort(out.begin(), out.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  return out;
}

std::string utc_iso_text(std::int64_t unix_ns) {
  std::time_t t = static_cast<std::time_t>(unix_ns / 1'000'000'000);
  // Division rounds toward zero, so times before 1970 need a step down: -1.5 s divides to -1 and
  // becomes -2, giving 23:59:58 rather than 23:59:59.
  if (unix_ns < 0 && unix_ns % 1'000'000'000) --t;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Hashes one "name, tab, hash" line per message, so renaming a message changes the digest even
// when its bytes do not. Sorting the lines makes the result independent of directory order. One
// unreadable message leaves the whole folder without a digest.
std::optional<std::string> folder_digest(const SourceFile& folder, const std::atomic<bool>* stop) {
  std::vector<std::string> lines;
  lines.reserve(folder.names.size());
  for (const std::string& name : folder.names) {
    const auto sha = file_sha256(folder.path / name, stop);
    if (!sha) return std::nullopt;
    lines.push_back(name + '\t' + *sha + '\n');
  }
  std::sort(lines.begin(), lines.end());
  digest::Hasher h(digest::Hasher::Kind::kSha256);
  for (const std::string& l : lines) h.update(l);
  return h.hex();
}

Json source_file_entries(const std::vector<SourceFile>& files, const Json& earlier,
                         const std::atomic<bool>* stop) {
  // The map points into earlier, which must stay unchanged while it is in use. For a repeated path
  // the first entry wins.
  std::map<std::string, const Json*> before;
  if (earlier.is_array())
    for (const Json& e : earlier)
      if (e.is_object()) before.emplace(text_of(e, "path"), &e);
  Json out = Json::array();
  for (const SourceFile& f : files) {
    // A stopped run returns an empty array instead of a list that looks complete but lacks files.
    if (stop && stop->load()) return Json::array();
    // A file name need not be UTF-8; the snapshot's texts must be.
    std::string path = f.path.string();
    // The lookup in before needs the cleaned path, as recorded entries hold that form; f.path
    // keeps the original bytes for opening the file.
    sanitize_in_place(path);
    Json e = Json::object();
    e["path"] = path;
    e["kind"] = f.kind;
    e["size"] = f.size;
    e["modified"] = utc_iso_text(f.modified_ns);
    if (f.kind == "folder") e["count"] = f.count;
    if (const auto it = before.find(path); it != before.end()) {
      const Json& was = *it->second;
      // An unchanged file keeps its earlier entry without being read again. An entry whose sha256
      // is null fails this test, so a file that could not be read before is tried again. Times are
      // compared in whole seconds, the precision of the recorded text.
      const bool same = text_of(was, "kind") == f.kind &&
                        text_of(was, "size") == e["size"].dump() &&
                        text_of(was, "modified") == e["modified"].get<std::string>() &&
                        (f.kind != "folder" || text_of(was, "count") == e["count"].dump()) &&
                        was.contains("sha256") && was.at("sha256").is_string();
      if (same) {
        out.push_back(was);
        continue;
      }
    }
    const auto sha = f.kind == "folder" ? folder_digest(f, stop) : file_sha256(f.path, stop);
    // A stop during hashing also yields no hash; without this check it would be recorded as null,
    // like an unreadable file.
    if (stop && stop->load()) return Json::array();
    e["sha256"] = sha ? Json(*sha) : Json(nullptr);
    out.push_back(std::move(e));
  }
  return out;
}

SourceFileHashing::SourceFileHashing(fs::path store_path, Json earlier) {
  // The task reads stop_ through this, so the object has to outlive it; the destructor waits for
  // that reason.
  work_ = std::async(std::launch::async,
                     [this, path = std::move(store_path), earlier = std::move(earlier)]() -> Json {
                       if (path.empty()) return nullptr;
                       return source_file_entries(find_source_files(path), earlier, &stop_);
                     });
}

SourceFileHashing::~SourceFileHashing() {
  // Set before waiting, so the task gives up early instead of hashing the rest.
  stop_ = true;
  if (work_.valid()) work_.wait();
}

// Also true once result() has taken the value, because the future is then no longer valid.
bool SourceFileHashing::ready() const {
  return !work_.valid() || work_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Blocks until the task ends and rethrows what it threw. The value can be taken once; later calls
// return null.
Json SourceFileHashing::result() {
  if (!work_.valid()) return nullptr;
  return work_.get();
}

std::vector<SourceFileChange> compare_source_files(const Json& recorded, const Json& now) {
  // operator[] starts each pair with two null pointers, so a path seen on one side keeps null for
  // the other. That null is what marks it as gone or new below.
  std::map<std::string, std::pair<const Json*, const Json*>> by_path;
  if (recorded.is_array())
    for (const Json& e : recorded)
      if (e.is_object()) by_path[text_of(e, "path")].first = &e;
  if (now.is_array())
    for (const Json& e : now)
      if (e.is_object()) by_path[text_of(e, "path")].second = &e;
  std::vector<SourceFileChange> out;
  for (const auto& [path, pair] : by_path) {
    const auto& [was, is] = pair;
    if (!is) {
      out.push_back({path, "gone", {}});
      continue;
    }
    if (!was) {
      out.push_back({path, "new", {}});
      continue;
    }
    SourceFileChange c{path, "changed", {}};
    // A size going from 10 to 12 gives "size 10 -> 12", and a missing or null value shows as "-".
    // Plain files have no count on either side, so both texts are empty and add no detail.
    for (const char* key : {"size", "modified", "count", "sha256"}) {
      const std::string a = text_of(*was, key), b = text_of(*is, key);
      if (a != b)
        c.details.push_back(std::string(key) + " " + (a.empty() ? "-" : a) + " -> " +
                            (b.empty() ? "-" : b));
    }
    if (!c.details.empty()) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace kivrel::indexer
