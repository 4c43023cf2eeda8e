/*
 * Translates Windows paths to Linux paths and back through one process-wide table of drives,
 * shares and devices, and builds the current-directory, drive and temporary-file calls on that.
 * Text is first parsed into a root and components without touching the disk; resolving then picks
 * the root's Linux folder and walks the components, matching names without regard to case. The
 * table loads itself from the environment on first use and is guarded by g_mutex, which helpers
 * ending in "Locked" expect to be held already. That mutex is not recursive, so public calls that
 * use each other must do so outside the lock.
 */
#include "platform/paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/root.h"
#include "platform/text.h"
#include "platform/timeapi.h"
#include "platform/wnet.h"

namespace win {

namespace {

// The folder is stored absolute and normalised, so it can be compared as plain text and has no
// trailing slash unless it is "/". A letter without a drive has no entry at all.
struct DriveEntry {
  std::string folder;
  UINT type = DRIVE_FIXED;
};

struct ShareEntry {
  std::u16string server;
  std::u16string share;
  std::string folder;
};

struct DeviceEntry {
  std::u16string name;
  std::string path;
};

enum class RootKind { kDrive, kUnc, kDevice };

// A full Windows path taken apart: its root and its components, with "."
// and ".." already collapsed.
struct ParsedPath {
  RootKind kind = RootKind::kDrive;
  WCHAR drive = u'C';
  std::u16string server;
  std::u16string share;
  std::u16string device;
  std::vector<std::u16string> parts;
  bool trailing_separator = false;
};

// The current directory is kept in parsed form and worked out on first need. Reloading the
// defaults replaces drives, shares and devices but leaves it as it was.
struct Tables {
  bool loaded = false;
  std::array<std::optional<DriveEntry>, 26> drives;
  std::vector<ShareEntry> shares;
  std::vector<DeviceEntry> devices;
  bool cwd_known = false;
  ParsedPath cwd;
};

// The folder below which this thread's paths pass no link, with a
// trailing "/"; empty for none.
thread_local std::string t_link_free;

std::mutex g_mutex;

Tables& TablesLocked() {
  // Allocated once and never freed, so the table can still be used while static objects are being
  // destroyed at exit.
  static Tables* tables = new Tables;
  return *tables;
}

bool IsSeparator(WCHAR c) { return c == u'\\' || c == u'/'; }

bool IsLetter(WCHAR c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

WCHAR UpperLetter(WCHAR c) { return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - 32) : c; }

// Works on the text alone: ".." removes the component before it even if that is a link on disk,
// and at the root it is dropped. "/a/../b//./c" gives "b" and "c".
std::vector<std::string> SplitLinux(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view piece = path.substr(i, j - i);
    if (piece.empty() || piece == ".") {
    } else if (piece == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.emplace_back(piece);
    }
    i = j + 1;
  }
  return parts;
}

std::string LinuxCwd() {
  char buffer[PATH_MAX];
  if (!getcwd(buffer, sizeof(buffer))) return "/";
  return buffer;
}

// Absolute, lexically normalised Linux folder without a trailing slash.
std::string NormalizeLinux(std::string_view path) {
  // A relative path is taken from the process's Linux folder at the time of the call, so the
  // result does not change with a later chdir.
  std::string absolute = (!path.empty() && path[0] == '/') ? std::string(path)
                                                           : LinuxCwd() + "/" + std::string(path);
  std::string out;
  for (const auto& part : SplitLinux(absolute)) out += "/" + part;
  return out.empty() ? "/" : out;
}

std::string JoinLinux(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Appends the components of `rest`, collapsing "." and "..". ".." never
// climbs above the root, as on Windows.
void AppendParts(std::vector<std::u16string>* parts, std::u16string_view rest) {
  std::size_t i = 0;
  // The bound includes the end, so an empty rest gives one empty piece, which is skipped like
  // doubled separators. "a\..\b/" leaves just "b".
  while (i <= rest.size()) {
    std::size_t j = i;
    while (j < rest.size() && !IsSeparator(rest[j])) ++j;
    std::u16string_view piece = rest.substr(i, j - i);
    if (piece.empty() || piece == u".") {
    } else if (piece == u"..") {
      if (!parts->empty()) parts->pop_back();
    } else {
      parts->emplace_back(piece);
    }
    i = j + 1;
  }
}

std::u16string JoinParts(const std::vector<std::u16string>& parts, std::size_t from = 0) {
  std::u16string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += u'\\';
    out += parts[i];
  }
  return out;
}

// The root text ends in a separator for each kind, so components can be appended directly; Format
// takes it off again where it is not wanted.
std::u16string RootText(const ParsedPath& p) {
  switch (p.kind) {
    case RootKind::kDrive: return std::u16string(1, p.drive) + u":\\";
    case RootKind::kUnc: return u"\\\\" + p.server + u"\\" + p.share + u"\\";
    case RootKind::kDevice: return u"\\\\.\\" + p.device + u"\\";
  }
  return {};
}

// Writes canonical backslashes whatever separators came in. A drive root stays "C:\", while the
// share root reads "\\srv\pub", or "\\srv\pub\" if the input ended in a separator.
std::u16string Format(const ParsedPath& p) {
  std::u16string out = RootText(p);
  if (p.parts.empty()) {
    // A share or device root keeps its trailing separator only when given.
    if (p.kind != RootKind::kDrive && !p.trailing_separator) out.pop_back();
    return out;
  }
  out += JoinParts(p.parts);
  if (p.trailing_separator) out += u'\\';
  return out;
}

// The forms are tried from the most specific to the least: device, share, drive letter, then paths
// relative to `cwd`. `out` is reset before `cwd` is read, so the two must not be the same object.
// Nothing here checks that the drive or share is defined.
DWORD Parse(std::u16string_view input, const ParsedPath& cwd, ParsedPath* out) {
  if (input.empty()) return ERROR_PATH_NOT_FOUND;
  std::u16string text(input);
  // "\\?\" only turns off the parsing of the rest on Windows; here the rest
  // is parsed the same way.
  if (text.size() >= 4 && text[0] == u'\\' && text[1] == u'\\' && text[2] == u'?' && text[3] == u'\\') {
    text.erase(0, 4);
    // "\\?\UNC\srv\pub\a" has become "UNC\srv\pub\a" by now; dropping four more characters and
    // putting "\\" in front gives the ordinary share form "\\srv\pub\a".
    if (text.size() >= 4 && EqualIgnoreCase(std::u16string_view(text).substr(0, 4), u"UNC\\"))
      text = u"\\\\" + text.substr(4);
    if (text.empty()) return ERROR_INVALID_NAME;
  }
  *out = ParsedPath();
  out->trailing_separator = text.size() > 1 && IsSeparator(text.back());
  std::u16string_view s(text);

  if (s.size() >= 2 && IsSeparator(s[0]) && IsSeparator(s[1])) {
    // "\\.\C:\x" gives the device "C:" with the component "x". A bare "\\." also enters here, and
    // its empty device name is then refused.
    if (s.size() >= 3 && (s[2] == u'.' || s[2] == u'?') && (s.size() == 3 || IsSeparator(s[3]))) {
      out->kind = RootKind::kDevice;
      std::u16string_view rest = s.size() > 4 ? s.substr(4) : std::u16string_view();
      std::size_t j = 0;
      while (j < rest.size() && !IsSeparator(rest[j])) ++j;
      out->device = std::u16string(rest.substr(0, j));
      if (out->device.empty()) return ERROR_FILE_NOT_FOUND;
      AppendParts(&out->parts, rest.substr(j));
      return ERROR_SUCCESS;
    }
    // "\\server\share" is the root: ".." never climbs above it.
    std::u16string_view rest = s.substr(2);
    std::u16string names[2];
    // Takes the server on the first round and the share on the second. "\\srv" alone leaves the
    // second name empty and fails with ERROR_BAD_NETPATH.
    for (auto& name : names) {
      std::size_t j = 0;
      while (j < rest.size() && !IsSeparator(rest[j])) ++j;
      name = std::u16string(rest.substr(0, j));
      if (name.empty() || name == u"." || name == u"..") return ERROR_BAD_NETPATH;
      rest = j < rest.size() ? rest.substr(j + 1) : std::u16string_view();
    }
    out->kind = RootKind::kUnc;
    out->server = names[0];
    out->share = names[1];
    AppendParts(&out->parts, rest);
    return ERROR_SUCCESS;
  }
  if (s.size() >= 2 && IsLetter(s[0]) && s[1] == u':') {
    out->kind = RootKind::kDrive;
    out->drive = UpperLetter(s[0]);
    std::u16string_view rest = s.substr(2);
    // "X:name" is relative to the current directory when it is on X:, and
    // to X:'s root otherwise (we keep one current directory, not one per
    // drive).
    if ((rest.empty() || !IsSeparator(rest[0])) && cwd.kind == RootKind::kDrive && cwd.drive == out->drive)
      out->parts = cwd.parts;
    AppendParts(&out->parts, rest);
    return ERROR_SUCCESS;
  }
  *out = cwd;
  // Set a second time because copying `cwd` has just overwritten it.
  out->trailing_separator = text.size() > 1 && IsSeparator(text.back());
  // A single leading separator keeps the current root, which may be a share: from "\\srv\pub\a",
  // the path "\x" means "\\srv\pub\x".
  if (IsSeparator(s[0])) out->parts.clear();
  AppendParts(&out->parts, s);
  return ERROR_SUCCESS;
}

// `letter` must be a letter, since it is used as an index unchecked. An empty folder removes the
// drive; otherwise any earlier definition is replaced.
void AddDriveLocked(Tables& t, WCHAR letter, const std::string& folder, UINT type) {
  auto& slot = t.drives[UpperLetter(letter) - u'A'];
  if (folder.empty()) {
    slot.reset();
  } else {
    slot = DriveEntry{NormalizeLinux(folder), type};
  }
}

// Takes exactly a server and a share: "\\srv\pub\" passes, "\\srv" and "\\srv\pub\x" do not. The
// outputs are written only on success.
bool ParseUnc(std::u16string_view prefix, std::u16string* server, std::u16string* share) {
  if (prefix.size() < 2 || !IsSeparator(prefix[0]) || !IsSeparator(prefix[1])) return false;
  std::vector<std::u16string> parts;
  AppendParts(&parts, prefix.substr(2));
  if (parts.size() != 2) return false;
  *server = parts[0];
  *share = parts[1];
  return true;
}

void AddShareLocked(Tables& t, const std::u16string& server, const std::u16string& share,
                    const std::string& folder) {
  // At most one entry exists per server and share without regard to case, so the old one goes
  // first. An empty folder therefore just removes the share.
  for (auto it = t.shares.begin(); it != t.shares.end(); ++it) {
    if (EqualIgnoreCase(it->server, server) && EqualIgnoreCase(it->share, share)) {
      t.shares.erase(it);
      break;
    }
  }
  if (!folder.empty()) t.shares.push_back({server, share, NormalizeLinux(folder)});
}

// "A:" and "B:", and the volumes of removable drives: without an image
// they answer as a drive without its medium.
bool IsRemovableVolumeLocked(const Tables& t, const std::u16string& device) {
  if (device.size() != 2 || device[1] != u':' || !IsLetter(device[0])) return false;
  const WCHAR letter = UpperLetter(device[0]);
  if (letter == u'A' || letter == u'B') return true;
  const auto& entry = t.drives[letter - u'A'];
  return entry && entry->type == DRIVE_REMOVABLE;
}

void LoadDefaultsLocked(Tables& t) {
  t.drives = {};
  t.shares.clear();
  t.devices.clear();
  // Set before the environment is read, so an entry there can move C: elsewhere, or remove it with
  // an empty folder as in "C=".
  t.drives[u'C' - u'A'] = DriveEntry{"/", DRIVE_FIXED};
  if (const char* env = std::getenv("ORVEX_DRIVES")) {
    std::string_view drives_text(env);
    std::size_t i = 0;
    while (i <= drives_text.size()) {
      std::size_t j = drives_text.find(';', i);
      if (j == std::string_view::npos) j = drives_text.size();
      std::string_view entry = drives_text.substr(i, j - i);
      // Splits at the first "=", so the folder may itself contain one. "D=/data;\\srv\pub=/mnt/p"
      // defines a drive and a share; an entry without "=" is ignored.
      std::size_t eq = entry.find('=');
      if (eq != std::string_view::npos) {
        std::u16string name = WideFromUtf8(entry.substr(0, eq));
        std::string folder(entry.substr(eq + 1));
        std::u16string server, share;
        if ((name.size() == 1 || (name.size() == 2 && name[1] == u':')) && IsLetter(name[0])) {
          const WCHAR letter = UpperLetter(name[0]);
          AddDriveLocked(t, letter, folder, letter == u'A' || letter == u'B' ? DRIVE_REMOVABLE : DRIVE_FIXED);
        } else if (name.size() > 4 && name.compare(0, 4, u"\\\\.\\") == 0) {
          // A disk or volume device: an image file only, never a block device.
          const std::u16string device = name.substr(4);
          if (!folder.empty() && RecordDiskImage(device, folder)) t.devices.push_back({device, folder});
        } else if (ParseUnc(name, &server, &share)) {
          AddShareLocked(t, server, share, folder);
        }
      }
      i = j + 1;
    }
  }
  t.loaded = true;
}

Tables& LoadedLocked() {
  Tables& t = TablesLocked();
  if (!t.loaded) LoadDefaultsLocked(t);
  return t;
}

// The Windows form of a Linux path; empty when no drive holds it.
std::u16string LinuxToWindowsLocked(Tables& t, std::string_view linux_path) {
  std::vector<std::string> parts = SplitLinux(NormalizeLinux(linux_path));
  std::optional<std::size_t> best_len;
  std::u16string best_root;
  // Compares whole components, so a drive on "/data" does not claim "/database". The deepest
  // folder wins: with C: on "/" and D: on "/data", "/data/x" matches zero and one components and
  // becomes "D:\x".
  auto consider = [&](const std::string& folder, const std::u16string& root) {
    std::vector<std::string> folder_parts = SplitLinux(folder);
    if (folder_parts.size() > parts.size()) return;
    for (std::size_t i = 0; i < folder_parts.size(); ++i)
      if (folder_parts[i] != parts[i]) return;
    // Strictly longer only: on a tie the earlier letter, and letters before
    // shares, win.
    if (best_len && *best_len >= folder_parts.size()) return;
    best_len = folder_parts.size();
    best_root = root;
  };
  for (int i = 0; i < 26; ++i) {
    if (t.drives[i]) consider(t.drives[i]->folder, std::u16string(1, static_cast<WCHAR>(u'A' + i)) + u":\\");
  }
  for (const auto& s : t.shares) consider(s.folder, u"\\\\" + s.server + u"\\" + s.share + u"\\");
  if (!best_len) return {};
  std::u16string out = best_root;
  for (std::size_t i = *best_len; i < parts.size(); ++i) {
    if (i > *best_len) out += u'\\';
    out += WideFromLinuxName(parts[i]);
  }
  // When the path is the shared folder itself, the root's separator is left at the end and is
  // removed here. "C:\" is three characters long and keeps its own.
  if (out.size() > 3 && out.back() == u'\\' && best_root.size() > 3) out.pop_back();  // share root
  return out;
}

// The first call derives the directory from the process's Linux folder, falling back to the root
// of the first defined drive if no drive or share holds that folder. The answer is then cached, so
// a chdir made elsewhere later is not noticed. The returned reference points into the table and
// needs the lock for as long as it is used.
const ParsedPath& CwdLocked(Tables& t) {
  if (!t.cwd_known) {
    ParsedPath fallback;
    for (int i = 0; i < 26; ++i) {
      if (t.drives[i]) {
        fallback.drive = static_cast<WCHAR>(u'A' + i);
        break;
      }
    }
    t.cwd = fallback;
    std::u16string from_linux = LinuxToWindowsLocked(t, LinuxCwd());
    ParsedPath parsed;
    if (!from_linux.empty() && Parse(from_linux, fallback, &parsed) == ERROR_SUCCESS) t.cwd = parsed;
    t.cwd.trailing_separator = false;
    t.cwd_known = true;
  }
  return t.cwd;
}

// Uses stat, so a link to a folder counts as a folder and a dangling link does not.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The on-disk name in `folder` that equals `name` without regard to case;
// the smallest by bytes when several do, so the answer is stable.
std::optional<std::string> FindIgnoringCase(const std::string& folder, std::u16string_view name) {
  DIR* dir = opendir(folder.c_str());
  // A folder that cannot be opened gives the same answer as one without a match.
  if (!dir) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* entry = readdir(dir)) {
    std::string_view entry_name(entry->d_name);
    if (entry_name == "." || entry_name == "..") continue;
    if (!EqualIgnoreCase(WideFromLinuxName(entry_name), name)) continue;
    // The order of readdir is not defined, hence the byte comparison: for "readme", with both
    // "Readme" and "README" present, "README" is returned whatever the listing order.
    if (!found || entry_name < *found) found = std::string(entry_name);
  }
  closedir(dir);
  return found;
}

// Separators cannot occur here because parsing has already split on them. Wildcards pass in the
// last component alone, and just when the caller allows them.
DWORD CheckNames(const std::vector<std::u16string>& parts, bool leaf_may_have_wildcards) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    bool leaf = i + 1 == parts.size();
    for (WCHAR c : parts[i]) {
      if (c < 32 || c == u'<' || c == u'>' || c == u'"' || c == u'|') return ERROR_INVALID_NAME;
      if ((c == u'*' || c == u'?') && !(leaf && leaf_may_have_wildcards)) return ERROR_INVALID_NAME;
    }
  }
  return ERROR_SUCCESS;
}

// Follows the Windows length convention: the count without the terminator if the text was stored,
// else the size needed with it. "C:\" returns 3 for a buffer of 4, but 4 for a buffer of 3 or a
// null one, so a caller can tell the cases apart.
DWORD CopyOut(const std::u16string& text, DWORD size, LPWSTR buffer) {
  if (buffer && size > text.size()) {
    text.copy(buffer, text.size());
    buffer[text.size()] = 0;
    return static_cast<DWORD>(text.size());
  }
  return static_cast<DWORD>(text.size() + 1);
}

}  // namespace

BOOL DefineDosDrive(WCHAR letter, const std::string& linux_folder, UINT drive_type) {
  if (!IsLetter(letter)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  // Loading the defaults first matters: were the drive added to an unloaded table, the first later
  // use would load the defaults over it.
  AddDriveLocked(LoadedLocked(), letter, linux_folder, drive_type);
  return TRUE;
}

BOOL DefineUncShare(std::u16string_view unc_prefix, const std::string& linux_folder) {
  std::u16string server, share;
  if (!ParseUnc(unc_prefix, &server, &share)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  AddShareLocked(LoadedLocked(), server, share, linux_folder);
  return TRUE;
}

DWORD WNetGetConnectionW(LPCWSTR local_name, LPWSTR remote_name, DWORD* length) {
  // Accepts "Z" and "Z:" and nothing longer. The tests run in order, so no character past the
  // terminator is read. Errors are returned directly and the last-error value is not touched.
  if (!local_name || !length || !IsLetter(local_name[0]) || (local_name[1] && (local_name[1] != u':' || local_name[2])))
    return ERROR_BAD_DEVICE;
  std::u16string remote;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    Tables& tables = LoadedLocked();
    const WCHAR letter = local_name[0] >= u'a' ? static_cast<WCHAR>(local_name[0] - 32) : local_name[0];
    const std::optional<DriveEntry>& drive = tables.drives[letter - u'A'];
    if (!drive || drive->type != DRIVE_REMOTE) return ERROR_NOT_CONNECTED;
    // A remote drive does not store its share; the two are tied by having the same Linux folder.
    // Both were normalised when defined, so plain equality is enough. If several shares use that
    // folder, the last one is reported.
    for (const ShareEntry& share : tables.shares)
      if (share.folder == drive->folder) remote = u"\\\\" + share.server + u"\\" + share.share;
  }
  if (remote.empty()) return ERROR_NOT_CONNECTED;
  // The length includes the terminator. A null or short buffer gets the needed size back through
  // `length`, so the caller can try again.
  const DWORD need = static_cast<DWORD>(remote.size() + 1);
  if (!remote_name || *length < need) {
    *length = need;
    return ERROR_MORE_DATA;
  }
  std::copy(remote.begin(), remote.end(), remote_name);
  remote_name[remote.size()] = 0;
  return NO_ERROR;
}

// Replaces a device of the same name without regard to case, or removes it if the path is empty.
// Unlike drive and share folders, the path is stored as given, without being normalised.
BOOL DefineDevicePath(std::u16string_view device_name, const std::string& linux_path) {
  if (device_name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  Tables& t = LoadedLocked();
  for (auto it = t.devices.begin(); it != t.devices.end(); ++it) {
    if (EqualIgnoreCase(it->name, device_name)) {
      t.devices.erase(it);
      break;
    }
  }
  if (!linux_path.empty()) t.devices.push_back({std::u16string(device_name), linux_path});
  return TRUE;
}

void ResetDriveTable() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Goes to the table directly, as the loading accessor could read the environment twice. Drives,
  // shares and devices defined at run time are lost.
  LoadDefaultsLocked(TablesLocked());
}

// Purely textual: the path need not exist and its drive need not be defined. `full_path` is left
// alone on failure.
DWORD NormalizeWindowsPath(std::u16string_view path, std::u16string* full_path) {
  ParsedPath parsed;
  DWORD status;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    Tables& t = LoadedLocked();
    status = Parse(path, CwdLocked(t), &parsed);
  }
  if (status != ERROR_SUCCESS) return status;
  *full_path = Format(parsed);
  return ERROR_SUCCESS;
}

void SetLinkFreeFolder(const std::string& linux_folder) {
  if (linux_folder.empty()) {
    t_link_free.clear();
    return;
  }
  t_link_free = NormalizeLinux(linux_folder);
  // The closing slash makes the prefix test match entries below the folder and not its neighbours:
  // "/srv/a/" is no prefix of "/srv/ab". The setting holds for the calling thread until it is
  // changed or cleared with an empty folder.
  if (t_link_free != "/") t_link_free += '/';
}

// A missing file is not an error: the call succeeds with `exists` false and the Linux path the
// file would have, so that callers can create it. Failures are for unknown roots, invalid names
// and forbidden links.
DWORD ResolveWindowsPath(std::u16string_view path, ResolvedPath* resolved, bool leaf_may_have_wildcards) {
  *resolved = ResolvedPath();
  ParsedPath parsed;
  std::string base;
  const std::string& link_free = t_link_free;
  {
    // The lock covers parsing and the table lookup; the disk walk below works on copies, so slow
    // file systems do not hold up other threads.
    std::lock_guard<std::mutex> lock(g_mutex);
    Tables& t = LoadedLocked();
    DWORD status = Parse(path, CwdLocked(t), &parsed);
    if (status != ERROR_SUCCESS) return status;
    switch (parsed.kind) {
      case RootKind::kDrive: {
        const auto& entry = t.drives[parsed.drive - u'A'];
        if (!entry) return ERROR_PATH_NOT_FOUND;
        base = entry->folder;
        break;
      }
      case RootKind::kUnc: {
        for (const auto& s : t.shares) {
          if (EqualIgnoreCase(s.server, parsed.server) && EqualIgnoreCase(s.share, parsed.share)) {
            base = s.folder;
            break;
          }
        }
        // Stored share folders are never empty, so an empty base means that no share matched.
        if (base.empty()) return ERROR_BAD_NETPATH;
        break;
      }
      case RootKind::kDevice: {
        for (const auto& d : t.devices) {
          if (EqualIgnoreCase(d.name, parsed.device)) {
            base = d.path;
            break;
          }
        }
        if (base.empty()) return IsRemovableVolumeLocked(t, parsed.device) ? ERROR_NOT_READY : ERROR_FILE_NOT_FOUND;
        resolved->is_device = true;
        break;
      }
    }
  }
  DWORD status = CheckNames(parsed.parts, leaf_may_have_wildcards);
  if (status != ERROR_SUCCESS) return status;
  resolved->full_path = Format(parsed);
  resolved->is_root = parsed.parts.empty();
  if (!parsed.parts.empty()) resolved->leaf = parsed.parts.back();

  // One lstat per component: it tells a link (only then is the target
  // asked whether it is a folder) and a folder alike.
  struct stat st;
  const auto is_folder = [](const std::string& path, const struct stat& entry) {
    return S_ISLNK(entry.st_mode) ? IsDirectory(path) : S_ISDIR(entry.st_mode);
  };
  std::string current = base;
  // From here on `present` and `current_is_dir` describe `current`, and the walk keeps them in
  // step with it.
  bool present = lstat(current.c_str(), &st) == 0;
  bool current_is_dir = present && is_folder(current, st);
  if (resolved->is_root) {
    resolved->linux_path = current;
    resolved->exists = present;
    resolved->parent_exists = present;
    return ERROR_SUCCESS;
  }
  for (std::size_t i = 0; i < parsed.parts.size(); ++i) {
    bool leaf = i + 1 == parsed.parts.size();
    std::string name = LinuxBytesFromWide(parsed.parts[i]);
    // Must be read before the last component is looked up, while the state still describes the
    // parent folder.
    if (leaf) resolved->parent_exists = present && current_is_dir;
    // A mask names no entry; it is matched by the caller's listing.
    bool mask = leaf && leaf_may_have_wildcards &&
                parsed.parts[i].find_first_of(u"*?") != std::u16string::npos;
    if (present && mask) {
      current = JoinLinux(current, name);
      present = false;
    } else if (present) {
      std::string exact = JoinLinux(current, name);
      // The exact spelling is tried first, which spares listing the folder in the common case and
      // picks the right file when names differ only in case.
      if (lstat(exact.c_str(), &st) == 0) {
        current = exact;
      } else if (current_is_dir) {
        if (auto other = FindIgnoringCase(current, parsed.parts[i])) {
          current = JoinLinux(current, *other);
          // Asked again because the entry may have vanished since the listing; it then counts as
          // missing.
          present = lstat(current.c_str(), &st) == 0;
        } else {
          current = exact;
          present = false;
        }
      } else {
        current = exact;
        present = false;
      }
      // Tested on the on-disk name for intermediate components and the leaf alike, so even a link
      // that is the final target is refused below the link-free folder.
      if (present && !link_free.empty() && current.starts_with(link_free) && S_ISLNK(st.st_mode))
        return ERROR_CANT_RESOLVE_FILENAME;
      if (present) current_is_dir = is_folder(current, st);
    } else {
      // After the first missing component the rest is appended as spelled. With D: on "/data"
      // holding "Docs", "D:\docs\New\a.txt" gives "/data/Docs/New/a.txt" with `exists` and
      // `parent_exists` both false.
      current = JoinLinux(current, name);
    }
  }
  resolved->linux_path = current;
  resolved->exists = present;
  // The offset at which the part below the link-free folder starts: for "/srv/a/" and "/srv/a/x"
  // it is 7, the position of "x".
  if (!link_free.empty() && current.starts_with(link_free)) resolved->link_free_at = link_free.size();
  return ERROR_SUCCESS;
}

// Makes the Windows distinction between a missing file in an existing folder and a missing folder
// on the way. It relies on `parent_exists` as set by the resolving walk.
DWORD NotFoundError(const ResolvedPath& resolved) {
  return resolved.parent_exists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

// An empty result means failure, with the reason in the last error. A path to a missing file is
// still translated.
std::string WindowsToLinuxPath(std::u16string_view windows_path) {
  ResolvedPath resolved;
  DWORD status = ResolveWindowsPath(windows_path, &resolved);
  if (status != ERROR_SUCCESS) {
    SetLastError(status);
    return {};
  }
  return resolved.linux_path;
}

std::u16string LinuxToWindowsPath(std::string_view linux_path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return LinuxToWindowsLocked(LoadedLocked(), linux_path);
}

DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer) {
  std::u16string text;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    Tables& t = LoadedLocked();
    ParsedPath cwd = CwdLocked(t);
    cwd.trailing_separator = true;  // a share root reads "\\server\share\"
    text = Format(cwd);
    // The forced separator is wanted on roots alone: "C:\" stays, while "C:\a\" loses it again.
    if (!cwd.parts.empty()) text.pop_back();
  }
  return CopyOut(text, nBufferLength, lpBuffer);
}

BOOL SetCurrentDirectoryW(LPCWSTR lpPathName) {
  if (!lpPathName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ResolvedPath resolved;
  // Resolving takes g_mutex itself, so it has to finish before the lock is taken below.
  DWORD status = ResolveWindowsPath(lpPathName, &resolved);
  if (status == ERROR_SUCCESS && !resolved.exists) status = NotFoundError(resolved);
  if (status == ERROR_SUCCESS && !IsDirectory(resolved.linux_path)) status = ERROR_DIRECTORY;
  if (status != ERROR_SUCCESS) {
    SetLastError(status);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  Tables& t = LoadedLocked();
  ParsedPath parsed;
  // Parses the full path rather than the caller's text, so a relative path is not applied a second
  // time if another thread has changed the current directory in between.
  if (Parse(resolved.full_path, CwdLocked(t), &parsed) != ERROR_SUCCESS) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  parsed.trailing_separator = false;
  t.cwd = parsed;
  // Keep the process's own folder in step, for Linux calls and children.
  if (chdir(resolved.linux_path.c_str()) != 0) {
  }
  return TRUE;
}

DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart) {
  if (lpFilePart) *lpFilePart = nullptr;
  if (!lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string full;
  DWORD status = NormalizeWindowsPath(lpFileName, &full);
  if (status != ERROR_SUCCESS) {
    SetLastError(status);
    return 0;
  }
  DWORD result = CopyOut(full, nBufferLength, lpBuffer);
  // The result equals the length just when the text was stored, so `lpBuffer` is known to be
  // non-null here. A path ending in a separator names a folder and gets no file part.
  if (result == full.size() && lpFilePart && !full.empty() && full.back() != u'\\') {
    std::size_t slash = full.rfind(u'\\');
    // A root such as "\\server\share" has no file part.
    bool share_root = full.size() > 2 && full[0] == u'\\' && full[1] == u'\\' &&
                      std::count(full.begin() + 2, full.end(), u'\\') < 2;
    if (slash != std::u16string::npos && !share_root) *lpFilePart = lpBuffer + slash + 1;
  }
  return result;
}

DWORD GetLogicalDrives() {
  std::lock_guard<std::mutex> lock(g_mutex);
  Tables& t = LoadedLocked();
  DWORD mask = 0;
  for (int i = 0; i < 26; ++i)
    if (t.drives[i]) mask |= 1u << i;
  return mask;
}

DWORD GetLogicalDriveStringsW(DWORD nBufferLength, LPWSTR lpBuffer) {
  // This call takes and releases the lock itself. The strings are built from the returned mask, so
  // they reflect one moment of the table.
  DWORD mask = GetLogicalDrives();
  std::u16string text;
  for (int i = 0; i < 26; ++i) {
    if (mask & (1u << i)) {
      // Each drive takes four characters with its terminator. C: and D: make 8, so a buffer of 9
      // is needed for the second terminator that ends the list, and 8 is returned.
      text += static_cast<WCHAR>(u'A' + i);
      text += u":\\";
      text += u'\0';
    }
  }
  // The length without the final terminator; the size needed with it.
  if (lpBuffer && nBufferLength > text.size()) {
    text.copy(lpBuffer, text.size());
    lpBuffer[text.size()] = 0;
    return static_cast<DWORD>(text.size());
  }
  return static_cast<DWORD>(text.size() + 1);
}

UINT GetDriveTypeW(LPCWSTR lpRootPathName) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Tables& t = LoadedLocked();
  ParsedPath parsed;
  const ParsedPath& cwd = CwdLocked(t);
  if (!lpRootPathName) {
    // A null path asks about the root of the current directory, so the components are dropped.
    parsed = cwd;
    parsed.parts.clear();
  } else {
    std::u16string_view text(lpRootPathName);
    // Handled before parsing, which would read "D:" as the current directory on D: and so as
    // something other than a root whenever that lies deeper.
    if (text.size() == 2 && IsLetter(text[0]) && text[1] == u':') {
      parsed.kind = RootKind::kDrive;
      parsed.drive = UpperLetter(text[0]);
    } else if (Parse(text, cwd, &parsed) != ERROR_SUCCESS) {
      return DRIVE_NO_ROOT_DIR;
    }
  }
  // Only roots have a drive type; "C:\a" is answered as no root even if the folder exists.
  if (!parsed.parts.empty()) return DRIVE_NO_ROOT_DIR;
  switch (parsed.kind) {
    case RootKind::kDrive: {
      const auto& entry = t.drives[parsed.drive - u'A'];
      return entry ? entry->type : DRIVE_NO_ROOT_DIR;
    }
    case RootKind::kUnc:
      for (const auto& s : t.shares)
        if (EqualIgnoreCase(s.server, parsed.server) && EqualIgnoreCase(s.share, parsed.share))
          return DRIVE_REMOTE;
      return DRIVE_NO_ROOT_DIR;
    case RootKind::kDevice: return DRIVE_NO_ROOT_DIR;
  }
  return DRIVE_NO_ROOT_DIR;
}

DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
  std::string folder = InstallRoot() + "/temp";
  if (!IsDirectory(folder)) folder = "/tmp";
  std::u16string text = LinuxToWindowsPath(folder);
  if (text.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  // Callers append a file name directly to the result, so it has to end in a separator; a drive
  // root already does.
  if (text.back() != u'\\') text += u'\\';
  return CopyOut(text, nBufferLength, lpBuffer);
}

UINT GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique, LPWSTR lpTempFileName) {
  if (!lpPathName || !lpTempFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string folder(lpPathName);
  // Leaves room for the separator, three prefix characters, four digits and ".TMP": 246 + 12
  // characters plus the terminator is 259, within MAX_PATH (260).
  if (folder.size() > MAX_PATH - 14) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return 0;
  }
  if (folder.empty() || !IsSeparator(folder.back())) folder += u'\\';
  std::u16string prefix = lpPrefixString ? std::u16string(lpPrefixString) : std::u16string();
  if (prefix.size() > 3) prefix.resize(3);

  auto make_name = [&](UINT number) {
    static const char16_t kHex[] = u"0123456789ABCDEF";
    std::u16string digits;
    // Takes the lowest four bits first and inserts at the front, without leading zeros: 0x1A3
    // gives "1A3". The loop runs at least once, so zero would still give a digit.
    do {
      digits.insert(digits.begin(), kHex[number & 0xF]);
      number >>= 4;
    } while (number != 0);
    return folder + prefix + digits + u".TMP";
  };
  auto store = [&](const std::u16string& name) {
    // Fits: the folder is at most MAX_PATH - 14 and the rest at most 12.
    name.copy(lpTempFileName, name.size());
    lpTempFileName[name.size()] = 0;
  };

  // Only 16 bits count, so 0x10000 becomes 0 and starts the search below.
  uUnique &= 0xFFFF;
  if (uUnique != 0) {
    // With a number from the caller, the name is just composed: no file is created and an existing
    // one is not noticed.
    store(make_name(uUnique));
    return uUnique;
  }
  // Mixing the clock with the process id makes processes that start together likely to begin at
  // different numbers and collide less.
  UINT start = (GetTickCount() ^ static_cast<UINT>(getpid()) * 40503u) & 0xFFFF;
  for (UINT attempt = 0; attempt < 0x10000; ++attempt) {
    UINT number = (start + attempt) & 0xFFFF;
    // Zero is the failure result of this function, so it is never handed out as a number.
    if (number == 0) continue;
    std::u16string name = make_name(number);
    // CREATE_NEW checks and claims the name in one step, so two callers cannot both get it. The
    // empty file is left behind to reserve the name.
    HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, 0);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
      store(name);
      return number;
    }
    // Read at once, because the attribute query below can replace the last error.
    DWORD error = GetLastError();
    // Taken by a file, or by a folder of that name: try the next number.
    bool taken = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ||
                 (error == ERROR_ACCESS_DENIED && GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES);
    if (!taken) {
      SetLastError(error);
      return 0;
    }
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}

}  // namespace win
