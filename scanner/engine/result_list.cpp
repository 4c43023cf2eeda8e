/*
 * Turns the scanner's object reports into a list of result items, each with an object, an
 * infection and a status text built of "%KEY=value" fields. Each item's texts lie in one string
 * heap that can move when it grows, so string functions return the new place, and callers must
 * store it and work from offsets across a call. ReportObject is the way in: it brings the parent
 * into the list first, so that parents normally precede their entries, then adds or updates the
 * object's own item. The marking functions carry an infection up to the containers and a failed
 * container change down to the entries. FinishResultList runs after the reports and settles action
 * bits, flags and infected counts.
 */
#include "scanner/engine/result_list.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "common/strings.h"
#include "platform/text.h"
#include "scanner/engine/session.h"

namespace orvex {
namespace {

using win::WCHAR;

// Null counts as an empty text, so callers can pass text references that resolved to nothing.
std::size_t Length(const WCHAR* text) {
  std::size_t n = 0;
  if (text != nullptr) {
    while (text[n] != 0) ++n;
  }
  return n;
}

// Bounded copy that always terminates (capacity >= 1).
void CopyText(WCHAR* destination, const WCHAR* source, std::size_t capacity) {
  std::size_t n = 0;
  if (source != nullptr) {
    for (; n + 1 < capacity && source[n] != 0; ++n) destination[n] = source[n];
  }
  destination[n] = 0;
}

// Appends when the whole text fits; false (record unchanged) otherwise.
bool AppendWhole(WCHAR* record, const WCHAR* text, std::size_t capacity) {
  // The test counts the terminator: 10 characters used and 5 to add need a capacity of 16. The
  // copy then takes add + 1 units and so brings the terminator along.
  const std::size_t used = Length(record);
  const std::size_t add = Length(text);
  if (used + add + 1 > capacity) return false;
  std::memcpy(record + used, text, (add + 1) * sizeof(WCHAR));
  return true;
}

// A text shorter than the prefix fails at its own terminator, so nothing behind it is read.
bool StartsWith(const WCHAR* text, const WCHAR* prefix) {
  for (; *prefix != 0; ++prefix, ++text) {
    if (*text != *prefix) return false;
  }
  return true;
}

// With `last` set the search goes on to the end and keeps the latest match, otherwise it stops at
// the first one. Null when there is no match.
const WCHAR* FindText(const WCHAR* text, const WCHAR* part, bool last) {
  const std::size_t n = Length(part);
  const WCHAR* found = nullptr;
  for (const WCHAR* p = text; *p != 0; ++p) {
    if (std::memcmp(p, part, n * sizeof(WCHAR)) == 0) {
      found = p;
      if (!last) break;
    }
  }
  return found;
}

// The end is excluded and null is never in range. std::less is used because the built-in
// comparison of pointers into different blocks has no specified result, while std::less gives a
// total order.
bool InRange(const WCHAR* p, const WCHAR* begin, const WCHAR* end) {
  std::less_equal<const WCHAR*> le;
  std::less<const WCHAR*> lt;
  return p != nullptr && le(begin, p) && lt(p, end);
}

// Tests against the whole allocated block up to heap_limit, not just the part in use.
bool InHeap(const ResultList* list, const WCHAR* p) { return InRange(p, list->heap_start, list->heap_limit); }

// The last ACTION field of a status record: where its value starts and ends.
bool FindLastAction(const WCHAR* status, const WCHAR** value, const WCHAR** end) {
  // Walks field by field, each time from the end of the previous one, and keeps overwriting the
  // result so that the last match stays. `value` and `end` point into `status` itself and are left
  // untouched when the result is false.
  bool found = false;
  const WCHAR* cursor = status;
  RecordField field;
  while (cursor != nullptr && ReadRecordField(cursor, &field)) {
    // The length test comes first, so that a longer key that merely starts with ACTION does not
    // match.
    if (field.key_length == 6 && std::memcmp(field.key, u"ACTION", 6 * sizeof(WCHAR)) == 0) {
      *value = field.value;
      *end = field.end;
      found = true;
    }
    cursor = field.end;
  }
  return found;
}

bool HasField(const WCHAR* record, const WCHAR* key) {
  return ScanRecordField(record, key, nullptr, 0, nullptr) != nullptr;
}

void TellResult(ScanSession* session, const ResultList* list, int index) {
  if (session == nullptr || session->result_callback == nullptr) return;
  // Hidden items stay in the list and keep their index, but the callback is not told of them.
  if ((list->items[index].words[kItemFlags] & kItemHidden) != 0) return;
  session->result_callback(session, index);
}

// The table serves both directions, bits to letters and back, so each bit and each letter may
// stand here only once. Its order is the order of the letters in the text: 0x11 gives "ND".
struct ActionLetter {
  std::uint32_t bit;
  WCHAR letter;
};
constexpr ActionLetter kActionLetters[] = {
    {0x1, u'N'},     {0x2, u'C'},     {0x4, u'P'},      {0x8, u'R'},      {0x10, u'D'},
    {0x100, u'1'},   {0x200, u'2'},   {0x400, u'3'},    {0x800, u'4'},    {0x10000, u'Q'},
    {0x40000, u'X'}, {0x80000, u'W'}, {0x100000, u'A'}, {0x200000, u'K'},
};

// A string of the list whose text changed: the tail is appended when the old
// text is a prefix of the new one, else the string is replaced.
const WCHAR* UpdateString(ResultList* list, const WCHAR* old_string, const WCHAR* text) {
  // Unchanged text keeps its pointer, so repeated reports of one object do not use up the heap.
  // When "%OK=A" becomes "%OK=A%TMP=", only "%TMP=" is appended.
  const std::size_t old_length = Length(old_string);
  if (old_length == Length(text) && std::memcmp(old_string, text, old_length * sizeof(WCHAR)) == 0) {
    return old_string;
  }
  if (old_length != 0 && StartsWith(text, old_string)) {
    return AppendListString(list, old_string, text + old_length);
  }
  return ReplaceListString(list, old_string, text);
}

// The object's report type as status fields.
void WriteStatus(const ObjectRecord* object, WCHAR* status, WCHAR* infection, std::uint32_t* flags) {
  // `status` and `infection` are working copies that already hold the item's earlier texts, so
  // fields collect over several reports of one object. A report type without a case, such as
  // kReportRefresh, leaves them as they are.
  WCHAR value[64];
  WCHAR letters[16];
  const std::uint32_t code = object->report_code;
  std::uint32_t type = object->report_type;
  std::uint32_t action_code = code;
  // A finished action is written as an action result with code 0. Only when quarantine is the sole
  // action is "AQ" written directly, and then the item flags stay as they were.
  if (type == kReportActionDone) {
    if (object->actions == kActionQuarantine) {
      ScanRecordAppendField(u"ACTION", u"AQ", status, kStatusTextChars + 1, false);
      return;
    }
    type = kReportActionResult;
    action_code = 0;
  }
  switch (type) {
    case kReportClean:
      ScanRecordAppendField(u"OK", u"A", status, kStatusTextChars + 1, false);
      break;
    case kReportDetection:
      CopyText(infection, GuestText(object->infection), kInfectionTextChars + 1);
      // The field is only a marker and has an empty value; the infection's description is kept in
      // the item's separate infection text.
      ScanRecordAppendField(u"INFECTED", u"", status, kStatusTextChars + 1, false);
      *flags |= kItemInfected;
      break;
    case kReportError: {
      // The value starts with a letter for the code, where 1 is A, 2 is B and so on. Code 1 adds
      // the number, so a report_value of 12 gives "A12". Codes 3 and 7 add E and a result letter,
      // so code 3 with value 2 gives "CEC".
      if (code == 1) {
        char ansi[16];
        std::snprintf(ansi, sizeof ansi, "A%d", static_cast<int>(object->report_value));
        AnsiToWide(ansi, value, 16);
      } else if (code == 3 || code == 7) {
        value[0] = code == 3 ? u'C' : u'G';
        value[1] = u'E';
        value[2] = ResultCodeLetter(object->report_value);
        value[3] = 0;
      } else {
        value[0] = static_cast<WCHAR>(u'A' + code - 1);
        value[1] = 0;
      }
      ScanRecordAppendField(u"ERROR", value, status, kStatusTextChars + 1, false);
      *flags |= kItemErrorReported;
      break;
    }
    case kReportActionResult: {
      // The quarantine bit is taken out because code 8 writes it as "IQ" in its own way. For the
      // other codes the first letter is 'A' plus the code, followed by the action letters: code 0
      // with letters "CR" gives "ACR".
      ActionLettersFromBits(object->actions & ~kActionQuarantine, letters);
      int n = 0;
      if (action_code == 8) {
        value[n++] = u'I';
        value[n++] = u'Q';
      } else {
        value[n++] = static_cast<WCHAR>(u'A' + action_code);
        for (const WCHAR* l = letters; *l != 0; ++l) value[n++] = *l;
      }
      // Codes 2 and 8 also carry the reason. A report_value of 51 has the letter O, so code 8
      // gives "IQEO". A value above 100 has no letter and the text ends with E.
      if (action_code == 8 || action_code == 2) {
        value[n++] = u'E';
        const WCHAR letter = ResultCodeLetter(object->report_value);
        if (letter != 0) value[n++] = letter;
      }
      value[n] = 0;
      ScanRecordAppendField(u"ACTION", value, status, kStatusTextChars + 1, false);
      // Code 0 alone means that the action succeeded: the infected flags go and kItemActed comes.
      // FinishResultList reads the action letters back only for items with that flag.
      if (action_code == 0) {
        // Only a report_value above 0x10000 is read as a reference to the new name; a smaller one
        // is taken as a plain number.
        if ((object->actions & kActionRename) != 0 && object->report_value > 0x10000) {
          const WCHAR* new_name = GuestText(object->report_value);
          if (new_name != nullptr) ScanRecordAppendField(u"NEWNAME", new_name, status, kStatusTextChars + 1, true);
        }
        *flags &= ~(kItemInfected | kItemContainsInfected);
        *flags |= kItemActed;
      }
      break;
    }
    case kReportPseudoEntry:
      ScanRecordAppendField(u"OK", u"B", status, kStatusTextChars + 1, false);
      break;
    case kReportTempCopy:
      // Code 1 sets the TMP mark and code 2 takes it back by cutting the status at the last
      // "%TMP", which also drops whatever was added behind it.
      if (code == 1) {
        ScanRecordAppendField(u"TMP", u"", status, kStatusTextChars + 1, false);
      } else if (code == 2) {
        if (const WCHAR* at = FindText(status, u"%TMP", true)) status[at - status] = 0;
      }
      break;
    case kReportSampleKey: {
      WCHAR key[81];
      const char* ansi = GuestAnsiText(object->sample_key);
      AnsiToWide(ansi != nullptr ? ansi : "", key, 81);
      ScanRecordAppendField(u"CHKEY", key, status, kStatusTextChars + 1, false);
      break;
    }
    default:
      break;
  }
}

// Room the fields after the name need ("%ITYPE=", "%RACTION=" with its
// letters, a container's type).
constexpr std::size_t kRoomAfterName = 64;
constexpr WCHAR kCutMark[] = u"...";

// The NAME field; a name too long for the record keeps its end, the
// object's own name, behind a cut mark, since a record without a name
// would show no object at all.
void AppendNameField(const WCHAR* display, WCHAR* text) {
  // A failed append leaves the record as it was, so the shortened form can be tried on the same
  // text.
  if (ScanRecordAppendField(u"NAME", display, text, kObjectTextChars + 1, true) == 0) return;
  const std::size_t used = Length(text);
  // "%NAME=" and the two quotes around the value.
  const std::size_t frame = 8 + Length(kCutMark);
  // The sizes are unsigned, so this test must come before the subtraction, which would otherwise
  // wrap to a huge room. The record then stays without a NAME field.
  if (used + frame + kRoomAfterName >= kObjectTextChars) return;
  // For an empty record, 11 units go to the frame and 64 to the later fields, which leaves
  // kObjectTextChars - 75 for the end of the name.
  std::size_t room = kObjectTextChars - used - frame - kRoomAfterName;
  const std::size_t n = Length(display);
  std::size_t from = n;
  // Escaped characters take two places.
  while (from > 0) {
    // Counts back from the end of the name with the cost each character has once escaped. A
    // character that needs two places is taken whole or not at all.
    const WCHAR c = display[from - 1];
    const std::size_t cost = (c == u'"' || c == u'%' || c == u'\\') ? 2 : 1;
    if (cost > room) break;
    room -= cost;
    --from;
  }
  std::u16string shortened = kCutMark;
  shortened.append(display + from, n - from);
  ScanRecordAppendField(u"NAME", shortened.c_str(), text, kObjectTextChars + 1, true);
}

void WriteObjectText(const ObjectRecord* object, WCHAR* text, std::uint32_t* flags) {
  const WCHAR* type_text = GuestText(object->container_type_text);
  // An empty text means that the object is being listed for the first time. Later reports keep the
  // name and can only add to it.
  if (text[0] == 0) {
    const WCHAR* display = GuestText(object->display_name);
    if (display == nullptr) display = u"";
    const std::size_t n = Length(display);
    // A display name that starts with a percent sign and ends with a quote is taken as a finished
    // record and copied as it stands; quoting it again would escape its own field marks.
    if (n >= 2 && display[0] == u'%' && display[n - 1] == u'"') {
      CopyText(text, display, kObjectTextChars + 1);
    } else {
      AppendNameField(display, text);
    }
    if (type_text != nullptr && type_text[0] != 0) AppendWhole(text, type_text, kObjectTextChars + 1);
    if (object->kind == kKindMemory) {
      const WCHAR* path = GuestText(object->path);
      ScanRecordAppendField(u"MEMFILE", path != nullptr ? path : u"", text, kObjectTextChars + 1, true);
    }
  } else if (object->container_bits == 3 && type_text != nullptr && type_text[0] != 0 &&
             FindText(text, type_text, false) == nullptr) {
    // The container's type may become known only after its item was made. The search above keeps
    // repeated reports from adding it twice.
    AppendWhole(text, type_text, kObjectTextChars + 1);
  }
  // Kind and possible actions are written once, when the kind is first known. The field test also
  // covers a finished record that brought its own ITYPE.
  if (object->kind != kKindUnknown && (*flags & kItemKindWritten) == 0 && !HasField(text, u"ITYPE")) {
    WCHAR letters[16];
    ActionLettersFromBits(object->actions, letters);
    ScanRecordAppendField(u"ITYPE", ObjectKindName(object->kind), text, kObjectTextChars + 1, false);
    ScanRecordAppendField(u"RACTION", letters, text, kObjectTextChars + 1, false);
    *flags |= kItemKindWritten;
  }
}

// kReportRefresh counts as known although WriteStatus has no case for it: such a report passes
// through to update the object text and leaves the status alone.
bool KnownReportType(std::uint32_t type) {
  switch (type) {
    case kReportClean: case kReportDetection: case kReportError: case kReportActionDone:
    case kReportActionResult: case kReportPseudoEntry: case kReportTempCopy:
    case kReportSampleKey: case kReportRefresh:
      return true;
    default:
      return false;
  }
}

// Reports `parent` with a passing report type, keeping the type it had.
void ReportParentAs(ResultList* list, ObjectRecord* parent, std::uint32_t type) {
  // ReportObject reads the type from the object itself, so it is exchanged for the call and put
  // back, and the parent's own pending report is not lost.
  const std::uint32_t saved = parent->report_type;
  parent->report_type = type;
  ReportObject(list, parent);
  parent->report_type = saved;
}

}  // namespace

// Must run before any other use of the list. The heap's first unit is a terminator that serves as
// the common empty string, so heap_start stands for every empty text. The list points into its own
// inline arrays, so it must not be copied or moved as plain bytes.
void InitResultList(ResultList* list) {
  list->count = 0;
  list->capacity = kResultInlineItems;
  list->items = list->inline_items;
  std::memset(list->inline_items, 0, sizeof list->inline_items);
  list->inline_heap[0] = 0;
  list->heap_start = list->inline_heap;
  list->heap_end = list->inline_heap + 1;
  list->last_string = nullptr;
  list->heap_limit = list->inline_heap + kResultInlineChars;
}

void FreeResultList(ResultList* list) {
  // Only blocks that replaced the inline arrays came from malloc. The reset afterwards leaves an
  // empty list that can be used or freed again; string pointers taken from it before are void.
  if (list->items != list->inline_items) std::free(list->items);
  if (list->heap_start != list->inline_heap) std::free(list->heap_start);
  InitResultList(list);
}

// Makes room for `chars` more units behind heap_end without using them yet. On failure the list is
// unchanged. After success any heap pointer a caller holds in a local variable may be stale.
bool GrowStringHeap(ResultList* list, std::size_t chars) {
  const std::size_t used = static_cast<std::size_t>(list->heap_end - list->heap_start);
  std::size_t size = static_cast<std::size_t>(list->heap_limit - list->heap_start);
  if (used + chars <= size) return true;
  while (used + chars > size) {
    // The size doubles up to 65536 units and then grows by 65536 at a time: 1000 units with 900
    // used and 300 wanted become 2000, while 100000 become 165536.
    const std::size_t step = size > 65536 ? 65536 : size;
    if (size > (SIZE_MAX / sizeof(WCHAR)) / 2) return false;
    size += step;
  }
  auto* block = static_cast<WCHAR*>(std::malloc(size * sizeof(WCHAR)));
  if (block == nullptr) return false;
  std::memcpy(block, list->heap_start, used * sizeof(WCHAR));
  WCHAR* const old_start = list->heap_start;
  WCHAR* const old_limit = list->heap_limit;
  auto move = [&](const WCHAR* p) -> WCHAR* { return block + (p - old_start); };
  for (std::uint32_t i = 0; i < list->count; ++i) {
    ResultItem& item = list->items[i];
    // Only strings inside the old block are shifted; a text kept elsewhere must keep its address.
    if (InRange(item.object, old_start, old_limit)) item.object = move(item.object);
    if (InRange(item.infection, old_start, old_limit)) item.infection = move(item.infection);
    if (InRange(item.status, old_start, old_limit)) item.status = move(item.status);
  }
  if (list->last_string != nullptr) list->last_string = move(list->last_string);
  list->heap_end = move(list->heap_end);
  // The old block is freed only after everything has been carried over, since the new places are
  // worked out from the old addresses.
  if (old_start != list->inline_heap) std::free(old_start);
  list->heap_start = block;
  list->heap_limit = block + size;
  return true;
}

// An empty or null text takes no room and returns the common empty string. Null means only that
// the heap could not grow.
const WCHAR* AddListString(ResultList* list, const WCHAR* text) {
  const std::size_t n = Length(text);
  if (n == 0) return list->heap_start;
  // The text may lie in the heap itself: keep its place across a move.
  const bool inside = InHeap(list, text);
  const std::ptrdiff_t offset = inside ? text - list->heap_start : 0;
  if (!GrowStringHeap(list, n + 1)) return nullptr;
  if (inside) text = list->heap_start + offset;
  WCHAR* string = list->heap_end;
  std::memmove(string, text, (n + 1) * sizeof(WCHAR));
  list->heap_end += n + 1;
  // Being last is what lets a string grow or be replaced in place later, so every append records
  // it.
  list->last_string = string;
  return string;
}

// The last string is rewritten where it begins, whatever its new length. An older one is
// overwritten only if the new text is no longer than it; otherwise the text is appended and the
// old room stays unused until the list is freed. Callers must store the result; null means no
// memory.
const WCHAR* ReplaceListString(ResultList* list, const WCHAR* old_string, const WCHAR* text) {
  if (old_string != nullptr && old_string == list->last_string) {
    const std::size_t n = Length(text);
    if (n == 0) {
      // An emptied last string gives its room back. No string counts as last after that, so the
      // next append starts at this place.
      list->heap_end = list->last_string;
      list->last_string = nullptr;
      return list->heap_start;
    }
    // Appending again where the old string began; the text may overlap it.
    WCHAR* start = list->last_string;
    const bool inside = InHeap(list, text);
    const std::ptrdiff_t text_offset = inside ? text - list->heap_start : 0;
    const std::ptrdiff_t start_offset = start - list->heap_start;
    const std::size_t old_length = Length(start);
    // The old characters and terminator are already counted as used, so only the difference is
    // needed: replacing 5 characters by 8 asks for 3 units.
    if (n > old_length && !GrowStringHeap(list, n - old_length)) return nullptr;
    start = list->heap_start + start_offset;
    if (inside) text = list->heap_start + text_offset;
    std::memmove(start, text, (n + 1) * sizeof(WCHAR));
    list->heap_end = start + n + 1;
    list->last_string = start;
    return start;
  }
  // heap_start is excluded because all empty texts share it, and writing there would change them
  // all. For the same reason, every holder of the pointer to an overwritten string sees the new
  // text.
  if (old_string != nullptr && old_string != list->heap_start && InHeap(list, old_string) &&
      Length(text) <= Length(old_string)) {
    WCHAR* place = list->heap_start + (old_string - list->heap_start);
    std::memmove(place, text, (Length(text) + 1) * sizeof(WCHAR));
    return place;
  }
  return AddListString(list, text);
}

// Only the last string can grow in place, because its terminator is the final used unit. Any other
// string is first copied to the end. A missing or empty string simply becomes the added text.
const WCHAR* AppendListString(ResultList* list, const WCHAR* string, const WCHAR* text) {
  const std::size_t add = Length(text);
  if (add == 0) return string;
  if (string == nullptr || string == list->heap_start || Length(string) == 0) {
    return AddListString(list, text);
  }
  const bool text_inside = InHeap(list, text);
  std::ptrdiff_t text_offset = text_inside ? text - list->heap_start : 0;
  if (string != list->last_string) {
    string = AddListString(list, string);
    if (string == nullptr) return nullptr;
    // The copy may have moved the heap, and a text inside it has to be found again before its
    // offset is taken anew below.
    if (text_inside) text = list->heap_start + text_offset;
  }
  const std::ptrdiff_t string_offset = string - list->heap_start;
  text_offset = InHeap(list, text) ? text - list->heap_start : -1;
  // Only `add` units are needed, since the terminator's unit is used again. With "%OK=A" at offset
  // 1 and heap_end at 7, adding 5 characters writes offsets 6 to 10, puts the terminator at 11 and
  // sets heap_end to 12.
  if (!GrowStringHeap(list, add)) return nullptr;
  if (text_offset >= 0) text = list->heap_start + text_offset;
  WCHAR* at = list->heap_end - 1;  // over the terminator
  std::memmove(at, text, add * sizeof(WCHAR));
  at[add] = 0;
  list->heap_end += add;
  list->last_string = list->heap_start + string_offset;
  return list->last_string;
}

// A text already in the heap is kept, not copied, so two items may end up sharing it. Null becomes
// the common empty string.
const WCHAR* AdoptListString(ResultList* list, const WCHAR* text) {
  if (InHeap(list, text)) return text;
  return AddListString(list, text);
}

// On failure the strings adopted so far stay in the item and the others keep their old pointers.
bool AdoptItemStrings(ResultList* list, ResultItem* item) {
  // Adopt one at a time and re-read the item: a move of the heap corrects
  // the strings of items already in the list, this one included.
  const WCHAR* object = AdoptListString(list, item->object);
  if (object == nullptr) return false;
  item->object = object;
  const WCHAR* infection = AdoptListString(list, item->infection);
  if (infection == nullptr) return false;
  item->infection = infection;
  const WCHAR* status = AdoptListString(list, item->status);
  if (status == nullptr) return false;
  item->status = status;
  return true;
}

// Returns the new index, or -1 without memory. `item` must not lie in the list's own array,
// because growing frees that array before the item is read.
int AddResultItem(ResultList* list, const ResultItem* item) {
  if (list->count == list->capacity) {
    // The array doubles until a step reaches kResultMaxItemGrowth and then grows by that fixed
    // amount.
    const std::uint32_t step = list->capacity < kResultMaxItemGrowth ? list->capacity : kResultMaxItemGrowth;
    const std::uint32_t capacity = list->capacity + step;
    auto* items = static_cast<ResultItem*>(std::malloc(sizeof(ResultItem) * capacity));
    if (items == nullptr) return -1;
    std::memcpy(items, list->items, sizeof(ResultItem) * list->count);
    if (list->items != list->inline_items) std::free(list->items);
    list->items = items;
    list->capacity = capacity;
  }
  // The copy joins the list first, so that a heap move while its strings are
  // adopted corrects the ones already adopted.
  const std::uint32_t index = list->count;
  ResultItem& stored = list->items[index];
  stored = *item;
  // The fields need valid heap pointers from the moment the item is counted, because
  // GrowStringHeap goes through the strings of all counted items.
  stored.object = stored.infection = stored.status = list->heap_start;
  list->count++;
  ResultItem source = *item;
  const WCHAR* texts[3] = {source.object, source.infection, source.status};
  const WCHAR** fields[3] = {&stored.object, &stored.infection, &stored.status};
  for (int i = 0; i < 3; ++i) {
    const WCHAR* adopted = AdoptListString(list, texts[i]);
    if (adopted == nullptr) {
      // The item is dropped again by the count alone. Strings already adopted stay in the heap
      // unused, and a larger array is kept.
      list->count--;
      return -1;
    }
    *fields[i] = adopted;
  }
  return static_cast<int>(index);
}

// Makes the session deliver its reports to ReportObject with this list as the context, so the list
// must outlive the session's reporting. Without a session nothing happens.
void AttachResultList(ObjectRecord* session_object, ResultList* list) {
  ScanSession* session = SessionFromToken(session_object->session);
  if (session == nullptr) return;
  session->report_callback = ReportObject;
  session->report_context = list;
}

// Returns the item's index, or -1 when nothing was listed or memory ran out. It calls itself for
// the parent, so one report of a deeply nested entry can list the whole chain of containers above
// it, outermost first.
int ReportObject(void* context, ObjectRecord* object) {
  auto* list = static_cast<ResultList*>(context);
  ScanSession* session = SessionFromToken(object->session);
  const bool existing = object->result_index >= 0 && static_cast<std::uint32_t>(object->result_index) < list->count;
  const bool known = KnownReportType(object->report_type);
  // A report of unknown type changes no existing item. It makes a new one only when state bit 0x4
  // is set, the bit that is set below on a parent that must be listed.
  if (!known) {
    if (existing) return object->result_index;
    if ((object->state & 0x4) == 0) return -1;
  }

  ResultItem item{};
  // The texts are built in separate buffers because reporting the parent and marking the
  // containers can move the heap in the meantime.
  auto object_text = std::make_unique<WCHAR[]>(kObjectTextChars + 1);
  auto infection = std::make_unique<WCHAR[]>(kInfectionTextChars + 1);
  auto status = std::make_unique<WCHAR[]>(kStatusTextChars + 1);
  if (existing) {
    item = list->items[object->result_index];
    CopyText(object_text.get(), item.object, kObjectTextChars + 1);
    CopyText(infection.get(), item.infection, kInfectionTextChars + 1);
    CopyText(status.get(), item.status, kStatusTextChars + 1);
  } else {
    item.parent = -1;
    item.words[kItemTarget] = object->target_number;
    item.words[kItemActionBits] = object->item_word;
    if ((object->options & kObjectWasContainer) != 0) item.words[kItemFlags] |= kItemHidden;
  }
  std::uint32_t flags = item.words[kItemFlags];
  if (known) WriteStatus(object, status.get(), infection.get(), &flags);
  WriteObjectText(object, object_text.get(), &flags);
  item.words[kItemFlags] = flags;

  // The parent is handled before this object gets its index, which gives the parent the lower one.
  // MarkParentsInfected and FinishResultList ignore a parent link that does not point backwards.
  if (ObjectRecord* parent = ObjectAt(object->parent); parent != nullptr && parent != object) {
    // A parent not yet listed is entered as clean; a detection in this entry is then added to it
    // by MarkParentsInfected. A listed one with container_bits 3 is refreshed so that its type
    // text gets into its object text.
    if (parent->result_index < 0 || static_cast<std::uint32_t>(parent->result_index) >= list->count) {
      parent->state |= 0x4;
      ReportParentAs(list, parent, kReportClean);
    } else if (parent->container_bits == 3) {
      ReportParentAs(list, parent, kReportRefresh);
    }
    item.parent = parent->result_index;
    // The index is still negative when the parent could not be added, and then there is nothing to
    // mark.
    if (object->report_type == kReportDetection && item.parent >= 0) {
      MarkParentsInfected(session, list, item.parent, infection.get());
    }
  }

  int index;
  if (existing) {
    index = object->result_index;
    // The stored item is taken afresh here: the copy made at the start may hold string pointers
    // from before a heap move.
    ResultItem& stored = list->items[index];
    const WCHAR* texts[3] = {object_text.get(), infection.get(), status.get()};
    const WCHAR** fields[3] = {&stored.object, &stored.infection, &stored.status};
    for (int i = 0; i < 3; ++i) {
      const WCHAR* updated = UpdateString(list, *fields[i], texts[i]);
      if (updated == nullptr) return -1;
      *fields[i] = updated;  // re-read after every call: the heap may have moved
    }
    stored.parent = item.parent;
    for (int w = 0; w < 4; ++w) stored.words[w] = item.words[w];
  } else {
    item.object = object_text.get();
    item.infection = infection.get();
    item.status = status.get();
    index = AddResultItem(list, &item);
    if (index < 0) return -1;
    // With the index kept in the object, its next report updates this item instead of adding
    // another.
    object->result_index = index;
  }

  // Both codes mean that the entries' actions did not last. With 7 the item itself is marked as
  // well, with 5 only what lies below it.
  if (object->report_type == kReportActionResult && (object->report_code == 5 || object->report_code == 7)) {
    MarkEntriesParentFailed(session, list, index, static_cast<int>(object->report_code));
  }
  if (session != nullptr && session->result_callback != nullptr && (object->options & kObjectWasContainer) == 0) {
    // current_object is set first so that it names the reported object while the callback runs.
    session->current_object = object;
    session->result_callback(session, index);
  }
  return index;
}

void MarkParentsInfected(ScanSession* session, ResultList* list, int index, const WCHAR* value) {
  // A private copy is needed because `value` or the strings read below may lie in a heap that
  // moves with the next replacement.
  WCHAR current[kInfectionTextChars + 1];
  CopyText(current, value, kInfectionTextChars + 1);
  int previous = static_cast<int>(list->count);
  // The index must fall with each step, so the walk ends even if parent links were to form a
  // circle.
  while (index >= 0 && index < previous) {
    ResultItem* item = &list->items[index];
    // The first infection found below gives the container its INFECTED field and that infection's
    // text. The item pointer stays good across the string calls: they move only the heap, and
    // GrowStringHeap corrects the item's strings.
    if (item->infection == nullptr || item->infection[0] == 0) {
      if (!HasField(item->status, u"INFECTED")) {
        if (const WCHAR* s = AppendListString(list, item->status, u"%INFECTED=")) item->status = s;
      }
      if (const WCHAR* s = ReplaceListString(list, item->infection, current)) item->infection = s;
      item->words[kItemFlags] |= kItemContainsInfected;
      TellResult(session, list, index);
    } else if (win::lstrcmpiW(item->infection, current) != 0) {
      // A second, different infection turns the text into "@INFECT=mult"; one that differs only in
      // case changes nothing.
      if (const WCHAR* s = ReplaceListString(list, item->infection, u"@INFECT=mult")) item->infection = s;
      TellResult(session, list, index);
    }
    // The next container is compared with what this one now says, so "mult" travels upwards: if
    // the inner archive becomes "mult", an outer one that named a single infection becomes "mult"
    // too.
    CopyText(current, item->infection, kInfectionTextChars + 1);
    previous = index;  // parents come before their entries
    index = item->parent;
  }
}

// Goes down the tree by calling itself for each direct entry. Entries get code 7 whatever the
// first code was, so all levels below are rewritten.
void MarkEntriesParentFailed(ScanSession* session, ResultList* list, int index, int code) {
  if (index < 0 || static_cast<std::uint32_t>(index) >= list->count) return;
  if (code == 7) {
    ResultItem* item = &list->items[index];
    // The change never reached the archive: what was acted on is infected
    // again (a container through its entries, which come after it).
    if ((item->words[kItemFlags] & kItemActed) != 0) {
      bool has_entries = false;
      for (std::uint32_t i = static_cast<std::uint32_t>(index) + 1; i < list->count && !has_entries; ++i) {
        has_entries = list->items[i].parent == index;
      }
      item->words[kItemFlags] &= ~kItemActed;
      item->words[kItemFlags] |= has_entries ? kItemContainsInfected : kItemInfected;
    }
    const WCHAR* value = nullptr;
    const WCHAR* end = nullptr;
    auto status = std::make_unique<WCHAR[]>(kStatusTextChars + 2);
    if (FindLastAction(item->status, &value, &end)) {
      // The first letter of the last ACTION value is replaced by H and the rest is kept:
      // "%ACTION=ACR" becomes "%ACTION=HCR". An empty value gets the H inserted, for which the
      // buffer has one extra unit.
      const std::size_t head = static_cast<std::size_t>(value - item->status);
      std::size_t n = 0;
      for (; n < head && n < kStatusTextChars; ++n) status[n] = item->status[n];
      status[n++] = u'H';
      const WCHAR* rest = value == end ? end : value + 1;
      for (; *rest != 0 && n < kStatusTextChars; ++rest) status[n++] = *rest;
      status[n] = 0;
    } else {
      CopyText(status.get(), item->status, kStatusTextChars + 1);
      ScanRecordAppendField(u"ACTION", u"H", status.get(), kStatusTextChars + 1, false);
    }
    if (const WCHAR* s = ReplaceListString(list, item->status, status.get())) list->items[index].status = s;
    TellResult(session, list, index);
  }
  // Entries follow their container, so the search starts behind it, and the recursion ends because
  // the index only rises.
  for (std::uint32_t i = static_cast<std::uint32_t>(index) + 1; i < list->count; ++i) {
    if (list->items[i].parent == index) MarkEntriesParentFailed(session, list, static_cast<int>(i), 7);
  }
}

// Works in three passes whose direction matters. The first goes forward, so a container's action
// is settled before its entries look at it; the other two go backward, so entries are settled
// before their container.
void FinishResultList(ResultList* list) {
  const int count = static_cast<int>(list->count);
  auto valid_parent = [&](int i) {
    // A parent counts only when it comes before the item, which the forward and backward passes
    // depend on.
    const int p = list->items[i].parent;
    return p >= 0 && p < i ? p : -1;
  };
  for (int i = 0; i < count; ++i) {
    ResultItem& item = list->items[i];
    std::uint32_t& flags = item.words[kItemFlags];
    std::uint32_t bits = 0;
    if ((flags & kItemActed) != 0) {
      const WCHAR* value = nullptr;
      const WCHAR* end = nullptr;
      // Only a value starting with A, a success, gives bits: "%ACTION=ACR" yields 0x2 | 0x8 = 0xA.
      // Everything else leaves 0, which also replaces the bits stored when the item was made.
      if (FindLastAction(item.status, &value, &end) && value < end && *value == u'A') {
        WCHAR letters[32];
        std::size_t n = 0;
        for (const WCHAR* p = value + 1; p < end && n + 1 < 32; ++p) letters[n++] = *p;
        letters[n] = 0;
        bits = ActionBitsFromLetters(letters);
      }
    }
    item.words[kItemActionBits] = bits;
    const int p = valid_parent(i);
    if (p >= 0) {
      const ResultItem& parent = list->items[p];
      // When the container itself was renamed or deleted, infected entries in it are dealt with
      // too. They take over its low twelve action bits and become acted, so their own infected
      // entries are treated the same way next.
      if ((parent.words[kItemFlags] & kItemActed) != 0 && (flags & (kItemInfected | kItemContainsInfected)) != 0 &&
          (parent.words[kItemActionBits] & (kActionRename | kActionDelete)) != 0) {
        flags &= ~(kItemInfected | kItemContainsInfected);
        flags |= kItemActed;
        item.words[kItemActionBits] = (parent.words[kItemActionBits] & 0xFFF) | kActionOnContainer;
        WCHAR field[32] = u"%ACTION=A";
        // "%ACTION=A" has 9 characters, so the letters start on its terminator.
        ActionLettersFromBits(item.words[kItemActionBits], field + 9);
        if (const WCHAR* s = AppendListString(list, item.status, field)) list->items[i].status = s;
      }
    }
    list->items[i].words[kItemInfectedCount] = (flags & kItemInfected) != 0 ? 1 : 0;
  }
  // An item's total is complete before it is added to its parent. With an archive at 0, an inner
  // archive at 1 and two infected files at 2 and 3 in it, item 1 gets 2 and then item 0 gets 2.
  for (int i = count - 1; i >= 0; --i) {
    const int p = valid_parent(i);
    if (p >= 0) list->items[p].words[kItemInfectedCount] += list->items[i].words[kItemInfectedCount];
  }
  for (int i = count - 1; i >= 0; --i) {
    ResultItem& item = list->items[i];
    std::uint32_t& flags = item.words[kItemFlags];
    // A container whose infected entries have all been dealt with has a count of 0 and changes
    // from infected to acted. An item that is infected itself counts at least 1 and is not
    // touched.
    if ((flags & (kItemInfected | kItemContainsInfected)) != 0 && item.words[kItemInfectedCount] == 0) {
      flags &= ~(kItemInfected | kItemContainsInfected);
      flags |= kItemActed;
    }
    const int p = valid_parent(i);
    if (p < 0) continue;
    ResultItem& parent = list->items[p];
    // The mask takes the low twelve bits and the bit of letter K. A container without an action of
    // its own gets "AK" once an entry was acted on and nothing infected is left in it. Going
    // backward, this mark is in place before the container is looked at as an entry of its own
    // parent.
    if ((parent.words[kItemActionBits] & 0x200FFF) == 0 && (item.words[kItemActionBits] & 0x200FFF) != 0 &&
        parent.words[kItemInfectedCount] == 0) {
      parent.words[kItemActionBits] |= kActionAllDealtWith;
      if (const WCHAR* s = AppendListString(list, parent.status, u"%ACTION=AK")) list->items[p].status = s;
    }
  }
}

// Appends "%KEY=value" as a whole or not at all: 0 when done, 1 when it did not fit and the record
// is as before. An empty key does nothing and returns 0, and a null value is written as empty.
int ScanRecordAppendField(const WCHAR* key, const WCHAR* value, WCHAR* record, int capacity, bool quote) {
  const std::size_t key_length = Length(key);
  if (key_length == 0) return 0;
  const std::size_t used = Length(record);
  const std::size_t limit = capacity > 0 ? static_cast<std::size_t>(capacity) : 0;
  // Reserves the key, the percent sign, the equals sign, two quotes and the terminator, even when
  // no quotes are asked for: key "OK" needs 7 free units although "%OK=" takes 4.
  if (used + key_length + 4 + 1 > limit) return 1;
  std::size_t n = used;
  record[n++] = u'%';
  for (std::size_t i = 0; i < key_length; ++i) record[n++] = key[i];
  record[n++] = u'=';
  auto put = [&](WCHAR c) {
    if (n + 1 >= limit) return false;
    record[n++] = c;
    return true;
  };
  bool fits = !quote || put(u'"');
  for (const WCHAR* v = value != nullptr ? value : u""; fits && *v != 0; ++v) {
    // Quotes, percent signs and backslashes inside a quoted value get a backslash in front, so
    // that a name such as 50%A cannot be read as the start of a field. Unquoted values are written
    // as they are.
    if (quote && (*v == u'"' || *v == u'%' || *v == u'\\')) fits = put(u'\\');
    if (fits) fits = put(*v);
  }
  if (fits && quote) fits = put(u'"');
  if (!fits) {
    // Ending the record at its old length takes back the partly written field.
    record[used] = 0;
    return 1;
  }
  record[n] = 0;
  return 0;
}

// Writes at most 14 letters and a terminator, so the buffer needs 15 units. Bits without a table
// entry are left out.
void ActionLettersFromBits(std::uint32_t bits, WCHAR* letters) {
  int n = 0;
  for (const ActionLetter& entry : kActionLetters) {
    if ((bits & entry.bit) != 0) letters[n++] = entry.letter;
  }
  letters[n] = 0;
}

// The reverse of ActionLettersFromBits. Unknown letters are skipped, and null gives 0.
std::uint32_t ActionBitsFromLetters(const WCHAR* letters) {
  std::uint32_t bits = 0;
  for (; letters != nullptr && *letters != 0; ++letters) {
    for (const ActionLetter& entry : kActionLetters) {
      if (entry.letter == *letters) bits |= entry.bit;
    }
  }
  return bits;
}

// Values below 50 count from A and 50 to 100 from N, so 50, 51 and 52 give N, O and P. The ranges
// overlap: 13 gives N as well. Above 100 the result is 0, which callers treat as no letter.
WCHAR ResultCodeLetter(std::uint32_t status) {
  if (status < 50) return static_cast<WCHAR>(u'A' + status);
  if (status <= 100) return static_cast<WCHAR>(u'N' + (status - 50));
  return 0;
}

const WCHAR* ObjectKindName(std::int32_t kind) {
  static const WCHAR* const kNames[] = {u"FILE", u"BOOT", u"ARCH", u"SFX", u"RTP", u"MIME", u"MBX", u"MEM"};
  return kind >= 0 && kind < 8 ? kNames[kind] : u"UNK";
}

// Builds a text of "@KEY=value" parts from the session's latest engine result. Flags 0x1, the name
// "@Trojan.Foo" and an object at level 0 without graded advice give
// "@INFECT=inf@TYPE=Trojan@NAME=Foo@CLN=BAA".
void FormatInfectionText(const ScanSession* session, const ObjectRecord* object, WCHAR* text, int capacity,
                         WCHAR* name) {
  const EngineResult& latest = session->latest;
  char engine_name[kEngineNameSize + 1];
  // The terminator is added here, so an engine name that fills its whole field still ends.
  std::memcpy(engine_name, latest.name, kEngineNameSize);
  engine_name[kEngineNameSize] = 0;
  WCHAR wide[kEngineNameSize + 1];
  AnsiToWide(engine_name, wide, kEngineNameSize + 1);
  // Gives the name as the engine wrote it, with any leading "@type." part. The caller's buffer
  // must hold kEngineNameSize units.
  if (name != nullptr) CopyText(name, wide, kEngineNameSize);

  WCHAR type[kEngineNameSize + 1];
  CopyText(type, u"Virus", kEngineNameSize + 1);
  const WCHAR* bare = wide;
  // "@Trojan.Foo" splits into type "Trojan" and name "Foo". "@Foo" has no dot and keeps the type
  // "Virus" with the name "Foo"; a name without the at sign is used whole.
  if (wide[0] == u'@') {
    const WCHAR* dot = wide + 1;
    while (*dot != 0 && *dot != u'.') ++dot;
    if (*dot == u'.') {
      const std::size_t n = static_cast<std::size_t>(dot - (wide + 1));
      std::memcpy(type, wide + 1, n * sizeof(WCHAR));
      type[n] = 0;
      bare = dot + 1;
    } else {
      bare = wide + 1;
    }
  }

  const std::uint8_t flags = latest.flags;
  const WCHAR* kind = nullptr;
  // The lowest flag wins, so 0x5 is "inf" and not "susp".
  if (flags & 0x1) kind = u"inf";
  else if (flags & 0x2) kind = u"mod";
  else if (flags & 0x4) kind = u"susp";
  else if (flags & 0x18) kind = u"unk";

  WCHAR heuristic[kEngineNameSize + 1] = {0};
  // The second name is used only for a heuristic hit, 0x8 or 0x10, that was not also an exact one.
  if ((flags & 0x18) != 0 && (flags & 0x1) == 0) {
    char second[kEngineNameSize + 1];
    std::memcpy(second, latest.second_name, kEngineNameSize);
    second[kEngineNameSize] = 0;
    AnsiToWide(second, heuristic, kEngineNameSize + 1);
  }

  const std::size_t limit = capacity > 0 ? static_cast<std::size_t>(capacity) : 0;
  // Comes after `name` was filled, so a caller can ask for the name alone with a capacity of 0.
  if (limit == 0) return;
  text[0] = 0;
  // Unlike the record fields, a part that does not fit is cut and not dropped; the text always
  // stays terminated.
  auto add = [&](const WCHAR* part) {
    const std::size_t used = Length(text);
    std::size_t n = 0;
    for (; part[n] != 0 && used + n + 1 < limit; ++n) text[used + n] = part[n];
    text[used + n] = 0;
  };
  if (kind != nullptr) {
    add(u"@INFECT=");
    add(kind);
  }
  add(u"@TYPE=");
  add(type);
  if (heuristic[0] != 0) {
    add(u"@HEUR=");
    add(heuristic);
  }
  // With only the heuristic bits set there is no NAME part, and the second name under HEUR is the
  // only one shown.
  if ((flags & 0x7) != 0) {
    add(u"@NAME=");
    add(bare);
  }
  // Graded advice goes before the level. Without it only an odd level in text mode 2 gives "CAB":
  // level 3 does, level 2 falls through to "BAA".
  if ((object->state & kStateGradedAdvice) != 0) {
    add(u"@CLN=AAA");
  } else if (object->level == 0) {
    add(u"@CLN=BAA");
  } else if (session->result_text_mode == 2 && (object->level & 1) != 0) {
    add(u"@CLN=CAB");
  } else {
    add(u"@CLN=BAA");
  }
}

}  // namespace orvex
