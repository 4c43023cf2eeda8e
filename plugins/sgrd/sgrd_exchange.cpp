/*
 * Finds out which Exchange version is installed and enters the scan library in the registry for
 * it. The version comes from the file behind the store service, with the service pack taken from
 * its comment text, and two helpers judge and name it. Registration writes the library's path and
 * the scan settings, keeps the version number and the rescan state in step, and raises a reload
 * counter. A separate pass renames old mail rules to the present value names.
 */
#include "plugins/sgrd/sgrd_exchange.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/profiles.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/strings.h"
#include "platform/errors.h"
#include "platform/ini_files.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/version.h"
#include "plugins/framework/setup_doc.h"

namespace orvex::sgrd {
namespace {

constexpr int kImagePathChars = 260;
constexpr int kParametersChars = 256;
constexpr WCHAR kServicePackPrefix[] = u"Service Pack ";
constexpr int kServicePackPrefixChars = 13;

// Both numbers are always passed; a format with one placeholder ignores the second. The result is
// cut to 63 characters.
std::u16string Printf(const char* format, DWORD a, DWORD b = 0) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b);
  return win::WideFromUtf8(text);
}

// The decimal number at the start of the text ("%d": blanks, a sign,
// digits); 0 when there is none.
long ReadDecimal(const WCHAR* text, bool* found) {
  while (*text == u' ' || *text == u'\t') ++text;
  bool negative = false;
  // Either sign is consumed, but only a minus changes the result.
  if (*text == u'-' || *text == u'+') negative = *text++ == u'-';
  long value = 0;
  *found = false;
  while (*text >= u'0' && *text <= u'9') {
    *found = true;
    // Stops adding at nine digits so that a 32-bit long cannot overflow, while the remaining
    // digits are still skipped: "1234567890" gives 123456789.
    if (value < 100000000) value = value * 10 + (*text - u'0');
    ++text;
  }
  return negative ? -value : value;
}

// The path of an "ImagePath": from the first character that is neither a
// blank nor a quote to the quote that closes a quoted one, or to the end
// less its trailing blanks.
std::u16string ImageFilePath(const WCHAR* value) {
  const WCHAR* p = value;
  bool quoted = false;
  while (*p == u' ' || *p == u'"') quoted |= *p++ == u'"';
  std::u16string path;
  // For a quoted value, whatever follows the closing quote is dropped; blanks inside the quotes
  // stay in the path.
  for (; *p && !(quoted && *p == u'"'); ++p) path.push_back(*p);
  while (!path.empty() && (path.back() == u' ' || path.back() == u'"')) path.pop_back();
  return path;
}

// Copies one value (its type and bytes) to a new name; false when the
// old one is not there.
bool CopyRuleValue(HKEY key, const std::u16string& from, const std::u16string& to, bool mask) {
  DWORD type = 0, size = 0;
  if (win::RegQueryValueExW(key, from.c_str(), nullptr, &type, nullptr, &size) != win::ERROR_SUCCESS) return false;
  // The first query gave only the size; the second fetches the bytes.
  std::vector<win::BYTE> data(size + 2);
  if (win::RegQueryValueExW(key, from.c_str(), nullptr, &type, data.data(), &size) != win::ERROR_SUCCESS) return false;
  data.resize(size);
  if (mask && (type == win::REG_SZ || type == win::REG_EXPAND_SZ)) {
    std::u16string text(size / 2, u'\0');
    std::memcpy(text.data(), data.data(), text.size() * 2);
    // Drops the stored terminator before the prefix is added: "abc" stored in 8 bytes becomes
    // "00:abc", written as 14 bytes. An empty mask stays empty.
    text.resize(std::char_traits<char16_t>::length(text.c_str()));
    if (!text.empty()) text = u"00:" + text;
    WriteRegistryValue(key, to.c_str(), type, text.c_str(), static_cast<DWORD>((text.size() + 1) * 2));
  } else {
    WriteRegistryValue(key, to.c_str(), type, data.data(), size);
  }
  // With the old name gone, a later migration does not find this value again.
  win::RegDeleteValueW(key, from.c_str());
  return true;
}

}  // namespace

// Returns false only when the main version cannot be read. Missing language data or comments still
// give true, with service_pack left at 0.
bool DetectExchangeVersion(DWORD* major, DWORD* minor, DWORD* service_pack) {
  *major = *minor = *service_pack = 0;
  WCHAR image_path[kImagePathChars] = {};
  {
    RegistryKey key;
    if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kStoreServiceKey, 0, win::KEY_READ, key.out()) !=
            win::ERROR_SUCCESS ||
        !ReadRegistryString(key.get(), u"ImagePath", image_path, kImagePathChars))
      return false;
  }
  const std::u16string path = ImageFilePath(image_path);
  if (path.empty() || !IsFilePresent(path.c_str())) return false;
  const DWORD size = win::GetFileVersionInfoSizeW(path.c_str(), nullptr);
  if (size == 0) return false;
  std::vector<win::BYTE> block(size);
  if (!win::GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return false;
  void* value = nullptr;
  win::UINT length = 0;
  if (!win::VerQueryValueW(block.data(), u"\\", &value, &length) || length < sizeof(win::VS_FIXEDFILEINFO))
    return false;
  win::VS_FIXEDFILEINFO fixed;
  // The high word is the major and the low word the minor number: 0x00060005 is 6.5.
  std::memcpy(&fixed, value, sizeof fixed);
  *major = win::HIWORD(fixed.dwFileVersionMS);
  *minor = win::LOWORD(fixed.dwFileVersionMS);
  if (!win::VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &value, &length)) return true;
  std::vector<win::WORD> languages(length / 2);
  std::memcpy(languages.data(), value, languages.size() * 2);
  // The entries are pairs of language and code page: 0x0409 and 0x04B0 lead to "040904b0". The
  // first language whose comment begins with the prefix decides.
  for (std::size_t i = 0; i + 1 < languages.size(); i += 2) {
    char name[64];
    std::snprintf(name, sizeof name, "\\StringFileInfo\\%04x%04x\\Comments", languages[i], languages[i + 1]);
    const std::u16string sub_block = win::WideFromUtf8(name);
    void* text = nullptr;
    if (!win::VerQueryValueW(block.data(), sub_block.c_str(), &text, &length) || length == 0) continue;
    // For a string, the length counts characters with the terminator, so one is taken off; the
    // test above keeps 0 from wrapping around.
    const std::u16string comments(static_cast<const WCHAR*>(text), length - 1);
    if (comments.size() < kServicePackPrefixChars ||
        win::lstrcmpiW(comments.substr(0, kServicePackPrefixChars).c_str(), kServicePackPrefix) != 0)
      continue;
    bool found = false;
    // "Service Pack 4" gives 4; a prefix with no number after it gives 0.
    const long number = ReadDecimal(comments.c_str() + kServicePackPrefixChars, &found);
    *service_pack = static_cast<DWORD>(number);
    break;
  }
  return true;
}

// Accepts 5.5 from service pack 3, 6.0 with any service pack, 6.5 and later minors without one,
// and every major above 6. Versions 6.1 to 6.4 are refused.
bool IsExchangeSupported(const ExchangeVersion& v) {
  if (v.major == 5) return v.minor >= 5 && v.service_pack >= 3;
  if (v.major == 6) {
    if (v.minor == 0) return v.service_pack != 0;
    return v.minor > 4;
  }
  return v.major > 6;
}

// Examples: 6.0 with service pack 3 reads "2000 SP3", and 5.5 without one reads "5.5".
std::u16string ExchangeVersionText(const ExchangeVersion& v) {
  std::u16string text;
  if (v.major == 6 && v.minor == 0) text = u"2000";
  else if (v.major == 6 && v.minor == 5) text = u"2003";
  else text = Printf("%d.%d", v.major, v.minor);
  if (v.service_pack) text += Printf(" SP%d", v.service_pack);
  return text;
}

// "Reload=7" gives 8. The prefix must match in case, and a missing number, a negative result or
// one above kReloadCounterMax starts again at 0.
DWORD NextReloadCounter(const WCHAR* parameters) {
  static constexpr WCHAR kReload[] = u"Reload=";
  const int prefix = win::lstrlenW(kReload);
  if (win::lstrlenW(parameters) < prefix || std::memcmp(parameters, kReload, prefix * sizeof(WCHAR)) != 0) return 0;
  bool found = false;
  const long value = ReadDecimal(parameters + prefix, &found);
  if (!found) return 0;
  const long next = value + 1;
  return next > static_cast<long>(kReloadCounterMax) || next < 0 ? 0 : static_cast<DWORD>(next);
}

// If the key cannot be opened, nothing is written and the settings are not saved.
void RegisterScanLibrary(SgrdSettings* s, DWORD database_version) {
  RegistryKey key;
  if (RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kVirusScanKey, key.out(), win::KEY_ALL_ACCESS) != win::ERROR_SUCCESS)
    return;
  WCHAR library[kImagePathChars] = {};
  ReadInstallDir(library, kImagePathChars);
  if (library[0]) AddTrailingBackslash(library, kImagePathChars);
  AppendString(library, kScanLibraryName, kImagePathChars);
  WCHAR short_form[kImagePathChars] = {};
  const DWORD short_length = win::GetShortPathNameW(library, short_form, kImagePathChars);
  // GetShortPathNameW returns 0 on failure and the needed size when the buffer is too small, so
  // only a length from 1 to 259 means a usable short path; otherwise the long one is written.
  WriteRegistryString(key.get(), u"Library",
                      short_length > 0 && short_length < static_cast<DWORD>(kImagePathChars) ? short_form : library);
  WriteRegistryDword(key.get(), u"Enabled", s->enabled ? 1 : 0);
  WriteRegistryString(key.get(), u"Vendor", u"TRELANE");

  // Version is the database version times 100 plus a rescan stamp. For database 812 and a stored
  // 81203, the base is 81200 and the stamp 3.
  const DWORD v = database_version * 100;
  DWORD stored = 0;
  if (ReadRegistryDword(key.get(), u"Version", &stored) && stored >= v) {
    const DWORD stamp = stored % 100;
    const DWORD asked = s->rescan_status >> 16;
    if (asked < stamp) {
      // Multiplying by 65537 puts the number in both halves: 3 becomes 0x00030003. The stored
      // stamp is ahead here, so the settings catch up with it.
      s->rescan_status = stamp * 65537u;
    } else if (stamp < asked) {
      // The settings ask for a later stamp: with 5 asked against a stored 81203, Version becomes
      // 81205. Equal stamps change nothing.
      s->rescan_status = asked * 65537u;
      WriteRegistryDword(key.get(), u"Version", v + asked);
    }
  } else {
    // No version is stored or the database is newer, so the stamp starts again at 0 in both
    // places.
    WriteRegistryDword(key.get(), u"Version", v);
    s->rescan_status = 0;
  }
  // Saved only now, because the comparison above may have changed rescan_status.
  SaveSgrdSettings(s);

  WCHAR parameters[kParametersChars] = {};
  ReadRegistryString(key.get(), u"Parameters", parameters, kParametersChars);
  WriteRegistryString(key.get(), u"Parameters", Printf("Reload=%d", NextReloadCounter(parameters)).c_str());

  WriteRegistryDword(key.get(), u"BackgroundScanning", s->background_scanning);
  WriteRegistryDword(key.get(), u"ProactiveScanning", s->proactive_scanning);
  WriteRegistryDword(key.get(), u"ScanPlainText", s->plain_text_scanning);
  WriteRegistryDword(key.get(), u"ScanRTF", s->rtf_scanning);
  WriteRegistryDword(key.get(), u"EnableScanDeletion", 1);
  WriteRegistryDword(key.get(), u"ScanningThreads", s->scanning_threads);
  WriteRegistryDword(key.get(), u"ScanTimeout", s->scan_timeout);
  WriteRegistryDword(key.get(), u"OpenRetryDelay", s->open_retry_delay);
  // Written after the other values of this key, so they are in place when the reload is asked for.
  WriteRegistryDword(key.get(), u"ReloadNow", 1);
  key.reset();

  RegistryKey transport;
  if (RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kTransportScanKey, transport.out(), win::KEY_ALL_ACCESS) ==
      win::ERROR_SUCCESS)
    WriteRegistryDword(transport.get(), u"Enabled", s->transport_scanning);
}

// Takes rules from 1 upward and returns how many were moved completely. The first missing value
// ends the run, so numbering must have no gap, and a second run returns 0 because the old names
// are gone.
int MigrateRules() {
  RegistryKey key(ProfileOpen(kSgrdModuleName, nullptr, 1, u"Rules", 1));
  if (!key) return 0;
  int moved = 0;
  for (DWORD n = 1;; ++n) {
    struct Step {
      const char* from;
      const char* to;
      bool mask;
    } steps[] = {
        {"SenderMask%d", "%d - sender mask", true}, {"SubjectMask%d", "%d - subject mask", true},
        {"FileMask%d", "%d - file mask", false},    {"Action%d", "%d - action", false},
        {"Target%d", "%d - target", false},         {"Remark%d", "%d - remark", false},
    };
    for (const Step& step : steps)
      if (!CopyRuleValue(key.get(), Printf(step.from, n), Printf(step.to, n), step.mask)) return moved;
    // Nothing is read from the old rule for these four values, so they get fixed starting values;
    // rule 2 is named "Old rule 2".
    WriteRegistryDword(key.get(), Printf("%d - active", n).c_str(), 1);
    WriteRegistryDword(key.get(), Printf("%d - count", n).c_str(), 0);
    WriteRegistryDword(key.get(), Printf("%d - file size", n).c_str(), 0);
    WriteRegistryString(key.get(), Printf("%d - name", n).c_str(), Printf("Old rule %d", n).c_str());
    ++moved;
  }
}

}  // namespace orvex::sgrd
