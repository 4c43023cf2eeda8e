// Thin routines over the registry: value readers and writers that check
// type and size, scrambled secrets, whole-tree copy, move and delete, and
// the product's registry root with its installation folder.
//
// Results: RegOpenOrCreate and DeleteRegistryTree return the Win32 status
// (0 = success); every other routine returns 1 on success and 0 otherwise.
// A reader that refuses a value leaves the caller's buffer untouched.
#pragma once

#include "platform/registry.h"
#include "platform/wintypes.h"

namespace orvex {

using win::DWORD;
using win::HKEY;
using win::LONG;
using win::REGSAM;
using win::WCHAR;

// The product's root, below HKEY_LOCAL_MACHINE, and its subkey that holds
// the string value "InstallDir".
inline constexpr const WCHAR* kProductRootKey = u"Software\\Trelane\\Orx\\CurrentVersion";
inline constexpr const WCHAR* kProductInfoKey = u"Software\\Trelane\\Orx\\CurrentVersion\\Info";
inline constexpr const WCHAR* kInstalledComponentsKey = u"Software\\Trelane\\Orx\\CurrentVersion\\InstalledComponents";
inline constexpr const WCHAR* kInstallDirValue = u"InstallDir";

// Scrambled values are stored shorter than this many bytes; the writer keeps
// at most kScrambledMaxChars characters.
inline constexpr DWORD kScrambledValueLimit = 1024;
inline constexpr int kScrambledMaxChars = 511;

// 1 when the product root opens for reading.
int ProductKeyExists();

// With every bit of KEY_WRITE in access: creates the key when missing
// (empty class, non-volatile, default security) or opens it; otherwise only
// opens it. The Win32 status.
LONG RegOpenOrCreate(HKEY root, const WCHAR* sub_key, HKEY* key, REGSAM access);

// A REG_DWORD of 4 bytes; *value is written only on success.
int ReadRegistryDword(HKEY key, const WCHAR* name, DWORD* value);

// A REG_SZ or REG_EXPAND_SZ of at most 2 x capacity bytes whose text, up to
// its first terminator or its end, fits in capacity-1 characters. The stored
// bytes are copied and the result is always terminated: a stored text
// without a terminator gets one, and one that would need all capacity
// characters for itself is refused.
int ReadRegistryString(HKEY key, const WCHAR* name, WCHAR* buffer, int capacity);

// A REG_BINARY of at most capacity bytes.
int ReadRegistryBinary(HKEY key, const WCHAR* name, void* buffer, DWORD capacity);

// A REG_BINARY shorter than kScrambledValueLimit bytes, unscrambled from
// position 0, its whole characters terminated (an odd last byte is dropped)
// and copied out with CopyStringTo; capacity in characters.
int ReadRegistryScrambled(HKEY key, const WCHAR* name, WCHAR* buffer, int capacity);

int WriteRegistryValue(HKEY key, const WCHAR* name, DWORD type, const void* data, DWORD size);
int WriteRegistryDword(HKEY key, const WCHAR* name, DWORD value);
// REG_SZ, terminator included in the stored size. A null text stores "".
int WriteRegistryString(HKEY key, const WCHAR* name, const WCHAR* text);
int WriteRegistryBinary(HKEY key, const WCHAR* name, const void* data, DWORD size);
// At most kScrambledMaxChars characters, scrambled from position 0 and stored
// without terminator as REG_BINARY; an empty text stores an empty value.
int WriteRegistryScrambled(HKEY key, const WCHAR* name, const WCHAR* text);

// Deletes the key and everything below it; the status of the final delete
// of the key itself (ERROR_FILE_NOT_FOUND when it did not exist).
LONG DeleteRegistryTree(HKEY root, const WCHAR* sub_key);

// Empties the buffer, then reads "InstallDir" from the product's Info key;
// 1 when the result is not empty.
int ReadInstallDir(WCHAR* buffer, int capacity);

// "ORVEXMOD_WINNT_" on the NT platform, else "ORVEXMOD_WIN98_", then the
// Info key's "Language", "_" and the name; 0 when "Language" is missing or
// the whole does not fit in `capacity` characters (256 for the reader).
int MakeInstalledComponentName(const WCHAR* name, WCHAR* buffer, int capacity);
// The DWORD "Build" of the component's key below the product's
// "InstalledComponents"; 0 when any of it is missing.
DWORD GetInstalledBuild(const WCHAR* name);

// Copies every value (name, type, data unchanged) and, with recurse, every
// subkey tree; goes on past failures and returns 1 only when every copy
// succeeded.
int CopyRegistryValues(HKEY source, HKEY destination, int recurse);

// Opens the source for reading and the destination through RegOpenOrCreate
// with KEY_WRITE, then CopyRegistryValues.
int CopyRegistryKey(HKEY source_root, const WCHAR* source_sub_key, HKEY destination_root,
                    const WCHAR* destination_sub_key, int recurse);

// CopyRegistryKey, then DeleteRegistryTree of the source. An incomplete copy
// deletes nothing and returns 0; so does a source that could not be
// deleted (the complete copy stays).
int MoveRegistryKey(HKEY source_root, const WCHAR* source_sub_key, HKEY destination_root,
                    const WCHAR* destination_sub_key, int recurse);

}  // namespace orvex
