// The mail a Linux user keeps, as stores of folders of messages: Maildir
// folders (cur/ and new/, Maildir++ subfolders ".a.b") and mbox files (one
// file a folder; a folder of mbox files, "x.sbd" holding the subfolders of
// "x"). Everything below a store's root is reached without following a
// link, and a message is written back only inside its own store: to a copy
// beside it (Maildir: tmp/, mbox: the same folder), synced and renamed over
// it, its mode and times kept. An mbox is held under a dot-lock and an fcntl lock
// while it is read and rewritten, and is not replaced when it changed since
// its message was read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvex::mapi {

struct StoreSpec {
  std::string name;  // system code page
  std::string path;  // Linux path
};

// ORVEX_MAILSTORES ("Name=path;..."), else those of ~/Maildir, $MAIL (or
// /var/mail/<user>) and ~/mail that exist. The first is the default store.
std::vector<StoreSpec> ConfiguredStores();

enum class FolderKind { kMaildir, kMboxFile, kMboxFolder };

struct FolderRef {
  FolderKind kind = FolderKind::kMaildir;
  std::string relative;      // below the store's root; "" is the root (Maildir, mbox folder)
  std::string display_name;  // system code page
};

// What identifies the bytes a message was read from.
struct FileState {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileState&) const = default;
};

enum class SaveStatus { kDone, kChanged, kFailed, kNoAccess };

class MailStore;

// The messages of one folder as they were listed; shared by the folder's
// contents table and the messages opened from it.
class FolderContents {
 public:
  std::size_t Count() const { return entries_.size(); }
  // The message's bytes and its delivery time (100 ns since 1601, UTC;
  // none for an mbox "From " line without a date). False when it is gone.
  bool Read(std::size_t index, std::string* bytes, std::optional<std::uint64_t>* time, FileState* state);
  // Replaces the message read with `state` by `bytes`; `state` becomes the
  // new one.
  SaveStatus Save(std::size_t index, const std::string& bytes, FileState* state);
  bool IsMbox() const { return folder_.kind != FolderKind::kMaildir; }

 private:
  friend class MailStore;
  struct Entry {
    std::string file;          // Maildir: "cur/<name>" or "new/<name>"
    std::uint64_t start = 0;   // mbox: the message after its "From " line
    std::uint64_t end = 0;     // mbox: before the blank line that ends it
    std::optional<std::uint64_t> time;
  };
  bool ScanMbox(int fd, const FileState& state);

  std::shared_ptr<MailStore> store_;
  FolderRef folder_;
  std::vector<Entry> entries_;
  FileState mbox_state_;  // what the spans were found in
};

class MailStore : public std::enable_shared_from_this<MailStore> {
 public:
  // Null when the path is neither a Maildir, a folder nor a file.
  static std::shared_ptr<MailStore> Open(const std::string& given);
  ~MailStore();
  MailStore(const MailStore&) = delete;
  MailStore& operator=(const MailStore&) = delete;

  FolderRef Root() const;
  std::vector<FolderRef> Subfolders(const FolderRef& folder) const;
  // The folder's messages now; null when the folder cannot be read.
  std::shared_ptr<FolderContents> List(const FolderRef& folder);

  // An open descriptor of `relative` below the root, with no link on the
  // way; -1 with errno otherwise.
  int OpenBelow(const std::string& relative, int flags, mode_t mode = 0) const;

 private:
  MailStore() = default;
  std::vector<FolderRef> MboxFolderChildren(const std::string& folder, const std::string& display_prefix) const;

  int root_fd_ = -1;  // the root folder; for an mbox file, the folder that holds it
  FolderKind kind_ = FolderKind::kMaildir;
  std::string file_leaf_;  // an mbox file store: its name
};

}  // namespace orvex::mapi
