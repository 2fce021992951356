#pragma once

// Pieces the mailbox-file sources share.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "outlook/mail_model.h"

namespace kivrel::outlook::files {

// IMAP's modified UTF-7 folder names ("Entw&APw-rfe") to UTF-8; other text unchanged.
std::string decode_mutf7(std::string_view name);

// Runs fill(ref) for every reference, spread over the pool when there is one.
void for_each_parallel(std::vector<MessageRef>& refs, const std::weak_ptr<WorkerPool>& pool,
                       const std::function<void(MessageRef&)>& fill);

// A folder whose content the source fills in: name, children, and message list.
class BasicFolder : public SourceFolder {
 public:
  explicit BasicFolder(std::string name) : name_(std::move(name)) {}
  std::string name() override { return name_; }
  const std::vector<std::shared_ptr<SourceFolder>>& children() override { return children_; }
  void add_child(std::shared_ptr<SourceFolder> c) { children_.push_back(std::move(c)); }
  std::vector<std::shared_ptr<SourceFolder>>& mutable_children() { return children_; }

 private:
  std::string name_;
  std::vector<std::shared_ptr<SourceFolder>> children_;
};

// A folder without messages of its own (a store's top folder, a Maildir++ parent that has no
// directory).
class EmptyFolder : public BasicFolder {
 public:
  using BasicFolder::BasicFolder;
  const std::vector<MessageRef>& messages() override { return none_; }
  void scan_dates() override {}
  LoadedMessage load(const MessageRef&) override { return {}; }
  void display(const MessageRef&) override {}

 private:
  std::vector<MessageRef> none_;
};

// Walks a folder tree depth first; stops when visit returns true.
bool walk_folders(const std::shared_ptr<SourceFolder>& f,
                  const std::function<bool(const std::shared_ptr<SourceFolder>&)>& visit);

// Finds the message with entry_id in a store whose EntryIDs carry store_id and a locator whose
// first field names the folder: holds(folder, key) picks the folders that may hold it.
std::pair<std::shared_ptr<SourceFolder>, MessageRef> find_by_entry_id(
    const std::shared_ptr<SourceFolder>& root, const std::string& store_id,
    const std::string& entry_id,
    const std::function<bool(SourceFolder&, const std::string& key)>& holds);

// A store over the mailbox file or directory at ctx->root whose message folders are all
// FolderT: it keeps the context, its name (the file's own when none is given) and the top
// folder, which the subclass fills. An EntryID is looked for in the folders whose
// holds(key) says they may have it.
template <typename Context, typename FolderT>
class FileStoreSource : public StoreSource {
 public:
  FileStoreSource(std::shared_ptr<Context> ctx, std::string display_name)
      : ctx_(std::move(ctx)), name_(std::move(display_name)) {
    if (name_.empty()) name_ = ctx_->root.filename().string();
    root_ = std::make_shared<EmptyFolder>(name_);
  }

  std::string display_name() override { return name_; }
  std::string file_path() override { return ctx_->root.string(); }
  std::string store_id() override { return ctx_->store_id; }
  std::shared_ptr<SourceFolder> root() override { return root_; }

  std::pair<std::shared_ptr<SourceFolder>, MessageRef> find(const std::string& entry_id) override {
    return find_by_entry_id(root_, ctx_->store_id, entry_id,
                            [](SourceFolder& f, const std::string& key) {
                              auto* folder = dynamic_cast<FolderT*>(&f);
                              return folder && folder->holds(key);
                            });
  }

 protected:
  std::shared_ptr<Context> ctx_;
  std::string name_;
  std::shared_ptr<EmptyFolder> root_;
};

std::shared_ptr<StoreSource> open_directory_source(const std::string& path, const std::string& kind,
                                                   const std::string& display_name,
                                                   const SourceOptions& options);
std::shared_ptr<StoreSource> open_mbox_source(const std::string& path,
                                              const std::string& display_name,
                                              const SourceOptions& options);
std::shared_ptr<StoreSource> open_pst_source(const std::string& path,
                                             const std::string& display_name,
                                             const SourceOptions& options);

}  // namespace kivrel::outlook::files
