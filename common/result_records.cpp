/*
 * Parses scan-result records, which are runs of %KEY=value fields placed back to back, and the
 * smaller "@"-separated fields held inside infection values. Record lookups and iteration go
 * through ReadRecordField, which checks one field and uses the value walker to find where the next
 * begins; the same walker also copies values, so skipping and copying agree on a field's end.
 * Parsing stops at the first position that is not a well-formed field. Object classification and
 * the packer test build on these readers. Text goes into caller buffers, cut to their capacity and
 * terminated, except for prepending, which writes all of a text or nothing.
 */
#include "common/result_records.h"

#include "platform/text.h"

namespace orvex {

namespace {

constexpr WCHAR kEmpty[] = u"";

int Length(const WCHAR* text) {
  int n = 0;
  if (text) {
    while (text[n] != 0) ++n;
  }
  return n;
}

// Excluding "%" and "=" keeps a key from running into the next field or its own value; the
// terminator is excluded by the blank test, so key scans stop at the end of the text.
bool IsKeyChar(WCHAR c) {
  return c > 0x20 && c != u'%' && c != u'=' && c != u'"' && c != u'\\';
}

// Ends an unquoted value: the next percent sign, double quote, blank or
// control character (the terminator included).
bool EndsUnquoted(WCHAR c) { return c < 0x21 || c == u'%' || c == u'"'; }

bool StartsWith(const WCHAR* text, const WCHAR* prefix) {
  for (; *prefix != 0; ++text, ++prefix) {
    if (*text != *prefix) return false;
  }
  return true;
}

bool StartsWithIgnoreCase(const WCHAR* text, const WCHAR* prefix) {
  for (; *prefix != 0; ++text, ++prefix) {
    if (*text == 0 || win::CharToUpper(*text) != win::CharToUpper(*prefix)) return false;
  }
  return true;
}

// Walks a raw value; with a destination, stores its characters (bounded).
const WCHAR* WalkValue(const WCHAR* p, WCHAR* destination, int capacity) {
  // Characters that do not fit are dropped, but the walk goes on, so the returned end does not
  // depend on capacity. For example, "a\"b"%X stores a"b and returns the position of %X.
  int stored = 0;
  auto put = [&](WCHAR c) {
    if (destination && stored + 1 < capacity) destination[stored++] = c;
  };
  if (*p == u'"') {
    ++p;
    while (*p != 0) {
      if (*p == u'\\') {
        // A backslash directly before the terminator escapes nothing; stepping over it alone
        // leaves the cursor on the terminator instead of beyond it.
        if (p[1] == 0) {
          ++p;
          break;
        }
        put(p[1]);
        p += 2;
      } else if (*p == u'"') {
        ++p;  // the closing quote belongs to the field
        break;
      } else {
        put(*p++);
      }
    }
  } else {
    // An escaped blank, percent sign or quote is consumed by the backslash branch, so it becomes
    // part of the value instead of ending it.
    while (!EndsUnquoted(*p)) {
      if (*p == u'\\') {
        if (p[1] == 0) {
          ++p;
          break;
        }
        put(p[1]);
        p += 2;
      } else {
        put(*p++);
      }
    }
  }
  if (destination && capacity > 0) destination[stored] = 0;
  return p;
}

void Empty(WCHAR* destination, int capacity) {
  if (destination && capacity > 0) destination[0] = 0;
}

}  // namespace

// The cursor must stand exactly on the "%"; no blanks are skipped. On failure the field is left
// unwritten. Its key and value point into the record: the key is not terminated, and the value is
// still raw, with its quotes and escapes.
bool ReadRecordField(const WCHAR* cursor, RecordField* field) {
  if (!cursor || *cursor != u'%') return false;
  const WCHAR* key = cursor + 1;
  // Counting may run one character past the limit, which tells a key of exactly the maximum length
  // from one that is too long.
  int n = 0;
  while (n <= kMaxFieldKeyLength && IsKeyChar(key[n])) ++n;
  if (n == 0 || n > kMaxFieldKeyLength || key[n] != u'=') return false;
  if (field) {
    field->key = key;
    field->key_length = n;
    field->value = key + n + 1;
    field->end = SkipRecordValue(field->value);
  }
  return true;
}

const WCHAR* SkipRecordValue(const WCHAR* value) { return WalkValue(value, nullptr, 0); }

const WCHAR* CopyRecordValue(const WCHAR* value, WCHAR* destination, int capacity) {
  return WalkValue(value, destination, capacity);
}

// The first field with the key wins. The result points at the raw value inside the record, so a
// present but empty value still gives non-null. When nothing matches, the destination is emptied
// but the end pointer is not written.
const WCHAR* ScanRecordField(const WCHAR* record, const WCHAR* key, WCHAR* destination,
                             int capacity, const WCHAR** end) {
  int key_length = Length(key);
  if (record && key_length > 0 && key_length <= kMaxLookupKeyLength) {
    RecordField field;
    for (const WCHAR* p = record; ReadRecordField(p, &field); p = field.end) {
      // The length test comes first because the record's key runs on into "=", and a prefix match
      // alone would also accept longer keys.
      if (field.key_length != key_length || !StartsWith(field.key, key)) continue;
      if (destination) CopyRecordValue(field.value, destination, capacity);
      if (end) *end = field.end;
      return field.value;
    }
  }
  Empty(destination, capacity);
  return nullptr;
}

// Returns the code of the next known field and moves the cursor past it, so repeated calls walk
// the record in order. Fields with other keys are skipped silently.
int ResultFieldNext(const WCHAR** cursor, WCHAR* value, int capacity) {
  static constexpr struct {
    const WCHAR* key;
    int code;
  } kKnown[] = {
      {kKeyOk, kFieldOk},         {kKeyInfected, kFieldInfected}, {kKeyError, kFieldError},
      {kKeyAction, kFieldAction}, {kKeyUinfo, kFieldUinfo},
  };
  // Without a cursor the value buffer stays untouched, unlike at the end of a record, where it is
  // emptied.
  if (!cursor || !*cursor) return kFieldEnd;
  RecordField field;
  while (ReadRecordField(*cursor, &field)) {
    for (const auto& k : kKnown) {
      if (field.key_length == Length(k.key) && StartsWith(field.key, k.key)) {
        CopyRecordValue(field.value, value, capacity);
        *cursor = field.end;
        return k.code;
      }
    }
    *cursor = field.end;
  }
  Empty(value, capacity);
  return kFieldEnd;
}

// Unlike the record walker, this takes blanks and percent signs as ordinary text even without an
// opening quote; only an unescaped quote or the terminator ends it.
WCHAR* UnquoteValue(const WCHAR* source, WCHAR* destination, int capacity) {
  if (!destination || capacity <= 0) return destination;
  if (!source) source = kEmpty;
  const WCHAR* p = source;
  if (*p == u'"') ++p;
  int stored = 0;
  while (*p != 0 && *p != u'"') {
    WCHAR c = *p++;
    if (c == u'\\') {
      if (*p == 0) break;
      c = *p++;
    }
    if (stored + 1 < capacity) destination[stored++] = c;
  }
  destination[stored] = 0;
  return destination;
}

WCHAR* CopyUntil(WCHAR* destination, const WCHAR* source, WCHAR delimiter, int capacity) {
  if (!destination || capacity <= 0) return destination;
  // Cleared before the source is read, so the source must not be the destination buffer itself.
  destination[0] = 0;
  return AppendUntil(destination, source, delimiter, capacity);
}

// Capacity is the size of the whole buffer, not the room left. A delimiter of 0 copies the source
// to its end.
WCHAR* AppendUntil(WCHAR* destination, const WCHAR* source, WCHAR delimiter, int capacity) {
  if (!destination || capacity <= 0) return destination;
  if (!source) source = kEmpty;
  int used = 0;
  while (used < capacity && destination[used] != 0) ++used;
  if (used >= capacity) {
    destination[capacity - 1] = 0;  // unterminated: treat as full
    return destination;
  }
  for (; *source != 0 && *source != delimiter && used + 1 < capacity; ++source)
    destination[used++] = *source;
  destination[used] = 0;
  return destination;
}

// Builds text from back to front: the new text ends where the cursor stands, and no terminator is
// written. With 5 characters of room, a 3-character text leaves 2, and a second one gives null
// with nothing written. A null cursor stays null, so a chain of calls can be checked once at the
// end.
WCHAR* PrependBounded(WCHAR* cursor, const WCHAR* text, const WCHAR* lower_bound) {
  int n = Length(text);
  if (!cursor || cursor - lower_bound < n) return nullptr;
  WCHAR* start = cursor - n;
  for (int i = 0; i < n; ++i) start[i] = text[i];
  return start;
}

WCHAR* GetNewFileName(const WCHAR* status, WCHAR* destination, int capacity) {
  // The fallback covers only a missing field; a field with an empty value leaves the destination
  // empty.
  if (!ScanRecordField(status, kKeyNewName, destination, capacity, nullptr)) {
    const WCHAR* fallback = u"invalid_filename";
    if (destination && capacity > 0) {
      int i = 0;
      for (; i + 1 < capacity && fallback[i] != 0; ++i) destination[i] = fallback[i];
      destination[i] = 0;
    }
  }
  return destination;
}

// The key is matched as plain text, so it must include its own leading "@" and whatever closes it,
// or it would also match longer keys. The result points just after it, into the infection value.
const WCHAR* FindInfectionField(const WCHAR* infection, const WCHAR* key) {
  if (!infection || !key || key[0] == 0) return nullptr;
  int n = Length(key);
  // Sub-field values end at the next "@", so every "@" is a field boundary
  // and a plain search finds only real sub-fields.
  for (const WCHAR* p = infection; *p != 0; ++p) {
    if (*p == key[0] && StartsWith(p, key)) return p + n;
  }
  return nullptr;
}

// True means the field exists, even if its value is empty. Backslashes have no special meaning
// here.
bool GetInfectionField(const WCHAR* infection, const WCHAR* key, WCHAR* destination,
                       int capacity) {
  const WCHAR* value = FindInfectionField(infection, key);
  if (!value) {
    Empty(destination, capacity);
    return false;
  }
  CopyUntil(destination, value, u'@', capacity);
  return true;
}

int CodeLength(const WCHAR* text) {
  int n = 0;
  if (text) {
    while (text[n] != 0 && text[n] != u'%' && text[n] != u'@') ++n;
  }
  return n;
}

// Entries are tried in table order and the first match wins, so a wildcard entry must follow more
// specific ones. "AB*" matches any code starting with AB, including AB itself; text after the star
// plays no part in that match.
int LookupCode(const WCHAR* code, const CodeEntry* table) {
  if (!code || !table) return -1;
  int code_length = CodeLength(code);
  for (const CodeEntry* e = table; e->text; ++e) {
    int star = -1;
    int n = 0;
    for (; e->text[n] != 0; ++n) {
      if (star < 0 && e->text[n] == u'*') star = n;
    }
    // The length check keeps the prefix comparison within the code.
    if (star >= 0 && star <= code_length) {
      bool match = true;
      for (int i = 0; i < star && match; ++i) match = code[i] == e->text[i];
      if (match) return e->value;
    }
    if (n == code_length) {
      bool match = true;
      for (int i = 0; i < n && match; ++i) match = code[i] == e->text[i];
      if (match) return e->value;
    }
  }
  return -1;
}

// The code may be followed by further text: "FILE@X" is compared as "FILE" and gives 3856. Case
// matters, and an unknown code gives -1.
int ItypeTextId(const WCHAR* code) {
  static constexpr CodeEntry kItypes[] = {
      {u"FILE", 3856}, {u"BOOT", 3857}, {u"ARCH", 3858}, {u"SFX", 3859},
      {u"RTP", 3860},  {u"MIME", 3861}, {u"MBX", 3862},  {u"MEM", 3863},
      {u"UNK", 3864},  {u"COMP", 3937}, {u"ATTACK", 3938}, {nullptr, 0},
  };
  return LookupCode(code, kItypes);
}

// Requires NAME to be the record's first field. The destination gets the text to show, which may
// be empty or only part of the name: "?MBR:0" gives "0", while a memory object gives no text.
int ClassifyObject(const WCHAR* object, WCHAR* destination, int capacity) {
  static constexpr WCHAR kNamePrefix[] = u"%NAME=";
  if (!object || !StartsWith(object, kNamePrefix)) {
    const WCHAR* invalid = u"invalid_name";
    CopyUntil(destination, invalid, 0, capacity);
    return kClassNone;
  }
  // Names are read whole before they are cut, so the prefixes can be tested.
  WCHAR name[1024];
  CopyRecordValue(object + 6, name, 1024);
  auto copy = [&](const WCHAR* text) { CopyUntil(destination, text, 0, capacity); };

  static constexpr struct {
    const WCHAR* prefix;
    int object_class;
    bool shows_rest;
  } kPrefixes[] = {
      {u"?MBRBOOT:", kClassBootAndMbr, false}, {u"?MBR:", kClassMbr, true},
      {u"?BOOT:", kClassBoot, true},           {u"?ACTBOOT:", kClassActiveBoot, true},
      {u"?MEM", kClassMemory, false},
  };
  // Names without a leading "?" are ordinary files, so the special prefixes below are tested only
  // on marked names.
  if (name[0] != u'?') {
    copy(name);
    return kClassFile;
  }
  for (const auto& k : kPrefixes) {
    if (StartsWithIgnoreCase(name, k.prefix)) {
      copy(k.shows_rest ? name + Length(k.prefix) : kEmpty);
      return k.object_class;
    }
  }
  if (StartsWithIgnoreCase(name, u"?.MME")) {
    static constexpr const WCHAR* kMailKeys[] = {kKeyFrom, kKeyTo,   kKeySubj,
                                                 kKeyDate, kKeyHost, kKeyAttach};
    // Room for one character and the terminator is enough to tell an empty field from a filled
    // one. One filled mail field makes the object a mail; with none, it keeps its name but gets no
    // class.
    WCHAR probe[2];
    for (const WCHAR* key : kMailKeys) {
      if (ScanRecordField(object, key, probe, 2, nullptr) && probe[0] != 0) {
        copy(name);
        return kClassMail;
      }
    }
    copy(name);
    return kClassNone;
  }
  if (StartsWithIgnoreCase(name, u"?THISCOMPUTER")) {
    copy(name);
    return kClassThisComputer;
  }
  if (StartsWithIgnoreCase(name, u"?PWATTACK")) {
    // Shows this field's value in place of the name; the text is empty when the field is missing.
    ScanRecordField(object, kKeySrcIp, destination, capacity, nullptr);
    return kClassAttack;
  }
  copy(name);
  return kClassNone;
}

bool IsPackerLevel(const WCHAR* object) {
  // Holds more than the five characters compared, so a longer name still shows a character at
  // index 5 and is rejected instead of being cut into a match.
  WCHAR name[8];
  RecordField field;
  if (!ReadRecordField(object, &field) || field.key_length != 4 || !StartsWith(field.key, kKeyName))
    return false;
  CopyRecordValue(field.value, name, 8);
  return StartsWith(name, u":.RTP") && name[5] == 0;
}

}  // namespace orvex
