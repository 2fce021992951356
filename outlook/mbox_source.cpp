// mbox files, alone or as a Thunderbird-style tree: each mbox file is a folder, its
// subfolders live in "<name>.sbd".

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>

#include "foundation/unicode_text.h"
#include "outlook/display.h"
#include "outlook/file_reader.h"
#include "outlook/mbox_cache.h"
#include "outlook/mime_reader.h"
#include "outlook/source_common.h"
#include "outlook/text_util.h"

namespace kivrel::outlook::files {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 1u << 20;

// The date of a "From sender Thu Jan  4 10:00:00 2024" line, taken as UTC.
std::optional<std::int64_t> from_line_date(std::string_view line) {
  static const char* kDays[] = {"Mon ", "Tue ", "Wed ", "Thu ", "Fri ", "Sat ", "Sun "};
  for (auto* d : kDays) {
    auto p = line.find(d, 5);
    if (p == std::string_view::npos) continue;
    std::string rest(line.substr(p));
    std::tm tm{};
    if (!strptime(rest.c_str(), "%a %b %d %H:%M:%S %Y", &tm)) continue;
    return static_cast<std::int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

// Undoes mboxrd quoting: ">From " and ">>From " lose one ">".
std::string unquote(std::string_view m) {
  std::string out;
  out.reserve(m.size());
  std::size_t pos = 0;
  while (pos < m.size()) {
    auto eol = m.find('\n', pos);
    std::size_t end = eol == std::string_view::npos ? m.size() : eol + 1;
    std::string_view line = m.substr(pos, end - pos);
    std::size_t gt = line.find_first_not_of('>');
    if (gt > 0 && gt != std::string_view::npos && line.substr(gt, 5) == "From ")
      line.remove_prefix(1);
    out += line;
    pos = end;
  }
  return out;
}

// Messages past this size are read only that far, as for Maildir files.
constexpr std::uint64_t kMaxMboxMessageBytes = 256u << 20;

// The rest of such a message is hashed in pieces of this size.
constexpr std::size_t kEvidenceReadPiece = 16u << 20;

std::size_t message_length(const MessageRef& ref) {
  return static_cast<std::size_t>(std::min(ref.length, kMaxMboxMessageBytes));
}

struct MboxContext {
  fs::path root;  // the mbox file or the tree's directory
  std::string store_id;
  SourceOptions options;
  std::unique_ptr<MboxCache> cache;  // null without a cache directory
};

class MboxFolder : public BasicFolder {
 public:
  MboxFolder(std::string name, std::shared_ptr<MboxContext> ctx, fs::path file)
      : BasicFolder(std::move(name)), ctx_(std::move(ctx)), file_(std::move(file)) {}

  const std::vector<MessageRef>& messages() override {
    if (!listed_) {
      listed_ = true;
      if (!remembered()) list();
    }
    return refs_;
  }

  void scan_dates() override {
    messages();
    if (scanned_) return;
    scanned_ = true;
    scan_header_dates_of_all();
    remember();
  }

  bool parallel_load() const override { return true; }

  LoadedMessage load(const MessageRef& ref) override {
    auto& f = handle();
    // The hashes are of the message as the file holds it: ">From " quoting and all.
    const std::string stored = f.read_at(ref.offset, message_length(ref));
    std::uint64_t next = ref.offset + stored.size();
    const std::uint64_t end = ref.offset + ref.length;
    std::function<std::string()> more;
    if (next < end) {
      more = [&f, &next, end] {
        std::string piece = f.read_at(next, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                end - next, kEvidenceReadPiece)));
        next += piece.size();
        return piece;
      };
    }
    return parse_mime_as_stored(
        stored, unquote(stored),
        ref.file_time ? ref.file_time : std::optional<std::int64_t>(f.mtime()), more);
  }

  // The mbox file relative to the store's own path (or its folder, for a lone file).
  std::string key() const {
    std::error_code ec;
    bool lone = fs::is_regular_file(ctx_->root, ec);
    return file_.lexically_relative(lone ? ctx_->root.parent_path() : ctx_->root).string();
  }
  bool holds(const std::string& folder_key) const { return key() == folder_key; }

  void display(const MessageRef& ref) override {
    std::string bytes = unquote(handle().read_at(ref.offset, message_length(ref)));
    open_message_copy(ctx_->options.open_command, bytes);
  }

 private:
  // The file is opened once, on first use; workers share it through pread.
  ReadOnlyFile& handle() {
    std::call_once(opened_, [&] { file_handle_ = std::make_unique<ReadOnlyFile>(file_.string()); });
    return *file_handle_;
  }

  // The listing and dates of the last run, when the file is as it was then: the file is not
  // read at all.
  bool remembered() {
    if (!ctx_->cache) return false;
    stamp_ = MboxCache::stamp_of(file_.string());
    if (!stamp_) return false;
    const std::vector<MboxCache::Message>* known = ctx_->cache->lookup(key(), *stamp_);
    if (!known) return false;
    const std::string rel = key();
    refs_.reserve(known->size());
    for (const MboxCache::Message& m : *known) {
      MessageRef r;
      r.path = file_.string();
      r.offset = m.offset;
      r.length = m.length;
      r.file_time = m.file_time;
      r.entry_id = make_entry_id(ctx_->store_id, rel + '\x1e' + std::to_string(r.offset));
      r.sent = m.sent;
      r.received = m.received;
      refs_.push_back(std::move(r));
    }
    scanned_ = true;
    return true;
  }

  // Remembers this run's listing and dates when the file kept its stamp from before the
  // listing to now.
  void remember() {
    if (!ctx_->cache || !stamp_) return;
    const std::optional<MboxCache::Stamp> now = MboxCache::stamp_of(file_.string());
    if (!now || !(*now == *stamp_) || now->size != handle().size()) return;
    std::vector<MboxCache::Message> messages;
    messages.reserve(refs_.size());
    for (const MessageRef& r : refs_)
      messages.push_back({r.offset, r.length, r.file_time, r.sent, r.received});
    ctx_->cache->record(key(), *now, std::move(messages));
  }

  void scan_header_dates_of_all() {
    auto& f = handle();
    std::int64_t mtime = f.mtime();
    for_each_parallel(refs_, ctx_->options.pool, [&f, mtime](MessageRef& r) {
      std::string head =
          f.read_at(r.offset, static_cast<std::size_t>(std::min<std::uint64_t>(r.length, 65536)));
      HeaderDates d = scan_header_dates(head);
      r.sent = d.sent;
      r.received = d.received    ? d.received
                   : r.file_time ? r.file_time
                                 : std::optional<std::int64_t>(mtime);
    });
  }

  // Finds the "From " lines that begin messages: at the start of the file, after an empty
  // line, or - for writers that leave no empty line - a line that reads as a full envelope
  // ("From sender Thu Jan  4 10:00:00 2024"). An unquoted "From " in a body splits nothing.
  void list() {
    struct Start {
      std::uint64_t line = 0, message = 0;
      bool after_blank = false;
    };
    auto& f = handle();
    std::uint64_t size = f.size();
    std::vector<Start> starts;
    std::string carry;
    std::uint64_t base = 0;  // file offset of carry[0]
    bool first = true;
    char before_buf = '\n';  // the byte before buf[0]
    while (base + carry.size() < size) {
      std::string chunk = f.read_at(base + carry.size(), kChunk);
      if (chunk.empty()) break;
      std::string buf = carry + chunk;
      std::size_t pos = 0;
      std::size_t resume = buf.size() > 6 ? buf.size() - 6 : 0;  // a separator may straddle chunks
      if (first) {
        first = false;
        if (buf.rfind("From ", 0) == 0) {
          auto eol = buf.find('\n');
          if (eol == std::string::npos) break;
          starts.push_back({0, eol + 1, true});
          from_dates_.push_back(from_line_date(std::string_view(buf).substr(0, eol)));
          pos = eol + 1;
        }
      }
      while (true) {
        auto p = buf.find("\nFrom ", pos);
        if (p == std::string::npos) break;
        auto line_start = p + 1;
        auto eol = buf.find('\n', line_start);
        if (eol == std::string::npos) {
          resume = p;  // line cut by the chunk: look again with more data
          break;
        }
        bool blank = (p > 0 ? buf[p - 1] : before_buf) == '\n';
        auto date = from_line_date(std::string_view(buf).substr(line_start, eol - line_start));
        if (blank || date) {
          starts.push_back({base + line_start, base + eol + 1, blank});
          from_dates_.push_back(date);
        }
        pos = eol;
      }
      resume = std::max(resume, pos);
      if (resume > buf.size()) resume = buf.size();
      if (resume > 0) before_buf = buf[resume - 1];
      carry = buf.substr(resume);
      base += resume;
      if (carry.size() > 16 * kChunk) {  // a "From " line without end: give up on it
        base += carry.size() - 6;
        before_buf = carry[carry.size() - 7];
        carry.erase(0, carry.size() - 6);
      }
    }
    std::string rel = key();
    std::uint64_t trailing_blank = size >= 2 && f.read_at(size - 2, 2) == "\n\n" ? 1 : 0;
    for (std::size_t i = 0; i < starts.size(); ++i) {
      MessageRef r;
      r.path = file_.string();
      r.offset = starts[i].message;
      // The empty line before the next "From " line separates messages; it is not content.
      std::uint64_t end = i + 1 < starts.size()
                              ? starts[i + 1].line - (starts[i + 1].after_blank ? 1 : 0)
                              : size - trailing_blank;
      r.length = end > r.offset ? end - r.offset : 0;
      r.file_time = from_dates_[i];
      r.entry_id = make_entry_id(ctx_->store_id, rel + '\x1e' + std::to_string(r.offset));
      refs_.push_back(std::move(r));
    }
  }

  std::shared_ptr<MboxContext> ctx_;
  fs::path file_;
  std::once_flag opened_;
  std::unique_ptr<ReadOnlyFile> file_handle_;
  bool listed_ = false, scanned_ = false;
  std::optional<MboxCache::Stamp> stamp_;  // taken before listing, when there is a cache
  std::vector<MessageRef> refs_;
  std::vector<std::optional<std::int64_t>> from_dates_;
};

bool is_index_file(const std::string& name) {
  std::string low = unicode::lower(name);
  for (auto* ext : {".msf", ".dat", ".json", ".html", ".sqlite", ".lock", ".db", ".log", ".txt"})
    if (low.size() >= std::strlen(ext) &&
        low.compare(low.size() - std::strlen(ext), std::strlen(ext), ext) == 0)
      return true;
  return name.empty() || name[0] == '.';
}

// Thunderbird lists its own folders in this order; the rest follow by name.
int special_rank(const std::string& name) {
  static const char* kOrder[] = {"inbox",    "drafts", "templates", "sent",
                                 "archives", "junk",   "trash",     "unsent messages"};
  std::string low = unicode::lower(name);
  for (int i = 0; i < 8; ++i)
    if (low == kOrder[i]) return i;
  return 100;
}

void add_tree(const std::shared_ptr<MboxContext>& ctx, BasicFolder& parent, const fs::path& dir,
              int depth) {
  if (depth > 64) return;
  std::vector<std::string> files, sbds;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    std::error_code ec2;
    if (it->is_directory(ec2)) {
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".sbd") == 0)
        sbds.push_back(n.substr(0, n.size() - 4));
    } else if (it->is_regular_file(ec2) && !is_index_file(n)) {
      files.push_back(n);
    }
  }
  for (auto& s : sbds)
    if (std::find(files.begin(), files.end(), s) == files.end()) files.push_back(s);
  std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    int ra = special_rank(a), rb = special_rank(b);
    return ra != rb ? ra < rb : a < b;
  });
  for (auto& n : files) {
    std::error_code ec2;
    std::shared_ptr<BasicFolder> f;
    if (fs::is_regular_file(dir / n, ec2))
      f = std::make_shared<MboxFolder>(n, ctx, dir / n);
    else
      f = std::make_shared<EmptyFolder>(n);
    if (fs::is_directory(dir / (n + ".sbd"), ec2)) add_tree(ctx, *f, dir / (n + ".sbd"), depth + 1);
    parent.add_child(f);
  }
}

// The folder name of a lone mbox file: its own name when that names a Sent folder, else Inbox.
std::string lone_folder_name(const fs::path& file) {
  std::string stem = file.stem().string();
  std::string low = unicode::lower(stem);
  for (auto* w : {"sent", "gesendet", "envoy", "enviados", "inviata", "verzonden"})
    if (low.find(w) != std::string::npos) return stem;
  return "Inbox";
}

class MboxSource : public FileStoreSource<MboxContext, MboxFolder> {
 public:
  MboxSource(std::shared_ptr<MboxContext> ctx, std::string display_name)
      : FileStoreSource(std::move(ctx), std::move(display_name)) {
    std::error_code ec;
    if (fs::is_regular_file(ctx_->root, ec)) {
      root_->add_child(
          std::make_shared<MboxFolder>(lone_folder_name(ctx_->root), ctx_, ctx_->root));
      fs::path sbd = ctx_->root;
      sbd += ".sbd";
      if (fs::is_directory(sbd, ec))
        add_tree(ctx_, static_cast<BasicFolder&>(*root_->children().front()), sbd, 1);
    } else {
      add_tree(ctx_, *root_, ctx_->root, 0);
    }
  }
};

}  // namespace

std::shared_ptr<StoreSource> open_mbox_source(const std::string& path,
                                              const std::string& display_name,
                                              const SourceOptions& options) {
  auto ctx = std::make_shared<MboxContext>();
  ctx->root = fs::path(path);
  std::error_code ec;
  if (!fs::exists(ctx->root, ec))
    throw OutlookError(hresult::kNotFound, "No mailbox at " + path + ".");
  auto canon = fs::weakly_canonical(ctx->root, ec);
  ctx->store_id = path_store_id(ec ? path : canon.string());
  ctx->options = options;
  if (!options.cache_directory.empty()) {
    ctx->cache = std::make_unique<MboxCache>(options.cache_directory /
                                             ("mbox_messages_" + ctx->store_id + ".cache"));
  }
  return std::make_shared<MboxSource>(ctx, display_name);
}

}  // namespace kivrel::outlook::files
