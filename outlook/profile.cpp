// Where the mailbox layer's profile comes from, and what kind of source a path is.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "foundation/json_input.h"
#include "foundation/logging.h"
#include "foundation/unicode_text.h"
#include "outlook/file_reader.h"
#include "outlook/installation.h"
#include "outlook/text_util.h"

namespace kivrel::outlook {

namespace fs = std::filesystem;

namespace {

// The size test comes first because the subtraction would wrap around for a string shorter than
// the suffix.
bool ends_with_ci(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         unicode::iequals(std::string_view(s).substr(s.size() - suffix.size()), suffix);
}

// Judges an mbox by its first five bytes. An empty file passes too, so a mail folder without
// messages is still recognised. A file that cannot be opened or read gives false instead of an
// exception.
bool starts_with_from(const fs::path& p) {
  try {
    files::ReadOnlyFile f(p.string());
    if (f.size() == 0) return true;
    return f.read_at(0, 5) == "From ";
  } catch (const std::exception&) {
    return false;
  }
}

// Either subdirectory is enough; an error while looking at one counts as "not there".
bool is_maildir_dir(const fs::path& d) {
  std::error_code ec;
  return fs::is_directory(d / "cur", ec) || fs::is_directory(d / "new", ec);
}

// MH keeps each message in a file named by its number, and ".mh_sequences" beside them.
bool is_mh_name(const std::string& n) {
  return n == ".mh_sequences" ||
         (!n.empty() && n.find_first_not_of("0123456789") == std::string::npos);
}

// Stops at the first match and looks at no more than 50 entries, so a huge directory costs little.
// An unreadable directory gives false.
bool holds_mh_files(const fs::path& dir) {
  std::error_code ec;
  int k = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end && k < 50; it.increment(ec), ++k) {
    std::error_code ec2;
    if (it->is_regular_file(ec2) && is_mh_name(it->path().filename().string())) return true;
  }
  return false;
}

// Collects hints from up to 500 entries and one level below them, then picks one kind by a fixed
// priority. The result is an empty string when nothing points to mail.
std::string directory_kind(const fs::path& dir) {
  if (is_maildir_dir(dir)) return "maildir";
  bool mbox = false, eml = false, maildir_below = false, mh = false;
  std::error_code ec;
  int seen = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end && seen < 500;
       it.increment(ec), ++seen) {
    std::string n = it->path().filename().string();
    std::error_code ec2;
    if (it->is_directory(ec2)) {
      // Thunderbird keeps the subfolders of an mbox file in a directory with the same name plus
      // ".sbd".
      if (ends_with_ci(n, ".sbd")) mbox = true;
      if (is_maildir_dir(it->path())) maildir_below = true;
      if (!mh && holds_mh_files(it->path())) mh = true;
      if (!eml) {
        std::error_code ec3;
        int k = 0;
        for (fs::directory_iterator j(it->path(), ec3), e2; !ec3 && j != e2 && k < 50;
             j.increment(ec3), ++k)
          if (ends_with_ci(j->path().filename().string(), ".eml")) eml = true;
      }
    } else if (it->is_regular_file(ec2)) {
      // The name tests come first, so a file is opened only when its name says nothing and it is
      // neither hidden nor empty.
      if (ends_with_ci(n, ".eml"))
        eml = true;
      else if (ends_with_ci(n, ".msf"))
        mbox = true;
      else if (is_mh_name(n))
        mh = true;  // a numbered message may start with "From ", yet it is no mbox
      else if (n[0] != '.' && it->file_size(ec2) > 0 && starts_with_from(it->path()))
        mbox = true;
    }
  }
  // The order settles mixed directories: one with both an mbox file and a loose .eml file is
  // "mbox", and a maildir one level down outranks them both.
  if (maildir_below) return "maildir";
  if (mbox) return "mbox";
  if (eml) return "eml";
  if (mh) return "mh";
  return "";
}

// Throws when the path is missing or is not text. A display_name of another type is ignored and
// leaves the name empty.
ProfileStore store_from_json(const nlohmann::json& j, const fs::path& base) {
  if (!j.is_object() || !j.contains("path") || !j["path"].is_string())
    throw std::runtime_error("each store needs a \"path\" text");
  ProfileStore s;
  fs::path p = j["path"].get<std::string>();
  // For "~/mail" both leading characters are dropped, since joining a path that starts with a
  // slash would replace the home directory: with HOME=/home/u the result is /home/u/mail. Without
  // HOME the text stays as written.
  if (!p.empty() && p.string()[0] == '~') {
    const char* home = std::getenv("HOME");
    if (home)
      p = fs::path(home) / p.string().substr(p.string().size() > 1 && p.string()[1] == '/' ? 2 : 1);
  }
  // Relative paths count from the directory of the profile file, not from the working directory.
  s.path = p.is_relative() ? base / p : p;
  if (j.contains("display_name") && j["display_name"].is_string())
    s.display_name = j["display_name"].get<std::string>();
  return s;
}

void add_if_source(Profile& p, const fs::path& path) {
  if (!source_kind(path).empty()) p.stores.push_back({path, ""});
}

// Called with depth 0, so it covers the start directory and four levels below it, skipping dot
// names. Stores found in subdirectories are appended before the directory's own, which wait in
// found until the loop ends.
void find_pst_files(Profile& p, const fs::path& dir, int depth) {
  if (depth > 4) return;
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    std::string n = it->path().filename().string();
    if (n.empty() || n[0] == '.') continue;
    if (it->is_directory(ec2))
      find_pst_files(p, it->path(), depth + 1);
    else if (ends_with_ci(n, ".pst") || ends_with_ci(n, ".ost"))
      found.push_back(it->path());
  }
  // Directory iteration has no defined order; sorting keeps the store order the same from run to
  // run.
  std::sort(found.begin(), found.end());
  for (auto& f : found) p.stores.push_back({f, ""});
}

// A missing or unreadable directory gives an empty list, so discover can loop over places that may
// not exist.
std::vector<fs::path> sorted_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// Tries known mail locations in a fixed order, which becomes the order of the stores. Places that
// source_kind does not recognise are dropped.
Profile discover(const fs::path& home) {
  Profile p;
  p.origin = "discovery";
  if (home.empty()) return p;
  add_if_source(p, home / "Maildir");
  add_if_source(p, home / "mail");
  // nmh, Claws Mail and Sylpheed keep their MH folders in ~/Mail.
  std::error_code ec;
  // On a file system that ignores case both names are one directory, which would be listed twice.
  // If either is missing, equivalent reports an error and returns false, and add_if_source
  // decides.
  if (!fs::equivalent(home / "Mail", home / "mail", ec)) add_if_source(p, home / "Mail");
  for (auto& prof : sorted_entries(home / ".thunderbird"))
    for (const char* area : {"Mail", "ImapMail"})
      for (auto& account : sorted_entries(prof / area)) {
        std::error_code ec;
        // Only directories are accounts here. Without this test an empty file lying beside them
        // would pass as an mbox.
        if (fs::is_directory(account, ec)) add_if_source(p, account);
      }
  add_if_source(p, home / ".local/share/evolution/mail/local");
  find_pst_files(p, home / "Documents", 0);
  return p;
}

}  // namespace

// An empty result means "not a mail source". The extension is tested before the content, so an
// empty .pst file is still "pst" and not an mbox.
std::string source_kind(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec) return "";
  std::string name = path.filename().string();
  if (fs::is_regular_file(st)) {
    if (ends_with_ci(name, ".pst")) return "pst";
    if (ends_with_ci(name, ".ost")) return "ost";
    if (starts_with_from(path)) return "mbox";
    return "";
  }
  if (fs::is_directory(st)) return directory_kind(path);
  return "";
}

// Failures end as a std::runtime_error that names the file. One bad store entry rejects the whole
// profile.
Profile read_profile_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::stringstream ss;
  ss << in.rdbuf();
  nlohmann::json j;
  try {
    constexpr std::size_t kMaxProfileBytes = 16 * 1024 * 1024;  // far beyond any list of stores
    j = json_input::parse(ss.str(), kMaxProfileBytes);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(file.string() + " is not valid JSON: " + e.what());
  }
  if (!j.is_object() || !j.contains("stores") || !j["stores"].is_array())
    throw std::runtime_error(file.string() + " needs a \"stores\" array");
  Profile p;
  p.origin = file.string();
  for (auto& s : j["stores"]) {
    try {
      p.stores.push_back(store_from_json(s, file.parent_path()));
    } catch (const std::exception& e) {
      throw std::runtime_error(file.string() + ": " + e.what());
    }
  }
  return p;
}

// The first origin that applies wins: KIVREL_PROFILE, then profile.json in the data directory,
// then discovery. An unusable profile file is logged and gives a profile without stores; it does
// not fall through to the next origin.
Profile resolve_profile(const MailboxFilesOptions& options) {
  auto from_file = [](const fs::path& f) {
    try {
      return read_profile_file(f);
    } catch (const std::exception& e) {
      logging::warning(std::string("[WARN] Mailbox profile unusable: ") + e.what());
      Profile p;
      p.origin = f.string();
      return p;
    }
  };
  const char* env = std::getenv("KIVREL_PROFILE");
  if (env && *env) {
    fs::path p(env);
    std::error_code ec;
    // The variable may name a profile or a mail source. "list.json" is read as a profile,
    // "archive.pst" becomes a single store, and a regular file of no known kind is read as a
    // profile. The extension test comes first because source_kind would call an empty .json file
    // an mbox.
    bool is_profile_file =
        fs::is_regular_file(p, ec) && (ends_with_ci(p.string(), ".json") || source_kind(p).empty());
    if (is_profile_file) return from_file(p);
    Profile single;
    single.origin = p.string();
    single.stores.push_back({p, ""});
    return single;
  }
  if (!options.data_directory.empty()) {
    fs::path f = options.data_directory / "profile.json";
    std::error_code ec;
    if (fs::exists(f, ec)) return from_file(f);
  }
  // The home directory given in the options outranks HOME; with neither, discover returns a
  // profile without stores.
  fs::path home = options.home;
  if (home.empty()) {
    const char* h = std::getenv("HOME");
    if (h) home = h;
  }
  return discover(home);
}

}  // namespace kivrel::outlook
