// MAPI32.DLL on Linux: the entry points of the mail API over the stores a
// user keeps (mail_folders.h). The default profile is the list of
// configured stores and its message services (message_services.h); a
// logon to a profile without either fails, as a profile that does not
// exist would.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "outside/mapi/mail_folders.h"
#include "outside/mapi/mail_objects.h"
#include "outside/mapi/mapi_props.h"
#include "outside/mapi/message_services.h"
#include "platform/mapi.h"

// Exports the C entry points and implements the session object behind them. MAPIInitialize has to
// come before MAPILogonEx, which hands out a Session with its own copy of the store list; the
// session's table gives entry ids that OpenMsgStore turns back into positions in that list. The
// other exports are helpers for callers: they read tables, get or set one property, and free
// blocks made with calloc. The mutex guards just the initialization count.
#define MAPI_EXPORT extern "C" __attribute__((visibility("default")))

namespace orvex::mapi {
namespace {

std::mutex g_mutex;
// A count, not a flag: after two calls of MAPIInitialize, a logon is refused again once
// MAPIUninitialize has run twice. Read and written under g_mutex.
int g_initialized = 0;

class Session final : public Counted<win::IMAPISession> {
 public:
  explicit Session(std::vector<StoreSpec> stores) : stores_(std::move(stores)) {}

  HRESULT AdminServices(ULONG, win::IMsgServiceAdmin** admin) override {
    if (!admin) return win::MAPI_E_INVALID_PARAMETER;
    *admin = NewMsgServiceAdmin();
    return win::S_OK;
  }

  HRESULT GetMsgStoresTable(ULONG, win::IMAPITable** table) override {
    if (!table) return win::MAPI_E_INVALID_PARAMETER;
    std::vector<PropList> rows;
    for (std::size_t i = 0; i < stores_.size(); ++i) {
      // The entry id carries the row's position in stores_, which OpenMsgStore uses as an index,
      // so the list must keep its order for the life of the session. The first store is the
      // default one.
      rows.push_back(PropList{Prop{win::PR_ENTRYID, MakeEntryId(EntryKey{win::MAPI_STORE, static_cast<ULONG>(i), 0})},
                              Prop{win::PR_DISPLAY_NAME, stores_[i].name}, Prop{win::PR_DEFAULT_STORE, i == 0},
                              Prop{win::PR_OBJECT_TYPE, static_cast<win::LONG>(win::MAPI_STORE)}});
    }
    // Read before the lambda takes the rows by move: the order in which constructor arguments are
    // evaluated is not fixed, so rows.size() inside the call could see an emptied vector.
    const std::size_t count = rows.size();
    *table = new RowTable(count, {win::PR_ENTRYID, win::PR_DISPLAY_NAME, win::PR_DEFAULT_STORE},
                          [rows = std::move(rows)](std::size_t i) { return rows[i]; });
    return win::S_OK;
  }

  HRESULT OpenMsgStore(win::ULONG_PTR, ULONG size, const win::ENTRYID* entry, const win::GUID*, ULONG flags,
                       win::IMsgStore** store) override {
    if (!store) return win::MAPI_E_INVALID_PARAMETER;
    *store = nullptr;
    EntryKey key;
    // Refuses the id of another kind of object as well as a position past the end of the list;
    // with three stores, first may be 0 to 2.
    if (!ReadEntryId(size, entry, &key) || key.type != win::MAPI_STORE || key.first >= stores_.size())
      return win::MAPI_E_INVALID_ENTRYID;
    std::shared_ptr<MailStore> disk = MailStore::Open(stores_[key.first].path);
    if (!disk) return win::MAPI_E_NOT_FOUND;
    const bool writable = (flags & (win::MAPI_BEST_ACCESS | win::MDB_WRITE)) != 0;
    *store = NewMsgStore(std::move(disk), stores_[key.first].name, writable);
    return *store ? win::S_OK : win::MAPI_E_NOT_ENOUGH_MEMORY;
  }

  HRESULT Logoff(win::ULONG_PTR, ULONG, ULONG) override { return win::S_OK; }

 private:
  std::vector<StoreSpec> stores_;
};

}  // namespace
}  // namespace orvex::mapi

using namespace orvex::mapi;

MAPI_EXPORT win::HRESULT MAPIInitialize(void*) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_initialized;
  return win::S_OK;
}

MAPI_EXPORT void MAPIUninitialize() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_initialized > 0) --g_initialized;
}

MAPI_EXPORT win::HRESULT MAPILogonEx(win::ULONG_PTR, win::LPSTR profile_name, win::LPSTR, win::ULONG flags,
                                     win::IMAPISession** session) {
  if (!session) return win::MAPI_E_INVALID_PARAMETER;
  *session = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_initialized == 0) return win::MAPI_E_NOT_INITIALIZED;
  }
  // Only the default profile exists.
  if (profile_name && *profile_name && !(flags & win::MAPI_USE_DEFAULT)) return win::MAPI_E_LOGON_FAILED;
  std::vector<StoreSpec> stores = ConfiguredStores();
  // Message services alone are enough for a session; its store table is then empty.
  if (stores.empty() && ProfileMessageServices().empty()) return win::MAPI_E_LOGON_FAILED;
  *session = new Session(std::move(stores));
  return win::S_OK;
}

MAPI_EXPORT win::ULONG MAPIFreeBuffer(void* buffer) {
  // One free is enough for a value array, as MakePropBlock puts its texts and bytes in the same
  // block.
  std::free(buffer);
  return 0;
}

MAPI_EXPORT win::ULONG UlRelease(void* object) {
  return object ? static_cast<win::IMAPIUnknown*>(object)->Release() : 0;
}

MAPI_EXPORT void FreeProws(win::SRowSet* rows) {
  if (!rows) return;
  // The values of each row are a block of their own and go first; the rows themselves lie inside
  // the set's block.
  for (win::ULONG i = 0; i < rows->cRows; ++i) std::free(rows->aRow[i].lpProps);
  std::free(rows);
}

MAPI_EXPORT win::HRESULT HrQueryAllRows(win::IMAPITable* table, const win::SPropTagArray* columns,
                                        win::SRestriction* restriction, win::SSortOrderSet* sort_order,
                                        win::LONG max_rows, win::SRowSet** rows) {
  if (!table || !rows) return win::MAPI_E_INVALID_PARAMETER;
  *rows = nullptr;
  if (restriction || sort_order) return win::MAPI_E_NO_SUPPORT;
  if (columns) {
    if (const win::HRESULT hr = table->SetColumns(columns, 0); hr != win::S_OK) return hr;
  }
  if (const win::HRESULT hr = table->SeekRow(win::BOOKMARK_BEGINNING, 0, nullptr); hr != win::S_OK) return hr;
  win::ULONG count = 0;
  if (const win::HRESULT hr = table->GetRowCount(0, &count); hr != win::S_OK) return hr;
  // A max_rows of 0 or less sets no limit. Otherwise a longer table fails as a whole instead of
  // being cut short: 11 rows with a limit of 10 return none.
  if (max_rows > 0 && count > static_cast<win::ULONG>(max_rows)) return win::MAPI_E_NOT_ENOUGH_MEMORY;
  // The count is unsigned, but QueryRows takes a signed number and RowTable refuses negative ones,
  // hence the cap.
  return table->QueryRows(static_cast<win::LONG>(std::min<win::ULONG>(count, 0x7FFFFFFF)), 0, rows);
}

MAPI_EXPORT win::HRESULT HrGetOneProp(win::IMAPIProp* object, win::ULONG tag, win::SPropValue** value) {
  if (!object || !value) return win::MAPI_E_INVALID_PARAMETER;
  *value = nullptr;
  win::SizedSPropTagArray<1> tags{1, {tag}};
  win::ULONG count = 0;
  win::SPropValue* values = nullptr;
  const win::HRESULT hr = object->GetProps(tags.get(), 0, &count, &values);
  // With this warning there can still be a value block, whose slot holds the error; it is read and
  // freed below.
  if (hr != win::S_OK && hr != win::MAPI_W_ERRORS_RETURNED) return hr;
  if (!values || count != 1 || win::PROP_TYPE(values[0].ulPropTag) == win::PT_ERROR) {
    const win::HRESULT error = values && count == 1 ? values[0].Value.err : win::MAPI_E_NOT_FOUND;
    MAPIFreeBuffer(values);
    return error;
  }
  *value = values;
  return win::S_OK;
}

MAPI_EXPORT win::HRESULT HrSetOneProp(win::IMAPIProp* object, const win::SPropValue* value) {
  if (!object || !value) return win::MAPI_E_INVALID_PARAMETER;
  return object->SetProps(1, value, nullptr);
}
