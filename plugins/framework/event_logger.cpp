/*
 * Walks a buffer of packed event records and turns each known event into one host message.
 * LogEvents checks a record's bounds and copies its text out, FormatEvent looks the id up in the
 * derived class's table and loads the format, and SubstituteEventArguments fills in the parts. The
 * object keeps nothing between calls but the process id it passes to the host.
 */
#include "plugins/framework/event_logger.h"

#include <cstring>
#include <vector>

#include "common/module_object.h"
#include "common/resource_chain.h"
#include "plugins/framework/host_services.h"

namespace orvex {
namespace {

constexpr char16_t kConversionEnds[] = u"cCdiouxXeEfgGnpsS";

bool IsConversionEnd(char16_t c) {
  for (const char16_t* p = kConversionEnds; *p; ++p)
    if (*p == c) return true;
  return false;
}

}  // namespace

CEventLogger::CEventLogger(DWORD own_process_id) : own_process_id_(own_process_id) {}

std::u16string SubstituteEventArguments(const WCHAR* format, const WCHAR* arguments, std::size_t capacity) {
  std::u16string line;
  if (!format || capacity == 0) return line;
  const WCHAR* next = arguments;  // null once every part is used
  for (const WCHAR* p = format; *p;) {
    if (*p != u'%') {
      line.push_back(*p++);
      continue;
    }
    if (p[1] == u'%') {
      line.append(u"%%");
      p += 2;
      continue;
    }
    // Flags, width and length letters are skipped with the conversion: "%05ld" is one conversion
    // that ends at its d.
    const WCHAR* end = p + 1;
    while (*end && !IsConversionEnd(*end)) ++end;
    if (!*end) {
      line.append(p);
      break;
    }
    // With "a||b" the first conversion gets "a", the second an empty part and the third "b"; next
    // is then null, so a fourth adds nothing.
    if (next) {
      const WCHAR* stop = next;
      while (*stop && *stop != u'|') ++stop;
      line.append(next, stop);
      next = *stop ? stop + 1 : nullptr;
    }
    p = end + 1;
  }
  // A capacity of 0 has returned above, so the subtraction cannot wrap.
  if (line.size() > capacity - 1) line.resize(capacity - 1);
  return line;
}

bool CEventLogger::FormatEvent(DWORD event_id, const WCHAR* arguments, std::u16string* line, DWORD* kind) const {
  for (const EventTableRow* row = EventTable(); row && row->event_id != kEventTableEnd; ++row) {
    if (row->event_id != event_id) continue;
    WCHAR text[kEventStringChars + 1] = {};
    LoadModuleString(static_cast<int>(row->string_id), text, kEventStringChars + 1);
    *line = SubstituteEventArguments(text, arguments, kEventLineChars);
    if (kind) *kind = row->kind;
    return true;
  }
  return false;
}

DWORD CEventLogger::LogEvents(const void* data, DWORD length) const {
  if (!data && length) return kStatusBadArgument;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t at = 0;
  while (at < length) {
    const std::size_t left = length - at;
    EventRecordHead head;
    if (left < sizeof head) return kStatusBadArgument;
    std::memcpy(&head, bytes + at, sizeof head);
    // A size of at least the head's also guarantees that the loop moves forward with each record.
    if (head.size < sizeof head || head.size > left) return kStatusBadArgument;
    // The offset is compared first so that the subtraction cannot wrap. A record of size 20 with
    // its text at 12 holds 4 units, terminator included.
    if (head.text_offset < sizeof head || head.text_offset >= head.size ||
        (head.size - head.text_offset) % 2 != 0)
      return kStatusBadArgument;
    // The text, copied out (it may sit at any alignment) up to its
    // terminator, which must lie inside the record.
    const std::size_t chars = (head.size - head.text_offset) / 2;
    std::vector<char16_t> text(chars);
    std::memcpy(text.data(), bytes + at + head.text_offset, chars * 2);
    bool terminated = false;
    for (char16_t c : text)
      if (c == 0) {
        terminated = true;
        break;
      }
    // FormatEvent reads the text up to its terminator, so without one it would run past the
    // vector.
    if (!terminated) return kStatusBadArgument;
    std::u16string line;
    DWORD kind = 0;
    if (FormatEvent(head.event_id, text.data(), &line, &kind))
      HostShowMessage(line.c_str(), 0, kind, 1, own_process_id_);
    at += head.size;
  }
  return kStatusOk;
}

}  // namespace orvex
