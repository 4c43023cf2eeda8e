/*
 * Carries out the repair requests the engine makes while cleaning: RepairSystem switches on the
 * request code, reads the arguments from guest memory, calls a helper and stores the outcome in
 * the guest's out word. The return value tells whether the request could be handled (0 or -1), the
 * out word what came of it. The registry helpers that take a path text share one way in:
 * ParseRegistryPath splits the text, OpenRegistryKeyA opens the key part, and its caller uses the
 * last part and closes the key. Requests 10010, 10014 and 10018 work on the session's current
 * object and fail without one. A file opened by 1008 is named in 1009 to 1012 by the handle that
 * request gave.
 */
#include "scanner/engine/system_repair.h"

#include <cstring>
#include <string>
#include <string_view>

#include "common/registry_access.h"
#include "platform/enginecpu/guest_space.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "scanner/engine/file_actions.h"
#include "scanner/engine/host_io.h"
#include "scanner/engine/restart_work.h"
#include "scanner/engine/session.h"

namespace orvex {
namespace {

using win::DWORD;
using win::HKEY;
using win::WCHAR;

// Shared by all sessions, since it belongs to the program and not to a scan. Null pointers, the
// starting state, make MessageRequest answer kNoBox.
RepairUi g_ui{};

// In bytes: ReadRegistryStringA divides it by the two bytes of a WCHAR and so has room for 5000
// characters.
constexpr std::uint32_t kRegistryValueLimit = 10000;
constexpr std::uint32_t kFollowRefs = kFileAtRestartFallback | kDeleteAutostartRefs;  // 0x11
// Also the answer for a box result that MessageRequest has no number for, so the engine cannot
// tell the two apart.
constexpr std::uint32_t kNoBox = 7;
constexpr WCHAR kCurrentConfigKey[] = u"SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current";
constexpr WCHAR kStartPageKey[] = u"Software\\Microsoft\\Internet Explorer\\Main";
constexpr WCHAR kStartPageValue[] = u"Start Page";
constexpr WCHAR kBlankPage[] = u"about:blank";

// The guest's words and texts, only where they lie inside the guest space.
template <class T>
T* GuestAt(GuestAddress address, std::uint32_t count = 1) {
  // Address 0 is the guest's null. Callers must pass the full element count, because the range
  // check covers just the bytes asked for here.
  if (address == 0) return nullptr;
  return static_cast<T*>(enginecpu::GuestSpace::Instance().RawPointer(address, sizeof(T) * count));
}

// Checks the block from its start through the wanted word, so index 3 needs 16 readable bytes. The
// copy by memcpy also works where the guest's block is not aligned.
bool Word(GuestAddress block, int index, std::uint32_t* value) {
  const std::uint32_t* words = GuestAt<std::uint32_t>(block, static_cast<std::uint32_t>(index + 1));
  if (!words) return false;
  std::memcpy(value, words + index, sizeof(*value));
  return true;
}

// An 8-bit text of the guest in the system code page.
bool AnsiArgument(GuestAddress address, std::u16string* wide) {
  // False means the address held no usable text, which the request handlers turn into -1, as
  // opposed to an empty text, which is a valid argument.
  const char* text = GuestAnsiText(address);
  if (!text) return false;
  *wide = win::WideFromAnsi(text);
  return true;
}

// The size test has to come first: with a text shorter than the tail the subtraction would wrap
// around and substr would throw.
bool EndsWithNoCase(std::u16string_view text, std::u16string_view tail) {
  return text.size() >= tail.size() && win::EqualIgnoreCase(text.substr(text.size() - tail.size()), tail);
}

// Results of DeleteObjectFile from kFileDone upward all count as success; the engine just gets 1
// or 0.
int DeleteFollowingRefs(ScanSession* session, const WCHAR* path) {
  return DeleteObjectFile(session, path, kFollowRefs) >= kFileDone ? 1 : 0;
}

// Prefers the object's saved path and falls back to its current path when the saved one is null or
// empty. The result points to text this function does not own, so callers that need it after
// changing files copy it first.
const WCHAR* SavedPath(ScanSession* session) {
  ObjectRecord* object = session->current_object;
  if (!object) return nullptr;
  const WCHAR* saved = GuestText(object->saved_path);
  return saved && *saved ? saved : GuestText(object->path);
}

// Unlike SavedPath this ignores the saved path: it names the file that the 10010, 10014 and 10018
// repairs delete or replace.
const WCHAR* WorkingPath(ScanSession* session) {
  ObjectRecord* object = session->current_object;
  return object ? GuestText(object->path) : nullptr;
}

// Returns -1 when the block or a text in it cannot be read, otherwise the engine's number for the
// answer. The style word is taken apart by bytes: 0x00200105 gives yes/no (0x4), the second button
// as default (0x100) and the warning icon (0x30) with caption 449, so 0x134 in all.
int MessageRequest(GuestAddress block) {
  std::uint32_t selector = 0, text_address = 0, caption_address = 0, style = 0;
  if (!Word(block, 0, &selector) || !Word(block, 2, &text_address) || !Word(block, 3, &caption_address) ||
      !Word(block, 4, &style))
    return -1;
  win::UINT buttons;
  switch (style & 0xFF) {
    case 1: buttons = 0x2; break;  // abort, retry, ignore
    case 2: buttons = 0x0; break;  // OK
    case 3: buttons = 0x1; break;  // OK, cancel
    case 4: buttons = 0x5; break;  // retry, cancel
    case 5: buttons = 0x4; break;  // yes, no
    case 6: buttons = 0x3; break;  // yes, no, cancel
    default: return kNoBox;
  }
  const std::uint32_t second = (style >> 8) & 0xFF;
  if (second == 1) buttons |= 0x100;
  if (second == 2) buttons |= 0x200;
  int caption_id = 0;
  switch ((style >> 16) & 0xFF) {
    case 0x10: buttons |= 0x40; caption_id = 448; break;
    case 0x20: buttons |= 0x30; caption_id = 449; break;
    case 0x30: buttons |= 0x10; caption_id = 450; break;
    case 0x40: buttons |= 0x20; caption_id = 451; break;
    default: break;
  }
  // Tested before the texts are read, so without a user interface a bad text address still gives
  // kNoBox and not -1.
  if (!g_ui.message_box || !g_ui.load_string) return kNoBox;
  std::u16string text;
  // All ones means the guest brings its own text, 0 means the program's string 464. Other
  // selectors show nothing.
  if (selector == 0xFFFFFFFFu) {
    if (!AnsiArgument(text_address, &text)) return -1;
  } else if (selector == 0) {
    text = g_ui.load_string(464);
  } else {
    return kNoBox;
  }
  std::u16string caption = caption_id ? g_ui.load_string(caption_id) : std::u16string();
  // A caption from the guest replaces the one chosen by the icon. Address 0 keeps that one, while
  // a nonzero address that cannot be read fails the whole request.
  if (caption_address != 0) {
    std::u16string given;
    if (!AnsiArgument(caption_address, &given)) return -1;
    caption = given;
  }
  // The box answers with the Windows button ids, the engine expects its own numbering. OK (1) has
  // no case here and comes out as 7.
  switch (g_ui.message_box(text.c_str(), caption.c_str(), buttons, 1)) {
    case 2: return 2;  // cancel
    case 3: return 1;  // abort
    case 4: return 5;  // retry
    case 5: return 3;  // ignore
    case 6: return 6;  // yes
    case 7: return 4;  // no
    default: return 7;
  }
}

// Requests 1019 and 1020: the saved path into the out buffer when it fits;
// the block's first word becomes the length needed.
std::int32_t SavedPathRequest(ScanSession* session, GuestAddress block, GuestAddress out, bool wide) {
  std::uint32_t capacity = 0;
  if (!Word(block, 0, &capacity)) return -1;
  const WCHAR* saved = SavedPath(session);
  const std::u16string path = saved ? saved : u"";
  const std::string ansi = win::AnsiFromWide(path);
  // Counts the terminator, in characters for the wide form and in bytes for the 8-bit one. A path
  // of 10 characters needs 11: with a capacity of 10 nothing is copied, yet the call returns 0 and
  // the block's first word becomes 11, so the engine can ask again with a larger buffer. Without a
  // path the text is empty and 1 is needed.
  const std::uint32_t needed = static_cast<std::uint32_t>((wide ? path.size() : ansi.size()) + 1);
  if (needed <= capacity) {
    if (wide) {
      WCHAR* buffer = GuestAt<WCHAR>(out, needed);
      if (!buffer) return -1;
      std::memcpy(buffer, path.c_str(), needed * sizeof(WCHAR));
    } else {
      char* buffer = GuestAt<char>(out, needed);
      if (!buffer) return -1;
      std::memcpy(buffer, ansi.c_str(), needed);
    }
  }
  // No null test is needed here, since reading the capacity above has shown that this word lies
  // inside the guest space.
  std::memcpy(GuestAt<std::uint32_t>(block), &needed, sizeof(needed));
  return 0;
}

}  // namespace

// The table is copied, so the caller's struct need not outlive the call, but the functions in it
// must stay callable. Null takes the user interface away again.
void SetRepairUi(const RepairUi* ui) { g_ui = ui ? *ui : RepairUi{}; }

// "HKLM\Software\A\B" gives HKEY_LOCAL_MACHINE, key "Software\A" and value "B". The prefixes
// include their backslash, so "HKLM" alone is refused. On false the outputs are left as they were.
bool ParseRegistryPath(const char* path, HKEY* root, std::u16string* key, std::u16string* value) {
  if (!path) return false;
  const std::u16string text = win::WideFromAnsi(path);
  struct Prefix {
    std::u16string_view name;
    HKEY root;
  };
  static const Prefix kPrefixes[] = {{u"HKLM\\", win::HKEY_LOCAL_MACHINE},
                                     {u"HKCR\\", win::HKEY_CLASSES_ROOT},
                                     {u"HKCC\\", win::HKEY_LOCAL_MACHINE},
                                     {u"HKCU\\", win::HKEY_CURRENT_USER},
                                     {u"HKU\\", win::HKEY_USERS}};
  for (const Prefix& prefix : kPrefixes) {
    if (text.size() < prefix.name.size() ||
        !win::EqualIgnoreCase(std::u16string_view(text).substr(0, prefix.name.size()), prefix.name))
      continue;
    std::u16string rest = text.substr(prefix.name.size());
    // The current hardware profile is a part of HKLM here.
    if (prefix.name == u"HKCC\\") rest = std::u16string(kCurrentConfigKey) + u"\\" + rest;
    // Without a further backslash the key is empty and the whole rest is the value: "HKCU\Run"
    // gives "" and "Run". For HKCC the profile key has been put in front by now, so "HKCC\X" gives
    // that key and "X".
    const std::size_t slash = rest.rfind(u'\\');
    *root = prefix.root;
    *key = slash == std::u16string::npos ? std::u16string() : rest.substr(0, slash);
    *value = slash == std::u16string::npos ? rest : rest.substr(slash + 1);
    return true;
  }
  return false;
}

// On 1 the caller owns the key and must close it. The key has to exist already, as it is opened
// and not created. The value name may be filled in even when the result is 0.
int OpenRegistryKeyA(const char* value_path, HKEY* key, std::u16string* value) {
  HKEY root = 0;
  std::u16string key_name;
  if (!ParseRegistryPath(value_path, &root, &key_name, value)) return 0;
  return win::RegOpenKeyExW(root, key_name.c_str(), 0,
                            win::KEY_READ | win::KEY_CREATE_SUB_KEY | win::KEY_SET_VALUE, key) == win::ERROR_SUCCESS
             ? 1
             : 0;
}

// The last part of the path is the key to delete and the rest its parent: "HKCU\A\B" opens A and
// removes B from it. A result of 1 says that the parent was opened.
int DeleteRegistryTreeA(const char* key_path) {
  HKEY parent = 0;
  std::u16string leaf;
  if (!OpenRegistryKeyA(key_path, &parent, &leaf)) return 0;
  DeleteRegistryTree(parent, leaf.c_str());
  win::RegCloseKey(parent);
  return 1;
}

int ReadRegistryStringA(const char* value_path, char* buffer, std::uint32_t capacity) {
  HKEY key = 0;
  std::u16string value;
  if (!buffer || !OpenRegistryKeyA(value_path, &key, &value)) return 0;
  WCHAR text[kRegistryValueLimit / sizeof(WCHAR)];
  const int read = ReadRegistryString(key, value.c_str(), text, static_cast<int>(kRegistryValueLimit / sizeof(WCHAR)));
  win::RegCloseKey(key);
  if (!read) return 0;
  // Whether the text fits is decided after conversion, because the 8-bit length may differ from
  // the wide one. A text of 9 bytes needs a capacity of 10; if it does not fit, the result is 0
  // and the buffer stays untouched, not cut short.
  const std::string ansi = win::AnsiFromWide(text);
  if (ansi.size() + 1 > capacity) return 0;
  std::memcpy(buffer, ansi.c_str(), ansi.size() + 1);
  return 1;
}

int WriteRegistryStringA(const char* value_path, const char* text) {
  HKEY key = 0;
  std::u16string value;
  if (!text || !OpenRegistryKeyA(value_path, &key, &value)) return 0;
  const int written = WriteRegistryString(key, value.c_str(), win::WideFromAnsi(text).c_str());
  win::RegCloseKey(key);
  return written ? 1 : 0;
}

// A result of 1 says that the key was opened; a value that was already absent gives 1 as well.
int DeleteRegistryValueA(const char* value_path) {
  HKEY key = 0;
  std::u16string value;
  if (!OpenRegistryKeyA(value_path, &key, &value)) return 0;
  win::RegDeleteValueW(key, value.c_str());
  win::RegCloseKey(key);
  return 1;
}

int RestoreExeOpenCommand() {
  HKEY key = 0;
  if (RegOpenOrCreate(win::HKEY_CLASSES_ROOT, kExeOpenCommandKey, &key, win::KEY_ALL_ACCESS) != win::ERROR_SUCCESS)
    return 0;
  // The null name addresses the key's default value, which is where Windows looks for the command
  // of a file class.
  const int written = WriteRegistryString(key, nullptr, kExeOpenCommand);
  win::RegCloseKey(key);
  return written ? 1 : 0;
}

int BlankStartPage() {
  HKEY key = 0;
  if (RegOpenOrCreate(win::HKEY_CURRENT_USER, kStartPageKey, &key, win::KEY_ALL_ACCESS) != win::ERROR_SUCCESS)
    return 0;
  const int written = WriteRegistryString(key, kStartPageValue, kBlankPage);
  win::RegCloseKey(key);
  return written ? 1 : 0;
}

// What argument means depends on the code: the address of a block of words, the address of a text,
// or for 1011 and 1012 the file handle itself. An unknown code or an argument that cannot be read
// gives -1.
std::int32_t RepairSystem(ScanSession* session, std::uint32_t code, std::uint32_t argument, GuestAddress out_value) {
  if (!session) return -1;
  // May be null here and is not tested until the end, because 1019 and 1020 use the same address
  // as a text buffer and not as a word.
  std::uint32_t* out = GuestAt<std::uint32_t>(out_value);
  std::uint32_t result = 0;
  const GuestAddress arg = argument;
  // For blocks whose word at the index is itself the address of an 8-bit text.
  auto text_word = [&](int index, std::u16string* text) {
    std::uint32_t address = 0;
    return Word(arg, index, &address) && AnsiArgument(address, text);
  };
  switch (code) {
    // These take the path through a block's first word, whereas 1003 and 1016 get the address of
    // the wide text directly. 1001 differs from 1000 by also passing kDeleteAutostartRefs.
    case 1000:
    case 1001: {
      std::uint32_t address = 0;
      const WCHAR* path = Word(arg, 0, &address) ? GuestText(address) : nullptr;
      if (!path) return -1;
      const std::uint32_t flags = code == 1000 ? kFileAtRestartFallback : kFollowRefs;
      result = DeleteObjectFile(session, path, flags) >= kFileDone ? 1 : 0;
      break;
    }
    case 1002: result = 1; break;
    case 1003: {
      const WCHAR* path = GuestText(arg);
      if (!path) return -1;
      // The order matters: the file is deleted only after the open command has been written. Were
      // it removed while the command still pointed to it, Windows could not start programs through
      // that command.
      result = RestoreExeOpenCommand() && DeleteFollowingRefs(session, path) ? 1 : 0;
      break;
    }
    case 1004: {
      const char* path = GuestAnsiText(arg);
      if (!path) return -1;
      result = static_cast<std::uint32_t>(DeleteRegistryTreeA(path));
      break;
    }
    case 1005: {
      std::uint32_t path = 0, buffer = 0, capacity = 0;
      if (!Word(arg, 0, &path) || !Word(arg, 1, &buffer) || !Word(arg, 2, &capacity)) return -1;
      const char* value_path = GuestAnsiText(path);
      // The whole capacity must lie inside the guest space, not just the part the text will fill.
      // A capacity of 0 is a handled request with outcome 0.
      char* host = capacity ? GuestAt<char>(buffer, capacity) : nullptr;
      if (!value_path || (capacity && !host)) return -1;
      result = host ? static_cast<std::uint32_t>(ReadRegistryStringA(value_path, host, capacity)) : 0;
      break;
    }
    case 1006: {
      std::uint32_t path = 0, text = 0;
      if (!Word(arg, 0, &path) || !Word(arg, 1, &text)) return -1;
      const char* value_path = GuestAnsiText(path);
      const char* value_text = GuestAnsiText(text);
      if (!value_path || !value_text) return -1;
      result = static_cast<std::uint32_t>(WriteRegistryStringA(value_path, value_text));
      break;
    }
    case 1007: {
      const char* path = GuestAnsiText(arg);
      if (!path) return -1;
      result = static_cast<std::uint32_t>(DeleteRegistryValueA(path));
      break;
    }
    case 1008: {
      std::u16string path, mode;
      if (!text_word(0, &path) || !text_word(1, &mode)) return -1;
      // A mode other than "RWB" or "RB" opens nothing, and the invalid file goes through
      // EngineHandleOf like any failed open.
      HostFile file = kHostFileInvalid;
      if (win::EqualIgnoreCase(mode, u"RWB")) {
        file = HostOpenFile(session, path.c_str(), win::OPEN_EXISTING);
      } else if (win::EqualIgnoreCase(mode, u"RB")) {
        file = HostOpenReadOnly(session, path.c_str());
      }
      result = EngineHandleOf(file);
      break;
    }
    case 1009:
    case 1010: {
      std::uint32_t offset = 0, count = 0, handle = 0, buffer = 0;
      if (!Word(arg, 0, &offset) || !Word(arg, 1, &count) || !Word(arg, 2, &handle) || !Word(arg, 3, &buffer))
        return -1;
      void* host = count ? GuestAt<std::uint8_t>(buffer, count) : nullptr;
      if (count && !host) return -1;
      const HostFile file = EngineFileOf(session, handle);
      if (code == 1009) {
        // Only a full transfer counts: 100 bytes asked for and 60 read gives 0, though the buffer
        // may have been changed.
        result = HostReadAt(session, file, host, count, offset) == static_cast<std::int32_t>(count) ? 1 : 0;
      } else if (count == 0) {
        // An empty write has no buffer to pass on, so it is made of a seek to the offset and a
        // HostWrite of zero bytes, and both must succeed.
        result = HostSeek(session, file, static_cast<std::int32_t>(offset), 0) == offset &&
                         HostWrite(session, file, nullptr, 0) == 0
                     ? 1
                     : 0;
      } else {
        result = HostWriteAt(session, file, host, count, offset) == static_cast<std::int32_t>(count) ? 1 : 0;
      }
      break;
    }
    case 1011: result = HostFileSize(session, EngineFileOf(session, argument)); break;
    case 1012: {
      const HostFile file = EngineFileOf(session, argument);
      // The first test keeps a handle the session does not know from reaching HostCloseFile; the
      // engine gets 0 for it.
      result = file != kHostFileInvalid && HostCloseFile(session, file) == 0 ? 1 : 0;
      break;
    }
    case 1013: {
      std::uint32_t text = 0, buffer = 0, capacity = 0;
      if (!Word(arg, 0, &text) || !Word(arg, 1, &buffer) || !Word(arg, 2, &capacity)) return -1;
      const WCHAR* wide = GuestText(text);
      char* host = capacity ? GuestAt<char>(buffer, capacity) : nullptr;
      if (!wide || !host) return -1;
      const std::string ansi = win::AnsiFromWide(wide);
      // Cuts a long text instead of failing: with a capacity of 5, "abcdefg" becomes "abcd" and a
      // terminator. A capacity of 0 has left host null and returned above, so the subtraction
      // cannot wrap.
      const std::size_t n = ansi.size() < capacity - 1 ? ansi.size() : capacity - 1;
      std::memcpy(host, ansi.data(), n);
      host[n] = 0;
      result = 1;
      break;
    }
    case 1014: {
      std::u16string source, target;
      if (!text_word(0, &source) || !text_word(1, &target)) return -1;
      WCHAR name[kActionNameChars] = {};
      // RenameObjectFile gets a writable buffer together with its size, so the target must fit
      // into the array with its terminator. One that is too long counts as a failed rename (0),
      // not as a bad request (-1).
      if (target.size() + 1 > static_cast<std::size_t>(kActionNameChars)) {
        result = 0;
        break;
      }
      std::memcpy(name, target.c_str(), (target.size() + 1) * sizeof(WCHAR));
      result = RenameObjectFile(session, source.c_str(), name, kActionNameChars, kFileAtRestartFallback) >= kFileDone
                   ? 1
                   : 0;
      break;
    }
    case 1015: {
      std::u16string path;
      if (!AnsiArgument(arg, &path)) return -1;
      result = static_cast<std::uint32_t>(DeleteFollowingRefs(session, path.c_str()));
      break;
    }
    case 1016: {
      const WCHAR* path = GuestText(arg);
      if (!path) return -1;
      result = static_cast<std::uint32_t>(DeleteFollowingRefs(session, path));
      break;
    }
    case 1017:
      // A native library function called on the engine's word: refused.
      result = 0;
      break;
    case 1018: {
      // Only an unreadable argument fails the request; a box that was not shown still returns 0,
      // with 7 in the out word.
      const int answer = MessageRequest(arg);
      if (answer < 0) return -1;
      result = static_cast<std::uint32_t>(answer);
      break;
    }
    case 1019:
    // Returns directly, since SavedPathRequest has already written its answers and storing a
    // result through out would overwrite the start of the text.
    case 1020: return SavedPathRequest(session, arg, out_value, code == 1020);
    case 10010: {
      const WCHAR* saved = SavedPath(session);
      const WCHAR* working = WorkingPath(session);
      if (!saved || !working) return -1;
      const std::u16string saved_path = saved;
      if (EndsWithNoCase(saved_path, u"\\wsock32.dll")) {
        // Swaps the four characters of ".dll" for ".ska": "C:\Windows\wsock32.dll" looks for
        // "C:\Windows\wsock32.ska". If that file exists it is renamed to the working path and the
        // deletion below is skipped, even when the rename fails.
        const std::u16string spare = saved_path.substr(0, saved_path.size() - 4) + u".ska";
        if (win::GetFileAttributesW(spare.c_str()) != win::INVALID_FILE_ATTRIBUTES) {
          WCHAR name[kActionNameChars] = {};
          const std::u16string target = working;
          if (target.size() + 1 <= static_cast<std::size_t>(kActionNameChars)) {
            std::memcpy(name, target.c_str(), (target.size() + 1) * sizeof(WCHAR));
            result =
                RenameObjectFile(session, spare.c_str(), name, kActionNameChars, kFileAtRestartFallback) >= kFileDone
                    ? 1
                    : 0;
          }
          break;
        }
      }
      result = static_cast<std::uint32_t>(DeleteFollowingRefs(session, working));
      break;
    }
    case 10014: {
      const WCHAR* saved = SavedPath(session);
      const WCHAR* working = WorkingPath(session);
      if (!saved || !working) return -1;
      // As in 1003 the open command comes first: if it cannot be restored, the file stays and the
      // outcome is 0.
      if (EndsWithNoCase(saved, u"\\files32.vxd") && !RestoreExeOpenCommand()) {
        result = 0;
        break;
      }
      result = static_cast<std::uint32_t>(DeleteFollowingRefs(session, working));
      break;
    }
    case 10016: result = 0; break;
    case 10018: {
      const WCHAR* saved = SavedPath(session);
      const WCHAR* working = WorkingPath(session);
      if (!saved || !working) return -1;
      // An own copy, because the name is still needed after the deletion, when the object's text
      // may no longer be relied on.
      const std::u16string saved_path = saved;
      // Its result is not used: the outcome of the request is that of the deletion alone.
      BlankStartPage();
      result = static_cast<std::uint32_t>(DeleteFollowingRefs(session, working));
      for (std::u16string_view tail : {u".MP3.VBS", u".MP2.VBS", u".LNK.VBS", u".EXE.VBS"}) {
        if (!EndsWithNoCase(saved_path, tail)) continue;
        // Dropping ".VBS" gives the name of the file beside the script: "song.mp3.vbs" leads to
        // "song.mp3", which is then made visible again. This happens whether or not the deletion
        // worked.
        const std::u16string shown = saved_path.substr(0, saved_path.size() - 4);
        const DWORD attributes = win::GetFileAttributesW(shown.c_str());
        // INVALID_FILE_ATTRIBUTES has all bits set, so clearing the hidden bit in it would yield a
        // meaningless mask; the plain attribute is used instead.
        win::SetFileAttributesW(shown.c_str(), attributes == win::INVALID_FILE_ATTRIBUTES
                                                   ? win::FILE_ATTRIBUTE_NORMAL
                                                   : attributes & ~win::FILE_ATTRIBUTE_HIDDEN);
        break;
      }
      break;
    }
    default: return -1;
  }
  // By now the request has been carried out, so -1 from here means that its outcome could not be
  // delivered, not that nothing was changed.
  if (!out) return -1;
  *out = result;
  return 0;
}

}  // namespace orvex
