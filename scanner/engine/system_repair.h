// The repair requests the engine makes while it cleans (host callback 13):
// deleting, renaming and restoring files, registry keys and values, small
// file operations on the session's handles and questions to the user.
#pragma once

#include <cstdint>
#include <string>

#include "platform/wintypes.h"
#include "scanner/engine/object_record.h"

namespace orvex {

struct ScanSession;

// 0 when the code is handled (its outcome in the out value), -1 otherwise.
std::int32_t RepairSystem(ScanSession* session, std::uint32_t code, std::uint32_t argument, GuestAddress out_value);

// The scanner's texts and its message box, which the engine library cannot
// reach itself; the program installs them. Without them request 1018
// answers as a box nobody saw (7).
struct RepairUi {
  std::u16string (*load_string)(int id);
  int (*message_box)(const win::WCHAR* text, const win::WCHAR* caption, win::UINT style, int default_answer);
};
void SetRepairUi(const RepairUi* ui);

// "HKLM\", "HKCR\", "HKCC\", "HKCU\" and "HKU\" (any case) and the rest split
// at its last "\" into key and value name. False for another prefix.
bool ParseRegistryPath(const char* path, win::HKEY* root, std::u16string* key, std::u16string* value);
// 1 when done (see the request table).
int DeleteRegistryTreeA(const char* key_path);
int OpenRegistryKeyA(const char* value_path, win::HKEY* key, std::u16string* value);
int ReadRegistryStringA(const char* value_path, char* buffer, std::uint32_t capacity);
int WriteRegistryStringA(const char* value_path, const char* text);
int DeleteRegistryValueA(const char* value_path);

// HKCR "exefile\shell\open\command" back to its standard command; 1 when
// written.
int RestoreExeOpenCommand();
// HKCU "Software\Microsoft\Internet Explorer\Main" "Start Page" :=
// "about:blank"; 1 when written.
int BlankStartPage();

}  // namespace orvex
