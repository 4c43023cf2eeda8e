/*
 * Replaces %NAME% references in a wide string with values from the process environment. The whole
 * result is built first, so its length is known before the caller's buffer is touched.
 */
#include "platform/environment.h"

#include <cstdlib>
#include <string>

#include "platform/errors.h"
#include "platform/text.h"

extern char** environ;

namespace win {

namespace {

bool Lookup(const std::u16string& name, std::u16string* value) {
  std::string narrow = Utf8FromWide(name);
  if (const char* exact = std::getenv(narrow.c_str())) {
    *value = WideFromUtf8(exact);
    return true;
  }
  // Reached only without an exact match; among names that differ only in case, the first in
  // environ order wins.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    if (EqualIgnoreCase(WideFromUtf8(entry.substr(0, eq)), name)) {
      *value = WideFromUtf8(entry.substr(eq + 1));
      return true;
    }
  }
  return false;
}

}  // namespace

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
  if (!source) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string text(source), out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t close = text[i] == u'%' ? text.find(u'%', i + 1) : std::u16string::npos;
    std::u16string value;
    if (close != std::u16string::npos && close > i + 1 && Lookup(text.substr(i + 1, close - i - 1), &value)) {
      // The value is not scanned again, so percent signs inside it stay as they are.
      out += value;
      i = close + 1;
    } else if (close != std::u16string::npos && close > i + 1) {
      // Undefined: the name stays with its signs; the closing one may
      // open the next name.
      out.append(text, i, close - i);
      // With A undefined and B=x, "%A%B%" becomes "%Ax".
      i = close;
    } else {
      out += text[i++];
    }
  }
  DWORD needed = static_cast<DWORD>(out.size() + 1);
  // A buffer that is too small stays unwritten; the result still counts the terminator, so "abc"
  // returns 4.
  if (destination && size >= needed) {
    out.copy(destination, out.size());
    destination[out.size()] = u'\0';
  }
  return needed;
}

}  // namespace win
