#pragma once

// A scripted Outlook for tests: an in-memory profile that a test builds (or reads from a small
// JSON fixture) and that can make any member fail with a chosen HRESULT and text, answer with a
// value of another type, or leave a property missing.
//
// The test owns the FakeProfile through a shared_ptr; the installation reads it live, so a test
// may change it between calls. Failures are keyed by member name in each object's `faults`:
//   profile:    "create_application", "GetNamespace", "Version", "Stores", "Stores.Count",
//               "Stores.Item", "DefaultStore", "Folders", "Folders.Count", "Folders.Item",
//               "Offline", "SetOffline", "Logon", "GetDefaultFolder", "GetItemFromID"
//   store:      "DisplayName", "FilePath", "StoreID", "GetRootFolder", "Stores.Item" (this
//               store's slot in the Stores collection fails)
//   folder:     "Name", "Folders", "Folders.Count", "Folders.Item", "Items", "Items.Count",
//               "Items.Item", "Sort", "StoreID", "Parent", "Store"
//   item:       "Class", "EntryID", "Subject", "SenderName", "SenderEmailAddress", "SentOn",
//               "ReceivedTime", "Body", "Recipients", "Attachments", "PropertyAccessor",
//               "GetProperties", "GetProperty", "Display"
//   recipient:  "Name", "Address", "Type";  attachment: "FileName", "Size"
// A value of another type is set directly: item.subject = Value(42). A missing property is
// simply absent from item.properties (GetProperties gives ErrorValue, GetProperty throws).

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "outlook/installation.h"
#include "outlook/outlook.h"

namespace kivrel::outlook::fake {

struct FakeFailure {
  std::int32_t hresult = hresult::kFail;
  std::string text = "The operation failed.";
};

using FakeFaults = std::map<std::string, FakeFailure, std::less<>>;

struct FakeRecipient {
  Value name, address, type = Value(kRecipientTo);
  FakeFaults faults;
};

struct FakeAttachment {
  Value file_name, size;
  FakeFaults faults;
};

struct FakeItem {
  Value klass = Value(item_class::kMail);  // Class
  Value entry_id, subject, sender_name, sender_email_address, sent_on, received_time, body;
  std::vector<FakeRecipient> recipients;
  std::vector<FakeAttachment> attachments;
  // By DASL name, matched ignoring case.
  std::map<std::string, Value> properties;
  FakeFaults faults;
  int display_calls = 0;  // counts successful Display() calls
};

struct FakeFolder {
  std::string name;
  std::vector<std::shared_ptr<FakeItem>> items;  // Outlook's own order
  std::vector<std::shared_ptr<FakeFolder>> folders;
  FakeFaults faults;

  FakeFolder& add_folder(std::string folder_name);
  FakeItem& add_item();
  // The descendant at a "/" path of names (exact), or null.
  FakeFolder* find(std::string_view path);
};

struct FakeStore {
  std::string display_name;
  std::string file_path;
  std::string store_id;  // empty: derived from the display name
  // The store's top folder; its name is the store's display name unless set.
  std::shared_ptr<FakeFolder> root = std::make_shared<FakeFolder>();
  FakeFaults faults;
};

struct FakeProfile {
  bool running = true;
  bool new_outlook_active = false;
  std::string version = "16.0.0.0";
  bool offline = false;
  // Offline reads that still answer true after SetOffline(false) (a slow reconnect).
  int offline_reads_before_online = 0;
  std::vector<std::shared_ptr<FakeStore>> stores;
  int default_store = 1;  // 1-based; 0 means DefaultStore fails
  FakeFaults faults;
  int logon_calls = 0;

  FakeStore& add_store(std::string display_name, std::string file_path = "");
};

std::shared_ptr<Installation> fake_installation(std::shared_ptr<FakeProfile> profile);

// A profile from JSON, for fixtures:
// {"running": true, "version": "16.0", "stores": [{"display_name": "me@x", "file_path": "/a.ost",
//   "faults": {"DisplayName": {"hresult": -2147023174, "text": "..."}},
//   "folders": [{"name": "Inbox", "folders": [...], "faults": {...},
//     "items": [{"subject": "Hi", "sender_name": "A", "sender_email_address": "a@x",
//                "sent_on": "2024-05-01T10:00:00", "received_time": "...", "body": "...",
//                "entry_id": "E1", "class": 43,
//                "recipients": [{"name": "B", "address": "b@x", "type": 1}],
//                "attachments": [{"file_name": "a.pdf", "size": 10}],
//                "properties": {"http://...0x1035001F": "<id@x>"}, "faults": {...}}]}]}]}
// Dates are local timestamp texts; property values of the form {"bytes": "a0b1"} are binary.
// Throws std::runtime_error on malformed input.
std::shared_ptr<FakeProfile> fake_profile_from_json(std::string_view json);

}  // namespace kivrel::outlook::fake
