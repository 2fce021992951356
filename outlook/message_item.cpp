/*
 * Presents one loaded message through the backend interfaces for items, recipients, attachments
 * and property accessors. MessageItem holds the folder, the reference and the load result, and its
 * message fields are read through data(), which throws if loading failed. The recipient,
 * attachment and accessor objects it hands out share ownership of the MessageData, so they stay
 * valid after the item is gone. message_property answers DASL names from that same data, and
 * message_location recovers the folder and reference for callers that hold just an ItemBackend.
 */
#include "outlook/message_item.h"

#include "foundation/unicode_text.h"
#include "outlook/text_util.h"

namespace kivrel::outlook::files {

namespace {

using namespace backend;

// An absent time becomes a default-constructed Value. A stored 0 is a real time, the start of
// 1970, and is converted like the others.
Value date_value(const std::optional<std::int64_t>& t) {
  if (!t) return {};
  return Value(DateTime::from_unix(*t));
}

[[noreturn]] void index_out_of_range() {
  throw OutlookError(hresult::kInvalidArg, "Array index out of bounds.");
}

// Holds a plain pointer to one element of m_->recipients. The shared pointer beside it keeps that
// vector alive, and the data is const here, so the pointer stays valid after the list object is
// destroyed.
class AddressBackend : public RecipientBackend {
 public:
  AddressBackend(std::shared_ptr<const MessageData> m, const AddressData* a)
      : m_(std::move(m)), a_(a) {}
  // A recipient without a display name shows its address instead.
  Value Name() override { return Value(a_->name.empty() ? a_->address : a_->name); }
  Value Address() override { return Value(a_->address); }
  Value Type() override { return Value(a_->type); }

 private:
  std::shared_ptr<const MessageData> m_;  // keeps a_ alive
  const AddressData* a_;
};

class AddressListBackend : public RecipientsBackend {
 public:
  explicit AddressListBackend(std::shared_ptr<const MessageData> m) : m_(std::move(m)) {}
  long Count() override { return static_cast<long>(m_->recipients.size()); }
  std::shared_ptr<RecipientBackend> Item(long i) override {
    // Indexes start at 1: with three recipients, 1 to 3 are valid and 3 reads element 2. The check
    // must come before the cast, because i - 1 for an index of 0 would wrap to a huge size_t.
    if (i < 1 || i > Count()) index_out_of_range();
    return std::make_shared<AddressBackend>(m_, &m_->recipients[static_cast<std::size_t>(i - 1)]);
  }

 private:
  std::shared_ptr<const MessageData> m_;
};

// Same ownership scheme as AddressBackend: a_ points into the attachments of the message that m_
// keeps alive.
class FileBackend : public AttachmentBackend {
 public:
  FileBackend(std::shared_ptr<const MessageData> m, const AttachmentData* a)
      : m_(std::move(m)), a_(a) {}
  Value FileName() override { return Value(a_->file_name); }
  Value Size() override { return Value(a_->size); }

 private:
  std::shared_ptr<const MessageData> m_;
  const AttachmentData* a_;
};

class FileListBackend : public AttachmentsBackend {
 public:
  explicit FileListBackend(std::shared_ptr<const MessageData> m) : m_(std::move(m)) {}
  long Count() override { return static_cast<long>(m_->attachments.size()); }
  std::shared_ptr<AttachmentBackend> Item(long i) override {
    // Same 1-based range as the recipient list, and likewise checked before the cast.
    if (i < 1 || i > Count()) index_out_of_range();
    return std::make_shared<FileBackend>(m_, &m_->attachments[static_cast<std::size_t>(i - 1)]);
  }

 private:
  std::shared_ptr<const MessageData> m_;
};

class MessageAccessor : public PropertyAccessorBackend {
 public:
  explicit MessageAccessor(std::shared_ptr<const MessageData> m) : m_(std::move(m)) {}
  // Gives one result per requested name, in the order asked. An unknown name puts an ErrorValue in
  // its slot instead of throwing, so the caller can match results to names by position.
  std::vector<Value> GetProperties(const std::vector<std::string>& names) override {
    std::vector<Value> out;
    out.reserve(names.size());
    for (auto& n : names) {
      auto v = message_property(*m_, n);
      out.push_back(v ? std::move(*v) : Value(ErrorValue{hresult::kNotFound}));
    }
    return out;
  }
  // Unlike GetProperties, a missing property throws here, as there is no list position to carry
  // the error.
  Value GetProperty(std::string_view name) override {
    auto v = message_property(*m_, name);
    if (!v)
      throw OutlookError(hresult::kNotFound, "The property \"" + std::string(name) +
                                                 "\" is unknown or cannot be found.");
    return std::move(*v);
  }

 private:
  std::shared_ptr<const MessageData> m_;
};

// Can be built over a failed load: m_.data is then null, and the error appears when a field is
// first read, not at construction.
class MessageItem : public ItemBackend {
 public:
  MessageItem(std::shared_ptr<SourceFolder> folder, MessageRef ref, LoadedMessage m)
      : folder_(std::move(folder)), ref_(std::move(ref)), m_(std::move(m)) {}
  Value Class() override { return Value(data().klass); }
  // Comes from the reference, not from the loaded data, so it works even when the message could
  // not be loaded.
  Value EntryID() override { return Value(ref_.entry_id); }
  Value Subject() override { return Value(data().subject); }
  Value SenderName() override { return Value(data().sender_name); }
  Value SenderEmailAddress() override { return Value(data().sender_address); }
  Value SentOn() override { return date_value(data().sent_on); }
  Value ReceivedTime() override { return date_value(data().received_time); }
  Value Body() override { return Value(data().body); }
  std::shared_ptr<RecipientsBackend> Recipients() override {
    // Called for its check alone. Without it a failed load would pass a null pointer to the list,
    // whose Count() dereferences it.
    data();
    return std::make_shared<AddressListBackend>(m_.data);
  }
  std::shared_ptr<AttachmentsBackend> Attachments() override {
    data();
    return std::make_shared<FileListBackend>(m_.data);
  }
  std::shared_ptr<PropertyAccessorBackend> PropertyAccessor() override {
    data();
    return std::make_shared<MessageAccessor>(m_.data);
  }
  void Display() override {
    // The folder may be null, and displaying is its job, so an item without one fails here.
    if (!folder_) throw OutlookError(hresult::kFail, "The item cannot be displayed.");
    folder_->display(ref_);
  }
  const std::shared_ptr<SourceFolder>& folder() const { return folder_; }
  const MessageRef& ref() const { return ref_; }

 private:
  // The gate to the message's fields. It throws the load error, or kCorruptData if the load left
  // no result code, so code after it can rely on m_.data.
  const MessageData& data() {
    if (!m_.data) throw OutlookError(m_.hresult ? m_.hresult : hresult::kCorruptData, m_.error);
    return *m_.data;
  }
  std::shared_ptr<SourceFolder> folder_;
  MessageRef ref_;
  LoadedMessage m_;
};

// Keeps absent and empty apart: no string means the property does not exist, while an empty string
// is a property with empty text.
std::optional<Value> text_or_none(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return Value(*s);
}

std::optional<Value> evidence_property(const MessageData& m, std::string_view n) {
  if (n == kPropSourceSha256) return text_or_none(m.sha256);
  if (n == kPropSourceMd5) return text_or_none(m.md5);
  if (n == kPropDuplicateHash) return text_or_none(m.duplicate_hash);
  if (n == kPropAttachmentHashes) {
    if (!m.sha256) return std::nullopt;  // a message read without its evidence values
    std::string list;
    for (const AttachmentData& a : m.attachments) {
      // Each attachment gets one entry, "-" if it has no hash, so the position in the list tells
      // which attachment is meant. Three attachments with the second unhashed give "h1 - h3". A
      // message with no attachments gives empty text, not a missing property.
      if (!list.empty()) list += ' ';
      list += a.sha256.value_or("-");
    }
    return Value(std::move(list));
  }
  return std::nullopt;
}

}  // namespace

std::optional<Value> message_property(const MessageData& m, std::string_view name) {
  // The evidence names as the layer spells them, read for every message: no lowering.
  if (name.starts_with("urn:kivrel:evidence:")) return evidence_property(m, name);
  // The names below are matched in lower case, so literals added to these comparisons must be
  // lower case too.
  std::string n = unicode::lower(name);
  static const std::string kTag = "http://schemas.microsoft.com/mapi/proptag/0x";
  // Takes exactly eight characters after "0x": four for the property id, four for its type.
  // "0x1035001F" splits into id "1035" and type "001f" and returns the message id. Tags of another
  // length match nothing further down and end as nullopt.
  if (n.rfind(kTag, 0) == 0 && n.size() == kTag.size() + 8) {
    std::string id = n.substr(kTag.size(), 4);
    std::string type = n.substr(kTag.size() + 4);
    // MAPI has two string types, Unicode (001f) and 8-bit (001e); both are answered with the same
    // text.
    bool text = type == "001f" || type == "001e";
    if (id == "1035" && text) return text_or_none(m.message_id);
    if (id == "1042" && text) return text_or_none(m.in_reply_to);
    if (id == "1039" && text) return text_or_none(m.references);
    if (id == "0071" && type == "0102") {
      // A binary property, so it is matched by type 0102 and not by the text types.
      if (!m.conversation_index) return std::nullopt;
      return Value(*m.conversation_index);
    }
    if (id == "0e78" && type == "0003") return Value(static_cast<std::int64_t>(m.body.size()));
    if (id == "0037" && text) return Value(m.subject);
    if (id == "0c1a" && text) return Value(m.sender_name);
    if (id == "0c1f" && text) return Value(m.sender_address);
    return std::nullopt;
  }
  // Reached when the prefix was written in another letter case; the exact spelling has already
  // returned above.
  if (n.rfind("urn:kivrel:evidence:", 0) == 0) return evidence_property(m, n);
  static const std::string kInternetHeaders =
      "http://schemas.microsoft.com/mapi/string/{00020386-0000-0000-c000-000000000046}/";
  if (n.rfind(kInternetHeaders, 0) == 0) {
    std::string rest = n.substr(kInternetHeaders.size());
    // Cuts a trailing type, so "references/0x0000001f" is looked up as "references".
    if (auto slash = rest.find('/'); slash != std::string::npos) rest.resize(slash);  // type suffix
    if (rest == "references") return text_or_none(m.references);
    if (rest == "message-id") return text_or_none(m.message_id);
    if (rest == "in-reply-to") return text_or_none(m.in_reply_to);
  }
  return std::nullopt;
}

// Does not look at whether the load succeeded; a failed one still yields an item, which reports
// its error on reading.
std::shared_ptr<ItemBackend> make_message_item(std::shared_ptr<SourceFolder> folder, MessageRef ref,
                                               LoadedMessage message) {
  return std::make_shared<MessageItem>(std::move(folder), std::move(ref), std::move(message));
}

// On false, folder and ref are left untouched. On true, folder can still be null if the item was
// made without one, so callers need to test it as well.
bool message_location(ItemBackend& item, std::shared_ptr<SourceFolder>& folder, MessageRef& ref) {
  auto* m = dynamic_cast<MessageItem*>(&item);
  if (!m) return false;
  folder = m->folder();
  ref = m->ref();
  return true;
}

}  // namespace kivrel::outlook::files
