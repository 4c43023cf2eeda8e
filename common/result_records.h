// Scan-result records: the "%KEY=VALUE" object and status records, the
// "@KEY=VALUE" infection value, the object classes and the routines that read
// fields out of them.
//
// Records come from other processes and carry outside text (file names, mail
// subjects), so fields are only ever recognised at field boundaries, walking
// the record from its start: a quoted value that holds "%INFECTED=" stays part
// of its own field. Every copy takes the destination's capacity in characters
// and terminates it.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

namespace orvex {

using win::WCHAR;

// One finding inside one process: the three texts and the parent link. The
// packed form that crosses a process boundary lives with the string blocks.
struct ResultItem {
  const WCHAR* object;     // object record: what was scanned
  const WCHAR* infection;  // infection value: what was found
  const WCHAR* status;     // status record: what happened
  std::int32_t parent;     // index of the containing item, -1 for none
  std::uint32_t words[4];  // the writer's own, copied unchanged
};
static_assert(sizeof(void*) == 8 ? sizeof(ResultItem) == 48 : sizeof(ResultItem) == 32);

// Keys of the object record.
inline constexpr WCHAR kKeyName[] = u"NAME";
inline constexpr WCHAR kKeyItype[] = u"ITYPE";
inline constexpr WCHAR kKeyArchType[] = u"ARCH_TYPE";
inline constexpr WCHAR kKeyPackerName[] = u"PACKER_NAME";
inline constexpr WCHAR kKeyHost[] = u"HOST";
inline constexpr WCHAR kKeyFrom[] = u"FROM";
inline constexpr WCHAR kKeyTo[] = u"TO";
inline constexpr WCHAR kKeySubj[] = u"SUBJ";
inline constexpr WCHAR kKeyDate[] = u"DATE";
inline constexpr WCHAR kKeyAttach[] = u"ATTACH";
inline constexpr WCHAR kKeySrcIp[] = u"SRCIP";
// Keys of the status record.
inline constexpr WCHAR kKeyOk[] = u"OK";
inline constexpr WCHAR kKeyInfected[] = u"INFECTED";
inline constexpr WCHAR kKeyError[] = u"ERROR";
inline constexpr WCHAR kKeyAction[] = u"ACTION";
inline constexpr WCHAR kKeyUinfo[] = u"UINFO";
inline constexpr WCHAR kKeyNewName[] = u"NEWNAME";
// Sub-fields of the infection value, with their "@" and "=".
inline constexpr WCHAR kSubInfect[] = u"@INFECT=";
inline constexpr WCHAR kSubName[] = u"@NAME=";
inline constexpr WCHAR kSubHeur[] = u"@HEUR=";
inline constexpr WCHAR kSubType[] = u"@TYPE=";
inline constexpr WCHAR kSubCln[] = u"@CLN=";

inline constexpr int kMaxLookupKeyLength = 29;
inline constexpr int kMaxFieldKeyLength = 32;

// One field of a record, as found by the walk: positions into the record.
struct RecordField {
  const WCHAR* key;    // first character of the key
  int key_length;
  const WCHAR* value;  // just after the "="
  const WCHAR* end;    // after the value and its closing quote
};

// Reads the field that starts at `cursor`: "%" KEY "=" VALUE, the key 1-32
// characters, none of them blank, control, "%", "=", double quote or
// backslash. False when no field starts there (the end of the record, or
// anything that is not a field boundary).
bool ReadRecordField(const WCHAR* cursor, RecordField* field);

// Position just after the raw value that starts at `value` (quoted or not,
// escapes skipped, a closing quote consumed).
const WCHAR* SkipRecordValue(const WCHAR* value);

// Copies the raw value at `value` without its quotes, escapes resolved, at
// most capacity-1 characters, always terminated (capacity 0: nothing).
// Returns the position after the value.
const WCHAR* CopyRecordValue(const WCHAR* value, WCHAR* destination, int capacity);

// Finds the first field named `key` (case-sensitive, at most 29 characters),
// walking the fields in order from `record`, which must be a field boundary.
// None: empties the destination and returns null. Otherwise returns the
// position just after the "="; with a destination, copies the value and sets
// `end` after the value and its closing quote.
const WCHAR* ScanRecordField(const WCHAR* record, const WCHAR* key, WCHAR* destination,
                             int capacity, const WCHAR** end);

// Status-record field codes of ResultFieldNext.
enum ResultFieldCode : int {
  kFieldEnd = -1,
  kFieldError = 0,
  kFieldAction = 1,
  kFieldOk = 2,
  kFieldInfected = 3,
  kFieldUinfo = 4,
};

// Reads the status field at the cursor: OK, INFECTED, ERROR, ACTION or UINFO
// with its value copied and the cursor moved past it; other fields are
// skipped. kFieldEnd when no field starts at the cursor.
int ResultFieldNext(const WCHAR** cursor, WCHAR* value, int capacity);

// Copies a value: skips an opening double quote, resolves backslash escapes,
// stops at the closing double quote or the end. Bounded and terminated.
WCHAR* UnquoteValue(const WCHAR* source, WCHAR* destination, int capacity);

// Copy (or append) the source up to the delimiter or its end; bounded by the
// destination's capacity and terminated. Return the destination.
WCHAR* CopyUntil(WCHAR* destination, const WCHAR* source, WCHAR delimiter, int capacity);
WCHAR* AppendUntil(WCHAR* destination, const WCHAR* source, WCHAR delimiter, int capacity);

// Puts the text right before `cursor` in a buffer filled backwards; returns
// the new start, or null (nothing written) when it would pass `lower_bound`.
WCHAR* PrependBounded(WCHAR* cursor, const WCHAR* text, const WCHAR* lower_bound);

// The NEWNAME value, or "invalid_filename" when the record has none.
WCHAR* GetNewFileName(const WCHAR* status, WCHAR* destination, int capacity);

// Position just after the first occurrence of the sub-field key (with its "@"
// and "=") in the infection value, or null.
const WCHAR* FindInfectionField(const WCHAR* infection, const WCHAR* key);

// Copies the value of an infection sub-field (up to the next "@"); empty when
// absent. Returns true when the sub-field is present.
bool GetInfectionField(const WCHAR* infection, const WCHAR* key, WCHAR* destination,
                       int capacity);

// Characters up to the end, "%" or "@".
int CodeLength(const WCHAR* text);

struct CodeEntry {
  const WCHAR* text;
  int value;
};

// Walks the table (ended by a null text) in order: an entry with "*"
// matches every code that begins with the text before the "*"; any entry
// matches a code of the same length and characters. Case-sensitive. The
// value of the first match, or -1.
int LookupCode(const WCHAR* code, const CodeEntry* table);

// String id of the ITYPE code's text, -1 for an unknown code.
int ItypeTextId(const WCHAR* code);

// Object classes, taken from the NAME value.
enum ObjectClass : int {
  kClassNone = -1,
  kClassMbr = 0,
  kClassBoot = 1,
  kClassActiveBoot = 2,
  kClassBootAndMbr = 3,
  kClassMemory = 4,
  kClassFile = 5,
  kClassMail = 6,
  kClassThisComputer = 7,
  kClassAttack = 8,
};

// The class of an object record and its name shown, except for mail
// messages (class 6), whose description needs the message texts: for them the
// destination gets the NAME value. A record that does not begin with
// "%NAME=" names "invalid_name" and has no class.
int ClassifyObject(const WCHAR* object, WCHAR* destination, int capacity);

// True when the record begins with a NAME field equal to ":.RTP", the name
// of a runtime-packer level of a container chain.
bool IsPackerLevel(const WCHAR* object);

}  // namespace orvex
