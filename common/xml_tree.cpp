/*
 * Reads a small XML dialect into a tree of nodes, lets callers search and change the tree, and
 * writes it out again. A parsed attribute value is only a range of offsets into the input text,
 * while a changed one is a range of escaped bytes appended to the document's arena; both are
 * decoded anew whenever they are read. A node does not know its document, so calls that touch
 * values need the XmlDoc whose buffers the node's offsets refer to. Attributes and child elements
 * share one sibling list, and the root is the first child of a holder node inside the document.
 */
#include "common/xml_tree.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "platform/text.h"

#include "platform/files.h"

namespace orvex {
namespace {

// One place of the name array is kept for the closing zero.
constexpr int kNameMax = kXmlNameCapacity - 1;
constexpr int kEntityNameMax = 8;
constexpr std::size_t kStepMax = 149;
constexpr std::size_t kPathStepMax = 50;
constexpr std::uint32_t kMatchValueCapacity = 50;

// Colons, hyphens and dots are refused, so a prefixed or hyphenated name makes a parse fail. A
// digit may come first. Writer::PutName relies on names being plain ASCII.
bool IsNameChar(unsigned c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsValidName(const char16_t* name) {
  if (!name || !name[0]) return false;
  int n = 0;
  for (; name[n]; ++n) {
    // Reached only for a character that is not the closing zero, so a name of exactly kNameMax
    // characters still passes.
    if (n >= kNameMax || !IsNameChar(name[n])) return false;
  }
  return true;
}

std::size_t Length16(const char16_t* text) {
  std::size_t n = 0;
  while (text[n]) ++n;
  return n;
}

// Raw bytes above 0x7F are system code page text.
char16_t HighByteChar(unsigned char b) {
  // Filled once, on first use. Each byte is converted alone, so one byte gives exactly one
  // character; one that converts to nothing becomes U+FFFD. Callers must pass 0x80 or above, or
  // the index goes below the table.
  static const auto table = [] {
    struct Table {
      char16_t c[128];
    } t{};
    for (int i = 0; i < 128; ++i) {
      char byte = static_cast<char>(0x80 + i);
      std::u16string w = win::WideFromAnsi(std::string_view(&byte, 1));
      t.c[i] = w.empty() ? u'\uFFFD' : w[0];
    }
    return t;
  }();
  return table.c[b - 0x80];
}

char16_t FoldAscii(char16_t c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

// Used for element names, attribute names and matched values alike: "Item" finds "ITEM".
bool NameEquals(const char16_t* a, const char16_t* b) {
  return win::EqualIgnoreCase(std::u16string_view(a), std::u16string_view(b));
}

// The name need not end in zero, but the caller must have checked its length. The node starts
// without parent, siblings or children; linking it is the caller's work.
XmlNode* NewNode(int kind, const char16_t* name, std::size_t name_length) {
  assert(name_length <= static_cast<std::size_t>(kNameMax));
  XmlNode* node = new (std::nothrow) XmlNode{};
  if (!node) return nullptr;
  node->kind = kind;
  std::memcpy(node->name, name, name_length * sizeof(char16_t));
  node->name[name_length] = 0;
  return node;
}

// Siblings are walked in a loop and only children recurse, so a long list costs no stack. The next
// pointer is read before its node is deleted.
void FreeList(XmlNode* first) {
  while (first) {
    XmlNode* next = first->next_sibling;
    FreeList(first->first_child);  // depth is bounded by kXmlMaxDepth
    delete first;
    first = next;
  }
}

// Returns the address of the null pointer that ends the list, so that storing through it appends,
// also when there are no children yet. Each call walks the whole list.
XmlNode** LastLink(XmlNode* node) {
  XmlNode** link = &node->first_child;
  while (*link) link = &(*link)->next_sibling;
  return link;
}

void Unlink(XmlNode* node) {
  if (!node->parent) return;
  for (XmlNode** link = &node->parent->first_child; *link; link = &(*link)->next_sibling) {
    if (*link == node) {
      *link = node->next_sibling;
      node->next_sibling = nullptr;
      return;
    }
  }
}

// Unlinked first, so that the parent's list keeps no pointer to the deleted node.
void RemoveNode(XmlNode* node) {
  Unlink(node);
  FreeList(node->first_child);
  delete node;
}

// Depth of an element: the holder is 0, the root 1.
int DepthOf(const XmlNode* node) {
  int depth = 0;
  for (const XmlNode* p = node->parent; p; p = p->parent) ++depth;
  return depth;
}

bool IsElement(const XmlNode* node) { return node && node->kind == kXmlElement; }

// ---------------------------------------------------------------------------
// Values

const unsigned char* ValueBytes(const XmlDoc* doc, const XmlNode* attr) {
  // Values are kept as offsets because growing the arena may move it. The caller must have checked
  // that the chosen buffer exists.
  const char* base = attr->value_source == kXmlSourceArena ? doc->arena : doc->input;
  return reinterpret_cast<const unsigned char*>(base) + attr->value_start;
}

// value_end is one past the last byte, so equal ends mean an empty value.
std::uint32_t ValueSize(const XmlNode* attr) {
  return attr->value_end - static_cast<std::uint32_t>(attr->value_start);
}

// Fails on an unknown name, a reference without digits or one that the value's end cuts off. For
// "&#x41;" the "#" sets numeric, the "x" sets hex, and the digits give 4 and then 4 * 16 + 1 = 65,
// the letter A.
bool DecodeEntity(const unsigned char* p, std::uint32_t n, std::uint32_t* i, char16_t* out) {
  // *i is just past the "&". CR and LF are dropped before entities are seen.
  char body[kEntityNameMax + 1];
  int body_length = 0;
  bool numeric = false;
  std::uint32_t number = 0;
  bool hex = false;
  int digits = 0;
  while (true) {
    if (*i >= n) return false;
    unsigned char c = p[(*i)++];
    if (c == '\r' || c == '\n') continue;
    if (c == ';') break;
    if (body_length == 0 && c == '#') {
      numeric = true;
      body[body_length++] = '#';
      continue;
    }
    if (numeric) {
      // The "x" counts only directly after "#" and only once; later it falls through to the digit
      // tests and fails.
      if (body_length == 1 && digits == 0 && !hex && (c == 'x' || c == 'X')) {
        hex = true;
        continue;
      }
      unsigned v;
      if (c >= '0' && c <= '9') v = c - '0';
      else if (hex && c >= 'a' && c <= 'f') v = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F') v = c - 'A' + 10;
      else return false;
      number = number * (hex ? 16 : 10) + v;
      // Tested after each digit, which also keeps the product above from overflowing: at most
      // 0xFFFF * 16 + 15.
      if (number > 0xFFFF) return false;  // a character is 16 bits
      ++digits;
      continue;
    }
    if (body_length >= kEntityNameMax) return false;
    // Folded to lower case, so the five names below match in any case.
    body[body_length++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  if (numeric) {
    if (digits == 0) return false;
    *out = static_cast<char16_t>(number);
    return true;
  }
  std::string_view name(body, body_length);
  if (name == "lt") *out = u'<';
  else if (name == "gt") *out = u'>';
  else if (name == "amp") *out = u'&';
  else if (name == "apos") *out = u'\'';
  else if (name == "quot") *out = u'"';
  else return false;
  return true;
}

// On failure `out` holds the part decoded so far, so callers must look at the result first.
bool DecodeBytes(const unsigned char* p, std::uint32_t n, std::u16string* out) {
  out->clear();
  std::uint32_t i = 0;
  while (i < n) {
    unsigned char c = p[i++];
    if (c == '\r' || c == '\n') continue;
    // Only a raw tab becomes a blank. One written as a character reference is pushed as decoded
    // and stays a tab.
    if (c == '\t') {
      out->push_back(u' ');
    } else if (c == '&') {
      char16_t decoded;
      if (!DecodeEntity(p, n, &i, &decoded)) return false;
      out->push_back(decoded);
    } else if (c < 0x80) {
      out->push_back(c);
    } else {
      out->push_back(HighByteChar(c));
    }
  }
  return true;
}

bool DecodeValue(const XmlDoc* doc, const XmlNode* attr, std::u16string* out) {
  // Without the buffer only an empty value can be right, and it decodes to an empty string.
  if (attr->value_source == kXmlSourceArena ? !doc->arena : !doc->input) {
    out->clear();
    return ValueSize(attr) == 0;
  }
  return DecodeBytes(ValueBytes(doc, attr), ValueSize(attr), out);
}

// Appends the escaped form of one character.
template <class Sink>
void EscapeChar(char16_t c, Sink&& put) {
  switch (c) {
    case u'<': put("&lt;", 4); return;
    case u'>': put("&gt;", 4); return;
    case u'&': put("&amp;", 5); return;
    case u'\'': put("&apos;", 6); return;
    case u'"': put("&quot;", 6); return;
    default: break;
  }
  if (c >= 0x20 && c <= 0x7E) {
    char b = static_cast<char>(c);
    put(&b, 1);
    return;
  }
  // Everything outside printable ASCII becomes a reference of exactly eight bytes: 0x00E9 gives
  // "&#x00E9;". The output thus does not depend on the code page, and tabs and line breaks survive
  // a later read. A surrogate pair becomes two references, which DecodeEntity turns back one by
  // one.
  static const char kHex[] = "0123456789ABCDEF";
  char ref[8] = {'&', '#', 'x', kHex[(c >> 12) & 15], kHex[(c >> 8) & 15], kHex[(c >> 4) & 15],
                 kHex[c & 15], ';'};
  put(ref, 8);
}

// Reserves room for `size` more bytes; the arena grows in 4096-byte steps.
bool ArenaReserve(XmlDoc* doc, std::uint64_t size) {
  // A document loaded read-only has no arena, so its attributes cannot be set. This call only
  // makes room; SetAttrEscaped moves the position.
  if (!doc->arena) return false;
  // Summed in 64 bits so that a large size cannot wrap around and seem to fit.
  std::uint64_t need = static_cast<std::uint64_t>(doc->arena_position) + size;
  if (need <= doc->arena_capacity) return true;
  if (!doc->arena_growable || need > kXmlMaxText) {
    doc->arena_overflow = 1;
    return false;
  }
  // Rounds up to a whole step: with steps of 4096, a need of 5000 gives 8192.
  std::uint64_t capacity = (need + kXmlArenaStep - 1) / kXmlArenaStep * kXmlArenaStep;
  if (capacity > kXmlMaxText) capacity = kXmlMaxText;
  // Kept in a second pointer because a failed realloc leaves the old block valid and still owned
  // by the document.
  char* grown = static_cast<char*>(std::realloc(doc->arena, capacity));
  if (!grown) {
    doc->arena_overflow = 1;
    return false;
  }
  doc->arena = grown;
  doc->arena_capacity = static_cast<std::uint32_t>(capacity);
  return true;
}

// Points the attribute (created and appended last when missing) at the
// escaped bytes, appended to the arena.
int SetAttrEscaped(XmlDoc* doc, XmlNode* node, const char16_t* name, const char* bytes,
                   std::uint32_t size) {
  if (!doc || !IsElement(node) || !IsValidName(name)) return 1;
  // The bytes may lie in this arena (a copy within one document); growing
  // it moves them.
  bool own = doc->arena && size && bytes >= doc->arena && bytes < doc->arena + doc->arena_capacity;
  std::uint32_t own_offset = own ? static_cast<std::uint32_t>(bytes - doc->arena) : 0;
  // Room is made before the tree is touched, so a full arena leaves the attribute as it was.
  if (!ArenaReserve(doc, size)) return 1;
  if (own) bytes = doc->arena + own_offset;
  XmlNode** append = nullptr;
  // Found regardless of case, so an existing attribute keeps the spelling it was created with.
  XmlNode* attr = XmlNodeFindAttr(node, name, nullptr, &append);
  if (!attr) {
    attr = NewNode(kXmlAttribute, name, Length16(name));
    if (!attr) return 1;
    attr->parent = node;
    *append = attr;
  }
  std::uint32_t start = doc->arena_position;
  if (size) std::memcpy(doc->arena + start, bytes, size);
  doc->arena_position += size;
  doc->arena_end = doc->arena_position;
  // Only the range is changed. The bytes of an earlier value stay in the arena unused until the
  // document is freed.
  attr->value_source = kXmlSourceArena;
  attr->value_start = static_cast<std::int32_t>(start);
  attr->value_end = start + size;
  return 0;
}

// ---------------------------------------------------------------------------
// Parser

class Parser {
 public:
  explicit Parser(XmlDoc* doc) : doc_(doc) {}

  // One item after the blanks; links a new node into *link under parent.
  int ParseItem(XmlNode* parent, XmlNode** link, int depth) {
    // ParseElement calls back here for everything up to its end tag, so attributes, child elements
    // and closing marks all arrive as return codes in one switch. Each turn either returns or has
    // passed over a prolog.
    while (true) {
      SkipBlanks();
      int c = Next();
      if (c < 0) return kXmlError;
      if (c == '<') {
        int d = Peek();
        if (d == '?') {
          Next();
          if (!ParseProlog()) return kXmlError;
          continue;
        }
        if (d == '/') {
          Next();
          char16_t name[kXmlNameCapacity];
          std::size_t length;
          // The closing ">" is only peeked at and stays unread. The enclosing element's next call
          // returns it as kXmlTagEnd, which is passed over there.
          if (!ReadName(-1, name, &length) || !EndsElementName(Peek())) return kXmlError;
          return kXmlEndTag;
        }
        return ParseElement(parent, link, depth);
      }
      if (c == '/') {
        // The short form of an end: unlike the long form, it takes its ">" at once.
        if (Next() != '>') return kXmlError;
        return kXmlEndTag;
      }
      if (c == '>') return kXmlTagEnd;
      // Whatever is left must start an attribute, so text between tags is an error unless it reads
      // as one. Comments and CDATA sections fail earlier, in ReadElement's name check, because "!"
      // is no name character.
      return ParseAttribute(c, parent, link);
    }
  }

 private:
  // The next character with CR and LF dropped and tab read as a blank; -1
  // at the end.
  int Peek() {
    // The cursor moves past line breaks even when only peeking, so a name broken over two lines
    // reads as one word. Bytes from 0x80 up come back as 128 to 255 and cannot be mistaken for the
    // -1 of the end.
    while (doc_->input_cursor < doc_->input_length) {
      unsigned char c = static_cast<unsigned char>(doc_->input[doc_->input_cursor]);
      if (c == '\r' || c == '\n') {
        ++doc_->input_cursor;
        continue;
      }
      return c == '\t' ? ' ' : c;
    }
    return -1;
  }
  int Next() {
    int c = Peek();
    if (c >= 0) ++doc_->input_cursor;
    return c;
  }
  void SkipBlanks() {
    while (Peek() == ' ') Next();
  }
  // A slash directly after the name is not accepted, so the short form of an element needs a blank
  // before it. The end of the input fails here too.
  static bool EndsElementName(int c) { return c == ' ' || c == '>'; }

  // Reads name characters (the first one already taken when `first` >= 0).
  // Stops before the first other character; fails on an empty or too long
  // name.
  bool ReadName(int first, char16_t* name, std::size_t* length) {
    std::size_t n = 0;
    if (first >= 0) {
      if (!IsNameChar(first)) return false;
      name[n++] = static_cast<char16_t>(first);
    }
    while (true) {
      int c = Peek();
      if (c < 0 || !IsNameChar(c)) break;
      // Checked before storing, which leaves the last place for the closing zero.
      if (n >= static_cast<std::size_t>(kNameMax)) return false;
      name[n++] = static_cast<char16_t>(c);
      Next();
    }
    if (n == 0) return false;
    name[n] = 0;
    *length = n;
    return true;
  }

  bool ExpectWordIgnoringCase(const char* word) {
    for (; *word; ++word) {
      int c = Next();
      if (c < 0 || FoldAscii(static_cast<char16_t>(c)) != FoldAscii(static_cast<char16_t>(*word)))
        return false;
    }
    return true;
  }

  // After "<?": xml, a blank, version, "=", then "1.0" in quotes, "?" and
  // ">", each of those optionally after blanks.
  bool ParseProlog() {
    if (!ExpectWordIgnoringCase("xml")) return false;
    if (Peek() != ' ') return false;
    SkipBlanks();
    if (!ExpectWordIgnoringCase("version")) return false;
    if (Next() != '=') return false;
    // Nothing may stand between the version and the "?", so a prolog with an encoding declaration
    // makes the parse fail.
    for (const char* rest : {"\"", "1.0", "\"", "?", ">"}) {
      SkipBlanks();
      for (const char* p = rest; *p; ++p)
        if (Next() != *p) return false;
    }
    return true;
  }

  int ParseElement(XmlNode* parent, XmlNode** link, int depth) {
    char16_t name[kXmlNameCapacity];
    std::size_t length;
    if (!ReadName(-1, name, &length) || !EndsElementName(Peek())) return kXmlError;
    // Bounds the recursion here, and with it that of FreeList and Writer::Element. The root comes
    // in with depth 0, so kXmlMaxDepth levels fit, the same number that XmlNodeAddChild allows.
    if (depth >= kXmlMaxDepth) return kXmlError;
    XmlNode* element = NewNode(kXmlElement, name, length);
    if (!element) return kXmlError;
    // Linked before its content is parsed, so that after an error the finished part still hangs on
    // the tree and is freed with it.
    element->parent = parent;
    *link = element;
    XmlNode** child_link = &element->first_child;
    while (true) {
      int code = ParseItem(element, child_link, depth + 1);
      switch (code) {
        case kXmlElement:
        case kXmlAttribute:
          // Moves on only when a node was linked; after a tag end the link still points at the
          // empty place.
          child_link = &(*child_link)->next_sibling;
          break;
        case kXmlEndTag:
          return kXmlElement;
        case kXmlTagEnd:
          break;
        // The end of the input lands here as well: an element that is never closed is an error.
        default:
          return kXmlError;
      }
    }
  }

  int ParseAttribute(int first, XmlNode* parent, XmlNode** link) {
    char16_t name[kXmlNameCapacity];
    std::size_t length;
    // "=" must follow the name directly; blanks are allowed only after it. Values in single quotes
    // are refused.
    if (!ReadName(first, name, &length) || Next() != '=') return kXmlError;
    SkipBlanks();
    if (Next() != '"') return kXmlError;
    std::uint32_t start = doc_->input_cursor;
    // Raw bytes up to the closing quote; CR and LF stay in the range and are
    // dropped when the value is decoded.
    const void* quote = std::memchr(doc_->input + start, '"', doc_->input_length - start);
    if (!quote) return kXmlError;
    std::uint32_t end = static_cast<std::uint32_t>(static_cast<const char*>(quote) - doc_->input);
    doc_->input_cursor = end + 1;
    XmlNode* attr = NewNode(kXmlAttribute, name, length);
    if (!attr) return kXmlError;
    attr->parent = parent;
    // The range leaves out both quotes and is not decoded here. A bad entity therefore passes the
    // parse and shows only when the value is read or the document written.
    attr->value_source = kXmlSourceInput;
    attr->value_start = static_cast<std::int32_t>(start);
    attr->value_end = end;
    *link = attr;
    return kXmlAttribute;
  }

  XmlDoc* doc_;
};

// Parses the top item of the document's input into the holder. Anything
// but an element is dropped; its code is returned.
int ParseTop(XmlDoc* doc) {
  doc->input_cursor = 0;
  Parser parser(doc);
  XmlNode* top = nullptr;
  int code = parser.ParseItem(&doc->holder, &top, 0);
  // An element is kept even when the code is an error, so a failed parse can leave a partial tree.
  // XmlDocClear must remove it before the document can be parsed again.
  if (top && top->kind == kXmlElement) {
    doc->holder.first_child = top;
  } else if (top) {
    FreeList(top);
  }
  return code;
}

// ---------------------------------------------------------------------------
// Serializer

class Writer {
 public:
  explicit Writer(XmlDoc* doc) : doc_(doc) {}

  void Put(const char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (doc_->output_position < doc_->output_capacity) {
        doc_->output[doc_->output_position++] = bytes[i];
      } else {
        doc_->output_overflow = 1;
      }
      // Counting goes on past the end so a failed call knows the size needed.
      if (doc_->output_count < UINT32_MAX) ++doc_->output_count;
    }
  }
  void Put(const char* text) { Put(text, std::strlen(text)); }
  void PutName(const char16_t* name) {
    for (; *name; ++name) {
      // Loses nothing, since names hold only ASCII letters, digits and underscores.
      char b = static_cast<char>(*name);
      Put(&b, 1);
    }
  }
  void Indent(int depth) {
    for (int i = 0; i < depth; ++i) Put(" ", 1);
  }

  // Goes over the children twice, attributes for the start tag and then elements, so attributes
  // come first whatever their order in the list. Returns false as soon as a value does not decode.
  bool Element(const XmlNode* element, int depth) {
    Indent(depth);
    Put("<", 1);
    PutName(element->name);
    bool has_attributes = false, has_elements = false;
    std::u16string value;
    for (const XmlNode* c = element->first_child; c; c = c->next_sibling) {
      if (c->kind != kXmlAttribute) {
        has_elements = true;
        continue;
      }
      has_attributes = true;
      // Decoded and escaped again rather than copied, so the output has one form: raw high bytes
      // become references, and raw line breaks are gone.
      if (!DecodeValue(doc_, c, &value)) return false;
      Put(" ", 1);
      PutName(c->name);
      Put("=\"", 2);
      for (char16_t ch : value) EscapeChar(ch, [this](const char* b, std::size_t n) { Put(b, n); });
      Put("\"", 1);
    }
    // The short form is used only with attributes and no child elements. An element with neither
    // gets a start and an end tag on two lines.
    if (has_attributes && !has_elements) {
      Put(" />\n");
      return true;
    }
    Put(">\n", 2);
    for (const XmlNode* c = element->first_child; c; c = c->next_sibling) {
      if (c->kind == kXmlElement && !Element(c, depth + 1)) return false;
    }
    Indent(depth);
    Put("</", 2);
    PutName(element->name);
    Put(">\n", 2);
    return true;
  }

 private:
  XmlDoc* doc_;
};

// Serializes into the given buffer (growable: a std::string the caller
// owns). 0 on success, 1 when a value does not decode. The output fields
// are reset afterwards so no caller's buffer is remembered.
int Serialize(XmlDoc* doc, XmlNode* root, char* buffer, std::uint32_t capacity) {
  doc->output = buffer;
  doc->output_position = 0;
  doc->output_count = 0;
  // Without a buffer nothing is stored but everything is counted, so the same walk measures the
  // size. Too little room is not a failure here; XmlDocWrite judges it by the count.
  doc->output_capacity = buffer ? capacity : 0;
  doc->output_overflow = 0;
  doc->output_growable = 0;
  Writer writer(doc);
  writer.Put("<?xml version=\"1.0\"?>\n");
  bool ok = !root || writer.Element(root, 0);
  doc->output = nullptr;
  doc->output_capacity = 0;
  return ok ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Copy

int CopyInto(XmlDoc* doc, XmlNode* destination, XmlDoc* other, XmlNode* source) {
  // Elements are always appended, next to any of the same name, while an attribute replaces the
  // destination's attribute of that name.
  for (XmlNode* c = source->first_child; c; c = c->next_sibling) {
    if (c->kind == kXmlAttribute) {
      // A repeated name is never read (look-ups take the first), and copying
      // it would overwrite the first one's value.
      if (XmlNodeFindAttr(source, c->name, nullptr, nullptr) != c) continue;
      // The escaped bytes are taken over as they are: decoding them later
      // gives the same value as in the other document.
      const char* bytes = "";
      // An empty value needs no buffer, so it copies even when the other document has none.
      std::uint32_t size = ValueSize(c);
      if (size) {
        if (c->value_source == kXmlSourceArena ? !other->arena : !other->input) return 1;
        bytes = reinterpret_cast<const char*>(ValueBytes(other, c));
      }
      if (SetAttrEscaped(doc, destination, c->name, bytes, size) != 0) return 1;
    } else if (c->kind == kXmlElement) {
      XmlNode* child = XmlNodeAddChild(destination, c->name);
      if (!child || CopyInto(doc, child, other, c) != 0) return 1;
    }
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Documents

XmlDoc* XmlDocCreate() {
  XmlDoc* doc = new (std::nothrow) XmlDoc{};
  if (!doc) return nullptr;
  doc->arena = static_cast<char*>(std::malloc(kXmlArenaStep));
  if (!doc->arena) {
    delete doc;
    return nullptr;
  }
  doc->arena_capacity = kXmlArenaStep;
  doc->arena_growable = 1;
  // Marked as an element so that XmlNodeAddChild accepts the holder as the parent of the root.
  doc->holder.kind = kXmlElement;
  return doc;
}

// Only reads the bytes in; XmlDocParseInput builds the tree. A writable document creates a missing
// file and gets an arena, a read-only one gets neither. The file stays open until the document is
// freed.
XmlDoc* XmlDocLoadFile(const char16_t* path, int writable) {
  if (!path) return nullptr;
  win::HANDLE file = writable
      ? win::CreateFileW(path, win::GENERIC_READ | win::GENERIC_WRITE, win::FILE_SHARE_READ,
                         nullptr, win::OPEN_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, 0)
      : win::CreateFileW(path, win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                         win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, 0);
  if (file == win::INVALID_HANDLE_VALUE || file == 0) return nullptr;
  XmlDoc* doc = writable ? XmlDocCreate() : new (std::nothrow) XmlDoc{};
  if (!doc) {
    win::CloseHandle(file);
    return nullptr;
  }
  doc->holder.kind = kXmlElement;
  // From here on the document owns the handle, so the failures below need only XmlDocFree.
  doc->file = file;
  doc->writable = writable ? 1 : 0;
  win::LARGE_INTEGER file_size{};
  if (!win::GetFileSizeEx(file, &file_size) || file_size.QuadPart < 0 ||
      file_size.QuadPart > kXmlMaxText) {
    XmlDocFree(doc);
    return nullptr;
  }
  std::uint32_t low = static_cast<std::uint32_t>(file_size.QuadPart);
  // At least one byte, because malloc may answer null for zero and an empty file would then look
  // like a lack of memory.
  char* input = static_cast<char*>(std::malloc(low ? low : 1));
  if (!input) {
    XmlDocFree(doc);
    return nullptr;
  }
  doc->input = input;
  doc->input_owned = 1;
  std::uint32_t done = 0;
  while (done < low) {
    win::DWORD read = 0;
    // A read may deliver less than was asked for, hence the loop. Zero bytes before the expected
    // size counts as a failure, or the loop would never end.
    if (!win::ReadFile(file, input + done, low - done, &read, nullptr) || read == 0) {
      XmlDocFree(doc);
      return nullptr;
    }
    done += read;
  }
  doc->input_length = low;
  return doc;
}

// Returns the code of the top item, so success is kXmlElement, not 0 as in XmlDocParse.
int XmlDocParseInput(XmlDoc* doc) {
  if (!doc || XmlDocRoot(doc) || doc->holder.first_child) return kXmlError;
  if (!doc->input) return kXmlError;
  return ParseTop(doc);
}

// The text is not copied: the caller must keep it unchanged as long as parsed values are read. A
// negative length means that it ends in zero. A document with content is refused, since its nodes'
// offsets would then point into the new text.
int XmlDocParse(XmlDoc* doc, const char* text, std::int32_t length) {
  if (!doc || !text || doc->holder.first_child) return 1;
  std::size_t n = length < 0 ? std::strlen(text) : static_cast<std::size_t>(length);
  if (n > kXmlMaxText) return 1;
  if (doc->input_owned) std::free(const_cast<char*>(doc->input));
  doc->input = text;
  doc->input_owned = 0;
  doc->input_length = static_cast<std::uint32_t>(n);
  return ParseTop(doc) == kXmlElement ? 0 : 1;
}

XmlNode* XmlDocRoot(XmlDoc* doc) {
  if (!doc) return nullptr;
  XmlNode* first = doc->holder.first_child;
  return IsElement(first) ? first : nullptr;
}

XmlNode* XmlDocCreateRoot(XmlDoc* doc, const char16_t* name) {
  if (!doc || doc->holder.first_child) return nullptr;
  return XmlNodeAddChild(&doc->holder, name);
}

// `*size` is the buffer's room on entry and the needed size, closing zero included, on return. For
// 100 bytes of text it becomes 101, and a buffer of 100 gives 2. A null buffer also gives 2, which
// is how to ask for the size; after a 1, `*size` is unchanged. Without any root only the prolog is
// written.
int XmlDocWrite(XmlDoc* doc, XmlNode* root, char* buffer, std::uint32_t* size) {
  if (!doc || !size) return 1;
  if (!root) root = XmlDocRoot(doc);
  if (root && root->kind != kXmlElement) return 1;
  std::uint32_t capacity = buffer ? *size : 0;
  if (Serialize(doc, root, buffer, capacity) != 0) return 1;
  std::uint64_t need = static_cast<std::uint64_t>(doc->output_count) + 1;
  if (need > UINT32_MAX) return 1;
  *size = static_cast<std::uint32_t>(need);
  if (!buffer || need > capacity) return 2;
  buffer[doc->output_count] = 0;
  return 0;
}

// Frees the document whatever the result, so the caller must not use it or its nodes afterwards.
int XmlDocSaveFile(XmlDoc* doc) {
  if (!doc) return 1;
  int result = 1;
  if (doc->writable && doc->file) {
    std::uint32_t need = 0;
    if (XmlDocWrite(doc, nullptr, nullptr, &need) == 2) {
      // The whole text is built in memory first, so a value that does not decode or a lack of
      // memory leaves the file as it was.
      char* text = static_cast<char*>(std::malloc(need));
      std::uint32_t size = need;
      if (text && XmlDocWrite(doc, nullptr, text, &size) == 0) {
        std::uint32_t length = size - 1;
        win::DWORD written = 0;
        // Written over the old content from the start and then cut: when 500 bytes shrink to 300,
        // SetEndOfFile drops the other 200.
        if (win::SetFilePointer(doc->file, 0, nullptr, win::FILE_BEGIN) == 0 &&
            win::WriteFile(doc->file, text, length, &written, nullptr) && written == length &&
            win::SetEndOfFile(doc->file)) {
          result = 0;
        }
      }
      std::free(text);
    }
  }
  XmlDocFree(doc);
  return result;
}

void XmlDocFree(XmlDoc* doc) {
  if (!doc) return;
  XmlDocClear(doc);
  if (doc->file) win::CloseHandle(doc->file);
  // Text handed to XmlDocParse stays the caller's; only a buffer read from a file is freed.
  if (doc->input_owned) std::free(const_cast<char*>(doc->input));
  std::free(doc->arena);
  delete doc;
}

// Drops the nodes but keeps the input, the file and the arena, whose used space is not given back.
void XmlDocClear(XmlDoc* doc) {
  if (!doc) return;
  XmlNodeFreeChildren(&doc->holder);
}

// ---------------------------------------------------------------------------
// Nodes

XmlNode* XmlNodeAddChild(XmlNode* node, const char16_t* name) {
  // Does not look for an existing child, so names may repeat.
  if (!IsElement(node) || !IsValidName(name)) return nullptr;
  if (DepthOf(node) >= kXmlMaxDepth) return nullptr;
  XmlNode* child = NewNode(kXmlElement, name, Length16(name));
  if (!child) return nullptr;
  child->parent = node;
  *LastLink(node) = child;
  return child;
}

XmlNode* XmlNodeNextChild(XmlNode* node, XmlNode** cursor, XmlNode*** append_link) {
  if (!node) return nullptr;
  // A null cursor starts at the first child. At the end the cursor becomes null again, so one more
  // call would start over.
  XmlNode** link = (cursor && *cursor) ? &(*cursor)->next_sibling : &node->first_child;
  XmlNode* next = *link;
  if (cursor) *cursor = next;
  // At the end `link` already is the place to append; otherwise it has to be searched for.
  if (append_link) *append_link = next ? LastLink(node) : link;
  return next;
}

namespace {
XmlNode* FindKind(XmlNode* node, int kind, const char16_t* name, XmlNode** cursor,
                  XmlNode*** append_link) {
  if (!node || !name) return nullptr;
  // Resumes after the cursor's node, which must still be in the list. When nothing is found the
  // cursor keeps its value, unlike in XmlNodeNextChild, and only then is the append link set.
  XmlNode** link = (cursor && *cursor) ? &(*cursor)->next_sibling : &node->first_child;
  for (; *link; link = &(*link)->next_sibling) {
    XmlNode* c = *link;
    if (c->kind == kind && NameEquals(c->name, name)) {
      if (cursor) *cursor = c;
      return c;
    }
  }
  if (append_link) *append_link = link;
  return nullptr;
}

// Kind 0 counts attributes and elements together.
std::uint32_t CountKind(const XmlNode* node, int kind) {
  std::uint32_t n = 0;
  if (!node) return 0;
  for (const XmlNode* c = node->first_child; c; c = c->next_sibling)
    if (kind == 0 || c->kind == kind) ++n;
  return n;
}
}  // namespace

XmlNode* XmlNodeFindChild(XmlNode* node, const char16_t* name, XmlNode** cursor) {
  return FindKind(node, kXmlElement, name, cursor, nullptr);
}

XmlNode* XmlNodeFindAttr(XmlNode* node, const char16_t* name, XmlNode** cursor,
                         XmlNode*** append_link) {
  return FindKind(node, kXmlAttribute, name, cursor, append_link);
}

std::uint32_t XmlNodeChildCount(const XmlNode* node) { return CountKind(node, 0); }
std::uint32_t XmlNodeAttrCount(const XmlNode* node) { return CountKind(node, kXmlAttribute); }
std::uint32_t XmlNodeElementCount(const XmlNode* node) { return CountKind(node, kXmlElement); }

XmlNode* XmlNodeChildAt(XmlNode* node, std::uint32_t index) {
  if (!node) return nullptr;
  // Attributes count as children here too; an index past the end gives null.
  XmlNode* c = node->first_child;
  while (c && index--) c = c->next_sibling;
  return c;
}

int XmlNodeGetAttr(XmlDoc* doc, XmlNode* node, const char16_t* name, char16_t* buffer,
                   std::uint32_t* capacity) {
  if (!doc || !capacity) return 1;
  XmlNode* attr = XmlNodeFindAttr(node, name, nullptr, nullptr);
  if (!attr) return 1;
  std::u16string value;
  if (!DecodeValue(doc, attr, &value)) return 1;
  std::uint64_t need = static_cast<std::uint64_t>(value.size()) + 1;
  if (need > UINT32_MAX) return 1;
  // Sizes are in characters with the closing zero: "abc" needs 4. A null buffer asks for the size
  // and gives 0. Too small a buffer gives 1, as a missing attribute does, but only the former
  // raises `*capacity`.
  if (!buffer) {
    *capacity = static_cast<std::uint32_t>(need);
    return 0;
  }
  if (need > *capacity) {
    *capacity = static_cast<std::uint32_t>(need);
    return 1;
  }
  if (!value.empty()) std::memcpy(buffer, value.data(), value.size() * sizeof(char16_t));
  buffer[value.size()] = 0;
  *capacity = static_cast<std::uint32_t>(need);
  return 0;
}

int XmlNodePutAttr(XmlDoc* doc, XmlNode* node, const char16_t* name, const char16_t* text) {
  if (!doc || !text) return 1;
  std::string escaped;
  for (const char16_t* p = text; *p; ++p) {
    EscapeChar(*p, [&escaped](const char* b, std::size_t n) { escaped.append(b, n); });
    // Checked inside the loop, so the string passes the limit by a few bytes at most and its size
    // fits the cast below.
    if (escaped.size() > kXmlMaxText) return 1;
  }
  return SetAttrEscaped(doc, node, name, escaped.data(), static_cast<std::uint32_t>(escaped.size()));
}

void XmlNodeFreeChildren(XmlNode* node) {
  if (!node) return;
  FreeList(node->first_child);
  // Cleared because the list is gone; a later append would otherwise write into freed nodes.
  node->first_child = nullptr;
}

// ---------------------------------------------------------------------------
// Look-ups by name and attribute, and paths

XmlNode* XmlFindChildWithAttr(XmlDoc* doc, XmlNode* node, const char16_t* element,
                              const char16_t* attribute, const char16_t* value) {
  if (!doc || !node || !element || !attribute || !value) return nullptr;
  // The buffer of 50 includes the closing zero, so values of up to 49 characters can be matched. A
  // longer value in the tree makes XmlNodeGetAttr fail and so is no match.
  if (Length16(value) >= kMatchValueCapacity) return nullptr;
  XmlNode* cursor = nullptr;
  while (XmlNode* child = XmlNodeFindChild(node, element, &cursor)) {
    char16_t buffer[kMatchValueCapacity];
    std::uint32_t capacity = kMatchValueCapacity;
    if (XmlNodeGetAttr(doc, child, attribute, buffer, &capacity) == 0 && NameEquals(buffer, value))
      return child;
  }
  return nullptr;
}

XmlNode* XmlGetChildWithAttr(XmlDoc* doc, XmlNode* node, const char16_t* element,
                             const char16_t* attribute, const char16_t* value, int mode) {
  if (mode == kXmlFind || mode == kXmlFindOrCreate) {
    XmlNode* found = XmlFindChildWithAttr(doc, node, element, attribute, value);
    if (found || mode == kXmlFind) return found;
  } else if (mode != kXmlCreate && mode != kXmlCreateNew) {
    return nullptr;
  }
  // The create modes arrive here without the checks made by the search.
  if (!doc || !value) return nullptr;
  XmlNode* child = XmlNodeAddChild(node, element);
  if (!child) return nullptr;
  if (XmlNodePutAttr(doc, child, attribute, value) != 0) {
    // Undone, so that no child stays behind without the attribute that identifies it.
    RemoveNode(child);
    return nullptr;
  }
  return child;
}

XmlNode* XmlChildFind(XmlDoc* doc, XmlNode* node, const char16_t* step, int mode) {
  if (!doc || !node || !step) return nullptr;
  std::u16string_view s(step);
  std::size_t semicolon = s.find(u';');
  if (semicolon != std::u16string_view::npos) {
    if (s.size() > kStepMax) s = s.substr(0, kStepMax);
    // "item;id=7" means an element item whose id is 7. The first "=" after the semicolon splits,
    // so the value may itself contain "=" or ";".
    std::size_t equals = s.find(u'=', semicolon + 1);
    if (equals == std::u16string_view::npos) return nullptr;
    std::u16string element(s.substr(0, semicolon));
    std::u16string attribute(s.substr(semicolon + 1, equals - semicolon - 1));
    std::u16string value(s.substr(equals + 1));
    return XmlGetChildWithAttr(doc, node, element.c_str(), attribute.c_str(), value.c_str(), mode);
  }
  switch (mode) {
    case kXmlFind:
      return XmlNodeFindChild(node, step, nullptr);
    case kXmlFindOrCreate:
      if (XmlNode* found = XmlNodeFindChild(node, step, nullptr)) return found;
      return XmlNodeAddChild(node, step);
    // Both create modes add a child without looking for one.
    case kXmlCreate:
    case kXmlCreateNew:
      return XmlNodeAddChild(node, step);
    default:
      return nullptr;
  }
}

// Steps are separated by backslashes, and a null node means the root, whose own name is not part
// of the path. The mode holds for each step: a create mode makes a new element at every level.
// Elements made before a later step fails stay in the tree.
XmlNode* XmlPathFind(XmlDoc* doc, XmlNode* node, const char16_t* path, int mode) {
  if (!doc || !path) return nullptr;
  if (!node) node = XmlDocRoot(doc);
  if (!node) return nullptr;
  std::u16string_view rest(path);
  while (true) {
    std::size_t slash = rest.find(u'\\');
    if (slash == std::u16string_view::npos) {
      // The path was empty or ended in a backslash.
      if (rest.empty()) return nullptr;
      std::u16string step(rest);
      return XmlChildFind(doc, node, step.c_str(), mode);
    }
    // An empty step is refused, and so is one over 50 characters; the last step does not pass this
    // test. Since backslashes are split off first, a matched value cannot contain one.
    if (slash == 0 || slash > kPathStepMax) return nullptr;
    std::u16string step(rest.substr(0, slash));
    node = XmlChildFind(doc, node, step.c_str(), mode);
    if (!node) return nullptr;
    rest = rest.substr(slash + 1);
  }
}

XmlNode* XmlAddCopy(XmlDoc* doc, XmlNode* node, const char16_t* step, XmlDoc* other,
                    XmlNode* other_node, int mode) {
  if (!doc || !other || !other_node) return nullptr;
  XmlNode* element = XmlChildFind(doc, node, step, mode);
  if (!element) return nullptr;
  // When the copy fails the element itself stays, without children.
  if (XmlCopyChildren(doc, element, other, other_node) != 0) return nullptr;
  return element;
}

int XmlCopyChildren(XmlDoc* doc, XmlNode* destination, XmlDoc* other, XmlNode* source) {
  if (!doc || !IsElement(destination) || !other || !source) return 1;
  // A copy into the source's own subtree would never end.
  for (XmlNode* p = destination; p; p = p->parent)
    if (p == source) return 1;
  // A failed copy leaves the destination empty rather than half filled, so what it held before the
  // call goes as well.
  if (CopyInto(doc, destination, other, source) != 0) {
    XmlNodeFreeChildren(destination);
    return 1;
  }
  return 0;
}

}  // namespace orvex
