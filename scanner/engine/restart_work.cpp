/*
 * Puts off file moves and deletions to the next restart, removes autostart entries that refer to a
 * file, and reads or changes some related system settings. ScheduleAtReboot is the main path: it
 * checks rights and drives, copies the source next to a target in another folder, then uses the
 * delayed move on NT, or the wininit file and a boot-time rename list elsewhere. The scheduling
 * steps share one pending flag, which stays set until ClearRestartPending. CarryOutRestartWork
 * performs the recorded operations, once per process.
 */
#include "scanner/engine/restart_work.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/registry_access.h"
#include "common/system_helpers.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/ini_files.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/restart.h"
#include "platform/services.h"
#include "platform/system.h"
#include "platform/text.h"
#include "scanner/engine/native_api.h"
#include "scanner/engine/session.h"

namespace orvex {
namespace {

using win::DWORD;
using win::HKEY;
using win::WCHAR;

constexpr int kLongPathCapacity = 260;  // 259 characters and the terminator
constexpr int kImagePathCapacity = 261; // 522 bytes
constexpr int kSpecialVersionCapacity = 65;

// Set as soon as one operation has been handed to the restart, including the fallback deletion of
// a source that was in use.
std::atomic<int> g_restart_pending{0};
// Set when CONFIG.SYS is known to hold the install line, so later calls neither copy the utility
// nor make another backup.
std::atomic<int> g_boot_cleaner_done{0};
std::u16string g_program_folder;

void CopyOut(std::u16string_view text, WCHAR* out, int capacity) {
  if (!out || capacity <= 0) return;
  // Cuts the text to fit and always leaves room for the terminator: "abcdef" with capacity 5
  // becomes "abcd".
  std::size_t n = text.size() < static_cast<std::size_t>(capacity - 1) ? text.size()
                                                                         : static_cast<std::size_t>(capacity - 1);
  text.copy(out, n);
  out[n] = u'\0';
}

std::u16string LongForm(std::u16string_view path) {
  WCHAR out[kLongPathCapacity];
  // The view need not end with a terminator, so it is copied to a string first. The result code
  // can be ignored, because on failure `out` holds the given path.
  std::u16string text(path);
  ResolveLongPath(text.c_str(), out, kLongPathCapacity);
  return out;
}

bool IsBlank(WCHAR c) { return c == u' ' || c == u'\t'; }

std::u16string FileNameOf(std::u16string_view path) {
  // The colon counts as a separator too, so "C:tool.exe" gives "tool.exe".
  std::size_t slash = path.find_last_of(u"\\/:");
  return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

std::u16string WithoutExtension(std::u16string_view name) {
  std::size_t dot = name.rfind(u'.');
  return std::u16string(dot == std::u16string_view::npos ? name : name.substr(0, dot));
}

std::u16string FolderOf(std::u16string_view full_path) {
  std::size_t slash = full_path.rfind(u'\\');
  // The result has no final backslash: "C:\x.exe" gives "C:". A path without any backslash gives
  // an empty folder.
  return std::u16string(slash == std::u16string_view::npos ? std::u16string_view() : full_path.substr(0, slash));
}

std::u16string FullPath(const WCHAR* path) {
  std::u16string full;
  if (win::NormalizeWindowsPath(path, &full) != win::ERROR_SUCCESS) return path;
  return full;
}

bool FileExists(const std::u16string& path) {
  DWORD attributes = win::GetFileAttributesW(path.c_str());
  return attributes != win::INVALID_FILE_ATTRIBUTES && !(attributes & win::FILE_ATTRIBUTE_DIRECTORY);
}

std::u16string ProgramFolder() {
  if (!g_program_folder.empty()) return g_program_folder;
  WCHAR module[win::MAX_PATH] = {};
  DWORD n = win::GetModuleFileNameW(0, module, win::MAX_PATH);
  // A return of MAX_PATH means the name was cut; it is then treated as unknown, and the folder
  // comes out empty.
  std::u16string path(module, n < win::MAX_PATH ? n : 0);
  std::size_t slash = path.rfind(u'\\');
  // Keeps the backslash, since file names are appended directly.
  return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1);
}

std::u16string ShortPath(const std::u16string& path) {
  WCHAR out[win::MAX_PATH];
  DWORD n = win::GetShortPathNameW(path.c_str(), out, win::MAX_PATH);
  // A value of MAX_PATH or more is the size that would have been needed, and the buffer holds no
  // path.
  if (n == 0 || n >= win::MAX_PATH) return std::u16string();
  return std::u16string(out, n);
}

// Appends bytes to a file, creating it when missing. false when it cannot
// be opened or written.
bool AppendToFile(const WCHAR* path, const std::string& bytes) {
  win::HANDLE file = win::CreateFileW(path, win::GENERIC_WRITE, win::FILE_SHARE_READ, nullptr, win::OPEN_ALWAYS,
                                      win::FILE_ATTRIBUTE_NORMAL, 0);
  if (file == win::INVALID_HANDLE_VALUE) return false;
  // INVALID_SET_FILE_POINTER can also be the low half of a valid position, so only the last error
  // tells a failure from success.
  bool ok = win::SetFilePointer(file, 0, nullptr, win::FILE_END) != win::INVALID_SET_FILE_POINTER ||
            win::GetLastError() == win::ERROR_SUCCESS;
  DWORD written = 0;
  if (ok && !bytes.empty())
    ok = win::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
  win::CloseHandle(file);
  return ok;
}

bool ReadWholeFile(const WCHAR* path, std::string* bytes) {
  win::HANDLE file =
      win::CreateFileW(path, win::GENERIC_READ, win::FILE_SHARE_READ, nullptr, win::OPEN_EXISTING, 0, 0);
  if (file == win::INVALID_HANDLE_VALUE) return false;
  // Emptied only after the file has opened; if it cannot be opened, the caller's string is
  // unchanged.
  bytes->clear();
  char chunk[4096];
  DWORD got = 0;
  bool ok = true;
  while ((ok = win::ReadFile(file, chunk, sizeof(chunk), &got, nullptr)) && got > 0) bytes->append(chunk, got);
  win::CloseHandle(file);
  return ok;
}

// The session's last open status as a file-action result.
int ResultFromOpenStatus(const ScanSession* session) {
  // Sharing trouble becomes 1 and denied access 2. Everything else, a missing session included,
  // becomes 0.
  std::uint32_t status = session ? session->last_open : kOpenStatusOther;
  if (status == kOpenStatusSharing) return 1;
  if (status == kOpenStatusDeniedReadOnly || status == kOpenStatusDeniedReadWrite) return 2;
  return 0;
}

void NoteOpenFailure(ScanSession* session, DWORD error) {
  if (!session) return;
  if (error == win::ERROR_SHARING_VIOLATION)
    session->last_open = kOpenStatusSharing;
  else if (error == win::ERROR_ACCESS_DENIED)
    session->last_open = kOpenStatusDeniedReadOnly;
  else
    session->last_open = kOpenStatusOther;
}

// The source copied, without overwriting, to the first free name of the
// target with ".000" to ".999" appended; empty when none took the copy.
std::u16string CopyBesideTarget(ScanSession* session, const std::u16string& source, const std::u16string& target) {
  for (int i = 0; i < 1000; ++i) {
    char suffix[8];
    std::snprintf(suffix, sizeof(suffix), ".%03d", i);
    // The suffix is four characters for every i, so the first name tried for "a.dll" is
    // "a.dll.000".
    std::u16string name = target + std::u16string(suffix, suffix + 4);
    if (win::CopyFileW(source.c_str(), name.c_str(), win::TRUE)) {
      if (session) session->last_open = kOpenStatusOpened;
      return name;
    }
    DWORD error = win::GetLastError();
    // A taken name is expected and leaves the session's status alone. Other errors are noted and
    // the next number is tried, so after a complete failure the status describes the last such
    // error.
    if (error != win::ERROR_FILE_EXISTS && error != win::ERROR_ALREADY_EXISTS) NoteOpenFailure(session, error);
  }
  return std::u16string();
}

// Deletes the file now; a file that is in use is emptied and its deletion
// left to the restart, as the delete action's restart fallback does.
void DeleteNowOrAtRestart(const std::u16string& path) {
  // A read-only attribute would make the deletion fail.
  win::SetFileAttributesW(path.c_str(), win::FILE_ATTRIBUTE_NORMAL);
  if (win::DeleteFileW(path.c_str())) return;
  DWORD error = win::GetLastError();
  // Other errors, such as a file that is already gone, leave nothing to put off.
  if (error != win::ERROR_SHARING_VIOLATION && error != win::ERROR_ACCESS_DENIED) return;
  win::HANDLE file = win::CreateFileW(path.c_str(), win::GENERIC_WRITE,
                                      win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                                      nullptr, win::OPEN_EXISTING, 0, 0);
  if (file != win::INVALID_HANDLE_VALUE) {
    // A newly opened handle stands at position 0, so this cuts the file to zero length.
    win::SetEndOfFile(file);
    win::CloseHandle(file);
  }
  // A null target asks for deletion at the restart.
  if (win::MoveFileExW(path.c_str(), nullptr, win::MOVEFILE_DELAY_UNTIL_REBOOT)) g_restart_pending = 1;
}

// A "?K?" native path as a drive-letter path under the client's token;
// unchanged when that fails.
std::u16string DrivePathOf(const WCHAR* path, std::uint32_t client) {
  std::u16string_view text = path;
  if (text.substr(0, 3) != u"?K?") return std::u16string(text);
  WCHAR out[win::MAX_PATH];
  // The three prefix characters are skipped, as the conversion expects the bare device path.
  if (DevicePathToDosPathAs(path + 3, out, win::MAX_PATH, client)) return out;
  return std::u16string(text);
}

}  // namespace

int ResolveLongPath(const WCHAR* path, WCHAR* out, int capacity) {
  if (!out || capacity <= 0) return 0;
  // Ends the output before the first return that leaves it otherwise unwritten, so a null path
  // yields an empty string.
  out[0] = u'\0';
  if (!path) return 0;
  WCHAR long_path[kLongPathCapacity];
  DWORD n = win::GetLongPathNameW(path, long_path, kLongPathCapacity);
  // 0 is a failure, and 260 or more means the buffer was too small. Both fall through to copying
  // the path as given, with a return of 0.
  if (n > 0 && n < static_cast<DWORD>(kLongPathCapacity)) {
    CopyOut(std::u16string_view(long_path, n), out, capacity < kLongPathCapacity ? capacity : kLongPathCapacity);
    return 1;
  }
  CopyOut(path, out, capacity < kLongPathCapacity ? capacity : kLongPathCapacity);
  return 0;
}

void ExtractProgramPath(const WCHAR* text, WCHAR* out, int capacity) {
  if (!out || capacity <= 0) return;
  std::u16string value = text ? text : u"";
  if (!value.empty() && value[0] == u'"') {
    std::size_t close = value.find(u'"', 1);
    // For "C:\a b.exe" in quotes, the closing quote is at index 11, so 10 characters are taken
    // from index 1. Without a closing quote the rest of the text is taken.
    CopyOut(std::u16string_view(value).substr(1, close == std::u16string::npos ? std::u16string::npos : close - 1),
            out, capacity);
    return;
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Tries each blank as the end of the program, shortest first. In C:\Program Files\x.exe -s the
    // head "C:\Program" is normally no file, so the search goes on to "C:\Program Files\x.exe". A
    // blank at index 0 is passed over because the head would be empty.
    if (!IsBlank(value[i]) || i == 0) continue;
    std::u16string head = value.substr(0, i);
    if (FileExists(head)) {
      CopyOut(head, out, capacity);
      return;
    }
  }
  // No head named an existing file, so the whole text is returned, arguments included.
  CopyOut(value, out, capacity);
}

int IsLocalFixedDrive(const WCHAR* path) {
  std::u16string full = FullPath(path);
  // A network path has no colon in second place and so is not local.
  if (full.size() < 2 || full[1] != u':') return 0;
  WCHAR root[4] = {full[0], u':', u'\\', u'\0'};
  return win::GetDriveTypeW(root) == win::DRIVE_FIXED ? 1 : 0;
}

int RemoveRunValues(HKEY root, const WCHAR* key_name, const WCHAR* target) {
  HKEY key = 0;
  if (win::RegOpenKeyExW(root, key_name, 0, win::KEY_READ | win::KEY_SET_VALUE, &key) != win::ERROR_SUCCESS)
    return 0;
  int removed = 0;
  DWORD index = 0;
  for (;;) {
    WCHAR name[16384];
    // Reset for every value, because RegEnumValueW replaces the capacity with the length of the
    // name it returned.
    DWORD name_length = 16384, type = 0, size = 0;
    if (win::RegEnumValueW(key, index, name, &name_length, nullptr, &type, nullptr, &size) != win::ERROR_SUCCESS)
      break;
    bool match = false;
    if (type == win::REG_SZ) {
      // Registry strings may be stored without a terminator, so there is one character more than
      // the data needs. For 10 bytes that makes 6 characters, and the terminator below goes to
      // index 5.
      std::vector<WCHAR> data(size / sizeof(WCHAR) + 1, u'\0');
      DWORD got = size;
      if (win::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<win::BYTE*>(data.data()), &got) ==
          win::ERROR_SUCCESS) {
        data[got / sizeof(WCHAR) < data.size() ? got / sizeof(WCHAR) : data.size() - 1] = u'\0';
        WCHAR program[kLongPathCapacity];
        ExtractProgramPath(data.data(), program, kLongPathCapacity);
        // The value's path is brought to its long form, so an entry written with short names
        // matches too; `target` must already be in that form.
        match = win::EqualIgnoreCase(LongForm(program), target);
      }
    }
    // After a deletion the next value takes this index: examine it too.
    if (match && win::RegDeleteValueW(key, name) == win::ERROR_SUCCESS) {
      ++removed;
    } else {
      // Also taken when a matching value cannot be deleted; otherwise the loop would meet the same
      // value for ever.
      ++index;
    }
  }
  win::RegCloseKey(key);
  return removed;
}

int RemoveWinIniRefs(const WCHAR* target) {
  int removed_total = 0;
  for (const WCHAR* entry : {u"run", u"load"}) {
    WCHAR buffer[4096];
    DWORD n = win::GetProfileStringW(u"Windows", entry, u"", buffer, 4096);
    std::u16string value(buffer, n);
    std::u16string kept;
    int removed = 0;
    std::size_t pos = 0;
    // Copies everything except matching items to `kept`, separators included. With target
    // C:\b.exe, "C:\a.exe C:\b.exe C:\c.exe" becomes "C:\a.exe C:\c.exe".
    while (pos < value.size()) {
      WCHAR c = value[pos];
      if (IsBlank(c) || c == u',') {
        kept.push_back(c);
        ++pos;
        continue;
      }
      std::size_t end = pos;
      while (end < value.size() && !IsBlank(value[end]) && value[end] != u',') ++end;
      std::u16string item = value.substr(pos, end - pos);
      if (win::EqualIgnoreCase(LongForm(item), target)) {
        // The item goes with the blanks after it.
        while (end < value.size() && IsBlank(value[end])) ++end;
        ++removed;
      } else {
        kept += item;
      }
      pos = end;
    }
    // An entry without a match is not rewritten, and removals count only once the new text has
    // been stored.
    if (removed > 0 && win::WriteProfileStringW(u"Windows", entry, kept.c_str())) removed_total += removed;
  }
  return removed_total;
}

int RevertExeOpenCommand(const WCHAR* target) {
  HKEY key = 0;
  if (win::RegOpenKeyExW(win::HKEY_CLASSES_ROOT, kExeOpenCommandKey, 0, win::KEY_READ | win::KEY_SET_VALUE, &key) !=
      win::ERROR_SUCCESS)
    return 0;
  int reverted = 0;
  WCHAR command[1024];
  // The null name reads the key's default value, which holds the command. One that already equals
  // the standard text needs no change.
  if (ReadRegistryString(key, nullptr, command, 1024) && std::u16string_view(command) != kExeOpenCommand) {
    std::u16string text = command;
    std::u16string program;
    if (!text.empty() && text[0] == u'"') {
      std::size_t close = text.find(u'"', 1);
      program = text.substr(1, close == std::u16string::npos ? std::u16string::npos : close - 1);
    } else {
      std::size_t blank = text.find(u' ');
      program = text.substr(0, blank);
    }
    std::u16string program_name = FileNameOf(program);
    std::u16string target_name = FileNameOf(target);
    // Only file names are compared, not folders. The name without its extension counts as well,
    // since a command may start tool.exe as plain "tool".
    if (win::EqualIgnoreCase(program_name, target_name) ||
        win::EqualIgnoreCase(program_name, WithoutExtension(target_name))) {
      if (WriteRegistryString(key, nullptr, kExeOpenCommand)) reverted = 1;
    }
  }
  win::RegCloseKey(key);
  return reverted;
}

int RemoveServicesWithImage(const WCHAR* path) {
  HKEY services = 0;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kServicesKeyPath, 0, win::KEY_READ, &services) !=
      win::ERROR_SUCCESS)
    return 0;
  std::vector<std::u16string> matches;
  for (DWORD index = 0;; ++index) {
    WCHAR name[256];
    DWORD length = 256;
    if (win::RegEnumKeyExW(services, index, name, &length, nullptr, nullptr, nullptr, nullptr) != win::ERROR_SUCCESS)
      break;
    HKEY service = 0;
    if (win::RegOpenKeyExW(services, name, 0, win::KEY_QUERY_VALUE, &service) != win::ERROR_SUCCESS) continue;
    WCHAR image[kImagePathCapacity];
    // The complete ImagePath text has to equal the path, ignoring case; no arguments are split
    // off.
    if (ReadRegistryString(service, u"ImagePath", image, kImagePathCapacity) && win::EqualIgnoreCase(image, path))
      matches.push_back(std::u16string(name, length));
    win::RegCloseKey(service);
  }
  win::RegCloseKey(services);
  // Returns before the service manager is opened, which needs rights that a search without matches
  // does not.
  if (matches.empty()) return 0;
  // Collected first, so that the deletions do not move the enumeration.
  int removed = 0;
  win::SC_HANDLE manager = win::OpenSCManagerW(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
  if (!manager) return 0;
  for (const auto& name : matches) {
    win::SC_HANDLE service = win::OpenServiceW(manager, name.c_str(), win::SERVICE_ALL_ACCESS);
    if (!service) continue;
    if (win::DeleteService(service)) ++removed;
    // A service marked by DeleteService disappears only after its open handles are closed.
    win::CloseServiceHandle(service);
  }
  win::CloseServiceHandle(manager);
  return removed;
}

int RemoveAutostartRefs(ScanSession*, const WCHAR* path) {
  if (!path) return 1;
  // Run values, win.ini and the open command are compared in long form. The services get the path
  // as it was passed in. The return value is 1 whatever was found.
  std::u16string target = LongForm(path);
  for (const WCHAR* key : kRunKeys) RemoveRunValues(win::HKEY_LOCAL_MACHINE, key, target.c_str());
  RemoveWinIniRefs(target.c_str());
  RevertExeOpenCommand(target.c_str());
  if (IsWindowsNT()) RemoveServicesWithImage(path);
  return 1;
}

int ScheduleWininitRename(ScanSession*, const WCHAR* source, const WCHAR* target) {
  if (IsWindowsNT() || !source) return kRestartSchedulingFailed;
  // The wininit file is processed before long file names are available, so both sides are written
  // as short paths. A short path exists only for a file that exists, so a named target must be
  // present already.
  std::u16string short_source = ShortPath(source);
  if (short_source.empty()) return kRestartSchedulingFailed;
  // An entry whose target is NUL deletes its source.
  std::u16string short_target = u"NUL";
  if (target && !win::EqualIgnoreCase(target, u"NUL")) {
    short_target = ShortPath(target);
    if (short_target.empty()) return kRestartSchedulingFailed;
  }
  std::vector<WCHAR> section(kWininitSectionLimit, u'\0');
  DWORD n = win::GetPrivateProfileSectionW(kWininitSection, section.data(), kWininitSectionLimit, kWininitName);
  // GetPrivateProfileSectionW returns the size minus two when the section did not fit. Writing
  // back such a cut copy would lose entries.
  if (n == kWininitSectionLimit - 2) return kRestartSchedulingFailed;  // full
  // Entries may share a key ("NUL"), so the whole section is written back.
  std::u16string lines(section.data(), n);
  lines += short_target + u"=" + short_source;
  lines.push_back(u'\0');
  lines.push_back(u'\0');
  if (!win::WritePrivateProfileSectionW(kWininitSection, lines.c_str(), kWininitName))
    return kRestartSchedulingFailed;
  g_restart_pending = 1;
  return kRestartScheduled;
}

int InstallBootCleaner(ScanSession* session) {
  if (g_boot_cleaner_done) return 1;
  std::u16string utility = ProgramFolder() + u"orxutils.exe";
  if (!win::CopyFileW(utility.c_str(), kBootCleanerPath, win::FALSE)) return 0;
  std::string config;
  if (!ReadWholeFile(kConfigSysPath, &config)) return 0;
  std::size_t pos = 0;
  const std::string install = kConfigSysInstallLine;
  // Looks at the start of every line, including the empty one after a final newline; `compare`
  // accepts a position equal to the size. The last line sets `pos` to size + 1, which ends the
  // loop.
  while (pos <= config.size()) {
    std::size_t end = config.find('\n', pos);
    if (end == std::string::npos) end = config.size();
    if (config.compare(pos, install.size(), install) == 0) {
      g_boot_cleaner_done = 1;
      return 1;
    }
    pos = end + 1;
  }
  std::u16string backup;
  for (int i = 0; i < 100 && backup.empty(); ++i) {
    char name[24];
    std::snprintf(name, sizeof(name), "C:\\CONFIG%02d.ORX", i);
    std::u16string candidate(name, name + std::char_traits<char>::length(name));
    if (win::GetFileAttributesW(candidate.c_str()) != win::INVALID_FILE_ATTRIBUTES) continue;
    // The copy refuses to overwrite, so a file that appeared since the check above is kept and the
    // next number is tried.
    if (win::CopyFileW(kConfigSysPath, candidate.c_str(), win::TRUE)) backup = candidate;
  }
  if (backup.empty()) return 0;
  // Entered before CONFIG.SYS is changed. At the restart wininit moves the backup over CONFIG.SYS
  // and deletes the utility; CONFIG.SYS is processed earlier in the start, so the added line is in
  // force for that one start.
  ScheduleWininitRename(session, backup.c_str(), kConfigSysPath);
  ScheduleWininitRename(session, kBootCleanerPath, nullptr);
  // The leading line break keeps the added text apart from a last line that has no newline.
  if (!AppendToFile(kConfigSysPath, "\r\n" + install + "\r\n")) return 0;
  g_boot_cleaner_done = 1;
  return 1;
}

int ScheduleAtReboot(ScanSession* session, const WCHAR* source, const WCHAR* target, std::uint32_t client) {
  if (!source) return kRestartSchedulingFailed;
  std::u16string from = DrivePathOf(source, client);
  std::u16string to = target ? DrivePathOf(target, client) : u"";
  // Rights and drives are checked before anything is copied, so these refusals leave no file
  // behind.
  if (!IsUserAdmin()) return kRestartNotAdmin;
  if (!IsLocalFixedDrive(from.c_str())) return kRestartNotLocalFixed;
  if (target && !IsLocalFixedDrive(to.c_str())) return kRestartNotLocalFixed;

  std::u16string to_move = from;
  bool copied = false;
  // From another folder, the content is copied beside the target now, so the restart only has to
  // rename within one folder. In the same folder the source itself is renamed.
  if (target && !win::EqualIgnoreCase(FolderOf(FullPath(from.c_str())), FolderOf(FullPath(to.c_str())))) {
    to_move = CopyBesideTarget(session, from, to);
    if (to_move.empty()) return ResultFromOpenStatus(session);
    copied = true;
  }

  if (IsWindowsNT()) {
    // The delayed MoveFileExW, told that a copy it moves is ours: a rename
    // that cannot be done at the restart takes its copy away.
    const DWORD flags = win::MOVEFILE_REPLACE_EXISTING | win::MOVEFILE_DELAY_UNTIL_REBOOT;
    BOOL ok = target ? win::ScheduleFileOperationAtRestart(to_move.c_str(), to.c_str(), flags, copied) ==
                           win::ERROR_SUCCESS
                     : win::MoveFileExW(from.c_str(), nullptr, win::MOVEFILE_DELAY_UNTIL_REBOOT);
    if (!ok) {
      // Only the copy made above is removed; when there was none, `to_move` is the source itself
      // and must stay.
      if (copied) win::DeleteFileW(to_move.c_str());
      return kRestartSchedulingFailed;
    }
    // The source goes now only when a copy carries its content: the file
    // to move itself must be there at the restart.
    if (copied) DeleteNowOrAtRestart(from);
  } else if (!target) {
    // A deletion needs no boot cleaner: the wininit entry alone does it.
    int result = ScheduleWininitRename(session, from.c_str(), nullptr);
    if (result != kRestartScheduled) return result;
  } else {
    std::u16string short_from = ShortPath(to_move);
    std::u16string short_to = ShortPath(to);
    if (short_from.empty() || short_to.empty()) {
      if (copied) win::DeleteFileW(to_move.c_str());
      return kRestartSchedulingFailed;
    }
    // One line of the boot-time list, in ANSI with short names, such as "rename C:\A.000 C:\A.DLL"
    // for a copy and its target.
    std::string line = "rename " + win::AnsiFromWide(short_from) + " " + win::AnsiFromWide(short_to) + "\n";
    if (!AppendToFile(kRegListPath, line)) {
      if (copied) win::DeleteFileW(to_move.c_str());
      return kRestartSchedulingFailed;
    }
    InstallBootCleaner(session);
  }
  g_restart_pending = 1;
  return kRestartScheduled;
}

void CarryOutRestartWork() {
  static std::once_flag once;
  // Callers that arrive while the first one is at work wait for it to finish; later ones return at
  // once.
  std::call_once(once, [] {
    std::vector<win::PendingFileNote> notes;
    win::CarryOutPendingFileOperations(&notes);
    for (const win::PendingFileNote& note : notes) {
      std::u16string line = u"orvex: restart work on " + note.operation.source;
      // A deletion has no target, so the arrow appears only for moves.
      if (!note.operation.target.empty()) line += u" -> " + note.operation.target;
      line += u" not done: " + note.reason + u"\n";
      const std::string text = win::LinuxBytesFromWide(line);
      std::fwrite(text.data(), 1, text.size(), stderr);
    }
  });
}

int IsRestartPending() { return g_restart_pending.load(); }
void ClearRestartPending() { g_restart_pending = 0; }

int RebootSystem() {
  if (!IsWindowsNT()) return win::ExitWindowsEx(win::EWX_REBOOT, 0);
  win::HANDLE token = 0;
  if (!win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_ADJUST_PRIVILEGES | win::TOKEN_QUERY, &token))
    return 0;
  win::TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = win::SE_PRIVILEGE_ENABLED;
  bool enabled = win::LookupPrivilegeValueW(nullptr, win::SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid) &&
                 win::AdjustTokenPrivileges(token, win::FALSE, &privileges, 0, nullptr, nullptr) &&
                 win::GetLastError() == win::ERROR_SUCCESS;
  win::CloseHandle(token);
  if (!enabled) return 0;
  // On this path programs are closed without being asked, whereas the non-NT branch above does not
  // force them.
  return win::ExitWindowsEx(win::EWX_REBOOT | win::EWX_FORCE, 0);
}

int IsSpecialEdition(const WCHAR* name) {
  if (!name) return 0;
  HKEY key = 0;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kProductInfoKey, 0, win::KEY_READ, &key) != win::ERROR_SUCCESS)
    return 0;
  WCHAR value[kSpecialVersionCapacity];
  // A missing value counts as not equal.
  int equal = ReadRegistryString(key, u"SpecialVersion", value, kSpecialVersionCapacity) &&
              win::EqualIgnoreCase(value, name);
  win::RegCloseKey(key);
  return equal ? 1 : 0;
}

int IsHalvardEdition() { return IsSpecialEdition(u"Halvard"); }

int SaveMailClientFlags(WCHAR* no_mail_client, int no_mail_client_capacity, WCHAR* pre_first_run,
                        int pre_first_run_capacity) {
  // Emptied before the key is opened, so that a failure or a missing value leaves empty strings,
  // which RestoreMailClientFlags passes over.
  if (no_mail_client && no_mail_client_capacity > 0) no_mail_client[0] = u'\0';
  if (pre_first_run && pre_first_run_capacity > 0) pre_first_run[0] = u'\0';
  HKEY key = 0;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, u"Software\\Clients\\Mail", 0,
                         win::KEY_READ | win::KEY_SET_VALUE, &key) != win::ERROR_SUCCESS)
    return 0;
  if (no_mail_client) ReadRegistryString(key, u"NoMailClient", no_mail_client, no_mail_client_capacity);
  if (pre_first_run) ReadRegistryString(key, u"PreFirstRun", pre_first_run, pre_first_run_capacity);
  // Both values are deleted even where no buffer was given, so a caller that wants to restore them
  // has to pass both buffers.
  win::RegDeleteValueW(key, u"NoMailClient");
  win::RegDeleteValueW(key, u"PreFirstRun");
  win::RegCloseKey(key);
  return 1;
}

void RestoreMailClientFlags(const WCHAR* no_mail_client, const WCHAR* pre_first_run) {
  bool have_first = no_mail_client && *no_mail_client;
  bool have_second = pre_first_run && *pre_first_run;
  // With nothing saved the key is not opened, and therefore not created either.
  if (!have_first && !have_second) return;
  HKEY key = 0;
  if (RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, u"Software\\Clients\\Mail", &key, win::KEY_ALL_ACCESS) !=
      win::ERROR_SUCCESS)
    return;
  if (have_first) WriteRegistryString(key, u"NoMailClient", no_mail_client);
  if (have_second) WriteRegistryString(key, u"PreFirstRun", pre_first_run);
  win::RegCloseKey(key);
}

// The folder needs its final backslash, as names are appended directly. Null or an empty text
// brings back the folder of the running module.
void SetProgramFolderForTesting(const WCHAR* folder) { g_program_folder = folder ? folder : u""; }
void ResetBootCleanerForTesting() { g_boot_cleaner_done = 0; }

}  // namespace orvex
