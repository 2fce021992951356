/*
 * Carries out the handle classes of the object model, along with their error type, session count
 * and value texts. Nearly every member takes the same path: use() checks the session and the
 * thread, the backend does the work, and a returned object is wrapped with the owner of the handle
 * it came from. One thread id thus passes from the Application down to each recipient and
 * attachment. A ComSession must be alive on the thread before the first such call.
 */
#include "outlook/outlook.h"

#include <cstdio>
#include <ctime>

#include "outlook/backend.h"

namespace kivrel::outlook {

namespace {

// Counts the live sessions of this thread alone, so it needs no lock, and a session on one thread
// does not open another.
thread_local int t_sessions = 0;

// Gives for example "(-2147467259, 'The object does not exist.')". Quotes inside text are not
// escaped.
std::string describe(std::int32_t hresult, const std::string& text) {
  // Appended piece by piece: gcc 12 warns falsely (-Wrestrict) on a chain of operator+.
  std::string out = "(";
  out.append(std::to_string(hresult)).append(", '").append(text).append("')");
  return out;
}

}  // namespace

// The base class is initialised first, so describe reads text before it is moved into text_.
OutlookError::OutlookError(std::int32_t hresult, std::string text)
    : std::runtime_error(describe(hresult, text)), hresult_(hresult), text_(std::move(text)) {}

ComSession::ComSession() {
  // A count rather than a flag, so that the end of an inner session leaves the outer one active.
  ++t_sessions;
}
ComSession::~ComSession() {
  --t_sessions;
}
bool ComSession::active() {
  return t_sessions > 0;
}

namespace detail {

void check_thread(std::thread::id owner) {
  // The session is tested first: a thread without one gets kCoNotInitialized even for an object of
  // another thread. Handles also stop working on their own thread once its last session ends.
  if (t_sessions <= 0)
    throw OutlookError(hresult::kCoNotInitialized, "CoInitialize has not been called.");
  // A default thread id means no owner and passes. A default-made handle therefore gets through to
  // use()'s null test and fails there with kFail.
  if (owner != std::thread::id{} && owner != std::this_thread::get_id())
    throw OutlookError(hresult::kWrongThread,
                       "The application called an interface that was marshalled for a different "
                       "thread.");
}

void throw_null_handle() {
  throw OutlookError(hresult::kFail, "The object does not exist.");
}

}  // namespace detail

DateTime DateTime::from_unix(std::int64_t seconds, int microsecond) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // localtime_r writes to our own tm, so threads do not share a buffer. The zone is not kept: when
  // clocks go back, two instants an hour apart give the same fields.
  localtime_r(&t, &tm);
  // tm counts years from 1900 and months from 0, so 70 and 0 become 1970 and 1. microsecond is
  // passed on as given.
  return DateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min,         tm.tm_sec,     microsecond};
}

std::string DateTime::to_text() const {
  char buf[48];
  // The fraction is padded to six digits, so 5 microseconds read ".000005" and not ".5".
  if (microsecond != 0)
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06d", year, month, day, hour,
                  minute, second, microsecond);
  else
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute,
                  second);
  return buf;
}

std::string Value::to_text() const {
  // One overload for each type in Storage; a type added there needs one here too. The text does
  // not tell types apart: an ErrorValue reads like an integer with the same number.
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const DateTime& d) const { return d.to_text(); }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      char buf[64];
      // 17 significant digits are enough to read the same double back, at the price of texts such
      // as 0.10000000000000001 for 0.1.
      std::snprintf(buf, sizeof buf, "%.17g", d);
      return buf;
    }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(const Bytes& b) const {
      static const char* kHex = "0123456789abcdef";
      std::string out;
      out.reserve(b.size() * 2);
      for (auto c : b) {
        // High half first: byte 0xAF gives "af".
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
      return out;
    }
    std::string operator()(const ErrorValue& e) const { return std::to_string(e.code); }
    std::string operator()(const OtherValue& o) const { return o.description; }
  };
  return std::visit(Visitor{}, v_);
}

// Handles: check the thread, call the backend, wrap what comes back for the same thread.

std::vector<Value> PropertyAccessor::GetProperties(const std::vector<std::string>& names) const {
  // use() runs on every call, since the session may have ended since the last one.
  return use().GetProperties(names);
}
Value PropertyAccessor::GetProperty(std::string_view name) const {
  return use().GetProperty(name);
}

Value Recipient::Name() const {
  return use().Name();
}
Value Recipient::Address() const {
  return use().Address();
}
Value Recipient::Type() const {
  return use().Type();
}
long Recipients::Count() const {
  return use().Count();
}
Recipient Recipients::Item(long index) const {
  // The child gets this handle's owner, not the current thread's id. The two differ only for a
  // handle without an owner, whose children then have none either.
  return {use().Item(index), owner()};
}

Value Attachment::FileName() const {
  return use().FileName();
}
Value Attachment::Size() const {
  return use().Size();
}
long Attachments::Count() const {
  return use().Count();
}
Attachment Attachments::Item(long index) const {
  return {use().Item(index), owner()};
}

// The handle stores no property values, so each of these members asks the backend again. They
// return Value because a property can be empty: test the type before using it.
Value Item::Class() const {
  return use().Class();
}
Value Item::EntryID() const {
  return use().EntryID();
}
Value Item::Subject() const {
  return use().Subject();
}
Value Item::SenderName() const {
  return use().SenderName();
}
Value Item::SenderEmailAddress() const {
  return use().SenderEmailAddress();
}
Value Item::SentOn() const {
  return use().SentOn();
}
Value Item::ReceivedTime() const {
  return use().ReceivedTime();
}
Value Item::Body() const {
  return use().Body();
}
// The return type here is the class, though the member has the same name. Inside the class body
// that name means the member, which is why the header writes outlook::Recipients.
Recipients Item::Recipients() const {
  return {use().Recipients(), owner()};
}
Attachments Item::Attachments() const {
  return {use().Attachments(), owner()};
}
PropertyAccessor Item::PropertyAccessor() const {
  return {use().PropertyAccessor(), owner()};
}
void Item::Display() const {
  use().Display();
}

long Items::Count() const {
  return use().Count();
}
Item Items::Item(long index) const {
  return {use().Item(index), owner()};
}
// const covers only the handle. Copies share the backend collection, so a sort through one changes
// what Item(index) gives through the others.
void Items::Sort(std::string_view property, bool descending) const {
  use().Sort(property, descending);
}

long Folders::Count() const {
  return use().Count();
}
Folder Folders::Item(long index) const {
  return {use().Item(index), owner()};
}
Folder Folders::Item(std::string_view name) const {
  return {use().Item(name), owner()};
}

std::string Folder::Name() const {
  return use().Name();
}
Folders Folder::Folders() const {
  return {use().Folders(), owner()};
}
Items Folder::Items() const {
  // Keep the returned handle when sorting: each call gives a new collection, so
  // folder.Items().Sort(...) followed by another folder.Items() loses the order.
  return {use().Items(), owner()};
}
std::string Folder::StoreID() const {
  return use().StoreID();
}
Folder Folder::Parent() const {
  // For a top folder the backend pointer is null and the handle tests false. Check it before use,
  // or the next member call throws kFail; a loop up the tree ends there.
  return {use().Parent(), owner()};
}
Store Folder::Store() const {
  return {use().Store(), owner()};
}

std::string Store::DisplayName() const {
  return use().DisplayName();
}
std::string Store::FilePath() const {
  return use().FilePath();
}
std::string Store::StoreID() const {
  return use().StoreID();
}
Folder Store::GetRootFolder() const {
  return {use().GetRootFolder(), owner()};
}

long Stores::Count() const {
  return use().Count();
}
Store Stores::Item(long index) const {
  return {use().Item(index), owner()};
}

Stores Namespace::Stores() const {
  return {use().Stores(), owner()};
}
Store Namespace::DefaultStore() const {
  return {use().DefaultStore(), owner()};
}
Folders Namespace::Folders() const {
  return {use().Folders(), owner()};
}
bool Namespace::Offline() const {
  return use().Offline();
}
void Namespace::SetOffline(bool offline) const {
  // Changes the backend object, which copies of this handle share, so the new state is not private
  // to one handle.
  use().SetOffline(offline);
}
void Namespace::Logon(std::string_view profile, std::string_view password, bool show_dialog,
                      bool new_session) const {
  use().Logon(profile, password, show_dialog, new_session);
}
Folder Namespace::GetDefaultFolder(int folder_type) const {
  return {use().GetDefaultFolder(folder_type), owner()};
}
Item Namespace::GetItemFromID(std::string_view entry_id) const {
  // The item is tied to this namespace's thread, even when the id was obtained on another.
  return {use().GetItemFromID(entry_id), owner()};
}

Namespace Application::GetNamespace(std::string_view type) const {
  // The first step from an Application to its mailbox, where its owner starts to pass down to
  // everything reached from it.
  return {use().GetNamespace(type), owner()};
}
std::string Application::Version() const {
  return use().Version();
}

}  // namespace kivrel::outlook
