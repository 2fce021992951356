/*
 * Plays Outlook's object model from an in-memory tree of profile, stores, folders and items. Calls
 * start at the installation, which yields an application, then a namespace, and from there stores,
 * folders, items and their parts. The backend objects are thin wrappers made anew on request,
 * while the lasting state sits in the shared Fake structures, so a change to the profile shows
 * through wrappers already handed out, except in an item list's own order. Most members first look
 * up their name in a fault table and throw the failure set there. The tree can be built in code or
 * read from JSON.
 */
#include "outlook/fake_outlook.h"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "foundation/json_input.h"
#include "foundation/unicode_text.h"
#include "outlook/backend.h"
#include "outlook/text_util.h"

namespace kivrel::outlook::fake {

namespace {

using namespace backend;

// Throws the failure registered under this member name, if there is one. Callers run it before
// they read or change anything, so a failing call leaves the fake's state as it was.
void maybe_fail(const FakeFaults& faults, std::string_view member) {
  auto it = faults.find(member);
  if (it != faults.end()) throw OutlookError(it->second.hresult, it->second.text);
}

// Shared by the indexed Item methods, which count from 1 as Outlook collections do. Being
// noreturn, it lets callers use index - 1 straight after the check.
[[noreturn]] void out_of_range() {
  throw OutlookError(hresult::kInvalidArg, "Array index out of bounds.");
}

// Holds a plain pointer into the item's recipient list, so it must not outlive the item or be used
// after that list has been changed.
class FakeRecipientBackend : public RecipientBackend {
 public:
  explicit FakeRecipientBackend(FakeRecipient* r) : r_(r) {}
  // The comma expression runs the fault check first and yields the stored value only when nothing
  // was thrown.
  Value Name() override { return (maybe_fail(r_->faults, "Name"), r_->name); }
  Value Address() override { return (maybe_fail(r_->faults, "Address"), r_->address); }
  Value Type() override { return (maybe_fail(r_->faults, "Type"), r_->type); }

 private:
  FakeRecipient* r_;
};

// Same lifetime rule as for a recipient: the pointer leads into the item's attachment list and
// does not keep the item alive.
class FakeAttachmentBackend : public AttachmentBackend {
 public:
  explicit FakeAttachmentBackend(FakeAttachment* a) : a_(a) {}
  Value FileName() override { return (maybe_fail(a_->faults, "FileName"), a_->file_name); }
  Value Size() override { return (maybe_fail(a_->faults, "Size"), a_->size); }

 private:
  FakeAttachment* a_;
};

// Collections keep the item alive; members point into it.
class FakeRecipientsBackend : public RecipientsBackend {
 public:
  explicit FakeRecipientsBackend(std::shared_ptr<FakeItem> i) : i_(std::move(i)) {}
  long Count() override { return static_cast<long>(i_->recipients.size()); }
  std::shared_ptr<RecipientBackend> Item(long index) override {
    // Index 1 is the first entry; 0 and Count() + 1 both throw.
    if (index < 1 || index > Count()) out_of_range();
    return std::make_shared<FakeRecipientBackend>(&i_->recipients[index - 1]);
  }

 private:
  std::shared_ptr<FakeItem> i_;
};

// Count has no fault of its own here; a failure of the whole collection is set on the item under
// "Attachments", before this object exists.
class FakeAttachmentsBackend : public AttachmentsBackend {
 public:
  explicit FakeAttachmentsBackend(std::shared_ptr<FakeItem> i) : i_(std::move(i)) {}
  long Count() override { return static_cast<long>(i_->attachments.size()); }
  std::shared_ptr<AttachmentBackend> Item(long index) override {
    if (index < 1 || index > Count()) out_of_range();
    return std::make_shared<FakeAttachmentBackend>(&i_->attachments[index - 1]);
  }

 private:
  std::shared_ptr<FakeItem> i_;
};

// Compares names without regard to case and returns the first match, or null. The pointer leads
// into the item, so callers copy the value out.
const Value* find_property(const FakeItem& item, std::string_view name) {
  for (auto& [k, v] : item.properties)
    if (unicode::iequals(k, name)) return &v;
  return nullptr;
}

// The two lookups treat a missing property differently: the list form reports it inside its
// result, the single form throws.
class FakePropertyAccessorBackend : public PropertyAccessorBackend {
 public:
  explicit FakePropertyAccessorBackend(std::shared_ptr<FakeItem> i) : i_(std::move(i)) {}
  std::vector<Value> GetProperties(const std::vector<std::string>& names) override {
    maybe_fail(i_->faults, "GetProperties");
    std::vector<Value> out;
    for (auto& n : names) {
      const Value* v = find_property(*i_, n);
      // A missing name still takes a slot, as an error value, so results line up with the names
      // asked for. Asking for a known and an unknown name gives the value, then kNotFound.
      out.push_back(v ? *v : Value(ErrorValue{hresult::kNotFound}));
    }
    return out;
  }
  Value GetProperty(std::string_view name) override {
    maybe_fail(i_->faults, "GetProperty");
    const Value* v = find_property(*i_, name);
    if (!v)
      throw OutlookError(hresult::kNotFound, "The property \"" + std::string(name) +
                                                 "\" is unknown or cannot be found.");
    return *v;
  }

 private:
  std::shared_ptr<FakeItem> i_;
};

// Property reads go through get(), which puts the fault check ahead of the value. Recipients,
// Attachments and PropertyAccessor share ownership of the item with the collections they return.
class FakeItemBackend : public ItemBackend {
 public:
  explicit FakeItemBackend(std::shared_ptr<FakeItem> i) : i_(std::move(i)) {}
  Value Class() override { return get("Class", i_->klass); }
  Value EntryID() override { return get("EntryID", i_->entry_id); }
  Value Subject() override { return get("Subject", i_->subject); }
  Value SenderName() override { return get("SenderName", i_->sender_name); }
  Value SenderEmailAddress() override {
    return get("SenderEmailAddress", i_->sender_email_address);
  }
  Value SentOn() override { return get("SentOn", i_->sent_on); }
  Value ReceivedTime() override { return get("ReceivedTime", i_->received_time); }
  Value Body() override { return get("Body", i_->body); }
  std::shared_ptr<RecipientsBackend> Recipients() override {
    maybe_fail(i_->faults, "Recipients");
    return std::make_shared<FakeRecipientsBackend>(i_);
  }
  std::shared_ptr<AttachmentsBackend> Attachments() override {
    maybe_fail(i_->faults, "Attachments");
    return std::make_shared<FakeAttachmentsBackend>(i_);
  }
  std::shared_ptr<PropertyAccessorBackend> PropertyAccessor() override {
    maybe_fail(i_->faults, "PropertyAccessor");
    return std::make_shared<FakePropertyAccessorBackend>(i_);
  }
  void Display() override {
    maybe_fail(i_->faults, "Display");
    // Counted only after the fault check, so a Display that fails does not raise the number.
    ++i_->display_calls;
  }

 private:
  // The member name doubles as the key in the item's fault table and must match the one a fixture
  // uses, such as "SentOn".
  Value get(std::string_view member, const Value& v) {
    maybe_fail(i_->faults, member);
    return v;
  }
  std::shared_ptr<FakeItem> i_;
};

// The date an Items sort orders by: a DateTime value, else nothing (sorted last).
const DateTime* sort_key(const FakeItem& item, bool by_received) {
  return (by_received ? item.received_time : item.sent_on).date();
}

// Works on its own copy of the folder's list of item pointers. Sorting therefore leaves the folder
// and other Items objects alone, and items added to the folder later do not appear here, while
// changes within an item do.
class FakeItemsBackend : public ItemsBackend {
 public:
  // f is copied, not moved, because order_ is initialised from it afterwards.
  explicit FakeItemsBackend(std::shared_ptr<FakeFolder> f) : f_(f), order_(f->items) {}
  long Count() override {
    maybe_fail(f_->faults, "Items.Count");
    return static_cast<long>(order_.size());
  }
  std::shared_ptr<ItemBackend> Item(long index) override {
    maybe_fail(f_->faults, "Items.Item");
    if (index < 1 || index > static_cast<long>(order_.size())) out_of_range();
    return std::make_shared<FakeItemBackend>(order_[index - 1]);
  }
  // The property name must be in brackets, in either letter case. An unknown one throws before the
  // list is touched, so the earlier order remains.
  void Sort(std::string_view property, bool descending) override {
    maybe_fail(f_->faults, "Sort");
    bool by_received;
    if (unicode::iequals(property, "[SentOn]"))
      by_received = false;
    else if (unicode::iequals(property, "[ReceivedTime]"))
      by_received = true;
    else
      throw OutlookError(hresult::kInvalidArg,
                         "The property \"" + std::string(property) + "\" in the sort is unknown.");
    // A stable sort keeps items with equal dates in the order they had.
    std::stable_sort(order_.begin(), order_.end(), [&](const auto& a, const auto& b) {
      const DateTime* x = sort_key(*a, by_received);
      const DateTime* y = sort_key(*b, by_received);
      // Dated items go before undated ones in both directions, and two undated ones count as
      // equal. With dates 3, none, 5, descending gives 5, 3, none and ascending gives 3, 5, none.
      if (!x || !y) return x && !y;
      return descending ? *y < *x : *x < *y;
    });
  }

 private:
  std::shared_ptr<FakeFolder> f_;
  std::vector<std::shared_ptr<FakeItem>> order_;
};

struct Context;  // forward

class FakeFolderBackend;
class FakeStoreBackend;

// Declared ahead because folders hand out stores and stores hand out folders, so neither class can
// be complete before the other's methods need it.
std::shared_ptr<FolderBackend> make_folder(std::shared_ptr<FakeProfile> p,
                                           std::shared_ptr<FakeStore> s,
                                           std::shared_ptr<FakeFolder> f,
                                           std::shared_ptr<FolderBackend> parent);
std::shared_ptr<StoreBackend> make_store(std::shared_ptr<FakeProfile> p,
                                         std::shared_ptr<FakeStore> s);

// A store without an id gets one made from a fixed prefix and its display name in hex: "AB" ends
// in 4142. The result is the same on every call, but stores sharing a display name also share the
// id, so give those explicit ones.
std::string store_id_of(const FakeStore& s) {
  if (!s.store_id.empty()) return s.store_id;
  std::string id = "0000000038A1BB1005E5101AA1BB08002B2A56C2";
  // Bytes are read as unsigned so that those above 0x7F give valid indexes into kHex.
  for (unsigned char c : s.display_name) {
    static const char* kHex = "0123456789ABCDEF";
    id += kHex[c >> 4];
    id += kHex[c & 15];
  }
  return id;
}

// Holds the folder it was opened from as self_ and passes it to each child it makes, which is how
// a child can answer Parent.
class FakeFoldersBackend : public FoldersBackend {
 public:
  FakeFoldersBackend(std::shared_ptr<FakeProfile> p, std::shared_ptr<FakeStore> s,
                     std::shared_ptr<FakeFolder> f, std::shared_ptr<FolderBackend> self)
      : p_(std::move(p)), s_(std::move(s)), f_(std::move(f)), self_(std::move(self)) {}
  long Count() override {
    maybe_fail(f_->faults, "Folders.Count");
    return static_cast<long>(f_->folders.size());
  }
  std::shared_ptr<FolderBackend> Item(long index) override {
    maybe_fail(f_->faults, "Folders.Item");
    if (index < 1 || index > static_cast<long>(f_->folders.size())) out_of_range();
    return make_folder(p_, s_, f_->folders[index - 1], self_);
  }
  std::shared_ptr<FolderBackend> Item(std::string_view name) override {
    maybe_fail(f_->faults, "Folders.Item");
    for (auto& c : f_->folders)
      if (c->faults.find("Name") == c->faults.end() && unicode::iequals(c->name, name))
        return make_folder(p_, s_, c, self_);
    throw OutlookError(hresult::kNotFound,
                       "The attempted operation failed.  An object could not be found.");
  }

 private:
  std::shared_ptr<FakeProfile> p_;
  std::shared_ptr<FakeStore> s_;
  std::shared_ptr<FakeFolder> f_;
  std::shared_ptr<FolderBackend> self_;
};

// Holds its parent strongly, while a parent keeps no link to its child wrappers, so no ownership
// cycle arises. It must be owned by a shared_ptr, as make_folder arranges, because Folders calls
// shared_from_this.
class FakeFolderBackend : public FolderBackend,
                          public std::enable_shared_from_this<FakeFolderBackend> {
 public:
  FakeFolderBackend(std::shared_ptr<FakeProfile> p, std::shared_ptr<FakeStore> s,
                    std::shared_ptr<FakeFolder> f, std::shared_ptr<FolderBackend> parent)
      : p_(std::move(p)), s_(std::move(s)), f_(std::move(f)), parent_(std::move(parent)) {}
  std::string Name() override {
    maybe_fail(f_->faults, "Name");
    // A store's root without a name of its own shows the store's display name.
    if (f_ == s_->root && f_->name.empty()) return s_->display_name;
    return f_->name;
  }
  std::shared_ptr<FoldersBackend> Folders() override {
    maybe_fail(f_->faults, "Folders");
    return std::make_shared<FakeFoldersBackend>(p_, s_, f_, shared_from_this());
  }
  std::shared_ptr<ItemsBackend> Items() override {
    maybe_fail(f_->faults, "Items");
    return std::make_shared<FakeItemsBackend>(f_);
  }
  std::string StoreID() override {
    maybe_fail(f_->faults, "StoreID");
    return store_id_of(*s_);
  }
  std::shared_ptr<FolderBackend> Parent() override {
    maybe_fail(f_->faults, "Parent");
    // Null for a store's root folder, which is made without a parent.
    return parent_;
  }
  std::shared_ptr<StoreBackend> Store() override {
    maybe_fail(f_->faults, "Store");
    return make_store(p_, s_);
  }

 private:
  std::shared_ptr<FakeProfile> p_;
  std::shared_ptr<FakeStore> s_;
  std::shared_ptr<FakeFolder> f_;
  std::shared_ptr<FolderBackend> parent_;
};

std::shared_ptr<FolderBackend> make_folder(std::shared_ptr<FakeProfile> p,
                                           std::shared_ptr<FakeStore> s,
                                           std::shared_ptr<FakeFolder> f,
                                           std::shared_ptr<FolderBackend> parent) {
  return std::make_shared<FakeFolderBackend>(std::move(p), std::move(s), std::move(f),
                                             std::move(parent));
}

class FakeStoreBackend : public StoreBackend {
 public:
  FakeStoreBackend(std::shared_ptr<FakeProfile> p, std::shared_ptr<FakeStore> s)
      : p_(std::move(p)), s_(std::move(s)) {}
  std::string DisplayName() override {
    maybe_fail(s_->faults, "DisplayName");
    return s_->display_name;
  }
  std::string FilePath() override {
    maybe_fail(s_->faults, "FilePath");
    return s_->file_path;
  }
  std::string StoreID() override {
    maybe_fail(s_->faults, "StoreID");
    // Goes through the same function as the folder's StoreID, so the ids from a store and its
    // folders agree. The faults are separate: one is set on the store, the other on the folder.
    return store_id_of(*s_);
  }
  std::shared_ptr<FolderBackend> GetRootFolder() override {
    maybe_fail(s_->faults, "GetRootFolder");
    return make_folder(p_, s_, s_->root, nullptr);
  }

 private:
  std::shared_ptr<FakeProfile> p_;
  std::shared_ptr<FakeStore> s_;
};

std::shared_ptr<StoreBackend> make_store(std::shared_ptr<FakeProfile> p,
                                         std::shared_ptr<FakeStore> s) {
  return std::make_shared<FakeStoreBackend>(std::move(p), std::move(s));
}

// Lists the profile's stores in the order they were added, with an index starting at 1.
class FakeStoresBackend : public StoresBackend {
 public:
  explicit FakeStoresBackend(std::shared_ptr<FakeProfile> p) : p_(std::move(p)) {}
  long Count() override {
    maybe_fail(p_->faults, "Stores.Count");
    return static_cast<long>(p_->stores.size());
  }
  std::shared_ptr<StoreBackend> Item(long index) override {
    maybe_fail(p_->faults, "Stores.Item");
    if (index < 1 || index > static_cast<long>(p_->stores.size())) out_of_range();
    auto& s = p_->stores[index - 1];
    // Second check, on the store itself: a fault here makes one store fail to open while the
    // others still do, whereas the profile's fault stops them all.
    maybe_fail(s->faults, "Stores.Item");
    return make_store(p_, s);
  }

 private:
  std::shared_ptr<FakeProfile> p_;
};

// Namespace.Folders: one top folder per store.
class FakeTopFoldersBackend : public FoldersBackend {
 public:
  explicit FakeTopFoldersBackend(std::shared_ptr<FakeProfile> p) : p_(std::move(p)) {}
  long Count() override {
    maybe_fail(p_->faults, "Folders.Count");
    return static_cast<long>(p_->stores.size());
  }
  std::shared_ptr<FolderBackend> Item(long index) override {
    maybe_fail(p_->faults, "Folders.Item");
    if (index < 1 || index > static_cast<long>(p_->stores.size())) out_of_range();
    auto& s = p_->stores[index - 1];
    return make_folder(p_, s, s->root, nullptr);
  }
  std::shared_ptr<FolderBackend> Item(std::string_view name) override {
    maybe_fail(p_->faults, "Folders.Item");
    for (auto& s : p_->stores) {
      // Has to give the same name as FakeFolderBackend::Name, or a top folder could not be found
      // by the name it shows.
      std::string n = s->root->name.empty() ? s->display_name : s->root->name;
      if (s->root->faults.find("Name") == s->root->faults.end() && unicode::iequals(n, name))
        return make_folder(p_, s, s->root, nullptr);
    }
    throw OutlookError(hresult::kNotFound,
                       "The attempted operation failed.  An object could not be found.");
  }

 private:
  std::shared_ptr<FakeProfile> p_;
};

// The comparison is exact, including letter case. An entry id that is not text, such as an error
// value, matches nothing.
bool item_has_entry_id(const FakeItem& item, std::string_view id) {
  const std::string* t = item.entry_id.text();
  return t && *t == id;
}

// Searches depth first: a folder's own items, then each subfolder in turn. The first match wins if
// an id occurs twice, and null means none. Faults set on folders are not consulted.
std::shared_ptr<FakeItem> find_item(const FakeFolder& f, std::string_view id) {
  for (auto& i : f.items)
    if (item_has_entry_id(*i, id)) return i;
  for (auto& c : f.folders)
    if (auto i = find_item(*c, id)) return i;
  return nullptr;
}

// The entry point to stores, folders and items by id. Its faults and counters live in the profile,
// so separate namespace objects share them.
class FakeNamespaceBackend : public NamespaceBackend {
 public:
  explicit FakeNamespaceBackend(std::shared_ptr<FakeProfile> p) : p_(std::move(p)) {}
  std::shared_ptr<StoresBackend> Stores() override {
    maybe_fail(p_->faults, "Stores");
    return std::make_shared<FakeStoresBackend>(p_);
  }
  std::shared_ptr<StoreBackend> DefaultStore() override {
    maybe_fail(p_->faults, "DefaultStore");
    // default_store counts from 1, so 0 or a number past the last store means there is no default.
    if (p_->default_store < 1 || p_->default_store > static_cast<int>(p_->stores.size()))
      throw OutlookError(hresult::kNotFound, "The default store could not be found.");
    return make_store(p_, p_->stores[p_->default_store - 1]);
  }
  std::shared_ptr<FoldersBackend> Folders() override {
    maybe_fail(p_->faults, "Folders");
    return std::make_shared<FakeTopFoldersBackend>(p_);
  }
  bool Offline() override {
    maybe_fail(p_->faults, "Offline");
    // Lets a profile that is already online still report offline for a set number of reads, as if
    // connecting took time. With offline false and the counter at 2, three reads give true, true,
    // false. While offline is true the counter is not used up.
    if (!p_->offline && p_->offline_reads_before_online > 0) {
      --p_->offline_reads_before_online;
      return true;
    }
    return p_->offline;
  }
  void SetOffline(bool offline) override {
    maybe_fail(p_->faults, "SetOffline");
    p_->offline = offline;
  }
  // The arguments are ignored; only the number of successful calls is kept.
  void Logon(std::string_view, std::string_view, bool, bool) override {
    maybe_fail(p_->faults, "Logon");
    ++p_->logon_calls;
  }
  std::shared_ptr<FolderBackend> GetDefaultFolder(int folder_type) override {
    maybe_fail(p_->faults, "GetDefaultFolder");
    // Called for its checks: it throws when default_store is out of range, which makes the
    // indexing on the next line valid. A fault set on "DefaultStore" therefore surfaces here too.
    auto store = DefaultStore();
    auto s = p_->stores[p_->default_store - 1];
    const char* wanted = folder_type == kFolderInbox      ? "Inbox"
                         : folder_type == kFolderSentMail ? "Sent Items"
                                                          : nullptr;
    if (!wanted) throw OutlookError(hresult::kInvalidArg, "The parameter is incorrect.");
    // The root wrapper is made first so that the folder found can return it as its Parent.
    auto root = make_folder(p_, s, s->root, nullptr);
    // Only direct children of the root are searched, by English name, so a nested "Inbox" is not
    // found.
    for (auto& c : s->root->folders)
      if (unicode::iequals(c->name, wanted)) return make_folder(p_, s, c, root);
    throw OutlookError(hresult::kNotFound,
                       "The attempted operation failed.  An object could not be found.");
  }
  std::shared_ptr<ItemBackend> GetItemFromID(std::string_view entry_id) override {
    maybe_fail(p_->faults, "GetItemFromID");
    // Stores are searched in order, and the item comes back without any link to its folder.
    for (auto& s : p_->stores)
      if (auto i = find_item(*s->root, entry_id)) return std::make_shared<FakeItemBackend>(i);
    throw OutlookError(hresult::kNotFound,
                       "The attempted operation failed.  An object could not be found.");
  }

 private:
  std::shared_ptr<FakeProfile> p_;
};

class FakeApplicationBackend : public ApplicationBackend {
 public:
  explicit FakeApplicationBackend(std::shared_ptr<FakeProfile> p) : p_(std::move(p)) {}
  std::shared_ptr<NamespaceBackend> GetNamespace(std::string_view type) override {
    maybe_fail(p_->faults, "GetNamespace");
    // "MAPI" is the one namespace type accepted, in any letter case.
    if (!unicode::iequals(type, "MAPI"))
      throw OutlookError(hresult::kInvalidArg, "The parameter is incorrect.");
    return std::make_shared<FakeNamespaceBackend>(p_);
  }
  std::string Version() override {
    maybe_fail(p_->faults, "Version");
    return p_->version;
  }

 private:
  std::shared_ptr<FakeProfile> p_;
};

// Keeps the profile shared with whoever built it, so setting running to false later affects the
// next call.
class FakeInstallation : public Installation {
 public:
  explicit FakeInstallation(std::shared_ptr<FakeProfile> p) : p_(std::move(p)) {}
  bool is_running() override { return p_->running; }
  bool new_outlook_active() override { return p_->new_outlook_active; }
  Application create_application() override {
    detail::check_thread({});
    // A fault set for create_application comes before the running check, so it is reported even
    // when the fake is not running.
    maybe_fail(p_->faults, "create_application");
    if (!p_->running)
      throw OutlookError(hresult::kRpcServerUnavailable, "The RPC server is unavailable.");
    // The Application receives the id of the thread that created it.
    return Application(std::make_shared<FakeApplicationBackend>(p_), std::this_thread::get_id());
  }

 private:
  std::shared_ptr<FakeProfile> p_;
};

// JSON fixtures.

using nlohmann::json;

// Maps JSON types to Value types: null to an empty value, 5 to an integer, 5.0 to a double.
// Objects with a "bytes" or "error" key become binary data or an error value, so a fixture can
// place either in an item field.
Value value_from_json(const json& j, bool date_text) {
  if (j.is_null()) return {};
  if (j.is_boolean()) return Value(j.get<bool>());
  if (j.is_number_integer()) return Value(j.get<std::int64_t>());
  if (j.is_number_float()) return Value(j.get<double>());
  if (j.is_object() && j.contains("bytes"))
    return Value(bytes_from_hex(j.at("bytes").get<std::string>()));
  if (j.is_object() && j.contains("error"))
    return Value(ErrorValue{j.at("error").get<std::int32_t>()});
  if (j.is_string()) {
    auto s = j.get<std::string>();
    if (date_text) {
      DateTime d;
      // Text that does not parse as a timestamp stays text, which lets a fixture give a date field
      // a value that is not a date.
      if (parse_local_timestamp(s, d)) return Value(d);
    }
    return Value(s);
  }
  // Arrays and other objects are kept as their JSON text in an OtherValue.
  return Value(OtherValue{j.dump()});
}

// Reads "faults" as member name to failure. An empty object is enough: {"Subject": {}} makes
// Subject fail with kFail and the default text.
FakeFaults faults_from_json(const json& j) {
  FakeFaults out;
  if (!j.contains("faults")) return out;
  for (auto& [k, v] : j.at("faults").items())
    out[k] = FakeFailure{v.value("hresult", hresult::kFail),
                         v.value("text", std::string("The operation failed."))};
  return out;
}

// Fills the folder from j and calls itself for subfolders. Missing item fields are read as null
// and become empty values. A field of the wrong JSON type can throw a json exception, which the
// loader turns into a runtime_error.
void fill_folder(FakeFolder& f, const json& j) {
  f.name = j.value("name", std::string());
  f.faults = faults_from_json(j);
  for (auto& ji : j.value("items", json::array())) {
    // The reference stays valid while more items are added, because the folder stores pointers to
    // items and not the items themselves.
    FakeItem& i = f.add_item();
    // Set only when given, so an item without "class" keeps the default from FakeItem.
    if (ji.contains("class")) i.klass = value_from_json(ji["class"], false);
    i.entry_id = value_from_json(ji.value("entry_id", json()), false);
    i.subject = value_from_json(ji.value("subject", json()), false);
    i.sender_name = value_from_json(ji.value("sender_name", json()), false);
    i.sender_email_address = value_from_json(ji.value("sender_email_address", json()), false);
    i.sent_on = value_from_json(ji.value("sent_on", json()), true);
    i.received_time = value_from_json(ji.value("received_time", json()), true);
    i.body = value_from_json(ji.value("body", json()), false);
    // A recipient without a type gets 1.
    for (auto& jr : ji.value("recipients", json::array()))
      i.recipients.push_back({value_from_json(jr.value("name", json()), false),
                              value_from_json(jr.value("address", json()), false),
                              value_from_json(jr.value("type", json(1)), false),
                              faults_from_json(jr)});
    for (auto& ja : ji.value("attachments", json::array()))
      i.attachments.push_back({value_from_json(ja.value("file_name", json()), false),
                               value_from_json(ja.value("size", json()), false),
                               faults_from_json(ja)});
    // Kept in a named variable because items() only refers to the object; called on the temporary
    // from value(), it would leave the loop reading destroyed data.
    json props = ji.value("properties", json::object());
    for (auto& [k, v] : props.items()) i.properties[k] = value_from_json(v, false);
    i.faults = faults_from_json(ji);
  }
  // The empty name is a placeholder, overwritten from the child's own JSON in the nested call.
  for (auto& jf : j.value("folders", json::array())) fill_folder(f.add_folder(""), jf);
}

}  // namespace

// The returned reference survives later additions, since the list holds shared pointers. This
// makes it possible to build a tree by chaining calls.
FakeFolder& FakeFolder::add_folder(std::string folder_name) {
  folders.push_back(std::make_shared<FakeFolder>());
  folders.back()->name = std::move(folder_name);
  return *folders.back();
}

FakeItem& FakeFolder::add_item() {
  items.push_back(std::make_shared<FakeItem>());
  return *items.back();
}

// Follows a path such as "Inbox/Projects" down from this folder, whose own name is not part of it.
// Names must match exactly, unlike in the Folders lookup, and null means some part was not found.
// Faults play no role here.
FakeFolder* FakeFolder::find(std::string_view path) {
  FakeFolder* f = this;
  for (auto& part : split(path, '/')) {
    FakeFolder* next = nullptr;
    // The loop does not stop at a match, so the last of several children with the same name is
    // taken.
    for (auto& c : f->folders)
      if (c->name == part) next = c.get();
    if (!next) return nullptr;
    f = next;
  }
  return f;
}

// The store's position in the list is also its number for default_store, which starts at 1.
FakeStore& FakeProfile::add_store(std::string display_name, std::string file_path) {
  stores.push_back(std::make_shared<FakeStore>());
  stores.back()->display_name = std::move(display_name);
  stores.back()->file_path = std::move(file_path);
  return *stores.back();
}

// The caller can keep its own pointer to the profile, to change it between calls or to read
// counters such as logon_calls afterwards.
std::shared_ptr<Installation> fake_installation(std::shared_ptr<FakeProfile> profile) {
  return std::make_shared<FakeInstallation>(std::move(profile));
}

// Absent settings take defaults, so "{}" gives a running, online profile without stores.
std::shared_ptr<FakeProfile> fake_profile_from_json(std::string_view text) {
  json j;
  try {
    j = json_input::parse(text, json_input::kAnySize);
    auto p = std::make_shared<FakeProfile>();
    p->running = j.value("running", true);
    p->new_outlook_active = j.value("new_outlook_active", false);
    // Falls back to the version a new FakeProfile already has.
    p->version = j.value("version", p->version);
    p->offline = j.value("offline", false);
    // The number is not checked against the stores here; DefaultStore does that when it is asked.
    p->default_store = j.value("default_store", 1);
    p->faults = faults_from_json(j);
    for (auto& js : j.value("stores", json::array())) {
      FakeStore& s = p->add_store(js.value("display_name", std::string()),
                                  js.value("file_path", std::string()));
      s.store_id = js.value("store_id", std::string());
      s.faults = faults_from_json(js);
      json root = js.value("root", json::object());
      // Folders may be listed directly under the store as a short form. If "root" has its own
      // "folders", those are used and the store's list is ignored.
      if (!root.contains("folders")) root["folders"] = js.value("folders", json::array());
      fill_folder(*s.root, root);
    }
    return p;
  } catch (const json::exception& e) {
    // Only JSON errors are rewrapped; other exceptions pass through unchanged.
    throw std::runtime_error(std::string("invalid fake profile: ") + e.what());
  }
}

}  // namespace kivrel::outlook::fake
