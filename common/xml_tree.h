// A small in-memory XML tree with its own parser and serializer: elements
// and attributes only, 8-bit text, attribute values kept in their escaped
// form (in the input text or in the document's value arena) and decoded when
// read. Every document the system exchanges or stores is one of these.
//
// Dialect: an optional prolog <?xml version="1.0"?>; names of A-Z, a-z, 0-9
// and "_", at most 49 characters; values in double quotes; an empty element
// needs a blank before "/>"; end-tag names are not checked; one root, the
// rest of the text is ignored. Tab reads as a blank, raw CR and LF are
// dropped. Entities &lt; &gt; &amp; &apos; &quot; (any case) and &#n; &#xh;
// (up to U+FFFF). Raw bytes 0x80-0xFF are system code page (CP1251) text.
// The writer escapes every character outside 0x20-0x7E, so what it writes
// is pure ASCII.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

namespace orvex {

// Item codes of the parser; also the node kinds 5 and 6.
constexpr int kXmlError = 1;
constexpr int kXmlElement = 5;
constexpr int kXmlAttribute = 6;
constexpr int kXmlEndTag = 7;
constexpr int kXmlTagEnd = 8;  // a lone ">"

// Value sources.
constexpr std::uint32_t kXmlSourceInput = 0;
constexpr std::uint32_t kXmlSourceArena = 1;

// Modes of the look-ups that may create.
constexpr int kXmlCreate = 1;
constexpr int kXmlCreateNew = 2;
constexpr int kXmlFind = 3;
constexpr int kXmlFindOrCreate = 4;

constexpr int kXmlNameCapacity = 50;  // 49 characters and a terminator
// Deepest element nesting the parser accepts and a tree may have.
constexpr int kXmlMaxDepth = 256;
// Largest input text and value arena (value offsets are 31-bit).
constexpr std::uint32_t kXmlMaxText = 0x7FFFFFFFu;
constexpr std::uint32_t kXmlArenaStep = 4096;

struct XmlNode {
  std::int32_t kind;  // kXmlElement or kXmlAttribute
  char16_t name[kXmlNameCapacity];
  std::uint32_t value_source;  // kXmlSourceInput or kXmlSourceArena
  std::int32_t value_start;    // escaped value bytes [start, end) in the source
  std::uint32_t value_end;
  XmlNode* first_child;  // attributes and elements in one list, in creation order
  XmlNode* next_sibling;
  XmlNode* parent;
};

struct XmlDoc {
  win::HANDLE file;  // 0 for a document made in memory
  const char* input;
  std::uint32_t input_owned;
  std::uint32_t input_cursor;
  std::uint32_t input_length;
  char* arena;  // null: read-only document, values cannot be set
  std::uint32_t arena_position;
  std::uint32_t arena_end;
  std::uint32_t arena_capacity;
  std::uint32_t arena_overflow;
  std::uint32_t arena_growable;
  char* output;  // valid only during one serialization
  std::uint32_t output_position;
  std::uint32_t output_count;
  std::uint32_t output_capacity;
  std::uint32_t output_overflow;
  std::uint32_t output_growable;
  std::uint32_t writable;
  XmlNode holder;  // its first child is the root element
};

// An empty document with a 4096-byte growable arena, or null.
XmlDoc* XmlDocCreate();

// Opens and reads the whole file into the document's own input (not parsed
// yet). Writable: read/write access, shared for reading, created when
// missing, with an arena; the file stays open for XmlDocSaveFile. Otherwise
// read-only, existing, shared for reading, no arena. Null on any failure.
XmlDoc* XmlDocLoadFile(const char16_t* path, int writable);

// Parses the loaded input. 1 on error or when the document already has a
// root; else the code of the top item (kXmlElement for a document).
int XmlDocParseInput(XmlDoc* doc);

// Parses text the caller keeps alive as long as the document (not copied);
// length -1: up to the zero byte. 0 on success; 1 when the document already
// had a root, on a parse error, or when the text does not start with an
// element (after an optional prolog). Only the first root is read. After an
// error the partial tree stays and is freed with the document.
int XmlDocParse(XmlDoc* doc, const char* text, std::int32_t length);

XmlNode* XmlDocRoot(XmlDoc* doc);

// A new root element; null when there is one already or the name is not valid.
XmlNode* XmlDocCreateRoot(XmlDoc* doc, const char16_t* name);

// Serializes the prolog and the tree of `root` (null: the document's root)
// into `buffer` (8-bit). 0: written, *size = length + 1. 2: buffer null or
// too small, *size = the size needed. 1: a value does not decode.
int XmlDocWrite(XmlDoc* doc, XmlNode* root, char* buffer, std::uint32_t* size);

// For a writable document: serializes it and rewrites its file from the
// start, truncating the rest. Always frees the document. 0 on success, 1 on
// failure (also for a document that is not writable).
int XmlDocSaveFile(XmlDoc* doc);

// Closes the file and frees input, arena, tree and document. Null is ignored.
void XmlDocFree(XmlDoc* doc);

// Frees the whole tree; the document stays usable.
void XmlDocClear(XmlDoc* doc);

// A new element appended as the last child; null when the name is not
// valid, the node is not an element, the tree would nest deeper than
// kXmlMaxDepth, or memory runs out.
XmlNode* XmlNodeAddChild(XmlNode* node, const char16_t* name);

// Iterates all children (attributes and elements) in order. *cursor is null
// to start and the last child returned after; null at the end. When given,
// *append_link is set to the link a new last child would be stored in.
XmlNode* XmlNodeNextChild(XmlNode* node, XmlNode** cursor, XmlNode*** append_link);

// The next child element with the name (ignoring case) after *cursor (null
// cursor or null *cursor: from the start); *cursor is set to it.
XmlNode* XmlNodeFindChild(XmlNode* node, const char16_t* name, XmlNode** cursor);

// As XmlNodeFindChild for attributes; *append_link as in XmlNodeNextChild
// when none is found.
XmlNode* XmlNodeFindAttr(XmlNode* node, const char16_t* name, XmlNode** cursor,
                         XmlNode*** append_link);

std::uint32_t XmlNodeChildCount(const XmlNode* node);    // attributes and elements
std::uint32_t XmlNodeAttrCount(const XmlNode* node);     // attributes
std::uint32_t XmlNodeElementCount(const XmlNode* node);  // elements
// The child at the index in the list XmlNodeChildCount counts; null past it.
XmlNode* XmlNodeChildAt(XmlNode* node, std::uint32_t index);

// The decoded value of the attribute. 0: copied and terminated, *capacity =
// length + 1; a null buffer only sets *capacity to that. 1: missing, does not
// decode, or does not fit (then *capacity = the size needed, buffer untouched).
int XmlNodeGetAttr(XmlDoc* doc, XmlNode* node, const char16_t* name, char16_t* buffer,
                   std::uint32_t* capacity);

// Sets the attribute (created and appended last when missing) to the text,
// escaped into the arena. 0, or 1 when the document has no arena, the arena
// cannot grow, or the name is not valid.
int XmlNodePutAttr(XmlDoc* doc, XmlNode* node, const char16_t* name, const char16_t* text);

// Frees every node below the node (attributes too).
void XmlNodeFreeChildren(XmlNode* node);

// The first child element of that name whose attribute equals the value,
// both ignoring case; values of 50 characters or more never match.
XmlNode* XmlFindChildWithAttr(XmlDoc* doc, XmlNode* node, const char16_t* element,
                              const char16_t* attribute, const char16_t* value);

// Mode kXmlFind, kXmlFindOrCreate, or kXmlCreate / kXmlCreateNew (a new
// element with the attribute). Other modes: null.
XmlNode* XmlGetChildWithAttr(XmlDoc* doc, XmlNode* node, const char16_t* element,
                             const char16_t* attribute, const char16_t* value, int mode);

// One path step: "NAME", or "NAME;ATTR=value" (cut to 149 characters, the
// "=" needed), by the mode as above.
XmlNode* XmlChildFind(XmlDoc* doc, XmlNode* node, const char16_t* step, int mode);

// Walks a backslash-separated path of steps from the node (null: the root),
// each by XmlChildFind with the mode. Every step but the last has 1-50
// characters; an empty last step or a missing root gives null.
XmlNode* XmlPathFind(XmlDoc* doc, XmlNode* node, const char16_t* path, int mode);

// Makes an element by one step and mode and fills it with a copy of the
// other node's attributes and child elements, values copied into this
// document's arena. Null on failure (the new element's children are freed).
XmlNode* XmlAddCopy(XmlDoc* doc, XmlNode* node, const char16_t* step, XmlDoc* other,
                    XmlNode* other_node, int mode);

// The recursive copy behind XmlAddCopy, appended below `destination`. 0 on
// success; 1 on failure, after freeing the destination's children.
int XmlCopyChildren(XmlDoc* doc, XmlNode* destination, XmlDoc* other, XmlNode* source);

}  // namespace orvex
