/*
 * Opens the XML set-up document and hands out a SetupDoc whose node pointers lead into the parsed
 * tree. The other functions read paths, add uninstall entries and set flags in that tree, creating
 * elements as they need them; SetupDocSave writes the result to disk and frees the handle whatever
 * happens. A SetupDoc therefore ends in exactly one call, SetupDocSave or SetupDocFree. The
 * registry functions work beside the document on the keys below Modules, and the log function
 * finds its file through the document's LOGPATH.
 */
#include "plugins/framework/setup_doc.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/message_doc.h"
#include "common/profiles.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/ini_files.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/timeapi.h"

namespace orvex {

namespace {

constexpr const WCHAR* kPluginElement = u"PLUGIN";
constexpr const WCHAR* kDataElement = u"DATA";
constexpr const WCHAR* kIdAttribute = u"ID";
constexpr const WCHAR* kPackageSetupPath = u"PACKAGE\\SETUP";
constexpr const WCHAR* kUninstallCommonPath = u"UNINSTALL\\COMMON";
constexpr const WCHAR* kRollbackElement = u"ROLLBACK";

// Indexed by the UNINSTALL_* kinds 0 to 5, so the order has to match those constants.
const WCHAR* const kUninstallElements[] = {u"FILE",   u"DIR",    u"DIR_AND_CONTENTS",
                                           u"REGKEY", u"REGVAL", u"REGKEY_IF_EMPTY"};

// A file handle that closes itself.
class FileHandle {
 public:
  explicit FileHandle(win::HANDLE handle) : handle_(handle) {}
  ~FileHandle() {
    if (*this) win::CloseHandle(handle_);
  }
  // A copy would close the same handle a second time, so copying is ruled out.
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  // CreateFileW reports failure with INVALID_HANDLE_VALUE, not 0; both count as no file here.
  explicit operator bool() const { return handle_ != 0 && handle_ != win::INVALID_HANDLE_VALUE; }
  win::HANDLE get() const { return handle_; }

 private:
  win::HANDLE handle_;
};

// WriteFile takes a 32-bit count, so longer data goes out in pieces of at most 1 GiB: 0x50000000
// bytes are sent as 0x40000000 and then 0x10000000. A write that succeeds with 0 bytes counts as a
// failure, since the loop would otherwise not end.
bool WriteAll(win::HANDLE file, const char* bytes, std::size_t length) {
  while (length > 0) {
    DWORD chunk = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
    DWORD written = 0;
    if (!win::WriteFile(file, bytes, chunk, &written, nullptr) || written == 0) return false;
    bytes += written;
    length -= written;
  }
  return true;
}

// An attribute of PACKAGE\SETUP: 0 copied, 1 missing or too long, 2 no
// PACKAGE\SETUP.
int ReadPackageSetup(SetupDoc* doc, const WCHAR* attribute, WCHAR* buffer, DWORD* capacity) {
  if (!doc || !doc->doc) return 2;
  // Looked up with kXmlFind, so reading an attribute does not add an empty PACKAGE\SETUP to the
  // document.
  XmlNode* setup = XmlPathFind(doc->doc, doc->root, kPackageSetupPath, kXmlFind);
  if (!setup) return 2;
  return XmlNodeGetAttr(doc->doc, setup, attribute, buffer, capacity) == 0 ? 0 : 1;
}

}  // namespace

// The caller owns the result. Elements made here exist in the tree in memory, and SetupDocSave is
// what carries them to the file.
SetupDoc* SetupDocOpen(const WCHAR* path, DWORD module_id, int mode) {
  if (!path) return nullptr;
  WCHAR file[kSetupPathCapacity + 1];
  CopyString(file, path, kSetupPathCapacity + 1);
  // A writable load would create a missing file; a document that is not
  // there stays not there.
  DWORD attributes = win::GetFileAttributesW(file);
  if (attributes == win::INVALID_FILE_ATTRIBUTES || (attributes & win::FILE_ATTRIBUTE_DIRECTORY))
    return nullptr;
  XmlDoc* xml = XmlDocLoadFile(file, 1);
  if (!xml) return nullptr;
  auto doc = std::make_unique<SetupDoc>();
  doc->doc = xml;
  // From here on a failure has to go through SetupDocFree: the unique_ptr alone would delete the
  // SetupDoc but leave the XmlDoc behind.
  if (XmlDocParseInput(xml) != kXmlElement || !(doc->root = XmlDocRoot(xml))) {
    SetupDocFree(doc.release());
    return nullptr;
  }
  XmlNode* settings = XmlPathFind(xml, doc->root, u"SETUPINFO\\SETTINGS", kXmlFindOrCreate);
  XmlNode* plugin = settings ? SetupDocGetPlugin(doc.get(), settings, module_id, kXmlFindOrCreate)
                             : nullptr;
  XmlNode* data = plugin ? XmlNodeFindChild(plugin, kDataElement, nullptr) : nullptr;
  // SetupDocGetPlugin adds DATA to a PLUGIN it makes, but one that was already in the document may
  // come without it.
  if (plugin && !data) data = XmlNodeAddChild(plugin, kDataElement);
  if (!data) {
    SetupDocFree(doc.release());
    return nullptr;
  }
  doc->data = data;
  // This may be null, for example with kXmlFind and no matching profile, and the open still
  // succeeds. Whoever uses doc->settings has to test it, as the SetupRecord functions do.
  doc->settings = FindCurrentProfileNode(doc.get(), data, u"SETTINGS", mode);
  return doc.release();
}

// Loads the document for itself and frees it again, so it needs no SetupDoc. A result of -1 covers
// every failure up to and including an attribute that does not fit in 32 characters.
int SetupDocUserLevel(const WCHAR* path) {
  if (!path) return -1;
  WCHAR file[kSetupPathCapacity + 1];
  CopyString(file, path, kSetupPathCapacity + 1);
  DWORD attributes = win::GetFileAttributesW(file);
  if (attributes == win::INVALID_FILE_ATTRIBUTES || (attributes & win::FILE_ATTRIBUTE_DIRECTORY)) return -1;
  XmlDoc* xml = XmlDocLoadFile(file, 0);
  if (!xml) return -1;
  int level = -1;
  XmlNode* info = XmlDocParseInput(xml) == kXmlElement
                      ? XmlPathFind(xml, XmlDocRoot(xml), u"PACKAGE\\USERINFO", kXmlFind)
                      : nullptr;
  WCHAR text[32];
  std::uint32_t capacity = 32;
  if (info && XmlNodeGetAttr(xml, info, u"ULEVEL", text, &capacity) == 0) {
    const bool negative = text[0] == u'-';
    std::int64_t value = 0;
    // Stops at the first character that is no digit: "12abc" gives 12 and "abc" gives 0. The test
    // against INT32_MAX ends the loop before the 64-bit value can overflow, however many digits
    // follow.
    for (const WCHAR* c = text + (negative ? 1 : 0); *c >= u'0' && *c <= u'9' && value <= INT32_MAX; ++c)
      value = value * 10 + (*c - u'0');
    // "4000000000" leaves the loop as 4000000000 and becomes 2147483647; with a minus sign it
    // becomes -2147483647.
    value = std::min<std::int64_t>(value, INT32_MAX);
    level = static_cast<int>(negative ? -value : value);
  }
  XmlDocFree(xml);
  return level;
}

void SetupDocFree(SetupDoc* doc) {
  if (!doc) return;
  XmlDocFree(doc->doc);
  delete doc;
}

// Takes the document over: it is freed on every path, also when 0 is returned, so the caller must
// not touch it or its nodes afterwards.
int SetupDocSave(const WCHAR* path, SetupDoc* doc) {
  if (!doc) return 0;
  std::uint32_t size = 0;
  // The first call has no buffer and asks for the size; the second fills a buffer of that size.
  // The size includes the terminating zero.
  XmlDocWrite(doc->doc, nullptr, nullptr, &size);
  std::unique_ptr<char[]> text(size ? new (std::nothrow) char[size] : nullptr);
  bool ok = text && XmlDocWrite(doc->doc, nullptr, text.get(), &size) == 0;
  // The document holds its file open: it goes before the file is replaced.
  SetupDocFree(doc);
  // The path is tested after the document is freed, so a null path still releases it.
  if (!ok || !path) return 0;

  WCHAR file[kSetupPathCapacity + 1];
  CopyString(file, path, kSetupPathCapacity + 1);
  WCHAR folder[kSetupPathCapacity + 1];
  CopyString(folder, file, kSetupPathCapacity + 1);
  // Cuts the name off behind the last separator: "C:\a\b.xml" leaves "C:\a\", and a bare "b.xml"
  // leaves nothing, which becomes "." for the current folder.
  int cut = win::lstrlenW(folder);
  while (cut > 0 && folder[cut - 1] != u'\\' && folder[cut - 1] != u'/') --cut;
  folder[cut] = 0;
  if (cut == 0) CopyString(folder, u".", kSetupPathCapacity + 1);
  WCHAR temporary[win::MAX_PATH];
  // With 0 as its number GetTempFileNameW creates the file as well as naming it, so each failure
  // below has to delete it. Being in the target's folder keeps the final move a rename within one
  // volume.
  if (!win::GetTempFileNameW(folder, u"stp", 0, temporary)) return 0;
  bool written = false;
  {
    // Opened without sharing, so the handle must be closed before the move; the braces around it
    // see to that.
    FileHandle out(win::CreateFileW(temporary, win::GENERIC_WRITE, 0, nullptr, win::CREATE_ALWAYS,
                                    win::FILE_ATTRIBUTE_NORMAL, 0));
    // The text is written without its terminating zero.
    written = out && WriteAll(out.get(), text.get(), size - 1) && win::FlushFileBuffers(out.get());
  }
  // The old document is replaced only after the new text has been written in full and flushed.
  if (!written || !win::MoveFileExW(temporary, file, win::MOVEFILE_REPLACE_EXISTING)) {
    win::DeleteFileW(temporary);
    return 0;
  }
  return 1;
}

int SetupDocGetInstallPath(SetupDoc* doc, WCHAR* buffer, DWORD* capacity) {
  if (!buffer || !capacity) return 0;
  // ReadPackageSetup may change *capacity, so the size of the whole buffer is kept for the
  // backslash.
  DWORD given = *capacity;
  if (ReadPackageSetup(doc, u"INSTALLPATH", buffer, capacity) != 0) return 0;
  // "C:\App" turns into "C:\App\", and *capacity then becomes 8: seven characters and the
  // terminator.
  AppendBackslash(buffer, static_cast<int>(given));
  *capacity = static_cast<DWORD>(win::lstrlenW(buffer)) + 1;
  return 1;
}

int SetupDocGetLogPath(SetupDoc* doc, WCHAR* buffer, DWORD* capacity) {
  if (!buffer || !capacity) return 0;
  return ReadPackageSetup(doc, u"LOGPATH", buffer, capacity) == 0 ? 1 : 0;
}

int SetupDocGetStartMenuGroup(SetupDoc* doc, WCHAR* buffer, DWORD* capacity) {
  if (!buffer || !capacity) return 0;
  DWORD given = *capacity;
  int found = ReadPackageSetup(doc, u"SM_GROUP", buffer, capacity);
  if (found == 0) return 1;
  // The default is copied but the result stays 0, so a caller can tell a configured group from the
  // default. *capacity goes back to the size the caller gave.
  if (found == 1) {
    CopyString(buffer, kDefaultStartMenuGroup, static_cast<int>(given));
    *capacity = given;
  }
  return 0;
}

XmlNode* SetupDocFindPlugin(SetupDoc* doc, XmlNode* parent, DWORD module_id) {
  if (!doc || !parent) return nullptr;
  XmlNode* cursor = nullptr;
  // The cursor carries the position from one call to the next; a null cursor starts at the first
  // PLUGIN.
  while (XmlNode* plugin = XmlNodeFindChild(parent, kPluginElement, &cursor)) {
    WCHAR text[kXmlNameCapacity];
    std::uint32_t capacity = kXmlNameCapacity;
    std::uint32_t id = 0;
    // IDs are compared as numbers, so "5058523a" and "5058523A" are the same module. A PLUGIN
    // whose ID is missing, empty or not hexadecimal is passed over, and the first match wins.
    if (XmlNodeGetAttr(doc->doc, plugin, kIdAttribute, text, &capacity) == 0 && text[0] &&
        ParseHex(text, &id) && id == module_id)
      return plugin;
  }
  return nullptr;
}

XmlNode* SetupDocGetPlugin(SetupDoc* doc, XmlNode* parent, DWORD module_id, int mode) {
  if (!doc || !parent) return nullptr;
  switch (mode) {
    case kXmlFind:
      return SetupDocFindPlugin(doc, parent, module_id);
    case kXmlFindOrCreate:
      if (XmlNode* found = SetupDocFindPlugin(doc, parent, module_id)) return found;
      break;
    // These two modes do not search, so they add a PLUGIN even when one with the same ID exists.
    case kXmlCreate:
    case kXmlCreateNew:
      break;
    default:
      return nullptr;
  }
  XmlNode* plugin = XmlNodeAddChild(parent, kPluginElement);
  if (!plugin) return nullptr;
  WCHAR id[kHexTextCapacity];
  FormatHex(module_id, id);
  if (XmlNodePutAttr(doc->doc, plugin, kIdAttribute, id) != 0 ||
      !XmlNodeAddChild(plugin, kDataElement))
    return nullptr;
  return plugin;
}

// The search makes repeated calls harmless: an entry that is already there counts as success and
// is not added twice. Entries of another element name are not compared, so the same path may stand
// once as FILE and once as DIR.
int AddUninstallEntry(SetupDoc* doc, XmlNode* common, const WCHAR* element,
                      const WCHAR* attribute, const WCHAR* value) {
  if (!doc || !common || !element || !attribute || !value) return 0;
  XmlNode* cursor = nullptr;
  while (XmlNode* entry = XmlNodeFindChild(common, element, &cursor)) {
    WCHAR text[kUninstallValueCapacity];
    std::uint32_t capacity = kUninstallValueCapacity;
    if (XmlNodeGetAttr(doc->doc, entry, attribute, text, &capacity) == 0 &&
        win::lstrcmpiW(text, value) == 0)
      return 1;
  }
  XmlNode* entry = XmlNodeAddChild(common, element);
  return entry && XmlNodePutAttr(doc->doc, entry, attribute, value) == 0 ? 1 : 0;
}

int SetupDocAddUninstallEntry(SetupDoc* doc, const WCHAR* path, int kind) {
  // The range check also guards the index into kUninstallElements below.
  if (!doc || !path || kind < UNINSTALL_FILE || kind > UNINSTALL_REGKEY_IF_EMPTY) return 0;
  XmlNode* common = XmlPathFind(doc->doc, doc->root, kUninstallCommonPath, kXmlFindOrCreate);
  if (!common) return 0;
  WCHAR short_path[kSetupPathCapacity];
  const WCHAR* value = path;
  // Registry kinds and DIR_AND_CONTENTS keep the text exactly as given.
  if (kind == UNINSTALL_FILE || kind == UNINSTALL_DIR) {
    DWORD length = win::GetShortPathNameW(path, short_path, kSetupPathCapacity);
    // GetShortPathNameW gives 0 on failure, such as for a path that does not exist, and the needed
    // size when the buffer is too small. In both cases the path is stored as it was passed.
    if (length > 0 && length < static_cast<DWORD>(kSetupPathCapacity)) value = short_path;
  }
  return AddUninstallEntry(doc, common, kUninstallElements[kind], u"NAME", value);
}

int SetRollbackFlag(SetupDoc* doc, const WCHAR* name, DWORD value) {
  if (!doc || !name) return 0;
  XmlNode* rollback = XmlPathFind(doc->doc, doc->root, kRollbackElement, kXmlFindOrCreate);
  return rollback && NodeWrite(doc->doc, rollback, name, NODE_DWORD, &value, sizeof(value)) ? 1 : 0;
}

// False means either absent or 0. To tell them apart, preset *value: it is left alone when the
// flag does not exist.
bool GetRollbackFlag(SetupDoc* doc, const WCHAR* element, const WCHAR* name, DWORD* value) {
  if (!doc || !element || !name) return false;
  XmlNode* holder = XmlPathFind(doc->doc, doc->root, element, kXmlFind);
  std::uint32_t flag = 0;
  if (!holder || !NodeGetDword(doc->doc, holder, name, &flag)) return false;
  if (value) *value = flag;
  return flag != 0;
}

// The mode governs Config000 alone. Once a profile node is found, its child is made if missing,
// even under kXmlFind.
XmlNode* FindCurrentProfileNode(SetupDoc* doc, XmlNode* data, const WCHAR* child, int mode) {
  if (!doc || !data || !child) return nullptr;
  WCHAR current[kProfileNameCapacity + 1];
  std::uint32_t capacity = kProfileNameCapacity + 1;
  if (NodeGetString(doc->doc, data, PROFILE_CURRENTPROFILE, current, &capacity)) {
    // Profiles are expected without gaps: with Config001, Config002 and Config004 the search ends
    // at the missing 003 and does not see 004.
    for (int number = 1;; ++number) {
      XmlNode* config =
          NodeGetSubnode(doc->doc, data, ProfileKeyName(number).c_str(), kXmlFind);
      if (!config) break;
      WCHAR name[kProfileNameCapacity + 1];
      std::uint32_t name_capacity = kProfileNameCapacity + 1;
      if (NodeGetString(doc->doc, config, PROFILE_NAME, name, &name_capacity) &&
          win::lstrcmpiW(name, current) == 0)
        return NodeGetSubnode(doc->doc, config, child, kXmlFindOrCreate);
    }
  }
  // Reached when no current profile is named or when no numbered profile bears its name.
  XmlNode* first = NodeGetSubnode(doc->doc, data, ProfileKeyName(0).c_str(), mode);
  return first ? NodeGetSubnode(doc->doc, first, child, kXmlFindOrCreate) : nullptr;
}

bool RegisterModule(DWORD module_id, const WCHAR* key_name, const WCHAR* file, const WCHAR* ui_file,
                    DWORD* key_was_new, DWORD group, DWORD profiles_enabled) {
  // Cleared first, so that it reads 0 on the early returns too.
  if (key_was_new) *key_was_new = 0;
  if (!key_name) return false;
  std::u16string path = std::u16string(ProfileStore::kModulesKey) + u"\\" + key_name;
  RegistryKey key;
  DWORD disposition = 0;
  // Creates the key or opens the existing one, which makes a second registration an update; the
  // disposition tells which of the two happened.
  if (win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                           win::KEY_READ | win::KEY_CREATE_SUB_KEY | win::KEY_SET_VALUE, nullptr,
                           key.out(), &disposition) != win::ERROR_SUCCESS)
    return false;
  if (key_was_new) *key_was_new = disposition == win::REG_CREATED_NEW_KEY ? 1 : 0;
  bool ok = WriteRegistryDword(key.get(), u"ID", module_id) == 1;
  // The write stands before "&& ok" so that it runs even when an earlier one failed.
  ok = WriteRegistryString(key.get(), u"Filename", file) == 1 && ok;
  // Without a UI file the value is deleted, or one left from an earlier registration would stay in
  // force.
  if (ui_file) ok = WriteRegistryString(key.get(), u"StandardUI", ui_file) == 1 && ok;
  else win::RegDeleteValueW(key.get(), u"StandardUI");
  // The results of Group and of the Settings value are not part of the return value.
  WriteRegistryDword(key.get(), u"Group", group);
  RegistryKey settings;
  if (RegOpenOrCreate(key.get(), ProfileStore::kSettingsKey, settings.out(), win::KEY_ALL_ACCESS) ==
      win::ERROR_SUCCESS)
    WriteRegistryDword(settings.get(), PROFILES_ENABLED, profiles_enabled);
  return ok;
}

win::LONG UnregisterModule(const WCHAR* key_name) {
  if (!key_name) return win::ERROR_INVALID_PARAMETER;
  RegistryKey modules;
  win::LONG status = RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, ProfileStore::kModulesKey,
                                     modules.out(), win::KEY_ALL_ACCESS);
  if (status != win::ERROR_SUCCESS) return status;
  // A key that has subkeys, such as Settings, cannot be removed by a plain delete, hence the whole
  // tree.
  return DeleteRegistryTree(modules.get(), key_name);
}

// Any failure to open the key, lack of rights included, reads as not registered.
bool IsModuleRegistered(const WCHAR* key_name) {
  if (!key_name) return false;
  const std::u16string path = std::u16string(ProfileStore::kModulesKey) + u"\\" + key_name;
  RegistryKey key;
  return win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, path.c_str(), 0, win::KEY_READ, key.out()) == win::ERROR_SUCCESS;
}

bool IsFilePresent(const WCHAR* path) {
  win::HANDLE file = win::CreateFileW(path, win::GENERIC_READ, win::FILE_SHARE_READ, nullptr, win::OPEN_EXISTING,
                                      0, 0);
  if (file != win::INVALID_HANDLE_VALUE) {
    win::CloseHandle(file);
    return true;
  }
  // These two errors show that something by that name is there although this process cannot read
  // it, for instance a file another program holds open for writing.
  const DWORD error = win::GetLastError();
  return error == win::ERROR_ACCESS_DENIED || error == win::ERROR_SHARING_VIOLATION;
}

bool IsOldVersionInstalled() {
  RegistryKey info;
  DWORD build = 0;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kProductInfoKey, 0, win::KEY_READ, info.out()) !=
          win::ERROR_SUCCESS ||
      !ReadRegistryDword(info.get(), u"AppBuild", &build))
    return false;
  // Builds 1 and 1999 count as old, 0 and 2000 do not. A missing key or value has already returned
  // false.
  return build >= 1 && build <= 1999;
}

void SetupLogLine(SetupDoc* doc, const WCHAR* message) {
  WCHAR log_path[kSetupPathCapacity];
  DWORD capacity = kSetupPathCapacity;
  if (!SetupDocGetLogPath(doc, log_path, &capacity)) return;
  // With append access alone, writes land at the end of the file whatever others have added
  // meanwhile. The file is opened and closed for each line, and it is created when missing.
  FileHandle file(win::CreateFileW(log_path, win::FILE_APPEND_DATA,
                                   win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                                   win::OPEN_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, 0));
  if (!file) return;
  std::u16string text = message ? std::u16string(message) : std::u16string();
  // The limit applies to the UTF-16 text before conversion and leaves the time stamp out of
  // account.
  if (text.size() > static_cast<std::size_t>(kSetupLogMessageMax)) text.resize(kSetupLogMessageMax);
  win::SYSTEMTIME now{};
  win::GetLocalTime(&now);
  char stamp[64];
  std::snprintf(stamp, sizeof(stamp), "[%04d-%02d-%02d %02d:%02d:%02d.%03d] ", now.wYear, now.wMonth,
                now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
  std::string line = stamp + win::AnsiFromWide(text) + "\n";
  // Text mode: every line feed goes out as CR LF, those in the message too.
  std::string bytes;
  // The 8 spare bytes cover the added carriage returns of a usual message; with more line feeds
  // the string simply grows. "a\nb" goes out as "a\r\nb\r\n".
  bytes.reserve(line.size() + 8);
  for (char c : line) {
    if (c == '\n') bytes.push_back('\r');
    bytes.push_back(c);
  }
  WriteAll(file.get(), bytes.data(), bytes.size());
}

void SetupRecordFromDocument(SetupDoc* doc, void* record, const SettingsTableEntry* table) {
  // The defaults must come first, since reading the document afterwards would otherwise be undone.
  // With null settings the record keeps the defaults.
  SettingsDefaults(record, table, kAllGroups);
  if (doc->settings) SettingsFromXml(doc->doc, doc->settings, record, table, kAllGroups);
}

void SetupRecordToDocument(SetupDoc* doc, const void* record, const SettingsTableEntry* table) {
  // Without a SETTINGS node nothing is written and the caller is not told.
  if (doc->settings) SettingsToXml(doc->doc, doc->settings, record, table, kAllGroups);
}

bool SetupInstallFolder(SetupDoc* doc, std::u16string* folder) {
  WCHAR path[kSetupPathCapacity] = {};
  DWORD capacity = kSetupPathCapacity;
  if (!SetupDocGetInstallPath(doc, path, &capacity)) return false;
  *folder = path;
  return true;
}

// The return value speaks of the registration, not of the switch: a registered but disabled module
// gives true with *enabled 0.
bool RegisteredModuleEnabled(const WCHAR* key_name, DWORD* enabled) {
  *enabled = 0;
  if (!IsModuleRegistered(key_name)) return false;
  DWORD value = 0;
  RegistryKey key(ProfileOpenExisting(key_name, nullptr, u"Settings"));
  // Any non-zero value is stored as 1, so callers can compare the switch directly.
  if (key && ReadRegistryDword(key.get(), u"Enabled", &value)) *enabled = value ? 1 : 0;
  return true;
}

}  // namespace orvex
