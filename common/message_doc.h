// Message documents: the XML shape in which settings, commands, status and
// scheduled tasks travel between the control centre, the kernel service and
// the plug-ins, and the typed NODE values they carry.
//
//   <ORVEX_COMM>
//    <ITEM NAME="GET_PLUGIN_SETTINGS" PLUGIN="6C504343">   (PLUGIN left out for id 0)
//     <DATA>
//      <NODE NAME="..." VALUE="..." TYPE="DWORD" />
//
// A scheduled-task document has SCHEDULED_TASK (PLUGIN, ACTION, DESCRIPTION)
// in place of ITEM. NODE attributes are NAME, VALUE, TYPE in this order.
#pragma once

#include <cstdint>

#include "common/xml_tree.h"

namespace orvex {

// NODE types.
constexpr int NODE_EMPTY = 0;    // a bare NODE with its NAME
constexpr int NODE_DWORD = 1;    // upper-case hexadecimal, no leading zeros
constexpr int NODE_STRING = 2;   // the text
constexpr int NODE_BINARY = 3;   // base64 of the bytes
constexpr int NODE_SUBNODE = 4;  // no VALUE; holds further NODEs
constexpr int NODE_PASS = 5;     // base64 of the scrambled UTF-16LE text

// NODE names of 64 characters or more are never found by name.
constexpr std::uint32_t kNodeNameCapacity = 64;
// FormatHex writes at most 8 digits and a terminator.
constexpr std::uint32_t kHexTextCapacity = 9;

// The handle of a message document: the document and its DATA element.
struct CommDoc {
  XmlDoc* doc;
  XmlNode* data;
};

// A new ORVEX_COMM/ITEM/DATA document; null on failure.
CommDoc* CommDocCreate(const char16_t* item_name, std::uint32_t module_id);

// 1: written into the buffer (8-bit), *size = length + 1. 0: *size = the
// size needed when the buffer is null or too small, or 0 on any other failure.
int CommDocWrite(CommDoc* comm, char* buffer, std::uint32_t* size);

void CommDocFree(CommDoc* comm);

// Parses a message document: its root, first ITEM, the ITEM's NAME into
// `item_name` (when given; failure when it does not fit; *capacity =
// length + 1) and its DATA. Without `copy` the document refers to the text,
// which must outlive it; with `copy` the ITEM is copied into a document of
// its own and the text may be freed at once. Null on any failure, with
// everything freed.
CommDoc* CommDocParse(const char* text, std::int32_t length, char16_t* item_name,
                      std::uint32_t* capacity, int copy);

// "*..." matches every name; "text*" names beginning with "text"; otherwise
// the name must equal the pattern. Case is ignored.
bool NodeNameMatch(const char16_t* pattern, const char16_t* name);

// The next NODE below `parent` (DATA or a SUBNODE) after *cursor (null to
// start) whose NAME fits in `name` (capacity in characters) and matches the
// pattern either way round (null pattern: every NODE). 1 found (*cursor, and
// *type and *node when given, set), 0 at the end.
int NodeEnum(XmlDoc* doc, XmlNode* parent, const char16_t* pattern, XmlNode** cursor,
             char16_t* name, std::uint32_t capacity, int* type, XmlNode** node);

// The first NODE with that NAME (ignoring case), or null.
XmlNode* NodeFind(XmlDoc* doc, XmlNode* parent, const char16_t* name);

// Type code 1-5 of the NODE's TYPE (ignoring case); 0 when unknown or missing.
int NodeGetType(XmlDoc* doc, XmlNode* node);

// Readers of the first NODE of that name: 0 when it is missing, of another
// type, invalid, or the buffer is too small; the caller's value is left alone
// then.
// 1 when it is a DWORD NODE with a valid value.
int NodeGetDword(XmlDoc* doc, XmlNode* parent, const char16_t* name, std::uint32_t* value);
// 1 with the text, *capacity = length + 1. 0 when too long (*capacity = the
// size needed) or missing or of another type (*capacity = 0).
int NodeGetString(XmlDoc* doc, XmlNode* parent, const char16_t* name, char16_t* buffer,
                  std::uint32_t* capacity);
// 1 with the bytes, *size = their number; a null buffer sets *size to the
// size needed and returns 1. Too small: 0 with *size = the size needed.
int NodeGetBinary(XmlDoc* doc, XmlNode* parent, const char16_t* name, void* buffer,
                  std::uint32_t* size);
// 1 with the unscrambled text cut to capacity-1 characters and terminated;
// *capacity = the characters written.
int NodeGetPass(XmlDoc* doc, XmlNode* parent, const char16_t* name, char16_t* buffer,
                std::uint32_t* capacity);

// The SUBNODE NODE of that name by mode: kXmlCreate only when absent (null
// when present), kXmlCreateNew always a new one, kXmlFind, kXmlFindOrCreate.
// A NODE of that name with another type counts as absent.
XmlNode* NodeGetSubnode(XmlDoc* doc, XmlNode* parent, const char16_t* name, int mode);

// Appends NODE NAME=name TYPE="SUBNODE"; null on failure.
XmlNode* NodeAddSubnode(XmlDoc* doc, XmlNode* parent, const char16_t* name);

// Finds the NODE of that name or appends one, then sets VALUE by type and
// then TYPE: DWORD takes a std::uint32_t (size >= 4), STRING and PASS a
// terminated char16_t text, BINARY `size` bytes. NODE_EMPTY only makes sure
// the NODE is there. NODE_SUBNODE and unknown types fail without touching the
// document. 1 on success.
int NodeWrite(XmlDoc* doc, XmlNode* parent, const char16_t* name, int type, const void* value,
              std::uint32_t size);

// Attribute-level encoders: 0 ok, 1 failure.
int NodeWriteDword(XmlDoc* doc, XmlNode* node, const char16_t* attribute, std::uint32_t value);
// At most 15 characters, read by ParseHex.
int NodeReadDword(XmlDoc* doc, XmlNode* node, const char16_t* attribute, std::uint32_t* value);
int NodeWriteBinary(XmlDoc* doc, XmlNode* node, const char16_t* attribute, const void* bytes,
                    std::uint32_t size);
// As NodeGetBinary, with 0 and 1 exchanged.
int NodeReadBinary(XmlDoc* doc, XmlNode* node, const char16_t* attribute, void* buffer,
                   std::uint32_t* size);
int NodeWritePass(XmlDoc* doc, XmlNode* node, const char16_t* attribute, const char16_t* text);
// As NodeGetPass, with 0 and 1 exchanged.
int NodeReadPass(XmlDoc* doc, XmlNode* node, const char16_t* attribute, char16_t* buffer,
                 std::uint32_t* capacity);

// Upper-case hexadecimal without leading zeros ("0" for 0) into a buffer of
// kHexTextCapacity characters.
void FormatHex(std::uint32_t value, char16_t* buffer);
// Digits of either case; an empty text is 0. False (value untouched) on any
// other character or a value above 32 bits.
bool ParseHex(const char16_t* text, std::uint32_t* value);

// A new scheduled-task document: ORVEX_COMM/SCHEDULED_TASK (PLUGIN, ACTION,
// DESCRIPTION when given)/DATA; *data set to DATA when given. Null on failure.
XmlDoc* TaskDocCreate(std::uint32_t module_id, std::uint32_t action, const char16_t* description,
                      XmlNode** data);
// Sets DESCRIPTION; 1 on success.
int TaskDocSetDescription(XmlDoc* doc, const char16_t* text);
// Parses a scheduled-task document (the text is copied). Null, with
// everything freed, when SCHEDULED_TASK, a valid PLUGIN, a valid ACTION or
// DATA is missing.
XmlDoc* TaskDocParse(const char* text, std::int32_t length, std::uint32_t* module_id,
                     std::uint32_t* action, XmlNode** data);
// XmlPathFind of "SCHEDULED_TASK\DATA" from the root with the mode.
XmlNode* TaskDocGetData(XmlDoc* doc, int mode);

}  // namespace orvex
