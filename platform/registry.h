// The registry: a SQLite database, one hive file per installation root
// ("<root>/registry.db"), shared by every process and thread of the
// installation. All predefined roots live in that one file.
//
// Behaviour callers rely on, as on Windows:
// - Key and value names compare without regard to case (Latin, Greek and
//   Cyrillic); a name keeps the spelling it was first written with.
// - Values keep their exact bytes and type; a REG_SZ is not terminated for
//   the caller. A null or empty value name is the key's default value.
// - Subkeys enumerate in the order of their upper-cased names, values in the
//   order they were first set; both orders survive a reopen.
// - Each handle carries the access mask it was opened with, and every call is
//   checked against it (ERROR_ACCESS_DENIED). Predefined roots have all
//   rights and close harmlessly.
// - A key deleted while a handle to it is open answers ERROR_KEY_DELETED.
// - RegCreateKeyExW creates the missing keys of a path in one transaction;
//   of several processes creating one key at once exactly one is told
//   REG_CREATED_NEW_KEY.
// Handles are 32-bit values from the kernel handle table. Every function
// returns a Win32 status (it does not set the last error). Security
// descriptors and key classes are not kept: classes read back empty.
#pragma once

#include "platform/wintypes.h"

namespace win {

// Predefined roots.
constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u;
constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;
constexpr HKEY HKEY_USERS = 0x80000003u;

// Access rights.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_WOW64_RES = 0x0300;
constexpr REGSAM KEY_READ = 0x00020019;
constexpr REGSAM KEY_WRITE = 0x00020006;
constexpr REGSAM KEY_EXECUTE = KEY_READ;
constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;
constexpr REGSAM MAXIMUM_ALLOWED = 0x02000000;

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;
constexpr DWORD REG_QWORD_LITTLE_ENDIAN = 11;

// RegCreateKeyExW options and dispositions. Every key is kept on disk.
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Opens sub_key (a path of names separated by "\") below key. A null or
// empty sub_key opens key itself again. ERROR_FILE_NOT_FOUND when a part of
// the path is missing. options must be 0.
LONG RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD options, REGSAM desired, HKEY* result);

// Opens sub_key, creating it and any missing keys above it (which needs
// KEY_CREATE_SUB_KEY on key). disposition (may be null) tells which
// happened. A tree is at most 512 levels deep below its root; a key deeper
// than that is refused with ERROR_INVALID_PARAMETER. key_class, options and security are accepted and not kept.
LONG RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD reserved, LPWSTR key_class, DWORD options,
                     REGSAM desired, const SECURITY_ATTRIBUTES* security, HKEY* result,
                     DWORD* disposition);

// Needs KEY_QUERY_VALUE. With null data, *data_size (when given) receives
// the size; with data, *data_size is the buffer size in bytes on the way in
// and the stored size on the way out; a short buffer gives ERROR_MORE_DATA
// and leaves the buffer untouched. A missing value: ERROR_FILE_NOT_FOUND.
LONG RegQueryValueExW(HKEY key, LPCWSTR value_name, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* data_size);

// The narrow form: the name in the system code page, and texts (REG_SZ,
// REG_EXPAND_SZ, REG_MULTI_SZ) handed out in it, sizes in bytes of the
// narrow text; other types as stored.
LONG RegQueryValueExA(HKEY key, LPCSTR value_name, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* data_size);

// Needs KEY_SET_VALUE. Stores exactly data_size bytes of type.
LONG RegSetValueExW(HKEY key, LPCWSTR value_name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD data_size);

// Needs KEY_ENUMERATE_SUB_KEYS. *name_length is the buffer size in
// characters, terminator included, on the way in, and the name's length
// without terminator on the way out. A short buffer: ERROR_MORE_DATA; past
// the last subkey: ERROR_NO_MORE_ITEMS. key_class and last_write_time may be
// null.
LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* name_length, DWORD* reserved,
                   LPWSTR key_class, DWORD* class_length, FILETIME* last_write_time);

// Needs KEY_QUERY_VALUE. Name as for RegEnumKeyExW; type, data and
// data_size as for RegQueryValueExW (each may be null).
LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* name_length, DWORD* reserved,
                   DWORD* type, BYTE* data, DWORD* data_size);

// Needs KEY_QUERY_VALUE. Counts, and the longest names in characters
// without terminator and the largest data in bytes. Every out may be null.
LONG RegQueryInfoKeyW(HKEY key, LPWSTR key_class, DWORD* class_length, DWORD* reserved,
                      DWORD* sub_keys, DWORD* max_sub_key_length, DWORD* max_class_length,
                      DWORD* values, DWORD* max_value_name_length, DWORD* max_value_length,
                      DWORD* security_descriptor_size, FILETIME* last_write_time);

// Deletes sub_key (or key itself when sub_key is empty) with its values.
// ERROR_ACCESS_DENIED while it has subkeys, and for the predefined roots.
LONG RegDeleteKeyW(HKEY key, LPCWSTR sub_key);

// Needs KEY_SET_VALUE. ERROR_FILE_NOT_FOUND when the value is missing.
LONG RegDeleteValueW(HKEY key, LPCWSTR value_name);

LONG RegCloseKey(HKEY key);

}  // namespace win
