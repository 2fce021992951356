#pragma once

// What the mailbox-file implementation reads out of a source, before it becomes Outlook
// objects. A source (PST, Maildir, mbox, .eml folder) lists folders and message references;
// loading a reference gives MessageData. Objects here belong to one Application (one thread),
// except where a function says it may run on a worker thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "outlook/outlook.h"

namespace kivrel::outlook::files {

struct AddressData {
  std::string name, address;
  int type = kRecipientTo;
};

struct AttachmentData {
  std::string file_name;
  std::int64_t size = 0;
  // Of the decoded bytes, lowercase hex; unset when the attachment holds no byte stream (a
  // PST's embedded message or OLE object).
  std::optional<std::string> sha256 = std::nullopt;
};

// One message, fully read. Dates are seconds since the epoch (UTC); the item shows them in
// local time.
struct MessageData {
  int klass = item_class::kMail;
  std::string subject, sender_name, sender_address;
  std::optional<std::int64_t> sent_on, received_time;
  std::string body;  // plain text, UTF-8
  std::vector<AddressData> recipients;
  std::vector<AttachmentData> attachments;
  std::optional<std::string> message_id, in_reply_to, references;
  std::optional<Bytes> conversation_index;
  // Evidence, lowercase hex: SHA-256 and MD5 of the message's source bytes (a PST's canonical
  // form), and the duplicate hash over its normalised fields (outlook/evidence.h).
  std::optional<std::string> sha256, md5, duplicate_hash;
};

// The outcome of loading a message: its data, or why it could not be read (every read of such
// an item fails with this error, so callers skip it).
struct LoadedMessage {
  std::shared_ptr<const MessageData> data;
  std::int32_t hresult = 0;
  std::string error;
};

// Where one message lives inside its folder, and the dates it sorts by.
struct MessageRef {
  std::string path;                       // message file, or the mbox file
  std::uint64_t offset = 0;               // mbox: start of the message after the "From " line
  std::uint64_t length = 0;               // mbox: message length; 0 for whole files
  std::uint32_t node_id = 0;              // PST
  std::string entry_id;                   // opaque EntryID text
  std::optional<std::int64_t> file_time;  // mbox: the "From " line's date; set when listed
  // Filled by SourceFolder::scan_dates on the owning thread. Parse jobs on worker threads read
  // only the fields above, so a sort never races with parsing ahead.
  std::optional<std::int64_t> sent, received;
};

class StoreSource;

class SourceFolder {
 public:
  virtual ~SourceFolder() = default;
  virtual std::string name() = 0;
  // Subfolders in the mailbox's order; the result is cached by the folder.
  virtual const std::vector<std::shared_ptr<SourceFolder>>& children() = 0;
  // The folder's messages in the mailbox's own order (cached).
  virtual const std::vector<MessageRef>& messages() = 0;
  // Fills sent/received of every reference (cached; cheap the second time).
  virtual void scan_dates() = 0;
  // Whether load() may run on worker threads.
  virtual bool parallel_load() const { return false; }
  virtual LoadedMessage load(const MessageRef& ref) = 0;
  // Shows the message with the desktop's handler; throws OutlookError.
  virtual void display(const MessageRef& ref) = 0;
};

class StoreSource {
 public:
  virtual ~StoreSource() = default;
  virtual std::string display_name() = 0;
  virtual std::string file_path() = 0;
  virtual std::string store_id() = 0;
  virtual std::shared_ptr<SourceFolder> root() = 0;  // the store's top folder
  // The folder holding the item and its reference, or {nullptr, {}} when it is gone.
  virtual std::pair<std::shared_ptr<SourceFolder>, MessageRef> find(
      const std::string& entry_id) = 0;
};

// What a source needs from the layer around it.
class WorkerPool;

struct SourceOptions {
  std::vector<std::string> open_command;
  // For scanning dates in parallel; weak, since parse jobs keep their folder alive and the
  // pool must never be destroyed by one of its own threads.
  std::weak_ptr<WorkerPool> pool;
  // Where sources may keep their caches between runs; empty: nowhere.
  std::filesystem::path cache_directory;
};

// EntryIDs of mailbox-file items: opaque hex over the store id and a source's locator.
std::string make_entry_id(const std::string& store_id, const std::string& locator);
// The store id and locator of an EntryID made by make_entry_id; false for any other text.
bool parse_entry_id(std::string_view entry_id, std::string& store_id, std::string& locator);

// Opens a source read-only; throws OutlookError when it cannot be opened.
std::shared_ptr<StoreSource> open_source(const std::string& path, const std::string& display_name,
                                         const SourceOptions& options);

// A stable hex id for a canonical path.
std::string path_store_id(const std::string& canonical_path);

}  // namespace kivrel::outlook::files
