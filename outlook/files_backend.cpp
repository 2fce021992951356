// The Outlook objects of the mailbox-file implementation, over the sources of mail_model.h.

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>

#include "foundation/logging.h"
#include "foundation/unicode_text.h"
#include "outlook/backend.h"
#include "outlook/installation.h"
#include "outlook/mail_model.h"
#include "outlook/message_item.h"
#include "outlook/store_owner.h"
#include "outlook/text_util.h"
#include "outlook/well_known_folders.h"
#include "outlook/worker_pool.h"

namespace kivrel::outlook::files {

namespace {

using namespace backend;

// Turns a failure that is not already an Outlook failure into one, so that callers see every
// failure of a member the same way.
template <typename F>
auto translate(F f) -> decltype(f()) {
  try {
    return f();
  } catch (const OutlookError&) {
    // Passed on untouched, so the HRESULT chosen deeper down reaches the caller instead of kFail.
    throw;
  } catch (const std::exception& e) {
    throw OutlookError(hresult::kFail, e.what());
  }
}

[[noreturn]] void out_of_range() {
  throw OutlookError(hresult::kInvalidArg, "Array index out of bounds.");
}
[[noreturn]] void not_found() {
  throw OutlookError(hresult::kNotFound,
                     "The attempted operation failed.  An object could not be found.");
}

// One store of the profile; the source is opened when first needed, on the owning thread.
class LazyStore {
 public:
  LazyStore(ProfileStore entry, SourceOptions options)
      : entry_(std::move(entry)), options_(std::move(options)) {}
  StoreSource& source() {
    if (!source_) {
      // An earlier failure is thrown again from the saved code and text, so a broken store is not
      // opened anew by each member that needs it.
      if (!error_.empty()) throw OutlookError(hresult_, error_);
      try {
        source_ = open_source(entry_.path.string(), entry_.display_name, options_);
        // Without a name from the profile, a store named after its file or folder is named
        // after its owner, so that the owner's address reaches the reports.
        if (entry_.display_name.empty()) {
          // The display name is given to a source when it is opened, so taking the owner's address
          // as the name means opening the same path a second time.
          if (auto owner = owner_address_from_sent(*source_))
            source_ = open_source(entry_.path.string(), *owner, options_);
        }
      } catch (const OutlookError& e) {
        hresult_ = e.hresult();
        error_ = e.text();
        throw;
      } catch (const std::exception& e) {
        hresult_ = hresult::kFail;
        error_ = e.what();
        throw OutlookError(hresult_, error_);
      }
    }
    return *source_;
  }
  // Does not fail when the store cannot be opened: the name falls back from the profile's to the
  // source's to the last part of the path. "/mail/a.ost" gives "a.ost"; "/mail/box/" has an empty
  // last part, so the whole path is used.
  std::string display_name() {
    if (!entry_.display_name.empty()) return entry_.display_name;
    try {
      return source().display_name();
    } catch (const OutlookError&) {
      std::string n = entry_.path.filename().string();
      return n.empty() ? entry_.path.string() : n;
    }
  }
  std::string file_path() const { return entry_.path.string(); }
  // Derived from the path alone, so it works without opening the source. Canonicalising first
  // gives two spellings of one path, such as one through a symbolic link, the same ID; if that
  // fails, the path is used as written.
  std::string store_id() {
    std::error_code ec;
    auto canon = std::filesystem::weakly_canonical(entry_.path, ec);
    return path_store_id(ec ? entry_.path.string() : canon.string());
  }

 private:
  ProfileStore entry_;
  SourceOptions options_;
  std::shared_ptr<StoreSource> source_;
  std::int32_t hresult_ = 0;
  std::string error_;
};

// Shared by the objects of one application. Each holds it through a shared_ptr, so a folder or
// store stays usable after the application object it came from is gone.
struct Context {
  std::vector<std::shared_ptr<LazyStore>> stores;
  std::shared_ptr<WorkerPool> pool;
};

std::shared_ptr<FolderBackend> make_folder(std::shared_ptr<Context> ctx,
                                           std::shared_ptr<LazyStore> store,
                                           std::shared_ptr<SourceFolder> f,
                                           std::shared_ptr<FolderBackend> parent);

// A message that vanished or cannot be read becomes an item whose reads fail, so that
// enumerating a folder never fails because of one message.
LoadedMessage load_safely(SourceFolder& folder, const MessageRef& ref) {
  // The failure travels inside the result instead of as an exception. On a worker this means that
  // get() on the job's future returns normally and the error shows up only when the item is read.
  LoadedMessage m;
  try {
    return folder.load(ref);
  } catch (const OutlookError& e) {
    m.hresult = e.hresult();
    m.error = e.text();
  } catch (const std::exception& e) {
    m.hresult = hresult::kCorruptData;
    m.error = e.what();
  }
  return m;
}

// One enumeration of a folder, with its own order and read-ahead. Sorting moves pointers, not
// messages, so another SourceItems over the same folder keeps its order.
class SourceItems : public ItemsBackend {
 public:
  SourceItems(std::shared_ptr<SourceFolder> f, std::shared_ptr<WorkerPool> pool)
      : f_(std::move(f)), pool_(std::move(pool)) {
    for (auto& r : f_->messages()) order_.push_back(&r);
  }
  long Count() override { return static_cast<long>(order_.size()); }

  // Indexes start at 1. Taking items in sequence is served from parses done ahead by the pool; a
  // jump is loaded on the calling thread, and the sequence continues from there. After Item(5),
  // Item(6) uses the pool, Item(2) does not, and Item(3) does again.
  std::shared_ptr<ItemBackend> Item(long index) override {
    if (index < 1 || index > Count()) out_of_range();
    return translate([&] {
      const MessageRef& ref = *order_[static_cast<std::size_t>(index - 1)];
      LoadedMessage m;
      if (pool_ && pool_->size() > 0 && f_->parallel_load() && index == next_) {
        schedule(index);
        // schedule() leaves an entry for this index, so the iterator is valid here. get() blocks
        // until that parse is done.
        auto it = ahead_.find(index);
        m = it->second.get();
        // Drops this entry and those with lower indexes, which bounds the parsed messages held in
        // memory to the ones still ahead.
        ahead_.erase(ahead_.begin(), std::next(it));
      } else {
        m = load_safely(*f_, ref);
      }
      next_ = index + 1;
      return make_message_item(f_, ref, std::move(m));
    });
  }

  // Accepts two properties, brackets included and ignoring case. An unknown one throws before
  // anything is touched, so the current order and the read-ahead survive.
  void Sort(std::string_view property, bool descending) override {
    bool received;
    if (unicode::iequals(property, "[SentOn]"))
      received = false;
    else if (unicode::iequals(property, "[ReceivedTime]"))
      received = true;
    else
      throw OutlookError(hresult::kInvalidArg,
                         "The property \"" + std::string(property) + "\" in the sort is unknown.");
    translate([&] {
      // Jobs of the old order finish first; their results are dropped.
      for (auto& [i, job] : ahead_) job.wait();
      ahead_.clear();
      // Entries of ahead_ are keyed by position, and a position means another message after the
      // sort. Without these resets, schedule() would take the new positions for already submitted.
      scheduled_until_ = 0;
      restart_ = 1;
      // Must come before the comparison, which reads the dates from the messages, and after the
      // wait, so that no job still in ahead_ is running meanwhile.
      f_->scan_dates();
      std::stable_sort(order_.begin(), order_.end(), [&](const MessageRef* a, const MessageRef* b) {
        const auto& x = received ? a->received : a->sent;
        const auto& y = received ? b->received : b->sent;
        // Independent of the direction: dates 3 May, none, 1 May become 3, 1, none when descending
        // and 1, 3, none when ascending. Two undated messages compare equal and, as the sort is
        // stable, keep their present order, as do equal dates.
        if (!x || !y) return x && !y;  // undated last
        return descending ? *y < *x : *x < *y;
      });
      ahead_.clear();
      // Makes Item(1) count as the next in sequence, so enumeration after a sort uses the pool
      // from its first item.
      next_ = 1;
    });
  }

 private:
  // Keeps a window of parses running ahead of the enumerating thread.
  void schedule(long from) {
    // The window widens as items are taken, so a caller that stops after the first few (a
    // rerun finding nothing new) does not leave a full window of parses behind.
    const long threads = static_cast<long>(pool_->size());
    // With 4 threads and a start at 1, the window is 4 for item 1, 6 for item 4, and reaches its
    // cap of 32 at item 17.
    long window = std::clamp((from - restart_) * 2, threads, threads * 8);
    // Topped up in batches, so workers find a full queue instead of being woken per item.
    if (ahead_.count(from) && scheduled_until_ - from >= window / 2) return;
    long last = std::min(Count(), from + window);
    for (long i = std::max(from, scheduled_until_ + 1); i <= last; ++i) {
      const MessageRef* ref = order_[static_cast<std::size_t>(i - 1)];
      // The job holds the folder by shared_ptr because ref points into its message list, and the
      // job may outlive this object.
      auto folder = f_;
      ahead_.emplace(i, pool_->submit([folder, ref] { return load_safely(*folder, *ref); }));
    }
    if (ahead_.find(from) == ahead_.end()) {
      // Restarted after a sort or a jump: everything before was dropped.
      scheduled_until_ = from - 1;
      restart_ = from;
      // Goes one level deep at most: with scheduled_until_ just below from, the loop starts at
      // from and creates the missing entry.
      schedule(from);
      return;
    }
    scheduled_until_ = std::max(scheduled_until_, last);
  }

  std::shared_ptr<SourceFolder> f_;
  std::shared_ptr<WorkerPool> pool_;
  std::vector<const MessageRef*> order_;  // into f_->messages(), which stays put
  std::map<long, std::shared_future<LoadedMessage>> ahead_;
  // The index that counts as sequential; another one bypasses the pool.
  long next_ = 1;
  // Highest index submitted so far, or 0 when nothing is.
  long scheduled_until_ = 0;
  long restart_ = 1;  // where enumeration last began
};

// The subfolders of one folder. self_ is the folder object they were asked from and becomes the
// parent of each child handed out.
class SourceFolders : public FoldersBackend {
 public:
  SourceFolders(std::shared_ptr<Context> ctx, std::shared_ptr<LazyStore> store,
                std::shared_ptr<SourceFolder> f, std::shared_ptr<FolderBackend> self)
      : ctx_(std::move(ctx)), store_(std::move(store)), f_(std::move(f)), self_(std::move(self)) {}
  long Count() override {
    return translate([&] { return static_cast<long>(f_->children().size()); });
  }
  std::shared_ptr<FolderBackend> Item(long index) override {
    return translate([&] {
      auto& c = f_->children();
      if (index < 1 || index > static_cast<long>(c.size())) out_of_range();
      return make_folder(ctx_, store_, c[static_cast<std::size_t>(index - 1)], self_);
    });
  }
  std::shared_ptr<FolderBackend> Item(std::string_view name) override {
    return translate([&] {
      // The first match wins when two siblings have names that differ only in case.
      for (auto& c : f_->children())
        if (unicode::iequals(c->name(), name)) return make_folder(ctx_, store_, c, self_);
      not_found();
    });
  }

 private:
  std::shared_ptr<Context> ctx_;
  std::shared_ptr<LazyStore> store_;
  std::shared_ptr<SourceFolder> f_;
  std::shared_ptr<FolderBackend> self_;
};

class StoreObject;

// A view of one source folder, made anew at each request, so two objects may stand for the same
// folder and pointers cannot be compared for identity. It must be owned by a shared_ptr, as
// make_folder() does, or shared_from_this() in Folders() throws. Children hold their parent and
// not the reverse, so no ownership cycle arises.
class FolderObject : public FolderBackend, public std::enable_shared_from_this<FolderObject> {
 public:
  FolderObject(std::shared_ptr<Context> ctx, std::shared_ptr<LazyStore> store,
               std::shared_ptr<SourceFolder> f, std::shared_ptr<FolderBackend> parent)
      : ctx_(std::move(ctx)),
        store_(std::move(store)),
        f_(std::move(f)),
        parent_(std::move(parent)) {}
  std::string Name() override {
    return translate([&] { return f_->name(); });
  }
  std::shared_ptr<FoldersBackend> Folders() override {
    return std::make_shared<SourceFolders>(ctx_, store_, f_, shared_from_this());
  }
  std::shared_ptr<ItemsBackend> Items() override {
    return translate([&] { return std::make_shared<SourceItems>(f_, ctx_->pool); });
  }
  std::string StoreID() override { return store_->store_id(); }
  // Null for the top folder of a store.
  std::shared_ptr<FolderBackend> Parent() override { return parent_; }
  std::shared_ptr<backend::StoreBackend> Store() override;

 private:
  std::shared_ptr<Context> ctx_;
  std::shared_ptr<LazyStore> store_;
  std::shared_ptr<SourceFolder> f_;
  std::shared_ptr<FolderBackend> parent_;
};

std::shared_ptr<FolderBackend> make_folder(std::shared_ptr<Context> ctx,
                                           std::shared_ptr<LazyStore> store,
                                           std::shared_ptr<SourceFolder> f,
                                           std::shared_ptr<FolderBackend> parent) {
  return std::make_shared<FolderObject>(std::move(ctx), std::move(store), std::move(f),
                                        std::move(parent));
}

// Creating one opens nothing, so a store whose file is unreadable can still be listed with name,
// path and ID; GetRootFolder() is where its failure surfaces.
class StoreObject : public backend::StoreBackend {
 public:
  StoreObject(std::shared_ptr<Context> ctx, std::shared_ptr<LazyStore> store)
      : ctx_(std::move(ctx)), store_(std::move(store)) {}
  std::string DisplayName() override { return store_->display_name(); }
  std::string FilePath() override { return store_->file_path(); }
  std::string StoreID() override { return store_->store_id(); }
  std::shared_ptr<FolderBackend> GetRootFolder() override {
    return translate([&] { return make_folder(ctx_, store_, store_->source().root(), nullptr); });
  }

 private:
  std::shared_ptr<Context> ctx_;
  std::shared_ptr<LazyStore> store_;
};

// Defined here because make_shared needs the complete StoreObject.
std::shared_ptr<backend::StoreBackend> FolderObject::Store() {
  return std::make_shared<StoreObject>(ctx_, store_);
}

class StoreList : public StoresBackend {
 public:
  explicit StoreList(std::shared_ptr<Context> ctx) : ctx_(std::move(ctx)) {}
  long Count() override { return static_cast<long>(ctx_->stores.size()); }
  std::shared_ptr<backend::StoreBackend> Item(long index) override {
    if (index < 1 || index > Count()) out_of_range();
    return std::make_shared<StoreObject>(ctx_, ctx_->stores[static_cast<std::size_t>(index - 1)]);
  }

 private:
  std::shared_ptr<Context> ctx_;
};

// The root folders of all stores, in profile order. Count() includes stores that cannot be opened:
// if the second of three is broken, Count() is 3 and Item(2) throws, while a search by name passes
// over it.
class TopFolders : public FoldersBackend {
 public:
  explicit TopFolders(std::shared_ptr<Context> ctx) : ctx_(std::move(ctx)) {}
  long Count() override { return static_cast<long>(ctx_->stores.size()); }
  std::shared_ptr<FolderBackend> Item(long index) override {
    if (index < 1 || index > Count()) out_of_range();
    auto& s = ctx_->stores[static_cast<std::size_t>(index - 1)];
    return translate([&] { return make_folder(ctx_, s, s->source().root(), nullptr); });
  }
  std::shared_ptr<FolderBackend> Item(std::string_view name) override {
    return translate([&] {
      // Opens stores one after another until a root name matches, so a name found early leaves
      // later stores unopened.
      for (auto& s : ctx_->stores) {
        std::shared_ptr<SourceFolder> root;
        try {
          root = s->source().root();
        } catch (const OutlookError&) {
          continue;
        }
        if (unicode::iequals(root->name(), name)) return make_folder(ctx_, s, root, nullptr);
      }
      not_found();
    });
  }

 private:
  std::shared_ptr<Context> ctx_;
};

// Names a default folder goes by, in the order they are tried: the one list every caller uses.
const std::vector<std::string>& default_folder_names(int type) {
  static const std::vector<std::string> kInbox(std::begin(kInboxNames), std::end(kInboxNames));
  static const std::vector<std::string> kSent(std::begin(kSentNames), std::end(kSentNames));
  if (type == kFolderInbox) return kInbox;
  if (type == kFolderSentMail) return kSent;
  throw OutlookError(hresult::kInvalidArg, "The parameter is incorrect.");
}

class FilesNamespace : public NamespaceBackend {
 public:
  explicit FilesNamespace(std::shared_ptr<Context> ctx) : ctx_(std::move(ctx)) {}
  std::shared_ptr<StoresBackend> Stores() override { return std::make_shared<StoreList>(ctx_); }
  // The first store of the profile is the default one.
  std::shared_ptr<backend::StoreBackend> DefaultStore() override {
    if (ctx_->stores.empty()) not_found();
    return std::make_shared<StoreObject>(ctx_, ctx_->stores.front());
  }
  std::shared_ptr<FoldersBackend> Folders() override { return std::make_shared<TopFolders>(ctx_); }
  bool Offline() override { return false; }
  void SetOffline(bool) override {}
  void Logon(std::string_view, std::string_view, bool, bool) override {}
  // Looks only at the direct children of the first store's root. The type is checked before the
  // stores, so an unsupported one gives kInvalidArg even for an empty profile.
  std::shared_ptr<FolderBackend> GetDefaultFolder(int folder_type) override {
    const auto& names = default_folder_names(folder_type);
    if (ctx_->stores.empty()) not_found();
    auto store = ctx_->stores.front();
    return translate([&] {
      auto root = store->source().root();
      auto root_obj = make_folder(ctx_, store, root, nullptr);
      // Names are the outer loop, so their order decides and not the folders': with names A, B and
      // folders B, A, the result is A.
      for (auto& wanted : names)
        for (auto& c : root->children())
          if (unicode::iequals(c->name(), wanted)) return make_folder(ctx_, store, c, root_obj);
      not_found();
    });
  }
  // Asks the stores in profile order and returns the first hit; stores that cannot be opened are
  // passed over.
  std::shared_ptr<ItemBackend> GetItemFromID(std::string_view entry_id) override {
    return translate([&] {
      std::string id(entry_id);
      for (auto& s : ctx_->stores) {
        StoreSource* src;
        try {
          src = &s->source();
        } catch (const OutlookError&) {
          continue;
        }
        auto [folder, ref] = src->find(id);
        // Uses load() and not load_safely(): a message requested by ID that cannot be read makes
        // this call throw, instead of yielding an item whose reads fail.
        if (folder) return make_message_item(folder, ref, folder->load(ref));
      }
      not_found();
    });
  }

 private:
  std::shared_ptr<Context> ctx_;
};

class FilesApplication : public ApplicationBackend {
 public:
  explicit FilesApplication(std::shared_ptr<Context> ctx) : ctx_(std::move(ctx)) {}
  std::shared_ptr<NamespaceBackend> GetNamespace(std::string_view type) override {
    if (!unicode::iequals(type, "MAPI"))
      throw OutlookError(hresult::kInvalidArg, "The parameter is incorrect.");
    return std::make_shared<FilesNamespace>(ctx_);
  }
  std::string Version() override { return kLayerVersion; }

 private:
  std::shared_ptr<Context> ctx_;
};

// A given number is taken as it is. With 0, one core is left for the enumerating thread: 8 cores
// give 7, 32 give 14, and 1 core or an unknown count gives 1.
unsigned parse_threads(unsigned wanted) {
  if (wanted) return wanted;
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n ? n - 1 : 1u, 1u, 14u);
}

class FilesInstallation : public Installation {
 public:
  FilesInstallation(std::optional<Profile> fixed, MailboxFilesOptions options)
      : fixed_(std::move(fixed)), options_(std::move(options)) {}

  bool is_running() override { return any_store_exists(profile()); }
  bool new_outlook_active() override { return false; }

  Application create_application() override {
    detail::check_thread({});
    // Resolved once and kept, so the checks below and the store list see the same profile.
    Profile p = profile();
    if (p.stores.empty())
      throw OutlookError(
          hresult::kRpcServerUnavailable,
          "The RPC server is unavailable. No mailbox was found: set KIVREL_PROFILE "
          "to a mailbox or profile file, or put profile.json in the data directory.");
    // Outlook that cannot reach any of its data files is Outlook that is not running.
    if (!any_store_exists(p))
      throw OutlookError(hresult::kRpcServerUnavailable,
                         "The RPC server is unavailable. No mailbox of the profile can be "
                         "reached: " +
                             p.stores.front().path.string());
    auto ctx = std::make_shared<Context>();
    ctx->pool = std::make_shared<WorkerPool>(parse_threads(options_.parse_threads));
    SourceOptions so{options_.open_command, ctx->pool, options_.data_directory};
    // Stores are listed but not opened here, including those whose path is missing, as long as one
    // path exists. They all share the one pool.
    for (auto& s : p.stores) ctx->stores.push_back(std::make_shared<LazyStore>(s, so));
    return Application(std::make_shared<FilesApplication>(ctx), std::this_thread::get_id());
  }

 private:
  // Without a fixed profile it is resolved again at each call, so is_running() follows changes to
  // the profile.
  Profile profile() { return fixed_ ? *fixed_ : resolve_profile(options_); }
  static bool any_store_exists(const Profile& p) {
    for (auto& s : p.stores) {
      std::error_code ec;
      // With the error code overload, a path that cannot be examined counts as absent instead of
      // throwing.
      if (std::filesystem::exists(s.path, ec)) return true;
    }
    return false;
  }
  std::optional<Profile> fixed_;
  MailboxFilesOptions options_;
};

}  // namespace

}  // namespace kivrel::outlook::files

namespace kivrel::outlook {

std::shared_ptr<Installation> mailbox_files_installation(MailboxFilesOptions options) {
  return std::make_shared<files::FilesInstallation>(std::nullopt, std::move(options));
}

std::shared_ptr<Installation> mailbox_files_installation(Profile profile,
                                                         MailboxFilesOptions options) {
  return std::make_shared<files::FilesInstallation>(std::move(profile), std::move(options));
}

}  // namespace kivrel::outlook
