/*
 * Serves INI files by loading the whole file into lines on each call, with no parsed copy kept
 * between calls. Queries find a section's range with FindSection, split its lines with SplitEntry
 * and return lists through CopyList. Writes edit the lines and put the whole file back through
 * WriteLines. g_ini_mutex covers the load in queries and the full load, edit and store in writes,
 * so threads don't lose each other's changes. The folder and path-name calls share the length
 * rules of CopyOut.
 */
#include "platform/ini_files.h"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/root.h"
#include "platform/text.h"

namespace win {
namespace {

// Not recursive: a function holding it must not call another that takes it.
std::mutex g_ini_mutex;

// The result has two meanings. When the text fits it is the length without the terminator;
// otherwise it is the size needed with it, and the buffer is untouched. For 4 characters, a size
// of 5 gives 4 and a size of 4 gives 5.
DWORD CopyOut(std::u16string_view text, DWORD size, LPWSTR buffer) {
  if (!buffer || size <= text.size()) return static_cast<DWORD>(text.size() + 1);
  text.copy(buffer, text.size());
  buffer[text.size()] = u'\0';
  return static_cast<DWORD>(text.size());
}

std::u16string WindowsFolder() {
  std::string folder = InstallRoot() + "/windows";
  // Made on demand at each call; when the folder is already there mkdir just fails, so its result
  // is not looked at.
  mkdir(folder.c_str(), 0777);
  std::u16string path = LinuxToWindowsPath(folder);
  while (path.size() > 3 && path.back() == u'\\') path.pop_back();
  return path;
}

// A profile named without a folder is in the Windows folder.
std::string ProfilePath(LPCWSTR file_name) {
  std::u16string name = file_name ? file_name : u"win.ini";
  if (name.find(u'\\') == std::u16string::npos && name.find(u'/') == std::u16string::npos &&
      name.find(u':') == std::u16string::npos)
    name = WindowsFolder() + u"\\" + name;
  return WindowsToLinuxPath(name);
}

std::u16string Trim(std::u16string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == u' ' || text[begin] == u'\t')) ++begin;
  while (end > begin && (text[end - 1] == u' ' || text[end - 1] == u'\t' || text[end - 1] == u'\r')) --end;
  return std::u16string(text.substr(begin, end - begin));
}

// A file that can't be opened gives no lines, just like an empty one. Queries then fall back to
// their defaults, and a write starts a new file.
std::vector<std::u16string> ReadLines(const std::string& path) {
  std::vector<std::u16string> lines;
  FILE* f = path.empty() ? nullptr : fopen(path.c_str(), "rb");
  if (!f) return lines;
  std::string data;
  char chunk[4096];
  std::size_t got;
  while ((got = fread(chunk, 1, sizeof(chunk), f)) > 0) data.append(chunk, got);
  fclose(f);
  std::size_t pos = 0;
  // A final newline adds no empty line, because the loop ends once pos reaches the size:
  // "A\r\nB\r\n" gives just A and B.
  while (pos < data.size()) {
    std::size_t end = data.find('\n', pos);
    if (end == std::string::npos) end = data.size();
    std::string line = data.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(WideFromAnsi(line));
    pos = end + 1;
  }
  return lines;
}

// The text goes to a temporary file beside the target, so the rename stays within one folder and
// swaps the file in a single step. Until then the old file is whole, and a failure removes only
// the temporary one. Lines that were read with a bare newline are written back with CR LF.
bool WriteLines(const std::string& path, const std::vector<std::u16string>& lines) {
  if (path.empty()) return false;
  std::string data;
  for (const auto& line : lines) data += AnsiFromWide(line) + "\r\n";
  std::string temp = path + ".orvex-tmp";
  FILE* f = fopen(temp.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose comes first in the expression so that it runs even after a short write; it can also
  // report an error in flushing buffered data.
  ok = fclose(f) == 0 && ok;
  if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) remove(temp.c_str());
  return ok;
}

// Text after the first closing bracket is ignored, so "[ Fonts ] x" names Fonts. The name is set
// only when the result is true.
bool IsSectionLine(std::u16string_view line, std::u16string* name) {
  std::u16string t = Trim(line);
  if (t.size() < 2 || t.front() != u'[') return false;
  std::size_t close = t.find(u']');
  if (close == std::u16string::npos) return false;
  *name = Trim(std::u16string_view(t).substr(1, close - 1));
  return true;
}

// The lines [first, end) of the section's body; first = npos when missing.
void FindSection(const std::vector<std::u16string>& lines, std::u16string_view section, std::size_t* header,
                 std::size_t* end) {
  *header = std::u16string::npos;
  *end = lines.size();
  // The first section with a matching name wins, and the next header of whatever name ends it. For
  // the lines [A], x=1, [B], looking for A gives header 0 and end 2. The header is the index of
  // the bracket line itself, so the body starts one further on.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::u16string name;
    if (!IsSectionLine(lines[i], &name)) continue;
    if (*header != std::u16string::npos) {
      *end = i;
      return;
    }
    if (EqualIgnoreCase(name, section)) *header = i;
  }
}

// Splits at the first equals sign, so "a = b=c" gives the key "a" and the value "b=c".
bool SplitEntry(std::u16string_view line, std::u16string* key, std::u16string* value) {
  std::size_t eq = line.find(u'=');
  if (eq == std::u16string::npos) return false;
  *key = Trim(line.substr(0, eq));
  *value = Trim(line.substr(eq + 1));
  return true;
}

// Writes each item with its terminator and then one more to end the list; the result leaves out
// that last one. The items "ab" and "cd" fill a buffer of 7 and give 6.
DWORD CopyList(const std::vector<std::u16string>& items, LPWSTR buffer, DWORD size) {
  if (!buffer || size == 0) return 0;
  if (size == 1) {
    buffer[0] = u'\0';
    return 0;
  }
  DWORD pos = 0;
  for (const auto& item : items) {
    if (pos + item.size() + 1 > size - 1) {
      // Cut: what fits, then two terminators.
      DWORD room = size - 2 - pos;
      item.copy(buffer + pos, room);
      buffer[size - 2] = u'\0';
      buffer[size - 1] = u'\0';
      return size - 2;
    }
    item.copy(buffer + pos, item.size());
    pos += static_cast<DWORD>(item.size());
    buffer[pos++] = u'\0';
  }
  buffer[pos] = u'\0';
  return pos;
}

}  // namespace

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) { return CopyOut(WindowsFolder(), size, buffer); }

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
  return CopyOut(WindowsFolder() + u"\\system32", size, buffer);
}

// Reports the call as unsupported whatever the arguments, so callers get no folder from it.
UINT GetSystemWow64DirectoryW(LPWSTR, UINT) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

// A null section lists the section names, and a null key lists the keys of one section. Otherwise
// the first entry with that key counts and later duplicates are passed over.
DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR default_value, LPWSTR buffer, DWORD size,
                               LPCWSTR file_name) {
  if (!buffer || size == 0) return 0;
  std::vector<std::u16string> lines;
  {
    // Only the load needs the lock; the parsing below works on this call's own copy.
    std::lock_guard<std::mutex> lock(g_ini_mutex);
    lines = ReadLines(ProfilePath(file_name));
  }
  std::vector<std::u16string> names;
  if (!section) {
    for (const auto& line : lines) {
      std::u16string name;
      if (IsSectionLine(line, &name)) names.push_back(name);
    }
    return CopyList(names, buffer, size);
  }
  std::size_t header, end;
  FindSection(lines, section, &header, &end);
  std::u16string found;
  bool have = false;
  if (header != std::u16string::npos) {
    for (std::size_t i = header + 1; i < end; ++i) {
      std::u16string k, v;
      if (!SplitEntry(lines[i], &k, &v)) continue;
      if (!key) {
        names.push_back(k);
      } else if (!have && EqualIgnoreCase(k, key)) {
        found = v;
        have = true;
      }
    }
  }
  if (!key) return CopyList(names, buffer, size);
  // The default takes the same path as a stored value from here on, so it loses enclosing quotes
  // and is cut to the buffer too.
  if (!have) found = Trim(default_value ? default_value : u"");
  // Removes one enclosing pair, after trimming, so quotes can protect outer spaces in a value. The
  // length test keeps a lone quote from counting as both ends.
  if (found.size() >= 2 && found.front() == u'"' && found.back() == u'"') found = found.substr(1, found.size() - 2);
  DWORD n = static_cast<DWORD>(found.size());
  // A cut value returns size - 1, leaving room for the terminator: 10 characters into a buffer of
  // 4 give 3.
  if (n > size - 1) n = size - 1;
  found.copy(buffer, n);
  buffer[n] = u'\0';
  return n;
}

DWORD GetPrivateProfileSectionW(LPCWSTR section, LPWSTR buffer, DWORD size, LPCWSTR file_name) {
  if (!buffer || size == 0 || !section) return 0;
  std::vector<std::u16string> lines;
  {
    std::lock_guard<std::mutex> lock(g_ini_mutex);
    lines = ReadLines(ProfilePath(file_name));
  }
  std::size_t header, end;
  FindSection(lines, section, &header, &end);
  std::vector<std::u16string> items;
  if (header != std::u16string::npos) {
    for (std::size_t i = header + 1; i < end; ++i) {
      std::u16string t = Trim(lines[i]);
      if (t.empty() || t.front() == u';') continue;
      std::u16string k, v;
      // Entries are rebuilt without the spaces around the equals sign, "a = 1" becoming "a=1";
      // lines without one are passed on trimmed.
      items.push_back(SplitEntry(t, &k, &v) ? k + u"=" + v : t);
    }
  }
  return CopyList(items, buffer, size);
}

// The default is used only for a missing or empty value; text that doesn't start with a number
// gives 0. Parsing stops at the first character that is no digit of the base, so "12abc" gives 12.
UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT default_value, LPCWSTR file_name) {
  WCHAR buffer[1024];
  if (GetPrivateProfileStringW(section, key, u"", buffer, 1024, file_name) == 0 || !buffer[0])
    return static_cast<UINT>(default_value);
  const WCHAR* p = buffer;
  while (*p == u' ' || *p == u'\t' || *p == u'\n' || *p == u'\r') ++p;
  bool negative = false;
  if (*p == u'+' || *p == u'-') negative = *p++ == u'-';
  unsigned base = 10;
  // Reading p[1] stays inside the buffer, because p[0] is known to be a digit and not the
  // terminator.
  if (p[0] == u'0' && (p[1] == u'x' || p[1] == u'X')) base = 16, p += 2;
  else if (p[0] == u'0' && (p[1] == u'o' || p[1] == u'O')) base = 8, p += 2;
  else if (p[0] == u'0' && (p[1] == u'b' || p[1] == u'B')) base = 2, p += 2;
  UINT value = 0;
  for (;; ++p) {
    unsigned digit;
    if (*p >= u'0' && *p <= u'9') digit = *p - u'0';
    else if (*p >= u'a' && *p <= u'f') digit = *p - u'a' + 10;
    else if (*p >= u'A' && *p <= u'F') digit = *p - u'A' + 10;
    else break;
    // Letters are taken as digits above whatever the base, and this test turns away those too
    // large: "1F" gives 1, while "0x1F" gives 1 * 16 + 15 = 31.
    if (digit >= base) break;
    value = value * base + digit;
  }
  // Unsigned arithmetic wraps, so -5 comes back as 4294967291, which is -5 again once converted to
  // INT.
  return negative ? 0u - value : value;
}

DWORD GetPrivateProfileSectionNamesW(LPWSTR buffer, DWORD size, LPCWSTR file_name) {
  return GetPrivateProfileStringW(nullptr, nullptr, nullptr, buffer, size, file_name);
}

// A null key removes the whole section and a null value removes one entry; otherwise the entry is
// replaced or added. Removing what isn't there still rewrites the file and succeeds.
BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR file_name) {
  if (!section && !key && !value) return FALSE;  // the cache flush: nothing is cached
  if (!section) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Held until the file is stored, since a write by another thread after the load would be
  // overwritten.
  std::lock_guard<std::mutex> lock(g_ini_mutex);
  std::string path = ProfilePath(file_name);
  if (path.empty()) return FALSE;
  std::vector<std::u16string> lines = ReadLines(path);
  std::size_t header, end;
  FindSection(lines, section, &header, &end);
  if (!key) {
    // The range runs from the header up to the next section's header, so comments and blank lines
    // between them go too.
    if (header != std::u16string::npos) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(header),
                                                    lines.begin() + static_cast<std::ptrdiff_t>(end));
  } else {
    std::size_t at = std::u16string::npos;
    if (header != std::u16string::npos) {
      for (std::size_t i = header + 1; i < end; ++i) {
        std::u16string k, v;
        if (SplitEntry(lines[i], &k, &v) && EqualIgnoreCase(k, key)) {
          at = i;
          break;
        }
      }
    }
    if (!value) {
      if (at != std::u16string::npos) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      std::u16string entry = std::u16string(key) + u"=" + value;
      if (at != std::u16string::npos) {
        // The whole line is replaced, so the key takes the caller's spelling and the old spacing
        // is lost.
        lines[at] = entry;
      } else {
        if (header == std::u16string::npos) {
          lines.push_back(u"[" + std::u16string(section) + u"]");
          // FindSection set end to the old line count, which is now the index of the new header;
          // without this the entry would land above it.
          end = lines.size();
        } else {
          // After the section's last non-blank line.
          while (end > header + 1 && Trim(lines[end - 1]).empty()) --end;
        }
        // For [A], x=1, a blank line and [B], end moves from 3 to 2, so the entry follows x=1 and
        // the blank line still separates the sections.
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end), entry);
      }
    }
  }
  if (!WriteLines(path, lines)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

// Replaces the entire body of a section, old comments and blank lines included, while an existing
// header line stays as it was. The new lines are stored as given, and an empty list leaves just
// the header.
BOOL WritePrivateProfileSectionW(LPCWSTR section, LPCWSTR lines, LPCWSTR file_name) {
  if (!section || !lines) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::u16string> body;
  // The input is a run of terminated strings ended by an empty one, so each step skips a line and
  // its terminator.
  for (LPCWSTR p = lines; *p;) {
    std::u16string line(p);
    p += line.size() + 1;
    body.push_back(std::move(line));
  }
  std::lock_guard<std::mutex> lock(g_ini_mutex);
  std::string path = ProfilePath(file_name);
  if (path.empty()) return FALSE;
  std::vector<std::u16string> file = ReadLines(path);
  std::size_t header, end;
  FindSection(file, section, &header, &end);
  if (header == std::u16string::npos) {
    file.push_back(u"[" + std::u16string(section) + u"]");
    file.insert(file.end(), body.begin(), body.end());
  } else {
    file.erase(file.begin() + static_cast<std::ptrdiff_t>(header + 1), file.begin() + static_cast<std::ptrdiff_t>(end));
    file.insert(file.begin() + static_cast<std::ptrdiff_t>(header + 1), body.begin(), body.end());
  }
  if (!WriteLines(path, file)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

DWORD GetProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR default_value, LPWSTR buffer, DWORD size) {
  return GetPrivateProfileStringW(section, key, default_value, buffer, size, u"win.ini");
}

BOOL WriteProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value) {
  return WritePrivateProfileStringW(section, key, value, u"win.ini");
}

// Makes no shorter form: an existing path comes back as its resolved full path, and one that
// doesn't exist is an error.
DWORD GetShortPathNameW(LPCWSTR long_path, LPWSTR short_path, DWORD size) {
  if (!long_path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  ResolvedPath resolved;
  DWORD status = ResolveWindowsPath(long_path, &resolved);
  if (status == ERROR_SUCCESS && !resolved.exists) status = NotFoundError(resolved);
  if (status != ERROR_SUCCESS) {
    SetLastError(status);
    return 0;
  }
  return CopyOut(resolved.full_path, size, short_path);
}

// Gives the resolved path with its components spelled as on disk. It counts the components below
// the Windows root and takes that many names from the end of the Linux path, so it needn't know
// which Linux folder the root stands for.
DWORD GetLongPathNameW(LPCWSTR short_path, LPWSTR long_path, DWORD size) {
  if (!short_path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  ResolvedPath resolved;
  DWORD status = ResolveWindowsPath(short_path, &resolved);
  if (status == ERROR_SUCCESS && !resolved.exists) status = NotFoundError(resolved);
  if (status != ERROR_SUCCESS) {
    SetLastError(status);
    return 0;
  }
  std::u16string full = resolved.full_path;
  if (!resolved.is_root && !resolved.is_device) {
    // The components below the root, in their on-disk spelling.
    std::vector<std::u16string> parts;
    std::size_t start = 0;
    // start is where the first component below the root begins: 3 for C:\Apps, and 12 for
    // \\srv\share\dir, just past the share's backslash. A bare share has nothing below it, so
    // start is the full length.
    if (full.size() >= 2 && full[1] == u':') {
      start = 3;
    } else if (full.size() >= 2 && full[0] == u'\\' && full[1] == u'\\') {
      std::size_t server_end = full.find(u'\\', 2);
      std::size_t share_end = server_end == std::u16string::npos ? server_end : full.find(u'\\', server_end + 1);
      start = share_end == std::u16string::npos ? full.size() : share_end + 1;
    }
    std::size_t count = 0;
    // Components are the separators after start plus one: C:\Apps\Doc has one separator there, so
    // two components.
    for (std::size_t i = start; i < full.size(); ++i)
      if (full[i] == u'\\') ++count;
    if (start < full.size()) ++count;
    std::vector<std::string> disk;
    const std::string& linux_path = resolved.linux_path;
    std::size_t end = linux_path.size();
    // Walks backwards, putting each name in front to keep the order. With count 2,
    // /data/c/apps/Doc yields apps and Doc.
    while (disk.size() < count && end > 0) {
      std::size_t slash = linux_path.rfind('/', end - 1);
      if (slash == std::string::npos) break;
      disk.insert(disk.begin(), linux_path.substr(slash + 1, end - slash - 1));
      end = slash;
    }
    // If the Linux path has too few components, the names can't be paired up and the resolved
    // spelling is kept.
    if (disk.size() == count) {
      std::u16string rebuilt = full.substr(0, start);
      for (std::size_t i = 0; i < disk.size(); ++i) {
        if (i) rebuilt += u'\\';
        rebuilt += WideFromUtf8(disk[i]);
      }
      full = rebuilt;
    }
  }
  return CopyOut(full, size, long_path);
}

}  // namespace win
