/*
 * Defines the abstract classes a mailbox implementation fills in, arranged as a tree walked from
 * the top. An application gives a namespace, which leads to stores and folders; folders lead to
 * items, and items to their recipients, attachments and extra properties. Objects are handed out
 * as shared_ptrs, so a caller can keep a child without holding its collection. Collections share
 * one shape, Count() with Item(index).
 */
#pragma once

// What an implementation of the mailbox layer provides behind the handles of outlook.h. The
// handles check session and thread; backends only answer. Any function may throw OutlookError.
// Nullable results (Parent) are null shared_ptrs.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "outlook/outlook.h"

namespace kivrel::outlook::backend {

class PropertyAccessorBackend {
 public:
  virtual ~PropertyAccessorBackend() = default;
  // Takes several names at once, so an implementation can answer them in one round trip where
  // GetProperty would need one for each.
  virtual std::vector<Value> GetProperties(const std::vector<std::string>& names) = 0;
  virtual Value GetProperty(std::string_view name) = 0;
};

class RecipientBackend {
 public:
  virtual ~RecipientBackend() = default;
  virtual Value Name() = 0;
  virtual Value Address() = 0;
  virtual Value Type() = 0;
};

class RecipientsBackend {
 public:
  virtual ~RecipientsBackend() = default;
  virtual long Count() = 0;
  virtual std::shared_ptr<RecipientBackend> Item(long index) = 0;
};

class AttachmentBackend {
 public:
  virtual ~AttachmentBackend() = default;
  virtual Value FileName() = 0;
  virtual Value Size() = 0;
};

class AttachmentsBackend {
 public:
  virtual ~AttachmentsBackend() = default;
  virtual long Count() = 0;
  virtual std::shared_ptr<AttachmentBackend> Item(long index) = 0;
};

class ItemBackend {
 public:
  virtual ~ItemBackend() = default;
  virtual Value Class() = 0;
  virtual Value EntryID() = 0;
  virtual Value Subject() = 0;
  virtual Value SenderName() = 0;
  virtual Value SenderEmailAddress() = 0;
  virtual Value SentOn() = 0;
  virtual Value ReceivedTime() = 0;
  virtual Value Body() = 0;
  virtual std::shared_ptr<RecipientsBackend> Recipients() = 0;
  virtual std::shared_ptr<AttachmentsBackend> Attachments() = 0;
  virtual std::shared_ptr<PropertyAccessorBackend> PropertyAccessor() = 0;
  virtual void Display() = 0;
};

class ItemsBackend {
 public:
  virtual ~ItemsBackend() = default;
  virtual long Count() = 0;
  virtual std::shared_ptr<ItemBackend> Item(long index) = 0;
  // Returns nothing, so the new order shows only through this object. Keep the pointer and read
  // Item() from it: nothing here promises that another FolderBackend::Items() call gives the
  // sorted collection.
  virtual void Sort(std::string_view property, bool descending) = 0;
};

// Folders, folder collections and stores refer to each other; a shared_ptr return type needs only
// the declared name.
class FolderBackend;
class StoreBackend;

class FoldersBackend {
 public:
  virtual ~FoldersBackend() = default;
  virtual long Count() = 0;
  virtual std::shared_ptr<FolderBackend> Item(long index) = 0;
  // Both overloads are pure, so an implementation must supply the lookup by position and the one
  // by name.
  virtual std::shared_ptr<FolderBackend> Item(std::string_view name) = 0;
};

class FolderBackend {
 public:
  virtual ~FolderBackend() = default;
  virtual std::string Name() = 0;
  virtual std::shared_ptr<FoldersBackend> Folders() = 0;
  virtual std::shared_ptr<ItemsBackend> Items() = 0;
  virtual std::string StoreID() = 0;
  virtual std::shared_ptr<FolderBackend> Parent() = 0;
  virtual std::shared_ptr<StoreBackend> Store() = 0;
};

class StoreBackend {
 public:
  virtual ~StoreBackend() = default;
  virtual std::string DisplayName() = 0;
  virtual std::string FilePath() = 0;
  virtual std::string StoreID() = 0;
  virtual std::shared_ptr<FolderBackend> GetRootFolder() = 0;
};

class StoresBackend {
 public:
  virtual ~StoresBackend() = default;
  virtual long Count() = 0;
  virtual std::shared_ptr<StoreBackend> Item(long index) = 0;
};

class NamespaceBackend {
 public:
  virtual ~NamespaceBackend() = default;
  virtual std::shared_ptr<StoresBackend> Stores() = 0;
  virtual std::shared_ptr<StoreBackend> DefaultStore() = 0;
  virtual std::shared_ptr<FoldersBackend> Folders() = 0;
  virtual bool Offline() = 0;
  virtual void SetOffline(bool offline) = 0;
  // With no return value, a failed logon can only be reported by throwing. The string_views are
  // borrowed for the call; an implementation that keeps them must copy the text.
  virtual void Logon(std::string_view profile, std::string_view password, bool show_dialog,
                     bool new_session) = 0;
  virtual std::shared_ptr<FolderBackend> GetDefaultFolder(int folder_type) = 0;
  // Takes plain text, while ItemBackend::EntryID() returns a Value, so the caller has to extract
  // the string first.
  virtual std::shared_ptr<ItemBackend> GetItemFromID(std::string_view entry_id) = 0;
};

class ApplicationBackend {
 public:
  virtual ~ApplicationBackend() = default;
  virtual std::shared_ptr<NamespaceBackend> GetNamespace(std::string_view type) = 0;
  virtual std::string Version() = 0;
};

}  // namespace kivrel::outlook::backend
