// The mail API's types as its callers see them: property values and row
// sets, the standard property tags, object types and flags, the status
// values, and the session, table, store, folder, message and attachment
// interfaces as COM-like classes (as streams.h declares IStream). The
// library that serves them (MAPI32.DLL) is bound at run time by the names
// of the entry points below.
//
// Memory: every SPropValue array a call hands out is one block freed with
// MAPIFreeBuffer (the texts and binaries it points at live inside it); row
// sets are freed with FreeProws. Objects are released with Release (or
// UlRelease); a released object's pointers are not used again.
#pragma once

#include <cstdint>

#include "platform/streams.h"
#include "platform/wintypes.h"

namespace win {

using SCODE = LONG;
using ULONG_PTR = std::uintptr_t;
using BOOKMARK = ULONG;

// ---- Property types and tags ------------------------------------------------

constexpr ULONG PT_UNSPECIFIED = 0x0000;
constexpr ULONG PT_NULL = 0x0001;
constexpr ULONG PT_LONG = 0x0003;
constexpr ULONG PT_ERROR = 0x000A;
constexpr ULONG PT_BOOLEAN = 0x000B;
constexpr ULONG PT_OBJECT = 0x000D;
constexpr ULONG PT_I8 = 0x0014;
constexpr ULONG PT_STRING8 = 0x001E;
constexpr ULONG PT_SYSTIME = 0x0040;
constexpr ULONG PT_BINARY = 0x0102;

constexpr ULONG PROP_TAG(ULONG type, ULONG id) { return (id << 16) | type; }
constexpr ULONG PROP_TYPE(ULONG tag) { return tag & 0xFFFF; }
constexpr ULONG PROP_ID(ULONG tag) { return tag >> 16; }
constexpr ULONG CHANGE_PROP_TYPE(ULONG tag, ULONG type) { return (tag & 0xFFFF0000u) | type; }

constexpr ULONG PR_SUBJECT = PROP_TAG(PT_STRING8, 0x0037);
constexpr ULONG PR_MESSAGE_DELIVERY_TIME = PROP_TAG(PT_SYSTIME, 0x0E06);
constexpr ULONG PR_HASATTACH = PROP_TAG(PT_BOOLEAN, 0x0E1B);
constexpr ULONG PR_ATTACH_SIZE = PROP_TAG(PT_LONG, 0x0E20);
constexpr ULONG PR_ATTACH_NUM = PROP_TAG(PT_LONG, 0x0E21);
constexpr ULONG PR_OBJECT_TYPE = PROP_TAG(PT_LONG, 0x0FFE);
constexpr ULONG PR_ENTRYID = PROP_TAG(PT_BINARY, 0x0FFF);
constexpr ULONG PR_DISPLAY_NAME = PROP_TAG(PT_STRING8, 0x3001);
constexpr ULONG PR_DEFAULT_STORE = PROP_TAG(PT_BOOLEAN, 0x3400);
constexpr ULONG PR_SERVICE_UID = PROP_TAG(PT_BINARY, 0x3D0C);
constexpr ULONG PR_IPM_SUBTREE_ENTRYID = PROP_TAG(PT_BINARY, 0x35E0);
constexpr ULONG PR_ATTACH_DATA_BIN = PROP_TAG(PT_BINARY, 0x3701);
constexpr ULONG PR_ATTACH_DATA_OBJ = PROP_TAG(PT_OBJECT, 0x3701);
constexpr ULONG PR_ATTACH_EXTENSION = PROP_TAG(PT_STRING8, 0x3703);
constexpr ULONG PR_ATTACH_FILENAME = PROP_TAG(PT_STRING8, 0x3704);
constexpr ULONG PR_ATTACH_METHOD = PROP_TAG(PT_LONG, 0x3705);
constexpr ULONG PR_ATTACH_LONG_FILENAME = PROP_TAG(PT_STRING8, 0x3707);

// PR_ATTACH_METHOD values.
constexpr LONG NO_ATTACHMENT = 0;
constexpr LONG ATTACH_BY_VALUE = 1;
constexpr LONG ATTACH_BY_REFERENCE = 2;
constexpr LONG ATTACH_BY_REF_RESOLVE = 3;
constexpr LONG ATTACH_BY_REF_ONLY = 4;
constexpr LONG ATTACH_EMBEDDED_MSG = 5;
constexpr LONG ATTACH_OLE = 6;

// PR_OBJECT_TYPE values.
constexpr ULONG MAPI_STORE = 1;
constexpr ULONG MAPI_ADDRBOOK = 2;
constexpr ULONG MAPI_FOLDER = 3;
constexpr ULONG MAPI_MESSAGE = 5;
constexpr ULONG MAPI_ATTACH = 7;

// ---- Flags --------------------------------------------------------------------

// MAPILogonEx.
constexpr ULONG MAPI_LOGON_UI = 0x00000001;
constexpr ULONG MAPI_NEW_SESSION = 0x00000002;
constexpr ULONG MAPI_ALLOW_OTHERS = 0x00000008;
constexpr ULONG MAPI_EXTENDED = 0x00000020;
constexpr ULONG MAPI_USE_DEFAULT = 0x00000040;
constexpr ULONG MAPI_NO_MAIL = 0x00008000;
// OpenMsgStore.
constexpr ULONG MDB_NO_DIALOG = 0x00000001;
constexpr ULONG MDB_WRITE = 0x00000004;
constexpr ULONG MDB_NO_MAIL = 0x00000080;
// OpenEntry, OpenAttach, OpenProperty.
constexpr ULONG MAPI_MODIFY = 0x00000001;
constexpr ULONG MAPI_CREATE = 0x00000002;
constexpr ULONG MAPI_DEFERRED_ERRORS = 0x00000008;
constexpr ULONG MAPI_BEST_ACCESS = 0x00000010;
// SaveChanges.
constexpr ULONG KEEP_OPEN_READONLY = 0x00000001;
constexpr ULONG KEEP_OPEN_READWRITE = 0x00000002;
constexpr ULONG FORCE_SAVE = 0x00000004;
// SeekRow.
constexpr BOOKMARK BOOKMARK_BEGINNING = 0;
constexpr BOOKMARK BOOKMARK_CURRENT = 1;
constexpr BOOKMARK BOOKMARK_END = 2;

// ---- Status values ------------------------------------------------------------

constexpr HRESULT MAPI_E_CALL_FAILED = E_FAIL;
constexpr HRESULT MAPI_E_NOT_ENOUGH_MEMORY = E_OUTOFMEMORY;
constexpr HRESULT MAPI_E_INVALID_PARAMETER = E_INVALIDARG;
constexpr HRESULT MAPI_E_INTERFACE_NOT_SUPPORTED = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT MAPI_E_NO_ACCESS = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT MAPI_E_NO_SUPPORT = static_cast<HRESULT>(0x80040102u);
constexpr HRESULT MAPI_E_INVALID_ENTRYID = static_cast<HRESULT>(0x80040107u);
constexpr HRESULT MAPI_E_OBJECT_CHANGED = static_cast<HRESULT>(0x80040109u);
constexpr HRESULT MAPI_E_OBJECT_DELETED = static_cast<HRESULT>(0x8004010Au);
constexpr HRESULT MAPI_E_NOT_FOUND = static_cast<HRESULT>(0x8004010Fu);
constexpr HRESULT MAPI_E_LOGON_FAILED = static_cast<HRESULT>(0x80040111u);
constexpr HRESULT MAPI_E_DISK_ERROR = static_cast<HRESULT>(0x80040116u);
constexpr HRESULT MAPI_E_CORRUPT_DATA = static_cast<HRESULT>(0x8004011Bu);
constexpr HRESULT MAPI_E_NOT_INITIALIZED = static_cast<HRESULT>(0x80040605u);
constexpr HRESULT MAPI_W_ERRORS_RETURNED = 0x00040380;

// IID_IStream, {0000000C-0000-0000-C000-000000000046}: what OpenProperty of
// PR_ATTACH_DATA_BIN hands out.
inline constexpr GUID IID_IStream = {0x0000000C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// ---- Property values and rows -------------------------------------------------

struct SBinary {
  ULONG cb;
  BYTE* lpb;
};

union PV {
  std::int16_t i;
  LONG l;
  ULONG ul;
  std::uint16_t b;  // PT_BOOLEAN: 0 or 1
  FILETIME ft;
  LPSTR lpszA;
  SBinary bin;
  LONGLONG li;
  SCODE err;
  LONG x;
};

struct SPropValue {
  ULONG ulPropTag;
  ULONG dwAlignPad;
  PV Value;
};
static_assert(sizeof(SPropValue) == 24);

struct SRow {
  ULONG ulAdrEntryPad;
  ULONG cValues;
  SPropValue* lpProps;
};

// cRows rows follow one another (allocated with room for all of them).
struct SRowSet {
  ULONG cRows;
  SRow aRow[1];
};

struct SPropTagArray {
  ULONG cValues;
  ULONG aulPropTag[1];
};

// A property-tag array of N tags, laid out as SPropTagArray.
template <ULONG N>
struct SizedSPropTagArray {
  ULONG cValues;
  ULONG aulPropTag[N];
  const SPropTagArray* get() const { return reinterpret_cast<const SPropTagArray*>(this); }
  SPropTagArray* get() { return reinterpret_cast<SPropTagArray*>(this); }
};

struct ENTRYID {
  BYTE abFlags[4];
  BYTE ab[1];
};

// Not used by the callers here; declared so that the entry points keep
// their documented shapes.
struct SRestriction;
struct SSortOrderSet;
struct MAPIINIT_0;

// ---- Interfaces ---------------------------------------------------------------

// The first two members of every interface, in the order IStream has them,
// so that UlRelease can release any of them.
class IMAPIUnknown {
 public:
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IMAPIUnknown() = default;
};

class IMAPITable : public IMAPIUnknown {
 public:
  virtual HRESULT GetRowCount(ULONG flags, ULONG* count) = 0;
  // The columns the following rows carry; a column the object lacks comes
  // back as PT_ERROR with MAPI_E_NOT_FOUND.
  virtual HRESULT SetColumns(const SPropTagArray* columns, ULONG flags) = 0;
  virtual HRESULT SeekRow(BOOKMARK origin, LONG row_count, LONG* rows_sought) = 0;
  // Up to `row_count` rows from the cursor, which moves past them; none at
  // the end.
  virtual HRESULT QueryRows(LONG row_count, ULONG flags, SRowSet** rows) = 0;
};

class IMAPIProp : public IMAPIUnknown {
 public:
  // With tags null: every property the object has. The values come back in
  // the order asked for, missing ones as PT_ERROR (MAPI_W_ERRORS_RETURNED).
  virtual HRESULT GetProps(const SPropTagArray* tags, ULONG flags, ULONG* count, SPropValue** values) = 0;
  virtual HRESULT SetProps(ULONG count, const SPropValue* values, void** problems) = 0;
  virtual HRESULT SaveChanges(ULONG flags) = 0;
  // `out` receives the object the interface id names (an IStream* for
  // IID_IStream).
  virtual HRESULT OpenProperty(ULONG tag, const GUID* interface_id, ULONG options, ULONG flags, void** out) = 0;
};

class IMAPIContainer : public IMAPIProp {
 public:
  virtual HRESULT GetContentsTable(ULONG flags, IMAPITable** table) = 0;
  virtual HRESULT GetHierarchyTable(ULONG flags, IMAPITable** table) = 0;
  // `out` receives an IMAPIFolder* or IMessage* as `object_type` says.
  virtual HRESULT OpenEntry(ULONG entry_size, const ENTRYID* entry, const GUID* interface_id, ULONG flags,
                            ULONG* object_type, void** out) = 0;
};

class IMAPIFolder : public IMAPIContainer {};

class IAttach : public IMAPIProp {};

class IMessage : public IMAPIProp {
 public:
  virtual HRESULT GetAttachmentTable(ULONG flags, IMAPITable** table) = 0;
  virtual HRESULT OpenAttach(ULONG number, const GUID* interface_id, ULONG flags, IAttach** attach) = 0;
  virtual HRESULT DeleteAttach(ULONG number, ULONG_PTR ui_param, void* progress, ULONG flags) = 0;
};

class IMsgStore : public IMAPIProp {
 public:
  // A folder or message of this store (`out` as IMAPIContainer::OpenEntry);
  // no entry id opens the root folder.
  virtual HRESULT OpenEntry(ULONG entry_size, const ENTRYID* entry, const GUID* interface_id, ULONG flags,
                            ULONG* object_type, void** out) = 0;
};

// The id of one message service of a profile.
struct MAPIUID {
  BYTE ab[16];
};
static_assert(sizeof(MAPIUID) == 16);

// The message services of the session's profile.
class IMsgServiceAdmin : public IMAPIUnknown {
 public:
  // Rows: PR_DISPLAY_NAME, PR_SERVICE_UID.
  virtual HRESULT GetMsgServiceTable(ULONG flags, IMAPITable** table) = 0;
  // MAPI_E_NOT_FOUND when the profile has no service of that id.
  virtual HRESULT DeleteMsgService(const MAPIUID* service_id) = 0;
};

class IMAPISession : public IMAPIUnknown {
 public:
  virtual HRESULT AdminServices(ULONG flags, IMsgServiceAdmin** admin) = 0;
  // Rows: PR_ENTRYID, PR_DISPLAY_NAME, PR_DEFAULT_STORE, PR_OBJECT_TYPE.
  virtual HRESULT GetMsgStoresTable(ULONG flags, IMAPITable** table) = 0;
  virtual HRESULT OpenMsgStore(ULONG_PTR ui_param, ULONG entry_size, const ENTRYID* entry,
                               const GUID* interface_id, ULONG flags, IMsgStore** store) = 0;
  virtual HRESULT Logoff(ULONG_PTR ui_param, ULONG flags, ULONG reserved) = 0;
};

// ---- Entry points ---------------------------------------------------------------

// Bound by these names: "MAPIInitialize", "MAPILogonEx", "MAPIUninitialize",
// "MAPIFreeBuffer", "UlRelease@4", "HrQueryAllRows@24", "HrGetOneProp@12",
// "HrSetOneProp@8", "FreeProws@4".
using MAPIINITIALIZE = HRESULT (*)(void* init);
using MAPILOGONEX = HRESULT (*)(ULONG_PTR ui_param, LPSTR profile_name, LPSTR password, ULONG flags,
                                IMAPISession** session);
using MAPIUNINITIALIZE = void (*)();
using MAPIFREEBUFFER = ULONG (*)(void* buffer);
using ULRELEASE = ULONG (*)(void* object);
using HRQUERYALLROWS = HRESULT (*)(IMAPITable* table, const SPropTagArray* columns, SRestriction* restriction,
                                   SSortOrderSet* sort_order, LONG max_rows, SRowSet** rows);
using HRGETONEPROP = HRESULT (*)(IMAPIProp* object, ULONG tag, SPropValue** value);
using HRSETONEPROP = HRESULT (*)(IMAPIProp* object, const SPropValue* value);
using FREEPROWS = void (*)(SRowSet* rows);

}  // namespace win
