/*
 * Scans the attachments of messages held in MAPI message stores, and keeps the stores listed as
 * targets in the scan profile. MapiStart loads the library, logs on and reads the store table into
 * g_mapi; the store indices used here are rows of that table and hold until MapiStop. A scan
 * descends from store to folder tree, messages and attachments, and each attachment's data goes as
 * a stream to ScanMailObject. Each level divides its progress range among its children and checks
 * the session's stop flag, while an item that cannot be opened is usually logged and passed over.
 */
#include "scanner/app/mailbox_scan.h"

#include <algorithm>
#include <cstdio>

#include "common/strings.h"
#include "platform/files.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/streams.h"
#include "platform/text.h"
#include "platform/timeapi.h"
#include "scanner/app/scan_log.h"
#include "scanner/app/scan_worker.h"
#include "scanner/engine/archive_seam.h"
#include "scanner/engine/restart_work.h"
#include "scanner/engine/session.h"

namespace orvex {
namespace {

constexpr int kAttachmentNotOpenedId = 315;
constexpr int kAttachmentNumberNotOpenedId = 316;
constexpr int kMessageNotOpenedId = 317;
constexpr int kFolderNotOpenedId = 318;
constexpr int kStoreNotOpenedId = 319;
// Rows fetched by one QueryRows call, so a folder with very many messages is never held in memory
// as a whole.
constexpr win::LONG kRowBatch = 50;
constexpr int kStoreNameChars = 513;
constexpr int kMailNameChars = 512;
constexpr int kMailClientFlagChars = 260;

// The library and what the logon gave.
struct MapiState {
  // Outside MapiStart this is non-zero only when every entry pointer below is bound; a partly
  // bound library is unloaded and the whole state reset.
  win::HMODULE library = 0;
  win::MAPIINITIALIZE initialize = nullptr;
  win::MAPILOGONEX logon = nullptr;
  win::MAPIUNINITIALIZE uninitialize = nullptr;
  win::MAPIFREEBUFFER free_buffer = nullptr;
  win::ULRELEASE release = nullptr;
  win::HRQUERYALLROWS query_all_rows = nullptr;
  win::HRGETONEPROP get_one_prop = nullptr;
  win::HRSETONEPROP set_one_prop = nullptr;
  win::FREEPROWS free_rows = nullptr;
  // Kept apart from logged_on because initialising can succeed where the logon then fails, and the
  // uninitialize call is still owed in that case.
  bool initialized = false;
  win::IMAPISession* session = nullptr;
  win::IMAPITable* store_table = nullptr;
  win::SRowSet* store_rows = nullptr;
  // True only while session, store_table and store_rows are all set, which lets the store
  // functions use the rows without a null check.
  bool logged_on = false;
};

MapiState g_mapi;

// The library may change the working folder; every entry puts it back.
class WorkingFolder {
 public:
  WorkingFolder() { saved_ = win::GetCurrentDirectoryW(win::MAX_PATH * 4, folder_) != 0; }
  ~WorkingFolder() {
    if (saved_) win::SetCurrentDirectoryW(folder_);
  }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  win::WCHAR folder_[win::MAX_PATH * 4];
  bool saved_;
};

// A row set freed with FreeProws, an object released with UlRelease.
class Rows {
 public:
  Rows() = default;
  ~Rows() {
    if (rows_) g_mapi.free_rows(rows_);
  }
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  // For one query only: filling it a second time would lose the first row set without freeing it.
  // The destructor calls through g_mapi, so a Rows must be gone before MapiStop clears the
  // entries.
  win::SRowSet** out() { return &rows_; }
  win::ULONG count() const { return rows_ ? rows_->cRows : 0; }
  const win::SRow& operator[](win::ULONG i) const { return rows_->aRow[i]; }

 private:
  win::SRowSet* rows_ = nullptr;
};

// Owns one reference and gives it back through the object's own Release. As with Rows, out() does
// not release what is already held, so each Ref is filled once.
template <class T>
class Ref {
 public:
  Ref() = default;
  ~Ref() {
    if (object_) object_->Release();
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T** out() { return &object_; }
  void** out_void() { return reinterpret_cast<void**>(&object_); }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

// Compares the whole tag, property type included. MAPI returns a column it has no value for with
// the type changed to PT_ERROR, so such a column counts as absent here and its value is never read
// as the wrong type. Callers have to handle null.
const win::SPropValue* RowProp(const win::SRow& row, win::ULONG tag) {
  for (win::ULONG i = 0; i < row.cValues; ++i)
    if (row.lpProps[i].ulPropTag == tag) return &row.lpProps[i];
  return nullptr;
}

// The string is sized to the full capacity, filled in place, then cut at the first terminator. A
// null text gives an empty name.
std::u16string WideName(const char* text, int capacity) {
  std::u16string wide(static_cast<std::size_t>(capacity), u'\0');
  AnsiToWide(text ? text : "", wide.data(), capacity);
  wide.resize(win::lstrlenW(wide.c_str()));
  return wide;
}

// A missing session counts as stopped, so the scan functions that ask this first return before
// they use the pointer.
bool Stopped(ScanSession* session) { return session == nullptr || session->stop != 0; }

// Positions are large numbers so that repeated division among folders and messages still leaves
// usable shares; the log gets whole millions, 2500000 being sent as 2.
void Progress(std::uint64_t position) {
  LogEntry(kLogProgress, -1, nullptr, static_cast<std::uintptr_t>(position / 1000000));
}

// The formatted text is a temporary that lives only until this LogEntry call returns.
void LogFailure(int id, const TemplateValue* values, int count) {
  LogEntry(kLogErrorText, -1, FormatStringValues(id, values, count).c_str(), 0);
}

template <class Bind>
bool BindEntry(const char* name, Bind* target) {
  *target = reinterpret_cast<Bind>(win::GetProcAddress(g_mapi.library, name));
  return *target != nullptr;
}

// Rows, table and session go back before uninitialize, since they belong to the initialised
// library. Every pointer is cleared, so a second call, as from MapiStop after a failed logon,
// releases nothing twice.
void ReleaseSession() {
  if (g_mapi.store_rows) g_mapi.free_rows(g_mapi.store_rows);
  if (g_mapi.store_table) g_mapi.release(g_mapi.store_table);
  if (g_mapi.session) g_mapi.release(g_mapi.session);
  g_mapi.store_rows = nullptr;
  g_mapi.store_table = nullptr;
  g_mapi.session = nullptr;
  if (g_mapi.initialized) g_mapi.uninitialize();
  g_mapi.initialized = false;
  g_mapi.logged_on = false;
}

// "path\[2026-12-19/14:15 subject]", "path\[subject]" without a time.
std::u16string MessageName(const std::u16string& path, const win::SRow& row) {
  const win::SPropValue* subject = RowProp(row, win::PR_SUBJECT);
  const char* subject_text = subject && subject->Value.lpszA ? subject->Value.lpszA : "<none>";
  const win::SPropValue* time = RowProp(row, win::PR_MESSAGE_DELIVERY_TIME);
  win::SYSTEMTIME when{};
  char date[32] = "";
  // The time is not converted to the local zone. The text with its trailing space takes 17
  // characters, well within the buffer, and stays empty when there is no usable time.
  if (time && win::FileTimeToSystemTime(&time->Value.ft, &when)) {
    std::snprintf(date, sizeof date, "%04d-%02d-%02d/%02d:%02d ", when.wYear, when.wMonth, when.wDay, when.wHour,
                  when.wMinute);
  }
  std::u16string name = path + u"\\[" + WideName(date, 32) + WideName(subject_text, kMailNameChars) + u"]";
  return name;
}

}  // namespace

// Can be called again at any time: a loaded library is kept, and a session that is logged on is
// left as it is. A missing library or entry gives 1, which is not negative, while the later steps
// fail with a negative HRESULT.
win::HRESULT MapiStart() {
  WorkingFolder folder;
  if (g_mapi.library == 0) g_mapi.library = win::LoadLibraryW(u"MAPI32.DLL");
  if (g_mapi.library == 0) return 1;
  // The chain stops at the first entry not found, and one missing entry rejects the library. The
  // "@24" endings are part of the exported names: the argument bytes of a 32-bit stdcall function,
  // here six arguments of four bytes.
  const bool bound = BindEntry("MAPIInitialize", &g_mapi.initialize) && BindEntry("MAPILogonEx", &g_mapi.logon) &&
                     BindEntry("MAPIUninitialize", &g_mapi.uninitialize) &&
                     BindEntry("MAPIFreeBuffer", &g_mapi.free_buffer) && BindEntry("UlRelease@4", &g_mapi.release) &&
                     BindEntry("HrQueryAllRows@24", &g_mapi.query_all_rows) &&
                     BindEntry("HrGetOneProp@12", &g_mapi.get_one_prop) &&
                     BindEntry("HrSetOneProp@8", &g_mapi.set_one_prop) && BindEntry("FreeProws@4", &g_mapi.free_rows);
  if (!bound) {
    win::FreeLibrary(g_mapi.library);
    g_mapi = MapiState{};
    return 1;
  }
  if (g_mapi.logged_on) return win::S_OK;
  // Initialising may set up a mail client; the flags that say there is
  // none are kept out of its way and put back.
  win::WCHAR no_mail_client[kMailClientFlagChars];
  win::WCHAR pre_first_run[kMailClientFlagChars];
  SaveMailClientFlags(no_mail_client, kMailClientFlagChars, pre_first_run, kMailClientFlagChars);
  win::HRESULT hr = g_mapi.initialize(nullptr);
  // Put back before the result is looked at, so the flags are restored when initialising fails
  // too.
  RestoreMailClientFlags(no_mail_client, pre_first_run);
  if (hr < 0) return hr;
  g_mapi.initialized = true;
  // With no profile name, MAPI_USE_DEFAULT picks the default profile. MAPI_LOGON_UI is not passed,
  // so the logon shows no dialog and fails if it would need one.
  hr = g_mapi.logon(0, nullptr, nullptr,
                    win::MAPI_NEW_SESSION | win::MAPI_ALLOW_OTHERS | win::MAPI_EXTENDED | win::MAPI_USE_DEFAULT |
                        win::MAPI_NO_MAIL,
                    &g_mapi.session);
  // A success code without a session is turned into an error, so the caller never takes it for a
  // logon. The store table below is treated the same way.
  if (hr < 0 || !g_mapi.session) {
    ReleaseSession();
    return hr < 0 ? hr : win::MAPI_E_LOGON_FAILED;
  }
  hr = g_mapi.session->GetMsgStoresTable(0, &g_mapi.store_table);
  if (hr >= 0 && g_mapi.store_table) {
    win::SizedSPropTagArray<3> columns{3, {win::PR_ENTRYID, win::PR_DISPLAY_NAME, win::PR_DEFAULT_STORE}};
    hr = g_mapi.query_all_rows(g_mapi.store_table, columns.get(), nullptr, nullptr, 0, &g_mapi.store_rows);
  }
  if (hr < 0 || !g_mapi.store_table || !g_mapi.store_rows) {
    ReleaseSession();
    return hr < 0 ? hr : win::MAPI_E_CALL_FAILED;
  }
  g_mapi.logged_on = true;
  return hr;
}

// The session has to be released while the library is still loaded, because the release functions
// live in it. The state is then reset, as all its entry pointers would point into unloaded code.
void MapiStop() {
  WorkingFolder folder;
  if (g_mapi.library == 0) return;
  ReleaseSession();
  win::FreeLibrary(g_mapi.library);
  g_mapi = MapiState{};
}

int IsMapiLoggedOn() { return g_mapi.logged_on ? 1 : 0; }

int MapiStoreCount() { return g_mapi.logged_on ? static_cast<int>(g_mapi.store_rows->cRows) : 0; }

// An index outside the table, or any index while not logged on, gives an empty name and a default
// flag of 0.
std::string MapiStoreName(int index, int* is_default) {
  if (is_default) *is_default = 0;
  if (index < 0 || index >= MapiStoreCount()) return std::string();
  const win::SRow& row = g_mapi.store_rows->aRow[index];
  const win::SPropValue* flag = RowProp(row, win::PR_DEFAULT_STORE);
  if (is_default && flag) *is_default = flag->Value.b ? 1 : 0;
  const win::SPropValue* name = RowProp(row, win::PR_DISPLAY_NAME);
  return name && name->Value.lpszA ? name->Value.lpszA : std::string();
}

// Takes an index as CollectMailStores returns it. Items are opened for writing only when the
// session is acting; otherwise the whole walk asks for no write access.
void ScanMailStores(ScanSession* session, int index) {
  if (!g_mapi.logged_on || Stopped(session) || index < 0 || index >= MapiStoreCount()) return;
  WorkingFolder folder;
  const std::u16string path = WideName(MapiStoreName(index, nullptr).c_str(), kMailNameChars + 1);
  const win::SPropValue* entry = RowProp(g_mapi.store_rows->aRow[index], win::PR_ENTRYID);
  const win::SBinary none{0, nullptr};
  ScanMessageStore(session, path.c_str(), entry ? entry->Value.bin : none, session->acting != 0);
}

void ScanMessageStore(ScanSession* session, const win::WCHAR* store_path, const win::SBinary& entry, bool writable) {
  // Declared before the Ref objects so that it is destroyed after them: the working folder is put
  // back once the last MAPI object has been released.
  WorkingFolder working;
  const std::u16string path = store_path ? store_path : u"";
  // MAPI_BEST_ACCESS asks for the highest access the store grants, so a store that is read-only
  // still opens and can be scanned; changes to it may then fail when saved.
  const win::ULONG access = writable ? win::MAPI_BEST_ACCESS : 0;
  Ref<win::IMsgStore> store;
  Ref<win::IMAPIFolder> top;
  bool opened = g_mapi.session &&
                g_mapi.session->OpenMsgStore(0, entry.cb, reinterpret_cast<const win::ENTRYID*>(entry.lpb), nullptr,
                                             win::MDB_NO_DIALOG | win::MDB_NO_MAIL | access, store.out()) >= 0 &&
                store;
  if (opened) {
    win::SPropValue* subtree = nullptr;
    win::ULONG type = 0;
    win::HRESULT hr;
    // The IPM subtree is the part of the store that holds the user's visible folders. Without that
    // property an empty entry id is used, which opens the store's root folder.
    if (g_mapi.get_one_prop(store.get(), win::PR_IPM_SUBTREE_ENTRYID, &subtree) >= 0 && subtree) {
      hr = store->OpenEntry(subtree->Value.bin.cb, reinterpret_cast<const win::ENTRYID*>(subtree->Value.bin.lpb),
                            nullptr, access, &type, top.out_void());
    } else {
      hr = store->OpenEntry(0, nullptr, nullptr, access, &type, top.out_void());
    }
    // Freed only after OpenEntry, which reads the entry id bytes out of this buffer.
    if (subtree) g_mapi.free_buffer(subtree);
    opened = hr >= 0 && top && type == win::MAPI_FOLDER;
  }
  if (!opened) {
    const TemplateValue value{u"STORE", 0, path.c_str()};
    LogFailure(kStoreNotOpenedId, &value, 1);
    return;
  }
  ScanMailFolderTree(session, top.get(), path, 0, kProgressRange, writable);
  // Each store runs through the whole progress range, so the position goes back to 0 for the next
  // one.
  Progress(0);
}

// Scans the folder's own messages first, then each subfolder by recursion. If the hierarchy table
// cannot be read there are simply no subfolders, and the folder's own messages are still scanned.
void ScanMailFolderTree(ScanSession* session, win::IMAPIFolder* folder, const std::u16string& path,
                        std::uint64_t start, std::uint64_t range, bool writable) {
  if (Stopped(session)) return;
  Ref<win::IMAPITable> hierarchy;
  Rows subfolders;
  if (folder->GetHierarchyTable(0, hierarchy.out()) >= 0 && hierarchy) {
    win::SizedSPropTagArray<3> columns{3, {win::PR_ENTRYID, win::PR_DISPLAY_NAME, win::PR_OBJECT_TYPE}};
    g_mapi.query_all_rows(hierarchy.get(), columns.get(), nullptr, nullptr, 0, subfolders.out());
  }
  // The extra share is for the folder's own messages and also keeps the divisor above zero. With a
  // range of 1000 and three subfolders each share is 250: messages start at 0, the subfolders at
  // 250, 500 and 750.
  const std::uint64_t share = range / (static_cast<std::uint64_t>(subfolders.count()) + 1);
  ScanFolderMessages(session, folder, path, start, share, writable);
  for (win::ULONG i = 0; i < subfolders.count() && !Stopped(session); ++i) {
    const win::SRow& row = subfolders[i];
    const win::SPropValue* name = RowProp(row, win::PR_DISPLAY_NAME);
    const std::u16string sub_path =
        path + u"\\" + WideName(name && name->Value.lpszA ? name->Value.lpszA : "", kMailNameChars);
    const win::SPropValue* entry = RowProp(row, win::PR_ENTRYID);
    Ref<win::IMAPIFolder> child;
    win::ULONG type = 0;
    const bool opened = entry &&
                        folder->OpenEntry(entry->Value.bin.cb, reinterpret_cast<const win::ENTRYID*>(entry->Value.bin.lpb),
                                          nullptr, writable ? win::MAPI_BEST_ACCESS : 0, &type, child.out_void()) >= 0 &&
                        child && type == win::MAPI_FOLDER;
    if (!opened) {
      const TemplateValue value{u"FOLDER", 0, sub_path.c_str()};
      LogFailure(kFolderNotOpenedId, &value, 1);
      continue;
    }
    ScanMailFolderTree(session, child.get(), sub_path, start + share * (i + 1), share, writable);
  }
  // Makes up for what the division dropped and for subfolders that could not be opened.
  Progress(start + range);
}

void ScanFolderMessages(ScanSession* session, win::IMAPIFolder* folder, const std::u16string& path,
                        std::uint64_t start, std::uint64_t range, bool writable) {
  if (Stopped(session)) return;
  LogEntry(kLogCurrentFolder, -1, path.c_str(), 0);
  Ref<win::IMAPITable> contents;
  // QueryRows takes no column list, so the columns are set on the table beforehand. Their order
  // does not matter, as RowProp finds values by tag.
  win::SizedSPropTagArray<5> columns{
      5, {win::PR_ENTRYID, win::PR_OBJECT_TYPE, win::PR_SUBJECT, win::PR_MESSAGE_DELIVERY_TIME, win::PR_HASATTACH}};
  win::ULONG count = 0;
  if (folder->GetContentsTable(0, contents.out()) < 0 || !contents || contents->SetColumns(columns.get(), 0) < 0 ||
      contents->SeekRow(win::BOOKMARK_BEGINNING, 0, nullptr) < 0 || contents->GetRowCount(0, &count) < 0) {
    Progress(start + range);
    return;
  }
  // An empty folder is done at once; its share of the range is all there is.
  const std::uint64_t share = count ? range / count : 0;
  std::uint64_t position = start;
  // Each QueryRows call goes on where the last one ended, and an empty batch ends the loop. The
  // row count serves only the progress shares, so a count that is out of date cannot cut the scan
  // short.
  while (!Stopped(session)) {
    Rows batch;
    if (contents->QueryRows(kRowBatch, 0, batch.out()) < 0 || batch.count() == 0) break;
    for (win::ULONG i = 0; i < batch.count() && !Stopped(session); ++i) {
      const win::SRow& row = batch[i];
      const win::SPropValue* entry = RowProp(row, win::PR_ENTRYID);
      const win::SPropValue* type = RowProp(row, win::PR_OBJECT_TYPE);
      if (!entry || !type) continue;
      const std::u16string name = MessageName(path, row);
      if (static_cast<win::ULONG>(type->Value.l) == win::MAPI_MESSAGE) {
        // Only an explicit false skips the message. When the store does not supply the property,
        // the attachment table is asked instead.
        const win::SPropValue* has_attachments = RowProp(row, win::PR_HASATTACH);
        Ref<win::IMessage> message;
        win::ULONG opened_type = 0;
        const bool opened =
            folder->OpenEntry(entry->Value.bin.cb, reinterpret_cast<const win::ENTRYID*>(entry->Value.bin.lpb), nullptr,
                              writable ? win::MAPI_BEST_ACCESS : 0, &opened_type, message.out_void()) >= 0 &&
            message && opened_type == win::MAPI_MESSAGE;
        if (!opened) {
          const TemplateValue value{u"MESSAGE", 0, name.c_str()};
          LogFailure(kMessageNotOpenedId, &value, 1);
        } else if (!has_attachments || has_attachments->Value.b) {
          ScanMessageAttachments(session, message.get(), name, writable, position, share);
        }
      }
      position += share;
    }
  }
  Progress(start + range);
}

// Scans the attachments one by one and saves each before the next is opened. A message whose
// attachment table cannot be read is left without a log entry.
void ScanMessageAttachments(ScanSession* session, win::IMessage* message, const std::u16string& message_name,
                            bool writable, std::uint64_t start, std::uint64_t range) {
  if (Stopped(session)) return;
  Ref<win::IMAPITable> table;
  Rows rows;
  win::SizedSPropTagArray<5> columns{5,
                                     {win::PR_ATTACH_NUM, win::PR_ATTACH_SIZE, win::PR_ATTACH_LONG_FILENAME,
                                      win::PR_ATTACH_DATA_BIN, win::PR_ATTACH_FILENAME}};
  if (message->GetAttachmentTable(0, table.out()) < 0 || !table ||
      g_mapi.query_all_rows(table.get(), columns.get(), nullptr, nullptr, 0, rows.out()) < 0)
    return;
  const std::uint64_t share = rows.count() ? range / rows.count() : 0;
  std::uint64_t position = start;
  for (win::ULONG i = 0; i < rows.count() && !Stopped(session); ++i, position += share) {
    Progress(position);
    const win::SRow& row = rows[i];
    const win::SPropValue* number = RowProp(row, win::PR_ATTACH_NUM);
    const win::SPropValue* long_name = RowProp(row, win::PR_ATTACH_LONG_FILENAME);
    const win::SPropValue* short_name = RowProp(row, win::PR_ATTACH_FILENAME);
    // The long file name is preferred; the short one is the fallback. An empty result is looked up
    // again on the attachment itself further down.
    std::string name8 = long_name && long_name->Value.lpszA   ? long_name->Value.lpszA
                        : short_name && short_name->Value.lpszA ? short_name->Value.lpszA
                                                                : "";
    // OpenAttach wants the attachment's own number, which need not equal its row in the table; the
    // row index stands in only when the number is missing.
    const win::ULONG attach_number = number ? static_cast<win::ULONG>(number->Value.l) : i;
    // Names the attachment if a name is known, else gives its zero-based row index, not the number
    // passed to OpenAttach.
    auto report = [&](const std::string& known) {
      if (!known.empty()) {
        const std::u16string shown = WideName(known.c_str(), kMailNameChars);
        const TemplateValue values[2] = {{u"ATTACHMENT", 0, shown.c_str()}, {u"MESSAGE", 0, message_name.c_str()}};
        LogFailure(kAttachmentNotOpenedId, values, 2);
      } else {
        const TemplateValue values[2] = {{u"NUMBER", static_cast<long>(i), nullptr},
                                         {u"MESSAGE", 0, message_name.c_str()}};
        LogFailure(kAttachmentNumberNotOpenedId, values, 2);
      }
    };
    Ref<win::IAttach> attach;
    if (message->OpenAttach(attach_number, nullptr, writable ? win::MAPI_BEST_ACCESS : 0, attach.out()) < 0 ||
        !attach) {
      report(name8);
      continue;
    }
    // Only data stored with the message is scanned: not embedded messages,
    // not references to files elsewhere.
    win::SPropValue* method = nullptr;
    if (g_mapi.get_one_prop(attach.get(), win::PR_ATTACH_METHOD, &method) >= 0 && method) {
      // Copied out before the buffer that holds it is freed. If the method cannot be read at all,
      // the attachment is still scanned.
      const win::LONG how = method->Value.l;
      g_mapi.free_buffer(method);
      if (how != win::ATTACH_BY_VALUE) continue;
    }
    if (name8.empty()) {
      win::SPropValue* own = nullptr;
      if (g_mapi.get_one_prop(attach.get(), win::PR_ATTACH_LONG_FILENAME, &own) >= 0 && own) {
        if (own->Value.lpszA) name8 = own->Value.lpszA;
        g_mapi.free_buffer(own);
      }
    }
    // A nameless attachment is numbered by its row, the third one becoming "attachment #2". name8
    // stays empty, so a failure to open the stream is still reported by number.
    std::u16string name;
    if (name8.empty()) {
      char numbered[32];
      std::snprintf(numbered, sizeof numbered, "attachment #%d", static_cast<int>(i));
      name = WideName(numbered, kMailNameChars);
    } else {
      name = WideName(name8.c_str(), kMailNameChars);
    }
    Ref<win::IStream> stream;
    // MAPI_MODIFY is needed for a stream that can be written to, and is asked for only when the
    // scan may change things.
    if (attach->OpenProperty(win::PR_ATTACH_DATA_BIN, &win::IID_IStream, 0, writable ? win::MAPI_MODIFY : 0,
                             stream.out_void()) < 0 ||
        !stream) {
      report(name8);
      continue;
    }
    // Gives code outside this file what it needs to change the attachment, including two library
    // entries, since g_mapi is not visible there.
    const MailAttachmentRef current{message, attach.get(), attach_number, g_mapi.set_one_prop, g_mapi.free_buffer};
    SetCurrentMailAttachment(&current);
    ScanMailObject(session, stream.get(), message_name + u"\\" + name, name);
    // The reference and the objects it points to end with this pass of the loop, so the pointer
    // must not stay set.
    SetCurrentMailAttachment(nullptr);
    // A cleaned or renamed attachment is stored now; one the message could
    // not take back is reported, the message left as it was.
    const win::HRESULT saved = attach->SaveChanges(0);
    // An attachment's changes become permanent only when the message is saved too. An attachment
    // that has been deleted counts as saved, so that its removal is stored as well.
    // KEEP_OPEN_READWRITE leaves the message usable for the attachments that follow.
    if ((saved >= 0 || saved == win::MAPI_E_OBJECT_DELETED) && message->SaveChanges(win::KEEP_OPEN_READWRITE) < 0)
      report(name8.empty() ? win::AnsiFromWide(name) : name8);
  }
}

// Runs from the last store to the first because each is put in at the front: stores A and B before
// target X give B, X and then A, B, X. Stores already listed keep their place and flags, and a
// full list takes no more.
void AddMailStoreTargets(ScanProfileRecord* record) {
  for (int index = MapiStoreCount() - 1; index >= 0; --index) {
    win::WCHAR name[kStoreNameChars];
    AnsiToWide(MapiStoreName(index, nullptr).c_str(), name, kStoreNameChars);
    // Limited to the array's size, so a record with too large a count cannot lead the loop or the
    // move past its end.
    const std::uint32_t count = std::min(record->target_count, kMaxProfileTargets);
    bool listed = false;
    for (std::uint32_t i = 0; i < count && !listed; ++i)
      listed = (record->targets[i].flags & kTargetMailStore) && win::lstrcmpiW(record->targets[i].path, name) == 0;
    if (listed || count >= kMaxProfileTargets) continue;
    // Moved from the back because source and destination overlap.
    std::move_backward(record->targets, record->targets + count, record->targets + count + 1);
    ProfileTarget& first = record->targets[0];
    // The first slot still holds the path just moved on. Clearing all of it keeps the tail of a
    // longer old path out of the record.
    std::fill(std::begin(first.path), std::end(first.path), u'\0');
    CopyString(first.path, name, kTargetPathChars);
    // Replaces the old flags altogether, so a newly added store is listed but not selected.
    first.flags = kTargetMailStore;
    record->target_count = count + 1;
  }
}

// Starts with the default store chosen, unless the scan starts by itself, and then lets the
// profile decide. Returns the chosen indices in ascending order, empty when not logged on.
std::vector<int> CollectMailStores(const ScanProfileRecord& record, bool autostart) {
  const int stores = MapiStoreCount();
  std::vector<bool> checked(static_cast<std::size_t>(stores), false);
  std::vector<std::u16string> names;
  for (int i = 0; i < stores; ++i) {
    int is_default = 0;
    names.push_back(WideName(MapiStoreName(i, &is_default).c_str(), kStoreNameChars));
    checked[i] = is_default && !autostart;
  }
  const std::uint32_t count = std::min(record.target_count, kMaxProfileTargets);
  // A listed store follows its selected flag in both directions, so an unselected entry also takes
  // the default store out. If a store is listed twice the later entry wins, and stores that share
  // a name are chosen together.
  for (std::uint32_t t = 0; t < count; ++t) {
    const ProfileTarget& target = record.targets[t];
    if (!(target.flags & kTargetMailStore)) continue;
    for (int i = 0; i < stores; ++i)
      if (win::lstrcmpiW(names[i].c_str(), target.path) == 0) checked[i] = (target.flags & kTargetSelected) != 0;
  }
  std::vector<int> chosen;
  for (int i = 0; i < stores; ++i)
    if (checked[i]) chosen.push_back(i);
  return chosen;
}

}  // namespace orvex
