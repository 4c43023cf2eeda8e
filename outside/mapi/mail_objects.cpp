/*
 * Serves a mail store on disk to MAPI callers as counted store, folder, message and attachment
 * objects. Objects opened from one store share a StoreState, where each folder gets a number and
 * its latest listing is kept; entry ids are built from those numbers, and OpenObject turns them
 * back into objects. A folder's contents table therefore has to be fetched before its messages can
 * be opened. Attachment edits travel in two steps: saving an attachment queues a change on its
 * message, and only saving the message rebuilds the bytes and writes them to disk.
 */
#include "outside/mapi/mail_objects.h"

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "outside/mapi/mapi_props.h"
#include "outside/mapi/mime_message.h"

namespace orvex::mapi {
namespace {

using win::IMAPITable;
using win::LONG;

// What a store and everything opened from it share: the folders it has
// listed (an entry id names one by its number here) and their contents.
struct StoreState {
  // Guards the two vectors below. The other fields are filled in by NewMsgStore before the state
  // is shared and are only read afterwards.
  std::mutex mutex;
  std::shared_ptr<MailStore> disk;
  std::string name;
  bool writable = false;
  // Indexed by folder number, in step with `contents`. Entries are only ever appended, so a number
  // already handed out in an entry id keeps its meaning.
  std::vector<FolderRef> folders;
  std::vector<std::shared_ptr<FolderContents>> contents;

  // Returns the number of a folder, adding it on first sight. Kind and relative path identify it,
  // the display name does not, so listing again gives the same ids: if the root got 0 and a child
  // 1, the child is still 1 the next time.
  ULONG AddFolder(const FolderRef& folder) {
    std::lock_guard<std::mutex> lock(mutex);
    for (std::size_t i = 0; i < folders.size(); ++i)
      if (folders[i].kind == folder.kind && folders[i].relative == folder.relative) return static_cast<ULONG>(i);
    folders.push_back(folder);
    // An empty slot keeps both vectors the same length; it stays null until the folder's contents
    // table is asked for.
    contents.emplace_back();
    return static_cast<ULONG>(folders.size() - 1);
  }
  // Copies the folder out under the lock, because a concurrent AddFolder may move the vector's
  // elements.
  bool Folder(ULONG serial, FolderRef* folder) {
    std::lock_guard<std::mutex> lock(mutex);
    if (serial >= folders.size()) return false;
    *folder = folders[serial];
    return true;
  }
  // Null both for an unknown number and for a folder that has not been listed yet; OpenObject
  // answers MAPI_E_NOT_FOUND to either.
  std::shared_ptr<FolderContents> Contents(ULONG serial) {
    std::lock_guard<std::mutex> lock(mutex);
    return serial < contents.size() ? contents[serial] : nullptr;
  }
  // Replaces the listing that message ids of this folder are looked up in. Messages already open
  // hold their own pointer to the listing they came from and are not affected.
  void SetContents(ULONG serial, std::shared_ptr<FolderContents> listed) {
    std::lock_guard<std::mutex> lock(mutex);
    if (serial < contents.size()) contents[serial] = std::move(listed);
  }
};

// Best access counts as a wish to write. Callers combine the result with what the parent allows,
// so a request that cannot be met gives a read-only object instead of an error at opening.
bool WantsWrite(ULONG flags) { return (flags & (win::MAPI_MODIFY | win::MAPI_BEST_ACCESS)) != 0; }

Prop Text(ULONG tag, std::string text) { return Prop{tag, std::move(text)}; }
Prop Number(ULONG tag, LONG n) { return Prop{tag, n}; }

// Common end of the GetProps methods. A block with an error value in it is still handed to the
// caller; MAPI_W_ERRORS_RETURNED is a warning that tells them to check the individual values.
HRESULT HandOut(const PropList& props, const win::SPropTagArray* tags, ULONG* count, win::SPropValue** values) {
  if (!count || !values) return win::MAPI_E_INVALID_PARAMETER;
  *values = MakePropBlock(props, tags, count);
  if (!*values) return win::MAPI_E_NOT_ENOUGH_MEMORY;
  for (ULONG i = 0; i < *count; ++i)
    if (win::PROP_TYPE((*values)[i].ulPropTag) == win::PT_ERROR) return win::MAPI_W_ERRORS_RETURNED;
  return win::S_OK;
}

// Declared ahead because FolderObject opens entries through it, while its body needs the complete
// folder and message classes.
HRESULT OpenObject(const std::shared_ptr<StoreState>& state, ULONG size, const win::ENTRYID* entry, ULONG flags,
                   ULONG* type, void** out);

class MessageObject;

// One attachment of an open message. Edits gather here, in `set_` and the stream, and reach the
// message only through SaveChanges.
class AttachObject final : public Counted<win::IAttach> {
 public:
  AttachObject(MessageObject* message, ULONG number, bool writable);
  HRESULT GetProps(const win::SPropTagArray* tags, ULONG, ULONG* count, win::SPropValue** values) override;
  HRESULT SetProps(ULONG count, const win::SPropValue* values, void** problems) override;
  HRESULT SaveChanges(ULONG flags) override;
  HRESULT OpenProperty(ULONG tag, const win::GUID* iid, ULONG options, ULONG flags, void** out) override;

 private:
  ~AttachObject() override;
  PropList Props() const;

  // A counted reference, taken in the constructor and released in the destructor, so the message
  // outlives its attachments even when the caller releases it first.
  MessageObject* message_;
  // The number from the attachment table, not a position in the parsed message; MessageObject
  // translates it through `current_`.
  ULONG number_;
  bool writable_;
  PropList set_;  // names given by SetProps
  // Made on the first OpenProperty and handed to every later caller, so SaveChanges finds what any
  // of them wrote.
  win::IStream* stream_ = nullptr;
  // The decoded data as last known to the message; SaveChanges compares the stream with it to see
  // whether anything was written.
  std::string original_data_;
};

class MessageObject final : public Counted<win::IMessage> {
 public:
  MessageObject(std::shared_ptr<StoreState> state, std::shared_ptr<FolderContents> contents, ULONG folder,
                ULONG index, bool writable)
      : state_(std::move(state)), contents_(std::move(contents)), folder_(folder), index_(index), writable_(writable) {}

  // Has to succeed before any other method is used, as OpenObject ensures. Attachment numbers
  // start out equal to the positions in the parsed message: three attachments give 0, 1, 2.
  bool Load() {
    if (!contents_->Read(index_, &bytes_, &time_, &file_state_)) return false;
    mime_ = ParseMimeMessage(bytes_);
    current_.clear();
    for (std::size_t i = 0; i < mime_.attachments.size(); ++i) current_.push_back(static_cast<long>(i));
    return true;
  }

  HRESULT GetProps(const win::SPropTagArray* tags, ULONG, ULONG* count, win::SPropValue** values) override {
    return HandOut(Props(), tags, count, values);
  }
  HRESULT SetProps(ULONG, const win::SPropValue*, void**) override { return win::MAPI_E_NO_ACCESS; }
  HRESULT OpenProperty(ULONG, const win::GUID*, ULONG, ULONG, void**) override { return win::MAPI_E_NO_SUPPORT; }

  HRESULT GetAttachmentTable(ULONG, IMAPITable** table) override {
    if (!table) return win::MAPI_E_INVALID_PARAMETER;
    std::vector<PropList> rows;
    for (ULONG n = 0; n < current_.size(); ++n) {
      // The count() test comes first because operator[] would insert an empty change, and
      // SaveChanges would then rewrite the message for nothing. Removed attachments leave gaps in
      // the numbers instead of shifting them.
      if (current_[n] < 0 || (pending_.count(n) && pending_[n].remove)) continue;
      rows.push_back(AttachmentProps(n));
    }
    // Taken before the call, since `rows` is moved into the row function in the same argument list
    // and could already be empty when counted there.
    const std::size_t count = rows.size();
    *table = new RowTable(count,
                          {win::PR_ATTACH_NUM, win::PR_ATTACH_SIZE, win::PR_ATTACH_LONG_FILENAME,
                           win::PR_ATTACH_FILENAME, win::PR_ATTACH_METHOD},
                          [rows = std::move(rows)](std::size_t i) { return rows[i]; });
    return win::S_OK;
  }

  HRESULT OpenAttach(ULONG number, const win::GUID*, ULONG flags, win::IAttach** attach) override {
    if (!attach) return win::MAPI_E_INVALID_PARAMETER;
    *attach = nullptr;
    if (!Present(number)) return win::MAPI_E_NOT_FOUND;
    *attach = new AttachObject(this, number, writable_ && WantsWrite(flags));
    return win::S_OK;
  }

  // Only queues the removal, replacing any new name or data queued for this attachment. The file
  // is untouched until SaveChanges.
  HRESULT DeleteAttach(ULONG number, win::ULONG_PTR, void*, ULONG) override {
    if (!writable_) return win::MAPI_E_NO_ACCESS;
    if (!Present(number)) return win::MAPI_E_NOT_FOUND;
    pending_[number] = AttachmentChange{};
    pending_[number].remove = true;
    return win::S_OK;
  }

  // Applies all queued changes in one rewrite of the message. When the write does not succeed, the
  // bytes, the parsed message and the numbering stay as they were.
  HRESULT SaveChanges(ULONG) override {
    if (pending_.empty()) return win::S_OK;
    if (!writable_) {
      pending_.clear();
      return win::MAPI_E_NO_ACCESS;
    }
    std::vector<AttachmentChange> changes;
    for (auto& [number, change] : pending_) {
      AttachmentChange c = change;
      // Changes are queued by attachment number, but the rebuild works on positions in `mime_`.
      // After attachment 0 was removed by an earlier save, number 2 stands at position 1.
      c.attachment = static_cast<std::size_t>(current_[number]);
      changes.push_back(std::move(c));
    }
    const std::string rebuilt = RebuildMessage(bytes_, mime_, changes, contents_->IsMbox());
    const SaveStatus status = contents_->Save(index_, rebuilt, &file_state_);
    // Empties the queue whatever the outcome of the save, so a failed change is not tried again by
    // the next SaveChanges. The copy is still needed below to tell which attachments were removed.
    std::map<ULONG, AttachmentChange> done;
    done.swap(pending_);
    switch (status) {
      case SaveStatus::kDone: break;
      case SaveStatus::kChanged: return win::MAPI_E_OBJECT_CHANGED;
      case SaveStatus::kNoAccess: return win::MAPI_E_NO_ACCESS;
      case SaveStatus::kFailed: return win::MAPI_E_DISK_ERROR;
    }
    // The parsed parts are offsets into `bytes_`, so both have to be replaced together.
    bytes_ = rebuilt;
    mime_ = ParseMimeMessage(bytes_);
    // Numbers stay what the attachment table said; those after a removed
    // attachment now stand one place earlier in the message.
    long removed = 0;
    // Walks the numbers in ascending order, counting removals so far. With 0, 1, 2 at positions 0,
    // 1, 2, removing number 1 gives 0, -1, 1; removing number 0 in a later save gives -1, -1, 0.
    for (ULONG n = 0; n < current_.size(); ++n) {
      if (current_[n] < 0) continue;
      if (done.count(n) && done[n].remove) {
        current_[n] = -1;
        ++removed;
      } else {
        current_[n] -= removed;
        // If the rebuilt message parses to fewer attachments than expected, the surplus numbers
        // count as removed, which keeps Info within the vector.
        if (current_[n] >= static_cast<long>(mime_.attachments.size())) current_[n] = -1;
      }
    }
    return win::S_OK;
  }

  // For the attachments.
  bool Present(ULONG number) const { return number < current_.size() && current_[number] >= 0; }
  // True for an attachment already gone from the message and for one whose removal is still
  // queued, so an open AttachObject stops working as soon as DeleteAttach succeeds.
  bool Removed(ULONG number) const {
    auto it = pending_.find(number);
    return !Present(number) || (it != pending_.end() && it->second.remove);
  }
  // The number must be Present: there is no check here, and a removed one would index with -1.
  const AttachmentInfo& Info(ULONG number) const { return mime_.attachments[static_cast<std::size_t>(current_[number])]; }
  // Decodes from the message as last loaded or saved; data still queued in `pending_` is not seen.
  std::string Data(ULONG number) const { return DecodePartBody(bytes_, mime_.parts[Info(number).part]); }
  // The size is that of the body as it stands in the message, before decoding, so for base64 it is
  // about a third larger than the data the stream yields. It is capped at 0x7FFFFFFF because the
  // property is a signed 32-bit number.
  PropList AttachmentProps(ULONG number) const {
    const AttachmentInfo& info = Info(number);
    const MimePart& part = mime_.parts[info.part];
    PropList props{Number(win::PR_ATTACH_NUM, static_cast<LONG>(number)),
                   Number(win::PR_ATTACH_SIZE, static_cast<LONG>(std::min<std::size_t>(part.body_end - part.body_start, 0x7FFFFFFF))),
                   Number(win::PR_ATTACH_METHOD, info.method),
                   Number(win::PR_OBJECT_TYPE, static_cast<LONG>(win::MAPI_ATTACH))};
    if (!info.long_name.empty()) {
      props.push_back(Text(win::PR_ATTACH_LONG_FILENAME, info.long_name));
      props.push_back(Text(win::PR_ATTACH_FILENAME, ShortFileName(info.long_name)));
      const std::string extension = FileExtension(info.long_name);
      if (!extension.empty()) props.push_back(Text(win::PR_ATTACH_EXTENSION, extension));
    }
    return props;
  }
  bool Writable() const { return writable_; }
  // Merges into what is already queued: a new name saved first and new data saved later both
  // survive, while a second new name replaces the first.
  void AddChange(ULONG number, const AttachmentChange& change) {
    AttachmentChange& c = pending_[number];
    if (change.new_data) {
      c.new_data = true;
      c.data = change.data;
    }
    if (change.new_name) {
      c.new_name = true;
      c.long_name = change.long_name;
    }
  }

 private:
  PropList Props() const {
    PropList props{Prop{win::PR_ENTRYID, MakeEntryId(EntryKey{win::MAPI_MESSAGE, folder_, index_})},
                   Number(win::PR_OBJECT_TYPE, static_cast<LONG>(win::MAPI_MESSAGE)),
                   Prop{win::PR_HASATTACH, !mime_.attachments.empty()}};
    if (mime_.has_subject) props.push_back(Text(win::PR_SUBJECT, mime_.subject));
    if (time_) props.push_back(Prop{win::PR_MESSAGE_DELIVERY_TIME, *time_});
    return props;
  }

  std::shared_ptr<StoreState> state_;
  // Keeps the listing this message was opened from, so `index_` still fits after the folder is
  // listed again.
  std::shared_ptr<FolderContents> contents_;
  ULONG folder_;
  ULONG index_;
  bool writable_;
  std::string bytes_;
  std::optional<std::uint64_t> time_;
  // The state of the file the bytes were read from. Save checks against it and updates it, which
  // lets the same object be saved more than once.
  FileState file_state_;
  MimeMessage mime_;
  std::vector<long> current_;  // attachment number: its index in mime_, -1 once removed
  // Queued changes by attachment number, written by SaveChanges.
  std::map<ULONG, AttachmentChange> pending_;
};

AttachObject::AttachObject(MessageObject* message, ULONG number, bool writable)
    : message_(message), number_(number), writable_(writable) {
  message_->AddRef();
}

// Drops only this object's reference to the stream; a caller still holding the stream can go on
// using it, but what it writes no longer reaches the message.
AttachObject::~AttachObject() {
  if (stream_) stream_->Release();
  message_->Release();
}

// Values given to SetProps are laid over those of the message, so a caller reads back its own new
// name before saving.
PropList AttachObject::Props() const {
  PropList props = message_->Present(number_) ? message_->AttachmentProps(number_) : PropList{};
  for (const Prop& p : set_) PutProp(&props, p);
  return props;
}

HRESULT AttachObject::GetProps(const win::SPropTagArray* tags, ULONG, ULONG* count, win::SPropValue** values) {
  if (message_->Removed(number_)) return win::MAPI_E_OBJECT_DELETED;
  return HandOut(Props(), tags, count, values);
}

// Accepts 8-bit strings only and works through them in order: the values before an unsupported one
// stay set although the call fails. Of the names kept here, SaveChanges passes on just the long
// file name.
HRESULT AttachObject::SetProps(ULONG count, const win::SPropValue* values, void** problems) {
  if (problems) *problems = nullptr;
  if (!values) return win::MAPI_E_INVALID_PARAMETER;
  if (!writable_) return win::MAPI_E_NO_ACCESS;
  if (message_->Removed(number_)) return win::MAPI_E_OBJECT_DELETED;
  for (ULONG i = 0; i < count; ++i) {
    Prop prop;
    if (win::PROP_TYPE(values[i].ulPropTag) != win::PT_STRING8 || !PropFromValue(values[i], &prop))
      return win::MAPI_E_NO_SUPPORT;
    PutProp(&set_, prop);
  }
  return win::S_OK;
}

// Gives out the attachment's decoded data as a stream, the only property that can be opened. The
// flags are ignored, so a read-only attachment gets the same stream, and SaveChanges turns down
// what was written to it.
HRESULT AttachObject::OpenProperty(ULONG tag, const win::GUID* iid, ULONG, ULONG, void** out) {
  if (!out) return win::MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  if (tag != win::PR_ATTACH_DATA_BIN) return win::MAPI_E_NOT_FOUND;
  if (iid && std::memcmp(iid, &win::IID_IStream, sizeof(win::GUID)) != 0) return win::MAPI_E_INTERFACE_NOT_SUPPORTED;
  if (message_->Removed(number_)) return win::MAPI_E_OBJECT_DELETED;
  if (message_->Info(number_).method != win::ATTACH_BY_VALUE) return win::MAPI_E_NOT_FOUND;
  if (!stream_) {
    original_data_ = message_->Data(number_);
    // The stream's size is passed as a 32-bit ULONG; a larger body would be cut short by the cast.
    if (original_data_.size() > 0xFFFFFFFFull) return win::MAPI_E_NOT_ENOUGH_MEMORY;
    stream_ = win::CreateMemoryStream(original_data_.data(), static_cast<ULONG>(original_data_.size()));
    if (!stream_) return win::MAPI_E_NOT_ENOUGH_MEMORY;
  }
  // The stream is shared, so its position is wherever the last user left it. Rewinding gives each
  // caller the data from the start, and also moves the position for those who opened it earlier.
  win::LARGE_INTEGER start{};
  stream_->Seek(start, win::STREAM_SEEK_SET, nullptr);
  // The caller gets a reference of its own; this object keeps one to read the stream back in
  // SaveChanges.
  stream_->AddRef();
  *out = stream_;
  return win::S_OK;
}

// Works out what differs from the message and queues just that. Nothing is written to disk until
// the message itself is saved.
HRESULT AttachObject::SaveChanges(ULONG) {
  if (message_->Removed(number_)) return win::MAPI_E_OBJECT_DELETED;
  AttachmentChange change;
  if (stream_) {
    // STATFLAG_NONAME leaves the name out of the result, so there is no string to free.
    win::STATSTG stat{};
    if (stream_->Stat(&stat, win::STATFLAG_NONAME) != win::S_OK) return win::MAPI_E_CALL_FAILED;
    std::string data(static_cast<std::size_t>(stat.cbSize.QuadPart), '\0');
    win::LARGE_INTEGER start{};
    win::ULONG read = 0;
    stream_->Seek(start, win::STREAM_SEEK_SET, nullptr);
    // A short read counts as a failure, as the attachment would otherwise be replaced by partly
    // zeroed data. An empty stream is not read at all and stands for empty data.
    if (!data.empty() && (stream_->Read(data.data(), static_cast<win::ULONG>(data.size()), &read) != win::S_OK ||
                          read != data.size()))
      return win::MAPI_E_CALL_FAILED;
    // Comparing the contents keeps a stream that was merely read, or written with the same bytes,
    // from causing a rewrite.
    if (data != original_data_) {
      change.new_data = true;
      change.data = std::move(data);
    }
  }
  if (const Prop* name = FindProp(set_, win::PR_ATTACH_LONG_FILENAME)) {
    const std::string& text = name->bytes;
    if (text != message_->Info(number_).long_name) {
      change.new_name = true;
      change.long_name = text;
    }
  }
  // Tested before the access check, so saving an unchanged read-only attachment succeeds.
  if (!change.new_data && !change.new_name) return win::S_OK;
  if (!writable_) return win::MAPI_E_NO_ACCESS;
  message_->AddChange(number_, change);
  // The queued data becomes the new baseline, so saving again without further writes does not
  // queue it a second time.
  if (change.new_data) original_data_ = change.data;
  return win::S_OK;
}

// A folder under its number in the shared state. Its own properties are fixed, which is why
// SetProps is refused and SaveChanges has nothing to do.
class FolderObject final : public Counted<win::IMAPIFolder> {
 public:
  FolderObject(std::shared_ptr<StoreState> state, ULONG serial, FolderRef folder, bool writable)
      : state_(std::move(state)), serial_(serial), folder_(std::move(folder)), writable_(writable) {}

  HRESULT GetProps(const win::SPropTagArray* tags, ULONG, ULONG* count, win::SPropValue** values) override {
    const PropList props{Prop{win::PR_ENTRYID, MakeEntryId(EntryKey{win::MAPI_FOLDER, serial_, 0})},
                         Text(win::PR_DISPLAY_NAME, folder_.display_name),
                         Number(win::PR_OBJECT_TYPE, static_cast<LONG>(win::MAPI_FOLDER))};
    return HandOut(props, tags, count, values);
  }
  HRESULT SetProps(ULONG, const win::SPropValue*, void**) override { return win::MAPI_E_NO_ACCESS; }
  HRESULT SaveChanges(ULONG) override { return win::S_OK; }
  HRESULT OpenProperty(ULONG, const win::GUID*, ULONG, ULONG, void**) override { return win::MAPI_E_NO_SUPPORT; }

  HRESULT GetHierarchyTable(ULONG, IMAPITable** table) override {
    if (!table) return win::MAPI_E_INVALID_PARAMETER;
    std::vector<PropList> rows;
    // The subfolders are read from disk on each call. Registering every child gives it the number
    // its entry id needs, and OpenObject can then find it without searching the disk.
    for (const FolderRef& child : state_->disk->Subfolders(folder_)) {
      const ULONG serial = state_->AddFolder(child);
      rows.push_back(PropList{Prop{win::PR_ENTRYID, MakeEntryId(EntryKey{win::MAPI_FOLDER, serial, 0})},
                              Text(win::PR_DISPLAY_NAME, child.display_name),
                              Number(win::PR_OBJECT_TYPE, static_cast<LONG>(win::MAPI_FOLDER))});
    }
    const std::size_t count = rows.size();
    *table = new RowTable(count, {win::PR_ENTRYID, win::PR_DISPLAY_NAME, win::PR_OBJECT_TYPE},
                          [rows = std::move(rows)](std::size_t i) { return rows[i]; });
    return win::S_OK;
  }

  HRESULT GetContentsTable(ULONG, IMAPITable** table) override {
    if (!table) return win::MAPI_E_INVALID_PARAMETER;
    *table = nullptr;
    std::shared_ptr<FolderContents> contents = state_->disk->List(folder_);
    if (!contents) return win::MAPI_E_NO_ACCESS;
    // Stored before the table is handed out, because OpenObject looks up the message ids in its
    // rows through this listing.
    state_->SetContents(serial_, contents);
    const ULONG serial = serial_;
    *table = new RowTable(
        contents->Count(), {win::PR_ENTRYID, win::PR_OBJECT_TYPE, win::PR_SUBJECT, win::PR_MESSAGE_DELIVERY_TIME},
        [contents, serial](std::size_t i) {
          // A message is identified by its folder's number and its index in the listing.
          PropList row{Prop{win::PR_ENTRYID, MakeEntryId(EntryKey{win::MAPI_MESSAGE, serial, static_cast<ULONG>(i)})},
                       Number(win::PR_OBJECT_TYPE, static_cast<LONG>(win::MAPI_MESSAGE))};
          std::string bytes;
          std::optional<std::uint64_t> time;
          FileState state;
          // A message that vanished after the listing still gets a row with its id and type, so
          // the row count stays that of the listing. Opening it fails with MAPI_E_NOT_FOUND.
          if (!contents->Read(i, &bytes, &time, &state)) return row;
          const MimeMessage mime = ParseMimeMessage(bytes);
          if (mime.has_subject) row.push_back(Text(win::PR_SUBJECT, mime.subject));
          if (time) row.push_back(Prop{win::PR_MESSAGE_DELIVERY_TIME, *time});
          row.push_back(Prop{win::PR_HASATTACH, !mime.attachments.empty()});
          return row;
        });
    return win::S_OK;
  }

  HRESULT OpenEntry(ULONG size, const win::ENTRYID* entry, const win::GUID*, ULONG flags, ULONG* type,
                    void** out) override {
    // Strips the write flags when this folder was opened read-only. OpenObject knows only whether
    // the store is writable and would otherwise open the entry for writing.
    return OpenObject(state_, size, entry, writable_ ? flags : flags & ~(win::MAPI_MODIFY | win::MAPI_BEST_ACCESS),
                      type, out);
  }

 private:
  std::shared_ptr<StoreState> state_;
  ULONG serial_;
  FolderRef folder_;
  bool writable_;
};

class StoreObject final : public Counted<win::IMsgStore> {
 public:
  explicit StoreObject(std::shared_ptr<StoreState> state) : state_(std::move(state)) {}

  HRESULT GetProps(const win::SPropTagArray* tags, ULONG, ULONG* count, win::SPropValue** values) override {
    // Registers the root if it is not known yet, so the subtree id can be opened at once.
    const ULONG root = state_->AddFolder(state_->disk->Root());
    const PropList props{Text(win::PR_DISPLAY_NAME, state_->name),
                         Prop{win::PR_IPM_SUBTREE_ENTRYID, MakeEntryId(EntryKey{win::MAPI_FOLDER, root, 0})},
                         Number(win::PR_OBJECT_TYPE, static_cast<LONG>(win::MAPI_STORE))};
    return HandOut(props, tags, count, values);
  }
  HRESULT SetProps(ULONG, const win::SPropValue*, void**) override { return win::MAPI_E_NO_ACCESS; }
  HRESULT SaveChanges(ULONG) override { return win::S_OK; }
  HRESULT OpenProperty(ULONG, const win::GUID*, ULONG, ULONG, void**) override { return win::MAPI_E_NO_SUPPORT; }

  HRESULT OpenEntry(ULONG size, const win::ENTRYID* entry, const win::GUID*, ULONG flags, ULONG* type,
                    void** out) override {
    // No entry id means the root folder. It is opened through an id made here, so it takes the
    // same path as any other folder; the string has to live until the call returns.
    if (!entry) {
      const std::string root = MakeEntryId(EntryKey{win::MAPI_FOLDER, state_->AddFolder(state_->disk->Root()), 0});
      return OpenObject(state_, static_cast<ULONG>(root.size()), reinterpret_cast<const win::ENTRYID*>(root.data()),
                        flags, type, out);
    }
    return OpenObject(state_, size, entry, flags, type, out);
  }

 private:
  std::shared_ptr<StoreState> state_;
};

// Turns an entry id into a folder or message object; on failure `*out` is null.
HRESULT OpenObject(const std::shared_ptr<StoreState>& state, ULONG size, const win::ENTRYID* entry, ULONG flags,
                   ULONG* type, void** out) {
  if (!out) return win::MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  EntryKey key;
  FolderRef folder;
  // The first number of the key names a folder for both kinds of id; the second is the message's
  // index and is used for messages alone.
  if (!ReadEntryId(size, entry, &key) || !state->Folder(key.first, &folder)) return win::MAPI_E_INVALID_ENTRYID;
  const bool writable = state->writable && WantsWrite(flags);
  // The cast to the interface comes before the conversion to void*, since the caller will treat
  // the pointer as that interface.
  if (key.type == win::MAPI_FOLDER) {
    *out = static_cast<win::IMAPIFolder*>(new FolderObject(state, key.first, folder, writable));
    if (type) *type = win::MAPI_FOLDER;
    return win::S_OK;
  }
  if (key.type != win::MAPI_MESSAGE) return win::MAPI_E_INVALID_ENTRYID;
  std::shared_ptr<FolderContents> contents = state->Contents(key.first);
  // Also the answer when the folder's contents table was never fetched through this store, as
  // there is no listing to index.
  if (!contents || key.second >= contents->Count()) return win::MAPI_E_NOT_FOUND;
  auto* message = new MessageObject(state, contents, key.first, key.second, writable);
  // The message is read and parsed at opening, so a message that is gone is reported here and no
  // half-filled object gets out.
  if (!message->Load()) {
    message->Release();
    return win::MAPI_E_NOT_FOUND;
  }
  *out = static_cast<win::IMessage*>(message);
  if (type) *type = win::MAPI_MESSAGE;
  return win::S_OK;
}

}  // namespace

// Fills in the state completely before the store object shares it. The `writable` given here is
// the upper limit for everything opened from the store.
win::IMsgStore* NewMsgStore(std::shared_ptr<MailStore> disk, const std::string& name, bool writable) {
  auto state = std::make_shared<StoreState>();
  state->disk = std::move(disk);
  state->name = name;
  state->writable = writable;
  return new StoreObject(std::move(state));
}

}  // namespace orvex::mapi
