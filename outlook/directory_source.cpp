// Maildir trees (cur/new, loose message files, Maildir++ dot-folders, nested Maildir folders),
// directories of .eml files and MH folders (numbered message files, as nmh, Claws Mail and
// Sylpheed keep them).

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "foundation/unicode_text.h"
#include "outlook/date_cache.h"
#include "outlook/display.h"
#include "outlook/file_reader.h"
#include "outlook/mime_reader.h"
#include "outlook/source_common.h"
#include "outlook/text_util.h"

namespace kivrel::outlook::files {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMessageBytes = 256u << 20;

// Files a Maildir holds beside messages.
bool is_control_file(const std::string& name) {
  static const char* kPrefixes[] = {
      "dovecot", "courierimap", "maildirfolder", "subscriptions", "maildirsize", "maildir.", "."};
  for (auto* p : kPrefixes)
    if (name.rfind(p, 0) == 0) return true;
  // Every Maildir message name is looked at: no lower-cased copy of each.
  for (std::string_view ext : {".msf", ".lock", ".json", ".db", ".index", ".log", ".txt", ".md"})
    if (name.size() > ext.size() &&
        unicode::iequals(std::string_view(name).substr(name.size() - ext.size()), ext))
      return true;
  return false;
}

// An MH message: a file named by its number. Deleted ones (",12") and the programs' own
// files (".mh_sequences", ".claws_cache") are not.
bool is_mh_message(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

bool has_eml_extension(const std::string& name) {
  std::string low = unicode::lower(name);
  return low.size() > 4 && low.compare(low.size() - 4, 4, ".eml") == 0;
}

// The part of a Maildir file name that survives flag changes.
std::string maildir_unique(const std::string& name) {
  auto colon = name.find(':');
  if (colon == std::string::npos) colon = name.find('!');  // the separator some systems use
  return colon == std::string::npos ? name : name.substr(0, colon);
}

struct DirContext {
  fs::path root;
  std::string store_id;
  bool flat = false;  // .eml or MH: a folder's messages lie in its own directory, no cur/new
  bool mh = false;
  SourceOptions options;
  std::unique_ptr<DateCache> dates;  // null without a cache directory
};

class DirectoryFolder : public BasicFolder, public std::enable_shared_from_this<DirectoryFolder> {
 public:
  // dirs: where this folder's message files lie; relative: the folder's own path in the store.
  DirectoryFolder(std::string name, std::shared_ptr<DirContext> ctx, std::vector<fs::path> dirs)
      : BasicFolder(std::move(name)), ctx_(std::move(ctx)), dirs_(std::move(dirs)) {}

  void add_dirs(const std::vector<fs::path>& more) {
    dirs_.insert(dirs_.end(), more.begin(), more.end());
  }

  const std::vector<MessageRef>& messages() override {
    if (listed_) return refs_;
    listed_ = true;
    struct Listed {
      std::string name;  // sort key: Maildir names begin with the delivery time
      std::size_t dir;   // index into dirs_
      bool link;         // a symbolic link: its target may change without the directory
    };
    std::vector<Listed> files;
    std::vector<std::string> keys;  // folder_key of each directory, computed once
    for (std::size_t di = 0; di < dirs_.size(); ++di) {
      keys.push_back(folder_key(dirs_[di]));
      std::string prefix = dirs_[di].string();
      if (!prefix.empty() && prefix.back() != '/') prefix += '/';
      prefixes_.push_back(prefix);
      // readdir rather than directory_iterator: a Maildir's cur/ may hold a hundred thousand
      // names, and the entry type usually comes with the name.
      std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dirs_[di].c_str()), ::closedir);
      dir_stamps_.emplace_back();
      if (!d) continue;
      // Taken before the names are read, so a change made while listing shows next time.
      dir_stamps_.back() = DateCache::dir_stamp_of(::dirfd(d.get()));
      while (const dirent* e = ::readdir(d.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        bool regular = e->d_type == DT_REG;
        const bool link = e->d_type != DT_REG;
        if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
          struct stat st {};
          regular = ::stat((prefix + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
        }
        if (!regular) continue;
        if (ctx_->mh     ? !is_mh_message(name)
            : ctx_->flat ? !has_eml_extension(name)
                         : is_control_file(name))
          continue;
        files.push_back({std::move(name), di, link});
      }
    }
    // By name, then directory. The names of a large Maildir share long prefixes; their first
    // 16 bytes, compared as numbers, settle most comparisons without touching the strings.
    std::vector<std::pair<std::array<std::uint64_t, 2>, std::uint32_t>> order(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      unsigned char head[16] = {};
      std::memcpy(head, files[i].name.data(), std::min<std::size_t>(16, files[i].name.size()));
      std::array<std::uint64_t, 2> key{};
      for (int b = 0; b < 16; ++b) key[b / 8] = key[b / 8] << 8 | head[b];
      order[i] = {key, static_cast<std::uint32_t>(i)};
    }
    std::sort(order.begin(), order.end(), [&](const auto& x, const auto& y) {
      if (x.first != y.first) return x.first < y.first;
      const Listed& a = files[x.second];
      const Listed& b = files[y.second];
      return a.name != b.name ? a.name < b.name : a.dir < b.dir;
    });
    {
      std::vector<Listed> sorted;
      sorted.reserve(files.size());
      for (const auto& o : order) sorted.push_back(std::move(files[o.second]));
      files = std::move(sorted);
    }
    // Paths and EntryIDs are made on the pool: for a large folder they cost more than listing.
    refs_.resize(files.size());
    ref_dirs_.resize(files.size());
    ref_links_.resize(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      ref_dirs_[i] = static_cast<std::uint32_t>(files[i].dir);
      ref_links_[i] = files[i].link;
    }
    MessageRef* first = refs_.data();
    for_each_parallel(refs_, ctx_->options.pool, [&](MessageRef& r) {
      const Listed& f = files[static_cast<std::size_t>(&r - first)];
      r.path = prefixes_[f.dir] + f.name;
      // A Maildir message is found again by its folder and unique name, wherever its flags
      // or a move between new/ and cur/ have put it since.
      r.entry_id = make_entry_id(
          ctx_->store_id, keys[f.dir] + '\x1e' + (ctx_->flat ? f.name : maildir_unique(f.name)));
    });
    return refs_;
  }

  void scan_dates() override {
    messages();
    if (scanned_) return;
    scanned_ = true;
    DateCache* cache = ctx_->dates.get();
    if (!cache) {
      for_each_parallel(refs_, ctx_->options.pool, [](MessageRef& r) { read_dates(r); });
      return;
    }
    cache->load();
    struct DirScan {
      DateCache::Dir* remembered;
      bool unchanged;  // its names are as they were: so is every file in it
      int fd;          // for looking at its files without walking their whole paths
    };
    std::vector<DirScan> scans(dirs_.size());
    for (std::size_t di = 0; di < dirs_.size(); ++di) {
      std::string key = prefixes_[di];
      if (key.size() > 1) key.pop_back();  // the path before its files' names
      DateCache::Dir& d = cache->dir(key);
      scans[di] = {&d, dir_stamps_[di] && DateCache::unchanged(d, *dir_stamps_[di]),
                   ::open(dirs_[di].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    }
    // Workers only look up; what they read is recorded afterwards on this thread.
    std::vector<std::optional<DateCache::Stamp>> stamps(refs_.size());
    std::vector<char> fresh(refs_.size(), 0);
    MessageRef* first = refs_.data();
    for_each_parallel(refs_, ctx_->options.pool, [&](MessageRef& r) {
      const auto i = static_cast<std::size_t>(&r - first);
      const DirScan& scan = scans[ref_dirs_[i]];
      const char* name = r.path.c_str() + prefixes_[ref_dirs_[i]].size();
      const bool link = ref_links_[i];
      if (scan.unchanged && !link) {
        if (const DateCache::Dates* d = DateCache::lookup_unchecked(*scan.remembered, name)) {
          r.sent = d->sent;
          r.received = d->received;
          return;
        }
      }
      stamps[i] =
          scan.fd >= 0 && !link ? DateCache::stamp_at(scan.fd, name) : DateCache::stamp_of(r.path);
      if (stamps[i]) {
        if (const DateCache::Dates* d = DateCache::lookup(*scan.remembered, name, *stamps[i])) {
          r.sent = d->sent;
          r.received = d->received;
          return;
        }
      }
      read_dates(r);
      fresh[i] = 1;
    });
    for (std::size_t i = 0; i < refs_.size(); ++i)
      if (fresh[i] && stamps[i])
        cache->record(*scans[ref_dirs_[i]].remembered,
                      std::string_view(refs_[i].path).substr(prefixes_[ref_dirs_[i]].size()),
                      *stamps[i], {refs_[i].sent, refs_[i].received});
    for (std::size_t di = 0; di < dirs_.size(); ++di) {
      DateCache::scanned(*scans[di].remembered);
      if (dir_stamps_[di]) cache->record_dir(*scans[di].remembered, *dir_stamps_[di]);
      if (scans[di].fd >= 0) ::close(scans[di].fd);
    }
  }

  bool parallel_load() const override { return true; }

  // Throws when the file cannot be read; the dates stay empty then.
  static void read_dates(MessageRef& r) {
    std::int64_t mtime = 0;
    std::string head = read_headers(r.path, &mtime);
    HeaderDates d = scan_header_dates(head);
    r.sent = d.sent;
    r.received = d.received ? d.received : std::optional<std::int64_t>(mtime);
  }

  LoadedMessage load(const MessageRef& ref) override {
    ReadOnlyFile f(ref.path);
    std::string bytes =
        f.read_at(0, static_cast<std::size_t>(std::min<std::uint64_t>(f.size(), kMaxMessageBytes)));
    // A message past the read limit is still hashed whole, in pieces.
    std::uint64_t next = bytes.size();
    std::function<std::string()> more;
    if (next < f.size()) {
      more = [&f, &next] {
        std::string piece = f.read_at(
            next, static_cast<std::size_t>(std::min<std::uint64_t>(f.size() - next, 16u << 20)));
        next += piece.size();
        return piece;
      };
    }
    return parse_mime_as_stored(bytes, bytes, f.mtime(), more);
  }

  void display(const MessageRef& ref) override {
    open_detached(ctx_->options.open_command, ref.path);
  }

  const std::vector<fs::path>& dirs() const { return dirs_; }

  // The folder's directory relative to the store, without a trailing cur/ or new/.
  std::string folder_key(const fs::path& dir) const {
    fs::path rel = dir.lexically_relative(ctx_->root);
    std::string last = rel.filename().string();
    if (!ctx_->flat && (last == "cur" || last == "new")) rel = rel.parent_path();
    return rel.string();
  }
  bool holds(const std::string& key) const {
    for (auto& d : dirs_)
      if (folder_key(d) == key) return true;
    return false;
  }

 private:
  std::shared_ptr<DirContext> ctx_;
  std::vector<fs::path> dirs_;
  bool listed_ = false, scanned_ = false;
  std::vector<MessageRef> refs_;
  std::vector<std::string> prefixes_;    // each directory as the start of its files' paths
  std::vector<std::uint32_t> ref_dirs_;  // each reference's directory
  std::vector<char> ref_links_;          // whether it is a symbolic link (or of unknown type)
  std::vector<std::optional<DateCache::DirStamp>> dir_stamps_;  // as listed, one per dir
};

std::vector<fs::path> sorted_subdirs(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (it->is_directory(ec2)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool is_maildir_part(const std::string& n) {
  return n == "cur" || n == "new" || n == "tmp";
}

std::vector<fs::path> maildir_dirs(const fs::path& d) {
  return {d / "cur", d / "new", d};
}

// Nested Maildir folders below dir: plain subdirectories other than cur/new/tmp.
void add_nested(const std::shared_ptr<DirContext>& ctx, BasicFolder& parent, const fs::path& dir,
                int depth) {
  if (depth > 64) return;
  for (auto& sub : sorted_subdirs(dir)) {
    std::string n = sub.filename().string();
    if (n.empty() || n[0] == '.' || (!ctx->flat && is_maildir_part(n))) continue;
    auto f = std::make_shared<DirectoryFolder>(
        decode_mutf7(n), ctx, ctx->flat ? std::vector<fs::path>{sub} : maildir_dirs(sub));
    add_nested(ctx, *f, sub, depth + 1);
    parent.add_child(f);
  }
}

std::shared_ptr<BasicFolder> child_named(BasicFolder& parent, const std::string& name) {
  for (auto& c : parent.children())
    if (c->name() == name) return std::static_pointer_cast<BasicFolder>(c);
  return nullptr;
}

class DirectorySource : public FileStoreSource<DirContext, DirectoryFolder> {
 public:
  DirectorySource(std::shared_ptr<DirContext> ctx, std::string display_name)
      : FileStoreSource(std::move(ctx), std::move(display_name)) {
    auto inbox = std::make_shared<DirectoryFolder>(
        "Inbox", ctx_, ctx_->flat ? std::vector<fs::path>{ctx_->root} : maildir_dirs(ctx_->root));
    root_->add_child(inbox);
    if (!ctx_->flat) add_maildirpp(*root_);
    add_nested(ctx_, *root_, ctx_->root, 0);
    merge_inbox(*root_);
  }

 private:
  // ".Clients.Acme" becomes Clients/Acme; parents without a directory of their own are made.
  void add_maildirpp(BasicFolder& root) {
    for (auto& sub : sorted_subdirs(ctx_->root)) {
      std::string n = sub.filename().string();
      if (n.size() < 2 || n[0] != '.' || n == "..") continue;
      auto parts = split(n.substr(1), '.');
      BasicFolder* parent = &root;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string name = decode_mutf7(parts[i]);
        if (name.empty()) name = ".";
        auto existing = child_named(*parent, name);
        bool last = i + 1 == parts.size();
        if (existing && last) {
          if (auto* d = dynamic_cast<DirectoryFolder*>(existing.get())) {
            d->add_dirs(maildir_dirs(sub));
          } else {
            // An implicit parent turns out to have a directory: give it its messages.
            auto f = std::make_shared<DirectoryFolder>(name, ctx_, maildir_dirs(sub));
            for (auto& c : existing->children()) f->add_child(c);
            for (auto& c : parent->mutable_children())
              if (c == existing) c = f;
            existing = f;
          }
        } else if (!existing) {
          std::shared_ptr<BasicFolder> f;
          if (last)
            f = std::make_shared<DirectoryFolder>(name, ctx_, maildir_dirs(sub));
          else
            f = std::make_shared<EmptyFolder>(name);
          parent->add_child(f);
          existing = f;
        }
        parent = existing.get();
      }
    }
  }

  // A folder that is itself called Inbox joins the top-level Inbox.
  void merge_inbox(BasicFolder& root) {
    auto& kids = root.mutable_children();
    auto inbox = std::static_pointer_cast<DirectoryFolder>(kids.front());
    for (std::size_t i = 1; i < kids.size();) {
      auto* d = dynamic_cast<DirectoryFolder*>(kids[i].get());
      if (d && unicode::iequals(d->name(), "Inbox")) {
        inbox->add_dirs(d->dirs());
        for (auto& c : d->children()) inbox->add_child(c);
        kids.erase(kids.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
  }
};

}  // namespace

std::shared_ptr<StoreSource> open_directory_source(const std::string& path, const std::string& kind,
                                                   const std::string& display_name,
                                                   const SourceOptions& options) {
  std::error_code ec;
  if (!fs::is_directory(path, ec))
    throw OutlookError(hresult::kNotFound, "No mailbox folder at " + path + ".");
  auto ctx = std::make_shared<DirContext>();
  ctx->root = fs::path(path);
  auto canon = fs::weakly_canonical(ctx->root, ec);
  ctx->store_id = path_store_id(ec ? path : canon.string());
  ctx->mh = kind == "mh";
  ctx->flat = kind == "eml" || ctx->mh;
  ctx->options = options;
  if (!options.cache_directory.empty()) {
    ctx->dates = std::make_unique<DateCache>(options.cache_directory /
                                             ("mail_dates_" + ctx->store_id + ".cache"));
    ctx->dates->load_in_background();
  }
  return std::make_shared<DirectorySource>(ctx, display_name);
}

}  // namespace kivrel::outlook::files
