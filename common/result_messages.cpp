/*
 * Turns scan result records, made of short codes and fields, into display texts by loading
 * templates from a module and filling their tags. ScanRecordFormat drives the work: it builds the
 * object's path through its containers, words the infection, walks the status record field by
 * field and joins the parts as the form asks. The low 16 bits of the form choose line, row or
 * sentence, and its flags switch extras. Frequently used texts sit in a table of 60 strings held
 * per deliverable, so InitResultTexts must have run before FormatResultItem or FormatInfection
 * gives any text.
 */
#include "common/result_messages.h"

#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/string_blocks.h"
#include "common/strings.h"
#include "platform/module_state.h"
#include "platform/text.h"

namespace orvex {

namespace {

constexpr WCHAR kEmpty[] = u"";
// The longest template FillTemplate accepts; a longer one is refused, not cut.
constexpr int kTemplateLimit = 999;
constexpr int kMaxTags = 20;
// Compared with the tag's length including both brackets, and the limit itself is refused, so the
// longest tag has 99 characters.
constexpr int kMaxTagLength = 100;
constexpr int kWork = 1024;

// A template for FillTemplate: the brackets and the word CODE are removed and the code takes the
// place of %s, so the code Z9 gives "unknown code Z9".
constexpr WCHAR kUnknownCode[] = u"unknown code <CODE%s>";
constexpr WCHAR kUnknownError[] = u"unknown error <CODE%s>";
constexpr WCHAR kUnknownArchiveError[] = u"unknown archive error <ERROR%s>";
constexpr WCHAR kCodeTag[] = u"<CODE>";
constexpr WCHAR kErrorTag[] = u"<ERROR>";

int Length(const WCHAR* text) {
  int n = 0;
  if (text) {
    while (text[n] != 0) ++n;
  }
  return n;
}

// Null equals nothing, not even another null. The loop stops at the first difference or at the end
// of a, so the last comparison is true only when both texts end together.
bool Same(const WCHAR* a, const WCHAR* b) {
  if (!a || !b) return false;
  for (; *a != 0 && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

const WCHAR* Text(const WCHAR* text) { return text ? text : kEmpty; }

// The table belongs to the current deliverable, like the resource instance
// it is loaded from.
ResultTextTable*& CurrentTable() { return win::CurrentModuleState()->result_texts; }

// ---- Bounded output helpers -------------------------------------------------

struct Buffer {
  // Borrowed storage, not owned. It may be null with a capacity of 0 when a caller does not want
  // that text; Empty then reports that there is none.
  WCHAR* text;
  int capacity;
  bool Empty() const { return !text || capacity <= 0 || text[0] == 0; }
  void Clear() {
    if (text && capacity > 0) text[0] = 0;
  }
  void Set(const WCHAR* value) { CopyString(text, value, capacity); }
  void Append(const WCHAR* value) { AppendString(text, value, capacity); }
  // Appends a non-empty value, after the separator when there is text already.
  void Join(const WCHAR* separator, const WCHAR* value) {
    if (!value || value[0] == 0) return;
    if (!Empty()) Append(separator);
    Append(value);
  }
};

// Inline storage that starts as an empty text. buffer() points into the object, so the Buffer must
// not outlive it.
template <int N>
struct Work {
  WCHAR text[N] = {};
  Buffer buffer() { return Buffer{text, N}; }
};

}  // namespace

// ---- Templates ---------------------------------------------------------------

int FillTemplate(WCHAR* destination, int capacity, const WCHAR* text, const WCHAR* tags,
                 const WCHAR* const* values, int value_count) {
  // Each refusal with -1 comes before the destination is written, so the caller's earlier text
  // survives it. Values are inserted only in the last pass, after the tags are resolved, so
  // brackets or percent signs inside a value are not taken for markup.
  if (!destination || capacity < 1 || !text) return -1;
  int text_length = 0;
  while (text[text_length] != 0) {
    if (++text_length > kTemplateLimit) return -1;
  }
  if (!tags) {
    // Without a tag list the text is copied as it stands: a %% stays doubled and a %s stays
    // visible.
    CopyString(destination, text, capacity);
    return Length(destination);
  }
  const std::u16string original(text, text_length);
  std::u16string work = original;
  // For each character of `work`, the value that goes at a "%s" starting
  // there (-1: none); erased together with `work`.
  std::vector<int> slot(work.size(), -1);
  // Both sequences must shrink together; otherwise a value already assigned to a position would
  // appear at the wrong place.
  auto erase = [&](std::size_t at, std::size_t n) {
    work.erase(at, n);
    slot.erase(slot.begin() + at, slot.begin() + at + n);
  };

  int index = 0;
  // The tag at position n of the list goes with values[n]. Take the text "Found <NAME: %s>!" and
  // the tag list "<NAME>". Erasing the opening leaves "Found : %s>!", and with the value X the
  // closing bracket goes too, giving "Found : X!". With a null or empty value everything up to the
  // bracket is erased, giving "Found !".
  for (const WCHAR* p = tags; *p != 0; ++index) {
    if (*p != u'<' || index >= kMaxTags) return -1;
    int n = 1;
    while (p[n] != 0 && p[n] != u'>' && p[n] != u'<') ++n;
    if (p[n] != u'>' || n < 2 || n + 1 >= kMaxTagLength) return -1;
    const std::u16string open(p, n);  // "<TAG", without its ">"
    p += n + 1;

    // The search leaves out the closing bracket because wording may follow the tag's name. A tag
    // therefore also matches a longer name that begins with it, and only the first match in the
    // text is handled.
    std::size_t at = work.find(open);
    if (at == std::u16string::npos) continue;
    // Here the tag exists only because erasing other parts joined its pieces together; the
    // template is refused.
    if (original.find(open) == std::u16string::npos) return -1;
    erase(at, open.size());
    std::size_t close = work.find(u'>', at);
    if (close == std::u16string::npos) return -1;
    std::size_t mark = work.find(u"%s", at);
    // A %s behind the closing bracket is not this tag's, so the bracketed words are then kept
    // whether or not there is a value.
    bool holds_value = mark != std::u16string::npos && mark < close;
    const WCHAR* value = index < value_count && values ? values[index] : nullptr;
    if (holds_value && (!value || value[0] == 0)) {
      erase(at, close - at + 1);
    } else {
      // The bracket lies behind the %s, so removing it does not shift mark. Erasures for later
      // tags move the slot entry along with its text.
      erase(close, 1);
      if (holds_value) slot[mark] = index;
    }
  }

  Buffer out{destination, capacity};
  out.Clear();
  std::u16string result;
  for (std::size_t i = 0; i < work.size(); ++i) {
    if (work[i] == u'%' && i + 1 < work.size() && work[i + 1] == u's') {
      // A %s that no tag claimed still has slot -1 and disappears from the result.
      if (slot[i] >= 0) result += values[slot[i]];
      ++i;
    } else if (work[i] == u'%' && i + 1 < work.size() && work[i + 1] == u'%') {
      result += u'%';
      ++i;
    } else {
      result += work[i];
    }
  }
  out.Set(result.c_str());
  return Length(destination);
}

// ---- Strings -----------------------------------------------------------------

int FillModuleTemplate(win::HMODULE module, WCHAR* destination, int capacity, int id,
                       const WCHAR* tags, const WCHAR* const* values, int value_count) {
  WCHAR text[kWork];
  // A missing string loads as "", which with a valid tag list fills to an empty text and returns
  // 0, not -1. The buffer can hold more than 999 characters, but FillTemplate refuses such a text.
  LoadResourceString(module, id, text, kWork);
  return FillTemplate(destination, capacity, text, tags, values, value_count);
}

namespace {

// Slot -> string id of the result-text table; 0: no text (empty).
constexpr int kTableIds[60] = {
    // lines and rows
    3808, 3809, 3810, 3811, 3816, 3428, 3824, 3825, 3826, 3828, 3827, 3943, 3442, 0, 0, 0,
    3703, 0, 3744, 3746, 3745, 3840, 3842, 3841, 3843, 3844, 3850, 3852, 3854, 3865,
    // sentences (the threat types and the separator are read from 6-12)
    3812, 3813, 3814, 3815, -2, 3429, 3824, 3825, 3826, 3828, 3827, 3943, 3442, 0, 0, 0,
    3703, 0, 3744, 3746, 3745, 3845, 3847, 3846, 3848, 3849, 3851, 3853, 3855, 3866};

// Slots 0-29 serve lines and rows and 30-59 serve sentences, so callers add 30 for a sentence.
// Slot 34, the sentence form of this one, has the id -2: a clean object adds no threat text to its
// sentence.
constexpr int kSlotClean = 4;
constexpr int kSlotNotScannedInside = 5;
constexpr int kSlotSeparator = 12;

const WCHAR* Slot(const ResultTextTable* table, int slot) {
  if (!table || slot < 0 || slot >= 60) return kEmpty;
  return Text(table->texts[slot]);
}

// The 160 slots form two halves, lines and rows from 0 and sentences from 80, with groups of 16
// inside each. The digits 1 to 4 in an action code choose a group: digit 2 starts at 32, or at 112
// for a sentence. A slot outside the range or a null text reads as empty.
const WCHAR* BlockSlot(const ActionTextBlock* block, int slot) {
  if (!block || slot < 0 || slot >= 160) return kEmpty;
  return Text(block->slots[slot]);
}

// Only the low 16 bits name the layout; the bits above them are ignored in this comparison.
bool IsSentence(std::uint32_t form) { return (form & 0xFFFF) == kFormSentence; }
bool IsLine(std::uint32_t form) { return (form & 0xFFFF) == kFormLine; }

// Loads the string from the table's module on every call, while Slot reads a text already held in
// the table. The array behind the initializer list lives until the caller's full expression ends,
// so values.begin() stays valid throughout the call.
int FillFromTable(const ResultTextTable* table, int id, Buffer out, const WCHAR* tags,
                  std::initializer_list<const WCHAR*> values) {
  WCHAR text[kWork];
  LoadResourceString(table ? table->module : 0, id, text, kWork);
  return FillTemplate(out.text, out.capacity, text, tags, values.begin(),
                      static_cast<int>(values.size()));
}

void FillCode(Buffer out, const WCHAR* text, const WCHAR* tag, const WCHAR* code) {
  const WCHAR* values[] = {code};
  FillTemplate(out.text, out.capacity, text, tag, values, 1);
}

}  // namespace

// Gives every slot its own heap copy, an empty one where the id is 0 or the string is missing, so
// a finished table has no null texts. The caller owns the table and releases it with
// FreeResultTextTable. Null means that memory ran out, with nothing left allocated.
ResultTextTable* LoadResultTexts(win::HMODULE module) {
  auto* table = new (std::nothrow) ResultTextTable{};
  if (!table) return nullptr;
  table->module = module;
  WCHAR text[kWork];
  for (int slot = 0; slot < 60; ++slot) {
    LoadResourceString(module, kTableIds[slot] ? kTableIds[slot] : -2, text, kWork);
    int n = Length(text);
    auto* copy = new (std::nothrow) WCHAR[n + 1];
    if (!copy) {
      FreeResultTextTable(table);
      return nullptr;
    }
    for (int i = 0; i <= n; ++i) copy[i] = text[i];
    table->texts[slot] = copy;
  }
  return table;
}

void FreeResultTextTable(ResultTextTable* table) {
  if (!table) return;
  // A table abandoned halfway through loading still has null in its later slots, which delete[]
  // accepts.
  for (const WCHAR* text : table->texts) delete[] text;
  delete table;
}

// Releases the current table before loading the new one, so pointers obtained from the earlier
// table are dead afterwards. The strings come from the resource instance as it is now, so
// SetResourceInstance has to come first. When memory runs out, no table remains and the formatting
// calls return 0.
ResultTextTable* InitResultTexts() {
  FreeResultTexts();
  CurrentTable() = LoadResultTexts(GetResourceInstance());
  return CurrentTable();
}

void FreeResultTexts() {
  FreeResultTextTable(CurrentTable());
  CurrentTable() = nullptr;
}

// A shared block whose slots all point to the empty text, built on the first call. It lets
// ScanRecordFormat treat a null block like any other.
const ActionTextBlock* EmptyActionTexts() {
  static const ActionTextBlock block = [] {
    ActionTextBlock b;
    for (auto& slot : b.slots) slot = kEmpty;
    return b;
  }();
  return &block;
}

// Stores the pointers that ModuleInfoText returns without copying the characters, so the memory
// behind them must stay valid as long as the block is used.
void ActionTextsFromModuleInfo(const ModuleInfoBlock* info, ActionTextBlock* texts) {
  if (!texts) return;
  for (int slot = 0; slot < 160; ++slot) {
    const WCHAR* text = info ? ModuleInfoText(info, slot) : nullptr;
    texts->slots[slot] = text ? text : kEmpty;
  }
}

// ---- Infections --------------------------------------------------------------

namespace {

// The numbers are slots of the result-text table, with 30 added for a sentence: "susp" reads slot
// 2 or 32, and "mult" reads 16 or 46.
constexpr CodeEntry kInfectionKinds[] = {
    {u"inf", 0}, {u"mod", 1}, {u"susp", 2}, {u"unk", 3}, {u"mult", 16}, {nullptr, 0}};
// Also slots of the table, but the same ones for every form, with no 30 added. Trojan and Backdoor
// share slot 7.
constexpr CodeEntry kThreatTypes[] = {
    {u"Virus", 6}, {u"Trojan", 7},     {u"Backdoor", 7},    {u"Joke", 8},
    {u"Teststring", 9}, {u"Worm", 10}, {u"Application", 11}, {nullptr, 0}};

// The letters before the "@" choose the advice. A names the application from token; B gives a text
// only for certain tokens, and for two of them only with type slot 7, 9, 10 or 11, else nothing; C
// combines two strings. "CAB" takes string 3443 as the client and 3445 as the platform. Other
// letters, or none, give an error text that shows them.
void FormatAdvice(const ResultTextTable* table, const WCHAR* cln, const WCHAR* token,
                  int type_slot, Buffer out) {
  WCHAR letters[64];
  CopyUntil(letters, cln, u'@', 64);
  auto error_of = [&](Buffer b) {
    // "<error: %s>" is a printf text, not a template: its brackets stay.
    b.Set(u"<error: ");
    b.Append(letters);
    b.Append(u">");
  };
  switch (letters[0]) {
    case u'A':
      FillFromTable(table, 3700, out, u"<APPNAME>", {token});
      break;
    case u'B':
      if (Same(token, u"NGRD")) {
        FillFromTable(table, 3941, out, nullptr, {});
      } else if ((Same(token, u"FGRD") || Same(token, u"ORVEX")) &&
                 (type_slot == 7 || type_slot == 9 || type_slot == 10 || type_slot == 11)) {
        FillFromTable(table, 3942, out, nullptr, {});
      }
      break;
    case u'C': {
      Work<kWork> client, platform, second;
      if (letters[1] == u'A') {
        FillFromTable(table, 3443, client.buffer(), nullptr, {});
      } else {
        error_of(client.buffer());
      }
      static constexpr int kPlatforms[] = {3444, 3445, 3446, 3447, 3448};
      // The third letter is read only when a second exists; after a lone "C" the array holds
      // nothing defined behind the terminator.
      WCHAR third = letters[1] ? letters[2] : 0;
      if (third >= u'A' && third <= u'E') {
        FillFromTable(table, kPlatforms[third - u'A'], platform.buffer(), nullptr, {});
      } else {
        error_of(platform.buffer());
      }
      // This fill replaces what is in out, so it has to come before the two appends that add the
      // second sentence.
      FillFromTable(table, 3701, out, u"<APPNAME>", {token});
      FillFromTable(table, 3449, second.buffer(), u"<CLIENT><PLATFORM>",
                    {client.text, platform.text});
      out.Append(u" ");
      out.Append(second.text);
      break;
    }
    default:
      error_of(out);
      break;
  }
}

}  // namespace

// Clears both outputs first, so they are empty even when a missing table makes it return 0. An
// unknown or absent infection kind leaves the threat empty but still returns 1. Advice is written
// only when its flag is set, there is room for it and the record has the matching field.
int ScanInfectionFormat(const ResultTextTable* table, std::uint32_t form, const WCHAR* infection,
                        const WCHAR* token, WCHAR* threat, int threat_capacity, WCHAR* advice,
                        int advice_capacity) {
  Buffer threat_out{threat, threat_capacity};
  Buffer advice_out{advice, advice_capacity};
  threat_out.Clear();
  advice_out.Clear();
  if (!table) return 0;
  infection = Text(infection);
  token = Text(token);
  const WCHAR* kind = FindInfectionField(infection, kSubInfect);
  int slot = kind ? LookupCode(kind, kInfectionKinds) : -1;

  WCHAR name[256], heur[256], heur_shown[260], type[64];
  GetInfectionField(infection, kSubName, name, 256);
  GetInfectionField(infection, kSubHeur, heur, 256);
  GetInfectionField(infection, kSubType, type, 64);
  const WCHAR* type_value = FindInfectionField(infection, kSubType);
  int type_slot = type_value ? LookupCode(type_value, kThreatTypes) : -1;
  // A type that the table does not know is shown in the record's own words.
  const WCHAR* type_text = type_slot >= 0 ? Slot(table, type_slot) : type;
  // The heuristic name is put in parentheses only when it follows a proper name: X and Y are shown
  // as X and (Y), while Y alone stays bare. The 260 characters leave room for a 255-character
  // name, both parentheses and the terminator.
  if (name[0] != 0 && heur[0] != 0) {
    CopyString(heur_shown, u"(", 260);
    AppendString(heur_shown, heur, 260);
    AppendString(heur_shown, u")", 260);
  } else {
    CopyString(heur_shown, heur, 260);
  }
  if (slot >= 0) {
    const WCHAR* values[] = {name, type_text, heur_shown};
    FillTemplate(threat, threat_capacity, Slot(table, slot + (IsSentence(form) ? 30 : 0)),
                 u"<VIRUSNAME><VIRUSTYPE><HEURNAME>", values, 3);
  }
  if ((form & kFlagAdvice) && advice_out.capacity > 0) {
    if (const WCHAR* cln = FindInfectionField(infection, kSubCln)) {
      FormatAdvice(table, cln, token, type_slot, advice_out);
    }
  }
  return 1;
}

int FormatInfection(std::uint32_t form, const WCHAR* infection, const WCHAR* token,
                    WCHAR* threat, int threat_capacity, WCHAR* advice, int advice_capacity) {
  return ScanInfectionFormat(CurrentTable(), form, infection, token, threat, threat_capacity, advice,
                             advice_capacity);
}

// ---- Objects -----------------------------------------------------------------

int GetObjectTemplateId(std::uint32_t form, int sub_kind, int object_class) {
  // line, row, sentence clean/other, sentence infected, sentence error
  static constexpr int kIds[9][5] = {
      {3601, 3620, 3612, 3609, 3615}, {3602, 3621, 3613, 3610, 3616},
      {3600, 3619, 3611, 3608, 3614}, {3622, 3623, 3624, 3624, 3624},
      {3656, -2, 3655, 3650, 3657},   {3705, 3708, 3706, 3704, 3707},
      {3716, 3717, 3718, 3720, 3719}, {3724, 3725, 3726, 3734, 3727},
      {3735, 3736, 3737, 3739, 3738}};
  // The class picks the row and the form the column; sub_kind matters only for sentences. Class 2
  // in a sentence with sub_kind 1 uses column 3, which is 3608. A class outside 0-8 or an unknown
  // form gives 0, on which ScanRecordFormat uses the bare path. The -2 in the row column of class
  // 4 instead gives an empty object text.
  if (object_class < 0 || object_class > 8) return 0;
  switch (form & 0xFFFF) {
    case kFormLine:
      return kIds[object_class][0];
    case kFormRow:
      return kIds[object_class][1];
    case kFormSentence:
      return kIds[object_class][2 + (sub_kind == 1 ? 1 : sub_kind == 2 ? 2 : 0)];
    default:
      return 0;
  }
}

// ClassifyObject supplies the class and the name. For mail the name is then replaced by a text
// composed from the message's fields, with a separate string for sentences and another for lines
// that have an attachment. In that composition an empty field drops its whole bracketed part from
// the template.
int DescribeObjectName(const ResultTextTable* table, std::uint32_t form, int sub_kind,
                       const WCHAR* object, WCHAR* destination, int capacity, int* template_id) {
  int object_class = ClassifyObject(Text(object), destination, capacity);
  if (object_class == kClassMail) {
    WCHAR from[256], to[256], subject[256], date[256], host[256], attach[260];
    ScanRecordField(object, kKeyFrom, from, 256, nullptr);
    ScanRecordField(object, kKeyTo, to, 256, nullptr);
    ScanRecordField(object, kKeySubj, subject, 256, nullptr);
    ScanRecordField(object, kKeyDate, date, 256, nullptr);
    ScanRecordField(object, kKeyHost, host, 256, nullptr);
    ScanRecordField(object, kKeyAttach, attach, 260, nullptr);
    int id = 3721;
    if (IsSentence(form)) {
      id = 3722;
    } else if (IsLine(form) && attach[0] != 0) {
      id = 3723;
    }
    FillFromTable(table, id, Buffer{destination, capacity},
                  u"<FROMADDR><TOADDR><SUBJECT><DATE><HOST><ATTACH>",
                  {from, to, subject, date, host, attach});
  }
  if (template_id) *template_id = GetObjectTemplateId(form, sub_kind, object_class);
  return object_class;
}

// Uses the first archive-type field, or with packer set the first one that is "#rtp". What follows
// the "#" decides the text: "rtp" shows the packer's name, "mme" loads a string, and others are
// put in capitals, so "#zip" gives "ZIP". Without a suitable field or without the leading "#" it
// returns 0 and leaves the output empty.
int DescribeContainerType(const ResultTextTable* table, const WCHAR* object, bool packer,
                          WCHAR* destination, int capacity) {
  Buffer out{destination, capacity};
  out.Clear();
  WCHAR kind[kWork];
  const WCHAR* end = nullptr;
  const WCHAR* cursor = Text(object);
  bool found = false;
  while (ScanRecordField(cursor, kKeyArchType, kind, kWork, &end)) {
    // Moves behind the field just read. This advances the search and also leaves the cursor where
    // the packer's name is looked up.
    cursor = end;
    if (!packer || win::EqualIgnoreCase(kind, u"#rtp")) {
      found = true;
      break;
    }
  }
  if (!found || kind[0] != u'#') return 0;
  const WCHAR* rest = kind + 1;
  if (win::EqualIgnoreCase(rest, u"rtp")) {
    // The packer's name follows its ARCH_TYPE field; "~" ends what is shown.
    WCHAR name[kWork];
    ScanRecordField(cursor, kKeyPackerName, name, kWork, nullptr);
    CopyUntil(destination, name, u'~', capacity);
  } else if (win::EqualIgnoreCase(rest, u"mme")) {
    LoadResourceString(table ? table->module : 0, 3936, destination, capacity);
  } else {
    out.Set(rest);
    if (destination && capacity > 0) win::CharUpperW(destination);
  }
  return 1;
}

// Writes the names from the outermost container to the item, with container types between them.
// With a separator S, an item a.txt in b.zip of type "#zip" is built by prepending a.txt, S, ZIP,
// S and b.zip, which reads b.zip S ZIP S a.txt. The class and the template id belong to the item
// itself, not to its containers; a bad index gives kClassNone and empty outputs.
int BuildObjectPath(const ResultTextTable* table, int index, const ResultItem* items, int count,
                    int sub_kind, WCHAR* object, int object_capacity, WCHAR* object_type,
                    int type_capacity, std::uint32_t form, int* template_id) {
  Buffer object_out{object, object_capacity};
  Buffer type_out{object_type, type_capacity};
  object_out.Clear();
  type_out.Clear();
  if (template_id) *template_id = 0;
  if (!items || index < 0 || index >= count) return kClassNone;
  const ResultItem& item = items[index];

  if (type_out.capacity > 0) {
    WCHAR code[64];
    if (ScanRecordField(Text(item.object), kKeyItype, code, 64, nullptr)) {
      int id = ItypeTextId(code);
      if (id < 0) {
        type_out.Set(u"invalid_type");
      } else {
        LoadResourceString(table ? table->module : 0, id, object_type, type_capacity);
      }
    }
  }

  WCHAR name[kWork];
  int object_class = DescribeObjectName(table, form, sub_kind, Text(item.object), name, kWork,
                                        template_id);

  // Built backwards, from the item out to the outermost container.
  WCHAR path[kWork];
  // The text so far runs from start to the terminator in the last element. Because it grows
  // towards lower, a path that is too long loses its outermost containers and keeps the item.
  WCHAR* const lower = path;
  WCHAR* start = path + kWork - 1;
  *start = 0;
  bool full = false;
  auto put = [&](const WCHAR* text) {
    if (full) return false;
    WCHAR* next = PrependBounded(start, text, lower);
    if (!next) {
      full = true;
      return false;
    }
    start = next;
    return true;
  };
  // A packer level adds no name of its own. It only sets this flag, and the next ancestor that is
  // not a packer level then describes its "#rtp" field in place of its first archive type.
  bool below_packer = IsPackerLevel(Text(item.object));
  if (name[0] != 0 && !below_packer) put(name);

  const WCHAR* separator = Slot(table, kSlotSeparator);
  int levels = 0;
  // Among count items a chain without loops has at most count-1 ancestors, so the level limit ends
  // the walk when parent indexes form a ring. An index outside the array ends it too.
  for (int p = item.parent; p >= 0 && p < count && levels < count - 1 && !full;
       p = items[p].parent, ++levels) {
    const WCHAR* parent_object = Text(items[p].object);
    if (IsPackerLevel(parent_object)) {
      below_packer = true;
      continue;
    }
    WCHAR parent_name[kWork];
    DescribeObjectName(table, form, 0, parent_object, parent_name, kWork, nullptr);
    WCHAR container[kWork];
    DescribeContainerType(table, parent_object, below_packer, container, kWork);
    below_packer = false;
    if (parent_name[0] == 0) continue;
    // A level goes in as several pieces. If one of them does not fit, the start is put back so
    // that no separator or type is left without its container's name; full stays set and ends the
    // walk.
    WCHAR* const taken_back = start;
    bool ok = true;
    if (*start != 0) ok = put(separator);
    if (ok && container[0] != 0) ok = put(container) && put(separator);
    if (ok) ok = put(parent_name);
    if (!ok) start = taken_back;
  }
  // Marks an item that has a container with two leading spaces; a path that is already full goes
  // without them.
  if ((form & kFlagIndent) && item.parent >= 0) put(u"  ");
  object_out.Set(start);
  return object_class;
}

// ---- Actions and errors ------------------------------------------------------

namespace {

// Text of the code letter after "E" (ADDSTRING, or the ERROR section).
void CodeLetterText(const ResultTextTable* table, WCHAR letter, Buffer out) {
  int id = 0;
  switch (letter) {
    // A known letter with no wording: the empty text makes the template drop its detail part.
    case u'A':
      out.Clear();
      return;
    case u'B':
      id = 3462;
      break;
    case u'C':
    case u'E':
      id = 3463;
      break;
    case u'D':
      id = 3467;
      break;
    case u'N':
      id = 3464;
      break;
    case u'O':
      id = 3465;
      break;
    case u'P':
      id = 3466;
      break;
    default: {
      WCHAR code[2] = {letter, 0};
      FillCode(out, kUnknownCode, kCodeTag, code);
      return;
    }
  }
  LoadResourceString(table ? table->module : 0, id, out.text, out.capacity);
}

// Letters of a done action ("A" then one letter per action).
int FormatDoneActions(const ResultTextTable* table, const ActionTextBlock* block,
                      std::uint32_t form, const WCHAR* status, const WCHAR* code, Buffer out) {
  // Goes through the letters after the "A" and joins one text for each, with " - " or, in a
  // sentence, a space. D and R may take a following A as part of the same action, so that letter
  // is skipped. An unknown letter ends the walk, and the rest of the code is shown: "AWZQ" gives
  // the W text and then "unknown code ZQ".
  const bool sentence = IsSentence(form);
  const int base = sentence ? 30 : 0;
  const int block_base = sentence ? 80 : 0;
  const WCHAR* joint = sentence ? u" " : u" - ";
  const WCHAR* later_text = nullptr;  // X: put last
  bool x_seen = false;
  int marks = 0;
  Work<kWork> one;
  for (const WCHAR* p = code + 1; *p != 0; ++p) {
    one.text[0] = 0;
    const WCHAR* text = nullptr;
    switch (*p) {
      case u'C': {
        bool w_later = false;
        // C gets no text when a W comes later or an X came earlier. "ACW" therefore shows only the
        // W text, and "AXC" only the X text.
        for (const WCHAR* q = p + 1; *q != 0; ++q) w_later = w_later || *q == u'W';
        if (!w_later && !x_seen) text = Slot(table, base + 21);
        break;
      }
      case u'D':
        if (p[1] == u'A') {
          text = Slot(table, base + 29);
          ++p;
        } else {
          text = Slot(table, base + 22);
        }
        break;
      case u'R':
        if (p[1] == u'A') {
          text = Slot(table, base + 28);
          ++p;
        } else {
          WCHAR new_name[kWork];
          GetNewFileName(status, new_name, kWork);
          const WCHAR* values[] = {new_name};
          FillTemplate(one.text, kWork, Slot(table, base + 23), u"<NEWFILENAME>", values, 1);
          text = one.text;
        }
        break;
      case u'W':
        text = Slot(table, base + 24);
        marks |= 1;
        break;
      case u'X':
        later_text = Slot(table, base + 25);
        x_seen = true;
        marks |= 2;
        break;
      case u'Q':
        text = Slot(table, base + 26);
        break;
      case u'K':
        text = Slot(table, base + 27);
        break;
      case u'1':
      case u'2':
      case u'3':
      case u'4':
        // Offset 4 in the digit's group is the text for a done action: 2 reads slot 36, or 116 in
        // a sentence.
        text = BlockSlot(block, block_base + 16 * (*p - u'0') + 4);
        break;
      default:
        FillCode(one.buffer(), kUnknownCode, kCodeTag, p);
        out.Join(joint, one.text);
        p += Length(p) - 1;  // the rest of the code is in the text
        continue;
    }
    out.Join(joint, text);
  }
  // X was held back so that its text ends the list wherever the letter stood: "AXQ" gives the Q
  // text, a space and then the X text.
  out.Join(u" ", later_text);
  if ((form & kFlagFootnotes) && marks) {
    out.Append(marks == 1 ? u" [1]" : marks == 2 ? u" [2]" : u" [1,2]");
  }
  return kResultActionDone;
}

int FormatFailedAction(const ResultTextTable* table, const ActionTextBlock* block,
                       std::uint32_t form, const WCHAR* code, Buffer out) {
  static constexpr CodeEntry kFailures[] = {
      {u"B*", 0}, {u"C*", 1}, {u"D*", 2}, {u"EC", 3}, {u"F*", 4},
      {u"G*", 5}, {u"H*", 6}, {u"I*", 7}, {u"U*", 8}, {nullptr, 0}};
  static constexpr int kIds[9][2] = {{3729, 3732}, {3728, 3731}, {3730, 3733},
                                     {3796, 3801}, {3776, 3779}, {3777, 3780},
                                     {3778, 3781}, {3782, 3783}, {3654, 3654}};
  // The first letter picks the template, the second the attempted action, and a letter after a
  // later E the detail. "C2ED" in a sentence uses row 1 and string 3731, the block's slot 80+32+3
  // = 115 for the action, and string 3467 for the detail. The table must not be null here;
  // ScanRecordFormat has already ruled that out.
  const bool sentence = IsSentence(form);
  int row = LookupCode(code, kFailures);
  if (row < 0) {
    FillCode(out, kUnknownCode, kCodeTag, code);
    return kResultActionFailed;
  }
  // G and H use another set of action texts than the other failures, both among the strings and,
  // at offset 2 instead of 3, in the block.
  const bool row_b = code[0] == u'G' || code[0] == u'H';
  WCHAR text[kWork];
  LoadResourceString(table->module, kIds[row][sentence ? 1 : 0], text, kWork);
  // Only a template that names the action needs a known action letter: the
  // quarantine and memory failures come with letters (Q, none) that have no
  // attempted-action text.
  const bool names_action = std::u16string_view(text).find(u"<ACTION") != std::u16string_view::npos;
  Work<kWork> action, addstring;
  switch (code[1]) {
    case u'C':
      LoadResourceString(table->module, row_b ? 3744 : 3760, action.text, kWork);
      break;
    case u'D':
      LoadResourceString(table->module, row_b ? 3746 : 3762, action.text, kWork);
      break;
    case u'R':
      LoadResourceString(table->module, row_b ? 3745 : 3761, action.text, kWork);
      break;
    case u'1':
    case u'2':
    case u'3':
    case u'4':
      action.buffer().Set(
          BlockSlot(block, (sentence ? 80 : 0) + 16 * (code[1] - u'0') + (row_b ? 2 : 3)));
      break;
    default:
      if (names_action) {
        FillCode(out, kUnknownCode, kCodeTag, code);
        return kResultActionFailed;
      }
      break;
  }
  for (const WCHAR* p = code + 2; *p != 0; ++p) {
    if (*p == u'E') {
      if (p[1] != 0) CodeLetterText(table, p[1], addstring.buffer());
      break;
    }
  }
  const WCHAR* values[] = {action.text, addstring.text};
  FillTemplate(out.text, out.capacity, text, u"<ACTION><ADDSTRING>", values, 2);
  return kResultActionFailed;
}

// The text of an ACTION code and the status it gives (0: unchanged).
int FormatActionCode(const ResultTextTable* table, const ActionTextBlock* block,
                     std::uint32_t form, const WCHAR* status, const WCHAR* code, Buffer out) {
  out.Clear();
  WCHAR first = code[0];
  if (first == u'A') return FormatDoneActions(table, block, form, status, code, out);
  if ((first >= u'B' && first <= u'I') || first == u'U')
    return FormatFailedAction(table, block, form, code, out);
  FillCode(out, kUnknownCode, kCodeTag, code);
  return 0;
}

// Codes that begin with A have their own table and their own "unknown" text; the rest go through
// kErrors. "CEB" takes row 1, so string 3793 or, in a sentence, 3798, with string 3462 as the
// detail.
void FormatErrorCode(const ResultTextTable* table, std::uint32_t form, const WCHAR* code,
                     Buffer out) {
  static constexpr CodeEntry kArchiveErrors[] = {
      {u"A2", 0},   {u"A3", 1},   {u"A4", 2},   {u"A5", 3},   {u"A6", 4},   {u"A7", 5},
      {u"A8", 6},   {u"A20", 7},  {u"A21", 8},  {u"A22", 9},  {u"A23", 10}, {u"A24", 11},
      {u"A25", 12}, {u"A26", 13}, {u"A27", 14}, {u"A28", 15}, {u"A29", 16}, {nullptr, 0}};
  static constexpr int kArchiveIds[17][2] = {
      {3873, 3905}, {3875, 3907}, {3883, 3915}, {3886, 3918}, {3872, 3904}, {3877, 3909},
      {3939, 3940}, {3880, 3912}, {3882, 3914}, {3885, 3917}, {3879, 3911}, {3887, 3919},
      {3888, 3920}, {3889, 3921}, {3890, 3922}, {3891, 3923}, {3892, 3924}};
  static constexpr CodeEntry kErrors[] = {{u"B", 0}, {u"C*", 1}, {u"D", 2}, {u"E", 3},
                                          {u"F", 4}, {u"G*", 5}, {u"H", 6}, {u"I", 7},
                                          {nullptr, 0}};
  static constexpr int kErrorIds[8][2] = {{3794, 3799}, {3793, 3798}, {3792, 3797},
                                          {3795, 3800}, {3603, 3617}, {3604, 3618},
                                          {3653, 3653}, {3652, 3652}};
  const int column = IsSentence(form) ? 1 : 0;
  out.Clear();
  if (code[0] == u'A') {
    int row = LookupCode(code, kArchiveErrors);
    if (row < 0) {
      FillCode(out, kUnknownArchiveError, kErrorTag, code);
    } else {
      // With no tag list these strings are copied unchanged, so percent signs in them are not
      // interpreted.
      FillFromTable(table, kArchiveIds[row][column], out, nullptr, {});
    }
    return;
  }
  int row = LookupCode(code, kErrors);
  if (row < 0) {
    FillCode(out, kUnknownError, kCodeTag, code);
    return;
  }
  Work<kWork> detail;
  // Without an E and a further letter the detail stays empty, and filling the template removes its
  // ERROR part.
  if (code[0] != 0 && code[1] == u'E' && code[2] != 0) CodeLetterText(table, code[2], detail.buffer());
  FillFromTable(table, kErrorIds[row][column], out, kErrorTag, {detail.text});
  if ((form & kFlagFootnotes) && code[0] == u'C') out.Append(u" [4]");
}

}  // namespace

// ---- Items -------------------------------------------------------------------

int ScanRecordFormat(const ResultTextTable* table, int index, const ResultItem* items, int count,
                     const ActionTextBlock* block, std::uint32_t form, ResultTextOut* out) {
  if (out) {
    // Empties the outputs before the arguments are checked, so a return of 0 leaves no text from
    // an earlier item behind.
    for (ResultTextBuffer* b : {&out->object_type, &out->object, &out->infection, &out->action,
                                &out->error}) {
      if (b->text && b->capacity > 0) b->text[0] = 0;
    }
  }
  if (!table || !items || index < 0 || index >= count) return 0;
  if (!block) block = EmptyActionTexts();
  const ResultItem& item = items[index];
  const WCHAR* status_record = Text(item.status);
  const WCHAR* infection = Text(item.infection);
  const bool sentence = IsSentence(form);
  const bool line = IsLine(form);
  const int base = sentence ? 30 : 0;
  int status = kResultNothingFound;

  int sub_kind = 0;
  // An error outranks an infection when the object's sentence is chosen. This affects only the
  // template; the returned status is worked out separately below.
  if (ScanRecordField(status_record, kKeyError, nullptr, 0, nullptr)) {
    sub_kind = 2;
  } else if (ScanRecordField(status_record, kKeyInfected, nullptr, 0, nullptr)) {
    sub_kind = 1;
  }

  Work<kWork> object_text, object_type, threat, action, error;
  int template_id = 0;
  // A line does not ask for the object type: the capacity of 0 makes BuildObjectPath skip loading
  // it.
  BuildObjectPath(table, index, items, count, sub_kind, object_text.text, kWork,
                  line ? nullptr : object_type.text, line ? 0 : kWork, form, &template_id);

  Buffer threat_out = threat.buffer();
  Buffer action_out = action.buffer();
  Buffer error_out = error.buffer();
  const bool infected = infection[0] != 0;
  if (infected) {
    Work<kWork> text, advice;
    // The first slot of the block's half for this form serves as the token, which the advice uses
    // as the application name and compares with fixed names.
    ScanInfectionFormat(table, form, infection, BlockSlot(block, sentence ? 80 : 0), text.text,
                        kWork, advice.text, kWork);
    threat_out.Append(text.text);
    // Advice goes in first and so stands before the action texts. With kFlagReplace the first
    // action field overwrites it.
    if (form & kFlagAdvice) action_out.Join(u" ", advice.text);
    if ((form & kFlagFootnotes) && FindInfectionField(infection, kSubHeur))
      threat_out.Append(u" [7]");
    status = kResultInfected;
  } else if (status_record[0] == 0) {
    threat_out.Append(Slot(table, base + kSlotClean));
  }

  const WCHAR* cursor = status_record;
  WCHAR value[kWork];
  for (int field; (field = ResultFieldNext(&cursor, value, kWork)) != kFieldEnd;) {
    Work<kWork> text;
    switch (field) {
      case kFieldError:
        // An error does not displace the infected status, but it does displace the status of an
        // action. After an infection, the fields error then action end with the action's status,
        // while action then error end with kResultError.
        if (status != kResultInfected) status = kResultError;
        FormatErrorCode(table, form, value, text.buffer());
        if (form & kFlagReplace) {
          error_out.Set(text.text);
        } else {
          error_out.Join(u" ", text.text);
        }
        break;
      case kFieldAction: {
        if (form & kFlagNoActions) break;
        int result = FormatActionCode(table, block, form, status_record, value, text.buffer());
        // An action's result replaces any status so far, infected included; only an unknown code,
        // which gives 0, leaves it alone.
        if (result) status = result;
        if (form & kFlagReplace) {
          action_out.Set(text.text);
        } else {
          action_out.Join(sentence ? u" " : u" - ", text.text);
        }
        break;
      }
      case kFieldOk:
        // For an infected item the OK field is ignored, since the threat text already holds the
        // finding.
        if (infected) break;
        if (value[0] == u'A' && value[1] == 0) {
          threat_out.Append(Slot(table, base + kSlotClean));
        } else if (value[0] == u'B' && value[1] == 0) {
          threat_out.Append(Slot(table, base + kSlotNotScannedInside));
          // Set only while nothing else has been found, so it does not hide an earlier error or
          // action.
          if (status == kResultNothingFound) status = kResultNotScannedInside;
        } else {
          FillCode(text.buffer(), kUnknownError, kCodeTag, value);
          threat_out.Append(text.text);
        }
        break;
      case kFieldUinfo:
        if (form & kFlagUserInfo) error_out.Join(u" ", value);
        break;
      default:
        break;
    }
  }

  // Four times the usual size, because the object, threat, action and error texts may all end up
  // in this one.
  Work<4 * kWork> object_out;
  Buffer object_buffer = object_out.buffer();
  if (template_id != 0) {
    FillFromTable(table, template_id, object_buffer, u"<OBJECT><VIRUS>",
                  {object_text.text, threat.text});
  } else {
    object_buffer.Set(object_text.text);
  }
  if (!(form & kFlagReplace)) {
    // A sentence or a line carries the action and error texts in the object text as well as in
    // their own outputs. A row keeps them apart. With kFlagReplace no form joins them.
    if (sentence) {
      // Drops the sentence about the object, so that the action and error texts stand alone.
      if (form & kFlagNoObjectSentence) object_buffer.Clear();
      object_buffer.Join(u" ", action.text);
      object_buffer.Join(u" ", error.text);
    } else if (line) {
      object_buffer.Join(u" - ", action.text);
      object_buffer.Join(u" - ", error.text);
    }
  }

  if (out) {
    auto give = [](ResultTextBuffer& b, const WCHAR* text) {
      // CopyString takes an int, so a larger capacity is limited to the greatest int instead of
      // turning negative in the cast.
      CopyString(b.text, text, static_cast<int>(b.capacity > 0x7FFFFFFF ? 0x7FFFFFFF : b.capacity));
    };
    give(out->object_type, object_type.text);
    give(out->object, object_out.text);
    give(out->infection, threat.text);
    give(out->action, action.text);
    give(out->error, error.text);
  }
  return status;
}

// Uses the table of the current deliverable; before InitResultTexts or after FreeResultTexts there
// is none, and the result is 0 with empty outputs.
int FormatResultItem(int index, const ResultItem* items, int count, const ActionTextBlock* block,
                     std::uint32_t form, ResultTextOut* out) {
  return ScanRecordFormat(CurrentTable(), index, items, count, block, form, out);
}

}  // namespace orvex
