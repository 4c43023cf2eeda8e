/*
 * Builds, fills, writes and parses XML message documents whose DATA element holds named, typed
 * NODEs. Work runs in three layers: document functions make or locate the path down to DATA, NODE
 * functions search below it by NAME and check TYPE, and attribute encoders turn values into
 * attribute text and back. Searches by name go through NodeEnum, so its skipping rules hold for
 * lookups and writes as well. The layers report differently: encoders return 0 for success, while
 * the int-returning NODE and document functions return 1, so results are inverted where one calls
 * the other.
 */
#include "common/message_doc.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/codecs.h"
#include "platform/text.h"

namespace orvex {
namespace {

constexpr char16_t kNode[] = u"NODE";
constexpr char16_t kName[] = u"NAME";
constexpr char16_t kValue[] = u"VALUE";
constexpr char16_t kType[] = u"TYPE";
constexpr char16_t kPlugin[] = u"PLUGIN";
// A TYPE of 16 characters or more does not fit and is read as NODE_EMPTY.
constexpr std::uint32_t kTypeCapacity = 16;
constexpr std::uint32_t kDwordCapacity = 16;  // 15 characters and a terminator

// Indexed by the NODE_ codes, so the order must follow them. Slot 0 is null because NODE_EMPTY has
// no TYPE text; code that uses the table has to keep 0 out.
const char16_t* const kTypeNames[] = {nullptr, u"DWORD", u"STRING", u"BINARY", u"SUBNODE", u"PASS"};

// Base64 and PASS values of up to 511 characters are worked on in place;
// longer ones get a buffer sized from the value.
template <class T>
class WorkBuffer {
 public:
  // A failed allocation leaves get() null, so callers test it before use. The contents start
  // uninitialised in both cases.
  explicit WorkBuffer(std::size_t size) {
    if (size <= kFixed) {
      data_ = fixed_;
    } else {
      heap_ = static_cast<T*>(std::malloc(size * sizeof(T)));
      data_ = heap_;
    }
  }
  ~WorkBuffer() { std::free(heap_); }
  // A copy would free the same heap block twice, or point into the fixed array of another object.
  WorkBuffer(const WorkBuffer&) = delete;
  WorkBuffer& operator=(const WorkBuffer&) = delete;
  T* get() { return data_; }

 private:
  static constexpr std::size_t kFixed = 512;
  T fixed_[kFixed];
  T* heap_ = nullptr;
  T* data_;
};

bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b) {
  return win::EqualIgnoreCase(a, b);
}

// Encodes bytes as base64 and stores it in the attribute.
int PutBase64(XmlDoc* doc, XmlNode* node, const char16_t* attribute, const void* bytes,
              std::uint32_t size) {
  // The largest size whose text length still fits an int: 1610612733 bytes give a need of
  // 2147483646, and one more byte would pass INT_MAX.
  if (size > static_cast<std::uint32_t>((INT_MAX - 2) / 4 * 3)) return 1;
  static const unsigned char kNoBytes = 0;
  // Null is accepted for an empty value only; the encoder then gets the address of a real byte
  // with size 0.
  if (!bytes) {
    if (size) return 1;
    bytes = &kNoBytes;
  }
  // Four characters for each started group of three bytes, plus 2: 5 bytes give 4 * 2 + 2 = 10. Up
  // to 381 bytes (need 510) stay in the fixed buffers; 382 bytes need 514 and go to the heap.
  std::size_t need = 4 * ((static_cast<std::size_t>(size) + 2) / 3) + 2;
  WorkBuffer<char> text(need);
  WorkBuffer<char16_t> wide(need);
  if (!text.get() || !wide.get()) return 1;
  int written = 0;
  if (!Base64Encode(bytes, static_cast<int>(size), text.get(), static_cast<int>(need), &written))
    return 1;
  for (int i = 0; i < written; ++i) wide.get()[i] = static_cast<unsigned char>(text.get()[i]);
  return XmlNodePutAttr(doc, node, attribute, wide.get());
}

// Decodes a base64 attribute into `out`. False when missing or invalid.
bool GetBase64(XmlDoc* doc, XmlNode* node, const char16_t* attribute,
               std::vector<unsigned char>* out) {
  std::uint32_t capacity = 0;
  // The first call passes no buffer and asks for the size, terminator included; the second fetches
  // the text. A size of 0 is refused because the length is taken as capacity - 1.
  if (XmlNodeGetAttr(doc, node, attribute, nullptr, &capacity) != 0 || capacity == 0) return false;
  WorkBuffer<char16_t> wide(capacity);
  WorkBuffer<char> text(capacity);
  if (!wide.get() || !text.get()) return false;
  if (XmlNodeGetAttr(doc, node, attribute, wide.get(), &capacity) != 0) return false;
  std::uint32_t length = capacity - 1;
  if (length > static_cast<std::uint32_t>(INT_MAX - 3)) return false;
  for (std::uint32_t i = 0; i < length; ++i) {
    char16_t c = wide.get()[i];
    // Must be tested before narrowing: the cast would turn U+0141 into 0x41, an 'A', and a bad
    // text could decode.
    if (c > 0x7F) return false;
    text.get()[i] = static_cast<char>(c);
  }
  text.get()[length] = 0;
  // An upper bound of three bytes for each started group of four characters, plus one: 8
  // characters give 2 * 3 + 1 = 7. The extra byte keeps the vector non-empty for an empty text.
  // The vector is cut to the real count after decoding.
  std::size_t room = (static_cast<std::size_t>(length) + 3) / 4 * 3 + 1;
  out->resize(room);
  int produced = 0;
  if (!Base64Decode(text.get(), static_cast<int>(length), out->data(), static_cast<int>(room),
                    &produced))
    return false;
  out->resize(static_cast<std::size_t>(produced));
  return true;
}

// Decodes a PASS attribute into its text.
bool GetPassText(XmlDoc* doc, XmlNode* node, const char16_t* attribute, std::u16string* text) {
  std::vector<unsigned char> bytes;
  // An odd number of bytes cannot be whole UTF-16 units.
  if (!GetBase64(doc, node, attribute, &bytes) || bytes.size() % 2 != 0) return false;
  // NodeWritePass makes the same call with the same arguments, so the round trip depends on the
  // scramble being its own inverse. Changing it makes stored PASS values unreadable.
  ScrambleBuffer(bytes.data(), 0, bytes.size());
  text->resize(bytes.size() / 2);
  // Joined low byte first whatever the byte order of the machine: 41 00 becomes U+0041.
  for (std::size_t i = 0; i < text->size(); ++i)
    (*text)[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return true;
}

// The next NODE whose NAME fits in kNodeNameCapacity characters.
bool NextNamedNode(XmlDoc* doc, XmlNode* parent, XmlNode** cursor, char16_t* name) {
  return NodeEnum(doc, parent, nullptr, cursor, name, kNodeNameCapacity, nullptr, nullptr) == 1;
}

// The first SUBNODE NODE of that name.
XmlNode* FindSubnode(XmlDoc* doc, XmlNode* parent, const char16_t* name) {
  // Goes on past a NODE of the same name but another type, where NodeFind would stop at it. The
  // cursor left by the enumeration is the NODE found.
  XmlNode* cursor = nullptr;
  char16_t buffer[kNodeNameCapacity];
  while (NextNamedNode(doc, parent, &cursor, buffer)) {
    if (EqualsIgnoringCase(buffer, name) && NodeGetType(doc, cursor) == NODE_SUBNODE) return cursor;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Hexadecimal

void FormatHex(std::uint32_t value, char16_t* buffer) {
  // Digits come out lowest first and are then reversed: 0x1AF yields F, A, 1 and is written as
  // "1AF". The do loop runs once even for 0, which gives "0".
  static const char kDigits[] = "0123456789ABCDEF";
  char16_t digits[8];
  int n = 0;
  do {
    digits[n++] = static_cast<char16_t>(kDigits[value & 15]);
    value >>= 4;
  } while (value);
  for (int i = 0; i < n; ++i) buffer[i] = digits[n - 1 - i];
  buffer[n] = 0;
}

bool ParseHex(const char16_t* text, std::uint32_t* value) {
  if (!text || !value) return false;
  std::uint64_t v = 0;
  for (const char16_t* p = text; *p; ++p) {
    char16_t c = *p;
    unsigned d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    // "1f" gives 1 * 16 + 15 = 31. The range is tested after each digit, so the 64-bit sum cannot
    // overflow however long the text is; "100000000" fails at its ninth digit, while leading zeros
    // do no harm.
    v = v * 16 + d;
    if (v > 0xFFFFFFFFu) return false;
  }
  *value = static_cast<std::uint32_t>(v);
  return true;
}

// ---------------------------------------------------------------------------
// Attribute-level encoders

int NodeWriteDword(XmlDoc* doc, XmlNode* node, const char16_t* attribute, std::uint32_t value) {
  char16_t text[kHexTextCapacity];
  FormatHex(value, text);
  return XmlNodePutAttr(doc, node, attribute, text);
}

// The length limit counts leading zeros too, so a small number padded to 16 digits fails. An empty
// attribute reads as 0.
int NodeReadDword(XmlDoc* doc, XmlNode* node, const char16_t* attribute, std::uint32_t* value) {
  if (!value) return 1;
  char16_t text[kDwordCapacity];
  std::uint32_t capacity = kDwordCapacity;
  if (XmlNodeGetAttr(doc, node, attribute, text, &capacity) != 0) return 1;
  return ParseHex(text, value) ? 0 : 1;
}

int NodeWriteBinary(XmlDoc* doc, XmlNode* node, const char16_t* attribute, const void* bytes,
                    std::uint32_t size) {
  return PutBase64(doc, node, attribute, bytes, size);
}

int NodeReadBinary(XmlDoc* doc, XmlNode* node, const char16_t* attribute, void* buffer,
                   std::uint32_t* size) {
  if (!size) return 1;
  std::vector<unsigned char> bytes;
  // The whole value is decoded even when only the size is asked for, so a successful size query
  // also shows that the base64 is valid. On a decoding failure *size stays as it was, which
  // differs from the too-small case below.
  if (!GetBase64(doc, node, attribute, &bytes)) return 1;
  std::uint32_t need = static_cast<std::uint32_t>(bytes.size());
  if (!buffer) {
    *size = need;
    return 0;
  }
  if (need > *size) {
    *size = need;
    return 1;
  }
  // An empty vector may have a null data pointer, which memcpy must not be given.
  if (need) std::memcpy(buffer, bytes.data(), need);
  *size = need;
  return 0;
}

int NodeWritePass(XmlDoc* doc, XmlNode* node, const char16_t* attribute, const char16_t* text) {
  if (!text) return 1;
  std::size_t length = 0;
  while (text[length]) ++length;
  // Keeps twice the length within 32 bits; PutBase64 then applies its own, lower limit.
  if (length > 0x3FFFFFFFu) return 1;
  std::vector<unsigned char> bytes(length * 2);
  // The terminator is not stored. Bytes are laid out low byte first, as GetPassText expects, so
  // U+0041 becomes 41 00.
  for (std::size_t i = 0; i < length; ++i) {
    bytes[2 * i] = static_cast<unsigned char>(text[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<unsigned char>(text[i] >> 8);
  }
  ScrambleBuffer(bytes.data(), 0, bytes.size());
  return PutBase64(doc, node, attribute, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

int NodeReadPass(XmlDoc* doc, XmlNode* node, const char16_t* attribute, char16_t* buffer,
                 std::uint32_t* capacity) {
  if (!buffer || !capacity || *capacity == 0) return 1;
  std::u16string text;
  if (!GetPassText(doc, node, attribute, &text)) return 1;
  std::size_t n = text.size();
  // A long text is cut and still counts as success: with a capacity of 8, ten characters become
  // seven and a terminator, and *capacity becomes 7. Unlike NodeGetString, the count leaves out
  // the terminator, and a full buffer may hold either a whole or a cut text.
  if (n > *capacity - 1) n = *capacity - 1;
  if (n) std::memcpy(buffer, text.data(), n * sizeof(char16_t));
  buffer[n] = 0;
  *capacity = static_cast<std::uint32_t>(n);
  return 0;
}

// ---------------------------------------------------------------------------
// NODE values

bool NodeNameMatch(const char16_t* pattern, const char16_t* name) {
  if (!pattern || !name) return false;
  std::u16string_view p(pattern), n(name);
  if (!p.empty() && p[0] == u'*') return true;
  // Only the part before the first star is compared, and anything after it is ignored: "net*x"
  // matches "Network". A name shorter than that part fails. Without a star, an empty pattern
  // matches only an empty name.
  std::size_t star = p.find(u'*');
  if (star == std::u16string_view::npos) return EqualsIgnoringCase(p, n);
  return n.size() >= star && EqualsIgnoringCase(n.substr(0, star), p.substr(0, star));
}

int NodeEnum(XmlDoc* doc, XmlNode* parent, const char16_t* pattern, XmlNode** cursor,
             char16_t* name, std::uint32_t capacity, int* type, XmlNode** node) {
  if (!doc || !parent || !cursor || !name || capacity == 0) return 0;
  while (XmlNode* found = XmlNodeFindChild(parent, kNode, cursor)) {
    // Reset for each NODE, because XmlNodeGetAttr uses it for both the capacity and the resulting
    // length.
    std::uint32_t room = capacity;
    // A NODE without a NAME, or with one too long for the buffer, is passed over and does not end
    // the enumeration.
    if (XmlNodeGetAttr(doc, found, kName, name, &room) != 0) continue;
    // Tried both ways because a stored NAME may itself hold a star: a NODE named "Log*" is found
    // for the pattern "LogSize".
    if (pattern && !NodeNameMatch(pattern, name) && !NodeNameMatch(name, pattern)) continue;
    if (type) *type = NodeGetType(doc, found);
    if (node) *node = found;
    return 1;
  }
  return 0;
}

XmlNode* NodeFind(XmlDoc* doc, XmlNode* parent, const char16_t* name) {
  if (!name) return nullptr;
  std::u16string_view wanted(name);
  // The enumeration skips names this long, so the search could not succeed. Below, the names are
  // compared whole, and a star in `name` is an ordinary character.
  if (wanted.size() >= kNodeNameCapacity) return nullptr;
  XmlNode* cursor = nullptr;
  char16_t buffer[kNodeNameCapacity];
  while (NextNamedNode(doc, parent, &cursor, buffer)) {
    if (EqualsIgnoringCase(buffer, wanted)) return cursor;
  }
  return nullptr;
}

int NodeGetType(XmlDoc* doc, XmlNode* node) {
  char16_t text[kTypeCapacity];
  std::uint32_t capacity = kTypeCapacity;
  // A missing, overlong or unknown TYPE all give NODE_EMPTY, so callers cannot tell these apart
  // from a bare NODE.
  if (XmlNodeGetAttr(doc, node, kType, text, &capacity) != 0) return NODE_EMPTY;
  for (int t = NODE_DWORD; t <= NODE_PASS; ++t)
    if (EqualsIgnoringCase(text, kTypeNames[t])) return t;
  return NODE_EMPTY;
}

int NodeGetDword(XmlDoc* doc, XmlNode* parent, const char16_t* name, std::uint32_t* value) {
  XmlNode* node = NodeFind(doc, parent, name);
  if (!node || !value || NodeGetType(doc, node) != NODE_DWORD) return 0;
  // Read into a local so that the caller's value changes only on success.
  std::uint32_t v;
  if (NodeReadDword(doc, node, kValue, &v) != 0) return 0;
  *value = v;
  return 1;
}

int NodeGetString(XmlDoc* doc, XmlNode* parent, const char16_t* name, char16_t* buffer,
                  std::uint32_t* capacity) {
  if (!capacity) return 0;
  XmlNode* node = NodeFind(doc, parent, name);
  std::uint32_t need = 0;
  // The size is asked for first, so that the two failures differ: 0 means there is no such string,
  // while a needed size is at least 1, even for an empty text.
  if (!node || NodeGetType(doc, node) != NODE_STRING ||
      XmlNodeGetAttr(doc, node, kValue, nullptr, &need) != 0) {
    *capacity = 0;
    return 0;
  }
  if (!buffer || need > *capacity) {
    *capacity = need;
    return 0;
  }
  return XmlNodeGetAttr(doc, node, kValue, buffer, capacity) == 0 ? 1 : 0;
}

int NodeGetBinary(XmlDoc* doc, XmlNode* parent, const char16_t* name, void* buffer,
                  std::uint32_t* size) {
  XmlNode* node = NodeFind(doc, parent, name);
  // Returns without touching *size, so a caller that must tell a missing NODE from a small buffer
  // has to compare *size with what it passed in.
  if (!node || NodeGetType(doc, node) != NODE_BINARY) return 0;
  return NodeReadBinary(doc, node, kValue, buffer, size) == 0 ? 1 : 0;
}

int NodeGetPass(XmlDoc* doc, XmlNode* parent, const char16_t* name, char16_t* buffer,
                std::uint32_t* capacity) {
  XmlNode* node = NodeFind(doc, parent, name);
  if (!node || NodeGetType(doc, node) != NODE_PASS) return 0;
  return NodeReadPass(doc, node, kValue, buffer, capacity) == 0 ? 1 : 0;
}

XmlNode* NodeAddSubnode(XmlDoc* doc, XmlNode* parent, const char16_t* name) {
  if (!doc || !doc->arena || !name) return nullptr;
  XmlNode* node = XmlNodeAddChild(parent, kNode);
  if (!node) return nullptr;
  // Does not look for a NODE of the same name; NodeGetSubnode does that for the modes that need
  // it.
  if (XmlNodePutAttr(doc, node, kName, name) != 0 ||
      XmlNodePutAttr(doc, node, kType, kTypeNames[NODE_SUBNODE]) != 0)
    return nullptr;
  return node;
}

XmlNode* NodeGetSubnode(XmlDoc* doc, XmlNode* parent, const char16_t* name, int mode) {
  if (!doc || !parent || !name) return nullptr;
  switch (mode) {
    case kXmlCreate:
      // Null here means either that the SUBNODE exists or that adding it failed.
      if (FindSubnode(doc, parent, name)) return nullptr;
      return NodeAddSubnode(doc, parent, name);
    case kXmlCreateNew:
      return NodeAddSubnode(doc, parent, name);
    case kXmlFind:
      return FindSubnode(doc, parent, name);
    case kXmlFindOrCreate:
      // With a DWORD NODE "Log" already present, this appends a second NODE "Log" of type SUBNODE.
      // NodeFind still returns the DWORD, as it comes first.
      if (XmlNode* found = FindSubnode(doc, parent, name)) return found;
      return NodeAddSubnode(doc, parent, name);
    default:
      return nullptr;
  }
}

int NodeWrite(XmlDoc* doc, XmlNode* parent, const char16_t* name, int type, const void* value,
              std::uint32_t size) {
  if (!doc || !doc->arena || !parent || !name) return 0;
  // Arguments are checked by type before the lookup, so that a bad call returns before a NODE is
  // added or changed.
  switch (type) {
    case NODE_EMPTY:
      break;
    case NODE_DWORD:
      if (!value || size < 4) return 0;
      break;
    case NODE_STRING:
    case NODE_PASS:
      if (!value) return 0;
      break;
    case NODE_BINARY:
      if (!value && size) return 0;
      break;
    default:
      return 0;
  }
  // Finds the NODE whatever its type, so a write may change the type of an existing one. A name of
  // 64 characters or more is not found, and each such write appends another NODE.
  XmlNode* node = NodeFind(doc, parent, name);
  if (!node) {
    node = XmlNodeAddChild(parent, kNode);
    if (!node || XmlNodePutAttr(doc, node, kName, name) != 0) return 0;
  }
  int failed = 0;
  switch (type) {
    case NODE_EMPTY:
      // Returns before TYPE is written, since NODE_EMPTY has no type text. An existing NODE keeps
      // its VALUE and TYPE.
      return 1;
    case NODE_DWORD: {
      std::uint32_t v;
      // Copied bytewise because `value` need not be aligned for a 32-bit read.
      std::memcpy(&v, value, sizeof v);
      failed = NodeWriteDword(doc, node, kValue, v);
      break;
    }
    case NODE_STRING:
      failed = XmlNodePutAttr(doc, node, kValue, static_cast<const char16_t*>(value));
      break;
    case NODE_BINARY:
      failed = NodeWriteBinary(doc, node, kValue, value, size);
      break;
    case NODE_PASS:
      failed = NodeWritePass(doc, node, kValue, static_cast<const char16_t*>(value));
      break;
  }
  if (failed) return 0;
  // TYPE comes after VALUE, which gives a new NODE its documented attribute order and keeps the
  // old TYPE when encoding the value fails.
  return XmlNodePutAttr(doc, node, kType, kTypeNames[type]) == 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Message documents

CommDoc* CommDocCreate(const char16_t* item_name, std::uint32_t module_id) {
  if (!item_name) return nullptr;
  // The braces set both pointers to null, so CommDocFree can be used on a half-built handle.
  CommDoc* comm = new (std::nothrow) CommDoc{};
  if (!comm) return nullptr;
  comm->doc = XmlDocCreate();
  XmlNode* root = XmlDocCreateRoot(comm->doc, u"ORVEX_COMM");
  XmlNode* item = XmlNodeAddChild(root, u"ITEM");
  bool ok = item && XmlNodePutAttr(comm->doc, item, kName, item_name) == 0 &&
            (module_id == 0 || NodeWriteDword(comm->doc, item, kPlugin, module_id) == 0);
  // A null data pointer stands for failure of any step above, which leaves one cleanup path.
  comm->data = ok ? XmlNodeAddChild(item, u"DATA") : nullptr;
  if (!comm->data) {
    CommDocFree(comm);
    return nullptr;
  }
  return comm;
}

int CommDocWrite(CommDoc* comm, char* buffer, std::uint32_t* size) {
  if (!size) return 0;
  if (!comm || !comm->doc) {
    *size = 0;
    return 0;
  }
  switch (XmlDocWrite(comm->doc, XmlDocRoot(comm->doc), buffer, size)) {
    case 0:
      return 1;
    // The buffer was null or too small. *size is left as XmlDocWrite set it, so the caller can
    // allocate and call again; other failures set it to 0.
    case 2:
      return 0;
    default:
      *size = 0;
      return 0;
  }
}

void CommDocFree(CommDoc* comm) {
  if (!comm) return;
  // `data` points into this document and goes with it, so NODE pointers taken from the handle must
  // not be used afterwards.
  XmlDocFree(comm->doc);
  delete comm;
}

CommDoc* CommDocParse(const char* text, std::int32_t length, char16_t* item_name,
                      std::uint32_t* capacity, int copy) {
  if (!text || (item_name && !capacity)) return nullptr;
  XmlDoc* doc = XmlDocCreate();
  if (!doc) return nullptr;
  XmlNode* item = nullptr;
  XmlNode* data = nullptr;
  // Each step needs the one before it, and the chain stops at the first failure. `item_name` may
  // already be filled when DATA turns out to be missing.
  bool ok = XmlDocParse(doc, text, length) == 0 &&
            (item = XmlNodeFindChild(XmlDocRoot(doc), u"ITEM", nullptr)) != nullptr &&
            (!item_name || XmlNodeGetAttr(doc, item, kName, item_name, capacity) == 0) &&
            (data = XmlNodeFindChild(item, u"DATA", nullptr)) != nullptr;
  if (ok && copy) {
    // Only the first ITEM is carried over, under a new root. DATA is looked up again in the copy
    // because the earlier pointer belongs to the parsed document, which is freed here.
    XmlDoc* own = XmlDocCreate();
    XmlNode* own_item = XmlAddCopy(own, XmlDocCreateRoot(own, u"ORVEX_COMM"), u"ITEM", doc, item,
                                   kXmlCreate);
    data = own_item ? XmlNodeFindChild(own_item, u"DATA", nullptr) : nullptr;
    XmlDocFree(doc);
    doc = own;
    ok = data != nullptr;
  }
  CommDoc* comm = ok ? new (std::nothrow) CommDoc{doc, data} : nullptr;
  // By now `doc` is the one document left, parsed or copied, so this single call covers a failed
  // step as well as a failed allocation.
  if (!comm) XmlDocFree(doc);
  return comm;
}

// ---------------------------------------------------------------------------
// Scheduled-task documents

XmlDoc* TaskDocCreate(std::uint32_t module_id, std::uint32_t action, const char16_t* description,
                      XmlNode** data) {
  XmlDoc* doc = XmlDocCreate();
  XmlNode* task = XmlNodeAddChild(XmlDocCreateRoot(doc, u"ORVEX_COMM"), u"SCHEDULED_TASK");
  // PLUGIN is written even for id 0, unlike in CommDocCreate, because TaskDocParse refuses a task
  // without it.
  bool ok = task && NodeWriteDword(doc, task, kPlugin, module_id) == 0 &&
            NodeWriteDword(doc, task, u"ACTION", action) == 0 &&
            (!description || XmlNodePutAttr(doc, task, u"DESCRIPTION", description) == 0);
  XmlNode* d = ok ? XmlNodeAddChild(task, u"DATA") : nullptr;
  if (!d) {
    XmlDocFree(doc);
    return nullptr;
  }
  if (data) *data = d;
  return doc;
}

int TaskDocSetDescription(XmlDoc* doc, const char16_t* text) {
  XmlNode* task = XmlNodeFindChild(XmlDocRoot(doc), u"SCHEDULED_TASK", nullptr);
  return task && XmlNodePutAttr(doc, task, u"DESCRIPTION", text) == 0 ? 1 : 0;
}

XmlDoc* TaskDocParse(const char* text, std::int32_t length, std::uint32_t* module_id,
                     std::uint32_t* action, XmlNode** data) {
  if (!text) return nullptr;
  // A negative length means a terminated text. The limit below is checked before anything is
  // allocated.
  std::size_t n = length < 0 ? std::strlen(text) : static_cast<std::size_t>(length);
  if (n > kXmlMaxText) return nullptr;
  XmlDoc* doc = XmlDocCreate();
  // At least one byte is requested, so null means out of memory and not an empty text.
  char* own = static_cast<char*>(std::malloc(n ? n : 1));
  if (!doc || !own) {
    std::free(own);
    XmlDocFree(doc);
    return nullptr;
  }
  if (n) std::memcpy(own, text, n);
  int parsed = XmlDocParse(doc, own, static_cast<std::int32_t>(n));
  // When the document refers to the copy, ownership passes to it and XmlDocFree releases both.
  // Otherwise the copy is freed here and the parse counts as failed. This must be settled before
  // the document is freed, or the copy would leak.
  if (doc->input == own) {
    doc->input_owned = 1;  // the document keeps its own copy of the text
  } else {
    std::free(own);
    parsed = 1;
  }
  XmlNode* task = nullptr;
  XmlNode* d = nullptr;
  // Held in locals so that the caller's outputs are set only once the whole document has been
  // accepted.
  std::uint32_t id = 0, code = 0;
  bool ok = parsed == 0 &&
            (task = XmlNodeFindChild(XmlDocRoot(doc), u"SCHEDULED_TASK", nullptr)) != nullptr &&
            NodeReadDword(doc, task, kPlugin, &id) == 0 &&
            NodeReadDword(doc, task, u"ACTION", &code) == 0 &&
            (d = XmlNodeFindChild(task, u"DATA", nullptr)) != nullptr;
  if (!ok) {
    XmlDocFree(doc);
    return nullptr;
  }
  if (module_id) *module_id = id;
  if (action) *action = code;
  if (data) *data = d;
  return doc;
}

XmlNode* TaskDocGetData(XmlDoc* doc, int mode) {
  return XmlPathFind(doc, nullptr, u"SCHEDULED_TASK\\DATA", mode);
}

}  // namespace orvex
