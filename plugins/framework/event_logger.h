// Log lines that an outside component of a monitor sends over its channel:
// records of an event id and its argument texts, turned into the host's
// event-log messages with the module's own texts. A module derives a
// logger that names its event table.
#pragma once

#include <cstdint>
#include <string>

#include "platform/wintypes.h"

namespace orvex {

using win::DWORD;
using win::WCHAR;

struct EventTableRow {
  std::uint32_t event_id;
  std::uint32_t kind;       // HOST_MESSAGE kind: 1 information, 9 warning, 0xD error
  std::uint32_t string_id;  // of the module's resources
};
constexpr std::uint32_t kEventTableEnd = 0xFFFFFFFF;

// The head of one event record; the arguments follow as one terminated
// UTF-16 text (parts separated by "|") at `text_offset` from the record's
// start, inside the record.
struct EventRecordHead {
  std::uint32_t size;
  std::uint32_t event_id;
  std::uint32_t text_offset;
};
static_assert(sizeof(EventRecordHead) == 12);

constexpr int kEventStringChars = 256;  // of a loaded event text
constexpr int kEventLineChars = 1024;   // of a filled line

class CEventLogger {
 public:
  explicit CEventLogger(DWORD own_process_id);
  virtual ~CEventLogger() = default;
  // Rows ended by id kEventTableEnd.
  virtual const EventTableRow* EventTable() const = 0;

  // One HOST_MESSAGE (style 0, the row's kind, assumed answer 1, the
  // plug-in's process id) per record whose event is in the table; events
  // not in it give nothing. 0, or 8 at the first record whose size, text
  // offset or terminator does not hold (the records before it are sent).
  DWORD LogEvents(const void* data, DWORD length) const;
  // The line of one event, false when the table has no row for it.
  bool FormatEvent(DWORD event_id, const WCHAR* arguments, std::u16string* line, DWORD* kind) const;

  DWORD own_process_id() const { return own_process_id_; }

 private:
  DWORD own_process_id_;
};

// Replaces each conversion of `format` ("%" up to the first of the letters
// c C d i o u x X e E f g G n p s S) by the next "|"-separated part of
// `arguments`, in order, as plain text; "%%" stays as it is, a conversion
// without an argument left becomes empty, a "%" without a letter after it
// stays text. At most `capacity` - 1 characters.
std::u16string SubstituteEventArguments(const WCHAR* format, const WCHAR* arguments, std::size_t capacity);

}  // namespace orvex
