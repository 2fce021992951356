#pragma once

// The mailbox layer: Outlook's object model as this program uses it.
//
// Objects mirror the Outlook members callers rely on and carry their names. Collections are
// 1-based. Every member may throw OutlookError, whose what() reads the way a COM failure does:
// "(-2147023174, 'The RPC server is unavailable.')".
//
// Threads: a ComSession must be alive on the calling thread before the first member is called
// (otherwise members throw hresult::kCoNotInitialized), and every object belongs to the thread
// whose session created its Application; using it on another thread throws
// hresult::kWrongThread. Objects are cheap handles (shared ownership of the backend object);
// copying one copies the handle, not the mailbox object.
//
// Where the Application comes from: an Installation (see installation.h), which stands in for
// "Outlook on this machine". The product uses mailbox_files_installation(); tests use the
// scripted fake of fake_outlook.h.

#include <compare>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace kivrel::outlook {

// HRESULTs as Outlook reports them, in signed decimal.
namespace hresult {
inline constexpr std::int32_t kRpcServerUnavailable = -2147023174;  // 0x800706BA
inline constexpr std::int32_t kCoNotInitialized = -2147221008;      // 0x800401F0
inline constexpr std::int32_t kInvalidArg = -2147024809;            // 0x80070057
inline constexpr std::int32_t kNotFound = -2147221233;              // 0x8004010F MAPI_E_NOT_FOUND
inline constexpr std::int32_t kFail = -2147467259;                  // 0x80004005 E_FAIL
inline constexpr std::int32_t kWrongThread = -2147417842;           // 0x8001010E
inline constexpr std::int32_t kCorruptData = -2147221221;           // 0x8004011B
inline constexpr std::int32_t kAccessDenied = -2147024891;          // 0x80070005 E_ACCESSDENIED
}  // namespace hresult

// A failed member. what() is "(<hresult>, '<text>')".
class OutlookError : public std::runtime_error {
 public:
  OutlookError(std::int32_t hresult, std::string text);
  std::int32_t hresult() const { return hresult_; }
  const std::string& text() const { return text_; }

 private:
  std::int32_t hresult_;
  std::string text_;
};

// Stands in for initialising COM on this thread: required before the first member call on the
// thread, released when it goes out of scope. Sessions nest. Not movable: it belongs to the
// stack frame of the thread that made it.
class ComSession {
 public:
  ComSession();
  ~ComSession();
  ComSession(const ComSession&) = delete;
  ComSession& operator=(const ComSession&) = delete;

  // Whether a session is alive on the calling thread.
  static bool active();
};

// A date-time as Outlook shows it: local clock fields, no zone.
struct DateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, microsecond = 0;

  // From seconds (and microseconds) since the Unix epoch, in the machine's local time.
  static DateTime from_unix(std::int64_t seconds, int microsecond = 0);
  // Local timestamp text: "2025-03-01T14:02:07", with ".123456" only when microseconds are set.
  std::string to_text() const;
  auto operator<=>(const DateTime&) const = default;
};

using Bytes = std::vector<std::uint8_t>;

// The slot of a property that GetProperties could not read (COM puts an SCODE there).
struct ErrorValue {
  std::int32_t code = hresult::kNotFound;
  bool operator==(const ErrorValue&) const = default;
};

// A value of a type none of the others covers (an object, a variant array, ...). Its text
// form is the description.
struct OtherValue {
  std::string description;
  bool operator==(const OtherValue&) const = default;
};

// What an Outlook member or property returns. Empty stands for COM's empty/null value (for
// example SentOn of a message without a date).
class Value {
 public:
  using Storage = std::variant<std::monostate, std::string, DateTime, std::int64_t, double, bool,
                               Bytes, ErrorValue, OtherValue>;
  Value() = default;
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(DateTime d) : v_(d) {}
  Value(std::int64_t i) : v_(i) {}
  Value(int i) : v_(std::int64_t{i}) {}
  Value(double d) : v_(d) {}
  Value(bool b) : v_(b) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(ErrorValue e) : v_(e) {}
  Value(OtherValue o) : v_(std::move(o)) {}

  bool is_empty() const { return std::holds_alternative<std::monostate>(v_); }
  // Null when the value holds another type. Only on named values: the pointer lives as long as
  // the Value, so reading one straight off a member call (item.SentOn().date()) does not compile.
  const std::string* text() const& { return std::get_if<std::string>(&v_); }
  const DateTime* date() const& { return std::get_if<DateTime>(&v_); }
  const std::int64_t* integer() const& { return std::get_if<std::int64_t>(&v_); }
  const Bytes* bytes() const& { return std::get_if<Bytes>(&v_); }
  const ErrorValue* error() const& { return std::get_if<ErrorValue>(&v_); }
  const std::string* text() const&& = delete;
  const DateTime* date() const&& = delete;
  const std::int64_t* integer() const&& = delete;
  const Bytes* bytes() const&& = delete;
  const ErrorValue* error() const&& = delete;
  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  bool is_date() const { return std::holds_alternative<DateTime>(v_); }
  const Storage& storage() const { return v_; }

  // The value's text form: text as is, a date as local timestamp text, numbers in decimal,
  // "True"/"False", bytes as lowercase hex, an error as its code, empty as "".
  std::string to_text() const;
  bool operator==(const Value&) const = default;

 private:
  Storage v_;
};

// Outlook's item classes (Item.Class) and default folders (GetDefaultFolder).
namespace item_class {
inline constexpr int kAppointment = 26;
inline constexpr int kContact = 40;
inline constexpr int kJournal = 42;
inline constexpr int kMail = 43;
inline constexpr int kNote = 44;
inline constexpr int kPost = 45;
inline constexpr int kReport = 46;
inline constexpr int kTask = 48;
inline constexpr int kMeetingRequest = 53;
inline constexpr int kDistributionList = 69;
}  // namespace item_class
inline constexpr int kFolderSentMail = 5;
inline constexpr int kFolderInbox = 6;

// Recipient.Type values.
inline constexpr int kRecipientTo = 1;
inline constexpr int kRecipientCc = 2;
inline constexpr int kRecipientBcc = 3;

// DASL names of the properties callers read through PropertyAccessor (matched ignoring case).
inline constexpr const char* kPropMessageId =
    "http://schemas.microsoft.com/mapi/proptag/0x1035001F";
inline constexpr const char* kPropInReplyTo =
    "http://schemas.microsoft.com/mapi/proptag/0x1042001F";
inline constexpr const char* kPropConversationIndex =
    "http://schemas.microsoft.com/mapi/proptag/0x00710102";
inline constexpr const char* kPropReferences =
    "http://schemas.microsoft.com/mapi/string/{00020386-0000-0000-C000-000000000046}/References";
inline constexpr const char* kPropBodySize = "http://schemas.microsoft.com/mapi/proptag/0x0E780003";
// The mailbox-file layer's evidence values, which Outlook has no property for: lowercase hex
// texts of the message's SHA-256 and MD5 (of its source bytes, or a PST's canonical form) and
// its duplicate hash; and the SHA-256 of each attachment, in the order of Attachments,
// separated by one blank, "-" for an attachment without a byte stream.
inline constexpr const char* kPropSourceSha256 = "urn:kivrel:evidence:sha256";
inline constexpr const char* kPropSourceMd5 = "urn:kivrel:evidence:md5";
inline constexpr const char* kPropDuplicateHash = "urn:kivrel:evidence:duplicate-hash";
inline constexpr const char* kPropAttachmentHashes = "urn:kivrel:evidence:attachment-sha256";

namespace backend {
class ApplicationBackend;
class NamespaceBackend;
class StoresBackend;
class StoreBackend;
class FoldersBackend;
class FolderBackend;
class ItemsBackend;
class ItemBackend;
class RecipientsBackend;
class RecipientBackend;
class AttachmentsBackend;
class AttachmentBackend;
class PropertyAccessorBackend;
}  // namespace backend

// Common part of every handle: the backend object and the thread it belongs to.
template <typename B>
class Handle {
 public:
  Handle() = default;
  Handle(std::shared_ptr<B> impl, std::thread::id owner) : impl_(std::move(impl)), owner_(owner) {}
  // False for a handle that refers to nothing (Folder::Parent of a top folder).
  explicit operator bool() const { return impl_ != nullptr; }
  const std::shared_ptr<B>& backend() const { return impl_; }
  std::thread::id owner() const { return owner_; }

 protected:
  // Checks the session and the thread, then hands out the backend object.
  B& use() const;

 private:
  std::shared_ptr<B> impl_;
  std::thread::id owner_;
};

// Range-for over a 1-based collection, calling Item(1) .. Item(Count()). Count is read once,
// when the loop starts.
template <typename C, typename E>
class IndexIterator {
 public:
  using value_type = E;
  using difference_type = std::ptrdiff_t;
  IndexIterator() = default;
  IndexIterator(const C* c, long i) : c_(c), i_(i) {}
  E operator*() const { return c_->Item(i_); }
  IndexIterator& operator++() {
    ++i_;
    return *this;
  }
  IndexIterator operator++(int) {
    auto t = *this;
    ++i_;
    return t;
  }
  bool operator==(const IndexIterator& o) const { return i_ == o.i_; }

 private:
  const C* c_ = nullptr;
  long i_ = 0;
};

namespace detail {
// Throws hresult::kCoNotInitialized without a session on this thread, hresult::kWrongThread
// when the object belongs to another thread.
void check_thread(std::thread::id owner);
[[noreturn]] void throw_null_handle();
}  // namespace detail

template <typename B>
B& Handle<B>::use() const {
  detail::check_thread(owner_);
  if (!impl_) detail::throw_null_handle();
  return *impl_;
}

class Namespace;
class Store;
class Folder;
class Item;

class PropertyAccessor : public Handle<backend::PropertyAccessorBackend> {
 public:
  using Handle::Handle;
  // One slot per name, in order; a property that cannot be read gives an ErrorValue in its
  // slot instead of failing the call.
  std::vector<Value> GetProperties(const std::vector<std::string>& names) const;
  // Throws OutlookError (hresult::kNotFound) when the property is missing.
  Value GetProperty(std::string_view name) const;
};

class Recipient : public Handle<backend::RecipientBackend> {
 public:
  using Handle::Handle;
  Value Name() const;
  Value Address() const;
  Value Type() const;  // kRecipientTo, kRecipientCc or kRecipientBcc
};

class Recipients : public Handle<backend::RecipientsBackend> {
 public:
  using Handle::Handle;
  long Count() const;
  outlook::Recipient Item(long index) const;  // 1-based
  IndexIterator<Recipients, outlook::Recipient> begin() const { return {this, 1}; }
  IndexIterator<Recipients, outlook::Recipient> end() const { return {this, Count() + 1}; }
};

class Attachment : public Handle<backend::AttachmentBackend> {
 public:
  using Handle::Handle;
  Value FileName() const;
  Value Size() const;  // decoded size in bytes
};

class Attachments : public Handle<backend::AttachmentsBackend> {
 public:
  using Handle::Handle;
  long Count() const;
  outlook::Attachment Item(long index) const;  // 1-based
  IndexIterator<Attachments, outlook::Attachment> begin() const { return {this, 1}; }
  IndexIterator<Attachments, outlook::Attachment> end() const { return {this, Count() + 1}; }
};

class Item : public Handle<backend::ItemBackend> {
 public:
  using Handle::Handle;
  Value Class() const;  // item_class::kMail for mail
  Value EntryID() const;
  Value Subject() const;
  Value SenderName() const;
  Value SenderEmailAddress() const;
  Value SentOn() const;        // DateTime, or empty when the message has no date
  Value ReceivedTime() const;  // DateTime, or empty
  Value Body() const;          // plain-text body
  outlook::Recipients Recipients() const;
  outlook::Attachments Attachments() const;
  outlook::PropertyAccessor PropertyAccessor() const;
  // Shows the message with the desktop's default handler; throws when that is impossible.
  void Display() const;
};

class Items : public Handle<backend::ItemsBackend> {
 public:
  using Handle::Handle;
  long Count() const;
  outlook::Item Item(long index) const;  // 1-based, in the current sort order
  // property is "[SentOn]" or "[ReceivedTime]"; newest first when descending. Undated items
  // come last. Other properties throw hresult::kInvalidArg.
  void Sort(std::string_view property, bool descending) const;
  IndexIterator<Items, outlook::Item> begin() const { return {this, 1}; }
  IndexIterator<Items, outlook::Item> end() const { return {this, Count() + 1}; }
};

class Folders : public Handle<backend::FoldersBackend> {
 public:
  using Handle::Handle;
  long Count() const;
  outlook::Folder Item(long index) const;             // 1-based
  outlook::Folder Item(std::string_view name) const;  // by display name, ignoring case;
                                                      // throws hresult::kNotFound
  IndexIterator<Folders, outlook::Folder> begin() const { return {this, 1}; }
  IndexIterator<Folders, outlook::Folder> end() const { return {this, Count() + 1}; }
};

class Folder : public Handle<backend::FolderBackend> {
 public:
  using Handle::Handle;
  std::string Name() const;
  outlook::Folders Folders() const;
  outlook::Items Items() const;  // a new collection in the mailbox's own order each call
  std::string StoreID() const;
  // The parent folder; a handle to nothing for a store's top folder.
  Folder Parent() const;
  outlook::Store Store() const;
};

class Store : public Handle<backend::StoreBackend> {
 public:
  using Handle::Handle;
  std::string DisplayName() const;
  std::string FilePath() const;  // empty for a store without a data file
  std::string StoreID() const;
  Folder GetRootFolder() const;
};

class Stores : public Handle<backend::StoresBackend> {
 public:
  using Handle::Handle;
  long Count() const;
  outlook::Store Item(long index) const;  // 1-based
  IndexIterator<Stores, outlook::Store> begin() const { return {this, 1}; }
  IndexIterator<Stores, outlook::Store> end() const { return {this, Count() + 1}; }
};

class Namespace : public Handle<backend::NamespaceBackend> {
 public:
  using Handle::Handle;
  outlook::Stores Stores() const;
  Store DefaultStore() const;
  outlook::Folders Folders() const;  // one top folder per store
  bool Offline() const;
  void SetOffline(bool offline) const;
  // No profile, no password, no dialog, a new session: what callers pass.
  void Logon(std::string_view profile = "", std::string_view password = "",
             bool show_dialog = false, bool new_session = true) const;
  Folder GetDefaultFolder(int folder_type) const;  // kFolderInbox, kFolderSentMail
  // Throws hresult::kNotFound when the item is gone.
  Item GetItemFromID(std::string_view entry_id) const;
};

class Application : public Handle<backend::ApplicationBackend> {
 public:
  using Handle::Handle;
  Namespace GetNamespace(std::string_view type) const;  // "MAPI"; others throw kInvalidArg
  std::string Version() const;
};

}  // namespace kivrel::outlook
