/*
 * Exercises the XML message and task documents from both ends: values written through the Node
 * functions are read back, serialised to exact text, and parsed again from good and broken input.
 * Small helpers wrap the two-call size protocol and turn failures into marker values that no
 * expected result equals. Return conventions differ between the layers: the Node and CommDoc calls
 * give 1 for success, while the Xml calls and NodeReadDword give 0. Nodes are reached through
 * pointers into their document, so the document must outlive them.
 */
#include "common/message_doc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/codecs.h"

namespace orvex {
namespace {

// Releases the whole message through CommDocFree. The tests take comm->doc and comm->data from it
// without freeing them separately, so neither may be used once the owner is gone.
struct CommDeleter {
  void operator()(CommDoc* comm) const { CommDocFree(comm); }
};
using CommPtr = std::unique_ptr<CommDoc, CommDeleter>;
// Task documents are plain XmlDoc objects with no CommDoc around them, so they need their own
// deleter.
struct DocDeleter {
  void operator()(XmlDoc* doc) const { XmlDocFree(doc); }
};
using DocPtr = std::unique_ptr<XmlDoc, DocDeleter>;

// Serialises in two calls. With a null buffer the call returns 0 and stores the size needed, and
// with a buffer of that size it returns 1 and reports the same size.
std::string Write(CommDoc* comm) {
  std::uint32_t size = 0;
  EXPECT_EQ(CommDocWrite(comm, nullptr, &size), 0);
  std::string text(size, '#');
  std::uint32_t written = size;
  EXPECT_EQ(CommDocWrite(comm, text.data(), &written), 1);
  EXPECT_EQ(written, size);
  // The size counts the closing NUL, which must go before the text is compared with a literal.
  text.resize(size - 1);
  return text;
}

// Reads one attribute as text. A missing attribute gives "<fail>", which keeps it distinct from an
// attribute that is present but empty. Values must fit in 1024 units with their NUL.
std::u16string Attr(XmlDoc* doc, XmlNode* node, const char16_t* name) {
  char16_t buffer[1024];
  std::uint32_t capacity = 1024;
  if (XmlNodeGetAttr(doc, node, name, buffer, &capacity) != 0) return u"<fail>";
  return buffer;
}

// Asks for the size first, then reads. The size query returns 0 even when the value exists, so
// only a capacity of 0 tells that the node is missing or of another type. An empty string needs
// capacity 1 for its NUL and comes back as "".
std::u16string GetString(CommDoc* comm, XmlNode* parent, const char16_t* name) {
  std::uint32_t capacity = 0;
  if (NodeGetString(comm->doc, parent, name, nullptr, &capacity) != 0 || capacity == 0)
    return u"<fail>";
  // The filler is not NUL, so a read that left part of the text unwritten would show in the
  // comparison.
  std::u16string text(capacity, u'#');
  if (NodeGetString(comm->doc, parent, name, text.data(), &capacity) != 1) return u"<fail>";
  text.resize(capacity - 1);
  return text;
}

// Here the size query with a null buffer already returns 1, unlike the one for strings. Failure
// gives the two bytes EE EE, because an empty vector is a valid result for an empty value.
std::vector<unsigned char> GetBinary(XmlDoc* doc, XmlNode* parent, const char16_t* name) {
  std::uint32_t size = 0;
  if (NodeGetBinary(doc, parent, name, nullptr, &size) != 1) return {0xEE, 0xEE};
  std::vector<unsigned char> bytes(size);
  if (NodeGetBinary(doc, parent, name, bytes.data(), &size) != 1) return {0xEE, 0xEE};
  bytes.resize(size);
  return bytes;
}

// On return the capacity holds the number of characters without the NUL, so it can serve directly
// as the length of the result. With strings the NUL is counted.
std::u16string GetPass(XmlDoc* doc, XmlNode* parent, const char16_t* name) {
  char16_t buffer[512];
  std::uint32_t capacity = 512;
  if (NodeGetPass(doc, parent, name, buffer, &capacity) != 1) return u"<fail>";
  return std::u16string(buffer, capacity);
}

constexpr char kProlog[] = "<?xml version=\"1.0\"?>\n";

// An id of 0 must leave the PLUGIN attribute out altogether, while any other id is written as
// uppercase hex. Comparing the full text also fixes the indentation, the prolog and the explicit
// closing tag of an empty DATA.
TEST(MessageDocTest, CreateWritesPluginOnlyForANonZeroId) {
  CommPtr zero(CommDocCreate(u"GET_PLUGIN_SETTINGS", 0));
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(Write(zero.get()), std::string(kProlog) +
                                   "<ORVEX_COMM>\n <ITEM NAME=\"GET_PLUGIN_SETTINGS\">\n  <DATA>\n"
                                   "  </DATA>\n </ITEM>\n</ORVEX_COMM>\n");
  CommPtr ccpl(CommDocCreate(u"GET_PLUGIN_SETTINGS", 0x6C504343));  // 'CCPl'
  ASSERT_NE(ccpl, nullptr);
  EXPECT_EQ(Write(ccpl.get()), std::string(kProlog) +
                                   "<ORVEX_COMM>\n <ITEM NAME=\"GET_PLUGIN_SETTINGS\" PLUGIN=\"6C504343\">\n"
                                   "  <DATA>\n  </DATA>\n </ITEM>\n</ORVEX_COMM>\n");
}

// Formatting gives uppercase digits without padding or prefix. Parsing is looser: it takes either
// case and any number of leading zeros seen here, and reads an empty text as 0. It still refuses
// signs, spaces, a 0x prefix and values beyond 32 bits, such as 100000000.
TEST(MessageDocTest, HexForms) {
  struct Format {
    std::uint32_t value;
    std::u16string text;
  } formats[] = {{0, u"0"}, {255, u"FF"}, {0x10, u"10"}, {0xFFFFFFFFu, u"FFFFFFFF"}, {0x6C504343, u"6C504343"}};
  for (const Format& f : formats) {
    char16_t buffer[kHexTextCapacity];
    FormatHex(f.value, buffer);
    EXPECT_EQ(std::u16string(buffer), f.text);
  }
  struct Parse {
    std::u16string text;
    bool ok;
    std::uint32_t value;
  } parses[] = {
      {u"FF", true, 255},       {u"ff", true, 255},           {u"", true, 0},
      {u"0000000000FF", true, 255}, {u"FFFFFFFF", true, 0xFFFFFFFFu}, {u"100000000", false, 0},
      {u"FG", false, 0},        {u" 1", false, 0},            {u"-1", false, 0},
      {u"0x1", false, 0},
  };
  for (const Parse& p : parses) {
    SCOPED_TRACE(std::string(p.text.begin(), p.text.end()));
    // A start value that no row expects shows that a failed parse leaves the caller's variable
    // alone.
    std::uint32_t value = 12345;
    EXPECT_EQ(ParseHex(p.text.c_str(), &value), p.ok);
    EXPECT_EQ(value, p.ok ? p.value : 12345u);
  }
}

// Covers the write side first and then hand-written nodes, which can hold combinations that
// NodeWrite does not produce, such as a missing TYPE. Names are matched without regard to case:
// "Count" is found as "COUNT".
TEST(MessageDocTest, DwordValues) {
  CommPtr comm(CommDocCreate(u"X", 0));
  XmlDoc* doc = comm->doc;
  std::uint32_t v = 255;
  ASSERT_EQ(NodeWrite(doc, comm->data, u"Count", NODE_DWORD, &v, 4), 1);
  XmlNode* node = NodeFind(doc, comm->data, u"COUNT");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(Attr(doc, node, u"VALUE"), u"FF");
  EXPECT_EQ(Attr(doc, node, u"TYPE"), u"DWORD");
  // A DWORD must be given as exactly 4 bytes. With 3 the call fails before any node is added, as
  // the lookup below confirms.
  EXPECT_EQ(NodeWrite(doc, comm->data, u"Short", NODE_DWORD, &v, 3), 0);
  EXPECT_EQ(NodeFind(doc, comm->data, u"Short"), nullptr);

  // TYPE is compared without regard to case and must be present. The length of VALUE is limited
  // before its number is considered: 15 digits pass and 16 fail, though both spell 1. In the last
  // row two nodes share a name and the first decides, so the DWORD behind it is not reached.
  struct Case {
    std::string node;
    int ok;
    std::uint32_t value;
  } cases[] = {
      {"<NODE NAME=\"D\" VALUE=\"ff\" TYPE=\"DWORD\" />", 1, 255},
      {"<NODE NAME=\"D\" VALUE=\"\" TYPE=\"dword\" />", 1, 0},
      {"<NODE NAME=\"D\" VALUE=\"FG\" TYPE=\"DWORD\" />", 0, 0},
      {"<NODE NAME=\"D\" VALUE=\"000000000000001\" TYPE=\"DWORD\" />", 1, 1},    // 15 characters
      {"<NODE NAME=\"D\" VALUE=\"0000000000000001\" TYPE=\"DWORD\" />", 0, 0},   // 16
      {"<NODE NAME=\"D\" TYPE=\"DWORD\" />", 0, 0},
      {"<NODE NAME=\"D\" VALUE=\"1\" TYPE=\"STRING\" />", 0, 0},
      {"<NODE NAME=\"D\" VALUE=\"1\" />", 0, 0},
      {"<NODE NAME=\"D\" VALUE=\"1\" TYPE=\"STRING\" /><NODE NAME=\"D\" VALUE=\"2\" TYPE=\"DWORD\" />", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    std::string text = "<ORVEX_COMM><ITEM NAME=\"X\"><DATA>" + c.node + "</DATA></ITEM></ORVEX_COMM>";
    // The length -1 means that the text ends at its NUL. The final 0 asks for no copy, so the
    // parsed document may still refer to text. Declaring text first makes it outlive the document,
    // since locals are destroyed in reverse order.
    CommPtr parsed(CommDocParse(text.c_str(), -1, nullptr, nullptr, 0));
    ASSERT_NE(parsed, nullptr);
    // 777 must survive each refused read, so a caller can preset a default.
    std::uint32_t value = 777;
    EXPECT_EQ(NodeGetDword(parsed->doc, parsed->data, u"d", &value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 777u);
  }
}

// Overwriting must change a node in place instead of removing it and appending a new one, because
// the order of nodes and attributes is part of the serialised text.
TEST(MessageDocTest, RewritingANodeKeepsItsPlaceAndAttributeOrder) {
  CommPtr comm(CommDocCreate(u"X", 0));
  XmlDoc* doc = comm->doc;
  std::uint32_t v = 1;
  ASSERT_EQ(NodeWrite(doc, comm->data, u"A", NODE_DWORD, &v, 4), 1);
  ASSERT_EQ(NodeWrite(doc, comm->data, u"B", NODE_DWORD, &v, 4), 1);
  // The name "a" finds the existing "A". Value and type change, but the node keeps its first
  // spelling and its place before B, as the text below shows.
  ASSERT_EQ(NodeWrite(doc, comm->data, u"a", NODE_STRING, u"text", 0), 1);
  std::uint32_t out = 0;
  EXPECT_EQ(NodeGetDword(doc, comm->data, u"A", &out), 0);  // a wrong type is never converted
  EXPECT_EQ(GetString(comm.get(), comm->data, u"A"), u"text");
  EXPECT_EQ(Write(comm.get()),
            std::string(kProlog) +
                "<ORVEX_COMM>\n <ITEM NAME=\"X\">\n  <DATA>\n"
                "   <NODE NAME=\"A\" VALUE=\"text\" TYPE=\"STRING\" />\n"
                "   <NODE NAME=\"B\" VALUE=\"1\" TYPE=\"DWORD\" />\n"
                "  </DATA>\n </ITEM>\n</ORVEX_COMM>\n");
  // Type 0 only makes sure the NODE exists; types 4 and 6 fail and add nothing.
  EXPECT_EQ(NodeWrite(doc, comm->data, u"B", NODE_EMPTY, nullptr, 0), 1);
  // The existing B keeps its value 1 and its type, so writing NODE_EMPTY does not clear a node.
  EXPECT_EQ(NodeGetDword(doc, comm->data, u"B", &out), 1);
  EXPECT_EQ(NodeWrite(doc, comm->data, u"E", NODE_EMPTY, nullptr, 0), 1);
  EXPECT_EQ(NodeGetType(doc, NodeFind(doc, comm->data, u"E")), NODE_EMPTY);
  // Subnodes are made with NodeGetSubnode or NodeAddSubnode. NodeWrite refuses that type just as
  // it refuses the numbers 6 and -1, and leaves no half-made node behind.
  EXPECT_EQ(NodeWrite(doc, comm->data, u"S", NODE_SUBNODE, u"", 0), 0);
  EXPECT_EQ(NodeWrite(doc, comm->data, u"S", 6, u"", 0), 0);
  EXPECT_EQ(NodeWrite(doc, comm->data, u"S", -1, u"", 0), 0);
  EXPECT_EQ(NodeFind(doc, comm->data, u"S"), nullptr);
  // Only A, B and E remain, so none of the refused writes left an element.
  EXPECT_EQ(XmlNodeElementCount(comm->data), 3u);
}

// Capacities count UTF-16 units including the NUL, so 6 letters need 7. After a failure the
// capacity tells the cases apart: 7 means that the buffer was too short, and 0 means that there is
// no string of that name.
TEST(MessageDocTest, StringCapacity) {
  CommPtr comm(CommDocCreate(u"X", 0));
  XmlDoc* doc = comm->doc;
  const std::u16string text = u"\u0421\u0442\u0440\u043E\u043A\u0430";  // 6 characters
  ASSERT_EQ(NodeWrite(doc, comm->data, u"S", NODE_STRING, text.c_str(), 0), 1);
  std::uint32_t v = 5;
  ASSERT_EQ(NodeWrite(doc, comm->data, u"D", NODE_DWORD, &v, 4), 1);
  char16_t buffer[16] = u"untouched";
  // One unit short: the call must report 7 and leave the buffer as it was, not cut the text.
  std::uint32_t capacity = 6;
  EXPECT_EQ(NodeGetString(doc, comm->data, u"S", buffer, &capacity), 0);
  EXPECT_EQ(capacity, 7u);
  EXPECT_EQ(std::u16string(buffer), u"untouched");
  capacity = 7;
  EXPECT_EQ(NodeGetString(doc, comm->data, u"S", buffer, &capacity), 1);
  EXPECT_EQ(capacity, 7u);
  EXPECT_EQ(std::u16string(buffer), text);
  capacity = 16;
  EXPECT_EQ(NodeGetString(doc, comm->data, u"missing", buffer, &capacity), 0);
  EXPECT_EQ(capacity, 0u);
  capacity = 16;
  // A node of another type is reported just like a missing one.
  EXPECT_EQ(NodeGetString(doc, comm->data, u"D", buffer, &capacity), 0);
  EXPECT_EQ(capacity, 0u);
}

// Follows a password down to its stored bytes. The 7 characters become 14 bytes of UTF-16, which
// are scrambled and then written as Base64 in VALUE.
TEST(MessageDocTest, PassValues) {
  CommPtr comm(CommDocCreate(u"X", 0));
  XmlDoc* doc = comm->doc;
  const std::u16string password = u"p\u0430\u0440\u043E\u043B\u044C!";  // 7 characters
  ASSERT_EQ(NodeWrite(doc, comm->data, u"P", NODE_PASS, password.c_str(), 0), 1);
  EXPECT_EQ(GetPass(doc, comm->data, u"p"), password);
  XmlNode* node = NodeFind(doc, comm->data, u"P");
  EXPECT_EQ(Attr(doc, node, u"TYPE"), u"PASS");
  std::u16string value = Attr(doc, node, u"VALUE");
  // Narrowing each unit to a char loses nothing here, because Base64 text is plain ASCII.
  std::string ascii(value.begin(), value.end());
  unsigned char bytes[64];
  int size = 0;
  ASSERT_TRUE(Base64Decode(ascii.c_str(), -1, bytes, sizeof bytes, &size));
  EXPECT_EQ(size, 14);
  // One pass of ScrambleBuffer with 0 over the decoded bytes gives back the readable text, which
  // is compared low byte first.
  ScrambleBuffer(bytes, 0, size);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(bytes[2 * i] | (bytes[2 * i + 1] << 8), password[i]);

  // A short buffer cuts the text and reports what it wrote.
  char16_t buffer[4];
  // Room for 4 units means 3 characters and the NUL. Unlike NodeGetString, which fails on a short
  // buffer, this read succeeds with the cut text.
  std::uint32_t capacity = 4;
  EXPECT_EQ(NodeGetPass(doc, comm->data, u"P", buffer, &capacity), 1);
  EXPECT_EQ(capacity, 3u);
  EXPECT_EQ(std::u16string(buffer), password.substr(0, 3));
  // With capacity 0 not even the NUL fits, so this is a failure and not an empty result.
  capacity = 0;
  EXPECT_EQ(NodeGetPass(doc, comm->data, u"P", buffer, &capacity), 0);

  // An odd number of bytes is not a text.
  XmlNodePutAttr(doc, node, u"VALUE", u"AA==");
  // "AA==" decodes to a single byte, half a UTF-16 unit. The capacity is raised from 0 again so
  // that the refusal can only come from the value.
  capacity = 4;
  EXPECT_EQ(NodeGetPass(doc, comm->data, u"P", buffer, &capacity), 0);
}

// Binary values are stored as Base64. The bytes include 0 and values above 0x7F, which would be
// damaged if the data were handled as a C string or as signed characters.
TEST(MessageDocTest, BinaryValues) {
  CommPtr comm(CommDocCreate(u"X", 0));
  XmlDoc* doc = comm->doc;
  std::vector<unsigned char> small = {0, 1, 0xFF, 0x80};
  ASSERT_EQ(NodeWrite(doc, comm->data, u"B", NODE_BINARY, small.data(), 4), 1);
  // 00 01 FF gives "AAH/", and the remaining 80 gives "gA==" with its padding.
  EXPECT_EQ(Attr(doc, NodeFind(doc, comm->data, u"B"), u"VALUE"), u"AAH/gA==");
  EXPECT_EQ(GetBinary(doc, comm->data, u"B"), small);
  // Three bytes cannot hold the four stored. The call fails, reports the 4 it needs, and leaves
  // the buffer untouched.
  unsigned char three[3] = {9, 9, 9};
  std::uint32_t size = 3;
  EXPECT_EQ(NodeGetBinary(doc, comm->data, u"B", three, &size), 0);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(three[0], 9);
  // A null pointer is accepted when the length is 0, and the node must then read back as present
  // but empty.
  ASSERT_EQ(NodeWrite(doc, comm->data, u"Empty", NODE_BINARY, nullptr, 0), 1);
  EXPECT_TRUE(GetBinary(doc, comm->data, u"Empty").empty());
  // The asterisk is not in the Base64 alphabet, so the whole value is refused and nothing is
  // returned for the part before it.
  XmlNodePutAttr(doc, NodeFind(doc, comm->data, u"B"), u"VALUE", u"AA*A");
  EXPECT_EQ(GetBinary(doc, comm->data, u"B"), (std::vector<unsigned char>{0xEE, 0xEE}));
}

// Lists nodes by name pattern in document order. The names differ in case, in length and in where
// "scan" occurs, so each pattern picks its own subset.
TEST(MessageDocTest, EnumByPattern) {
  CommPtr comm(CommDocCreate(u"X", 0));
  XmlDoc* doc = comm->doc;
  std::uint32_t v = 0;
  for (const char16_t* name : {u"ScanA", u"scanB", u"NoScan", u"SCAN", u"Sca", u"Other"})
    ASSERT_EQ(NodeWrite(doc, comm->data, name, NODE_DWORD, &v, 4), 1);
  // A 70-character name can be stored, but it shows up only where the caller's name buffer is
  // large enough. With 64 units it is left out of the lists below.
  NodeWrite(doc, comm->data, std::u16string(70, u'S').c_str(), NODE_DWORD, &v, 4);

  // Runs one enumeration to its end. The cursor must start as null and be handed back unchanged
  // between calls, since it marks the node last returned. For these plain nodes the separate node
  // result is the same pointer.
  auto names = [&](const char16_t* pattern, std::uint32_t capacity) {
    std::vector<std::u16string> out;
    XmlNode* cursor = nullptr;
    char16_t name[128];
    int type = -1;
    XmlNode* node = nullptr;
    while (NodeEnum(doc, comm->data, pattern, &cursor, name, capacity, &type, &node)) {
      EXPECT_EQ(type, NODE_DWORD);
      EXPECT_EQ(node, cursor);
      out.push_back(name);
    }
    return out;
  };
  using V = std::vector<std::u16string>;
  // The star also matches nothing, so "SCAN" itself is listed. "Sca" is too short and "NoScan" has
  // the word in the wrong place.
  EXPECT_EQ(names(u"scan*", 64), (V{u"ScanA", u"scanB", u"SCAN"}));
  EXPECT_EQ(names(u"*", 64), (V{u"ScanA", u"scanB", u"NoScan", u"SCAN", u"Sca", u"Other"}));
  EXPECT_EQ(names(u"other", 64), (V{u"Other"}));
  // Capacity 6 holds 5 characters and the NUL. "NoScan" needs 7, so it is skipped, and the
  // enumeration goes on to the names after it. A null pattern lists everything that fits.
  EXPECT_EQ(names(nullptr, 6), (V{u"ScanA", u"scanB", u"SCAN", u"Sca", u"Other"}));  // NoScan does not fit
  EXPECT_EQ(names(nullptr, 128).size(), 7u);

  // A name of 64 characters or more is never found by name.
  EXPECT_EQ(NodeFind(doc, comm->data, std::u16string(70, u'S').c_str()), nullptr);

  // Characters are compared without regard to case, Cyrillic included, until the first star, which
  // accepts whatever follows. That is why "*x" matches "y": the x behind the star is not looked
  // at. Without a star both texts must end together.
  struct Match {
    const char16_t* pattern;
    const char16_t* name;
    bool match;
  } matches[] = {
      {u"*", u"anything", true},  {u"*x", u"y", true},    {u"ab*", u"ABC", true},
      {u"ab*", u"xab", false},    {u"ab", u"AB", true},   {u"ab", u"abc", false},
      {u"ab*", u"a", false},      {u"\u0436*", u"\u0416\u0416", true},
  };
  for (const Match& m : matches) EXPECT_EQ(NodeNameMatch(m.pattern, m.name), m.match);
}

// Subnodes are looked up by name and type together, so a DWORD and a subnode may share the name
// SCANNER. The mode decides what happens when a match exists: kXmlCreate refuses, kXmlFind and
// kXmlFindOrCreate return it, and kXmlCreateNew adds another beside it.
TEST(MessageDocTest, Subnodes) {
  CommPtr comm(CommDocCreate(u"X", 0));
  XmlDoc* doc = comm->doc;
  std::uint32_t v = 3;
  ASSERT_EQ(NodeWrite(doc, comm->data, u"SCANNER", NODE_DWORD, &v, 4), 1);
  // A NODE of that name with another type counts as absent.
  EXPECT_EQ(NodeGetSubnode(doc, comm->data, u"SCANNER", kXmlFind), nullptr);
  XmlNode* sub = NodeGetSubnode(doc, comm->data, u"SCANNER", kXmlCreate);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(NodeGetSubnode(doc, comm->data, u"scanner", kXmlCreate), nullptr);
  EXPECT_EQ(NodeGetSubnode(doc, comm->data, u"scanner", kXmlFind), sub);
  EXPECT_EQ(NodeGetSubnode(doc, comm->data, u"scanner", kXmlFindOrCreate), sub);
  XmlNode* another = NodeGetSubnode(doc, comm->data, u"SCANNER", kXmlCreateNew);
  EXPECT_NE(another, nullptr);
  EXPECT_NE(another, sub);
  // Mode 0 asks neither to find nor to create, so it gives null although two matching subnodes
  // exist.
  EXPECT_EQ(NodeGetSubnode(doc, comm->data, u"SCANNER", 0), nullptr);
  XmlNode* fresh = NodeGetSubnode(doc, comm->data, u"NEW", kXmlFindOrCreate);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(NodeGetType(doc, fresh), NODE_SUBNODE);
  // A subnode carries its content as children and has no VALUE attribute at all.
  EXPECT_EQ(Attr(doc, fresh, u"VALUE"), u"<fail>");
  // The DWORD was written first and is still the one read by name, untouched by the subnodes added
  // after it.
  EXPECT_EQ(NodeGetDword(doc, comm->data, u"SCANNER", &v), 1);
  EXPECT_EQ(v, 3u);
}

// Builds a document holding every type, Cyrillic texts and binary data.
void FillAllTypes(XmlDoc* doc, XmlNode* data, const std::vector<unsigned char>& big) {
  // The ASSERT macros in this helper only leave the helper itself, so the calling test goes on.
  // CheckAllTypes then reports what is missing.
  std::uint32_t d = 0xDEADBEEF;
  ASSERT_EQ(NodeWrite(doc, data, u"TOTAL", NODE_DWORD, &d, 4), 1);
  // Angle brackets, the ampersand, quotes and the line break all need escaping inside an
  // attribute. An XML parser turns raw line breaks there into spaces, so the CR LF pair would
  // otherwise be lost.
  ASSERT_EQ(NodeWrite(doc, data, u"STATUS", NODE_STRING,
                      u"\u0421\u043A\u0430\u043D\u0438\u0440\u043E\u0432\u0430\u043D\u0438\u0435 <\u0437\u0430\u0432\u0435\u0440\u0448\u0435\u043D\u043E> & \"ok\"\r\n",
                      0),
            1);
  ASSERT_EQ(NodeWrite(doc, data, u"EMPTY", NODE_STRING, u"", 0), 1);
  // Each of the 256 byte values occurs once, so a byte that the encoding mishandles shows up
  // whichever it is.
  std::vector<unsigned char> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
  ASSERT_EQ(NodeWrite(doc, data, u"BYTES", NODE_BINARY, all.data(), 256), 1);
  ASSERT_EQ(NodeWrite(doc, data, u"BIG", NODE_BINARY, big.data(), static_cast<std::uint32_t>(big.size())), 1);
  ASSERT_EQ(NodeWrite(doc, data, u"SMTP_Password", NODE_PASS, u"\u043F\u0430\u0440\u043E\u043B\u044C", 0), 1);
  // Two levels of nesting show that Node functions work on a subnode just as they do on DATA.
  XmlNode* sub = NodeGetSubnode(doc, data, u"SCANNER", kXmlFindOrCreate);
  ASSERT_NE(sub, nullptr);
  std::uint32_t one = 1;
  ASSERT_EQ(NodeWrite(doc, sub, u"Heuristic", NODE_DWORD, &one, 4), 1);
  XmlNode* inner = NodeAddSubnode(doc, sub, u"Inner");
  ASSERT_EQ(NodeWrite(doc, inner, u"Path", NODE_STRING, u"C:\\\u041F\u0430\u043F\u043A\u0430", 0), 1);
  ASSERT_EQ(NodeWrite(doc, data, u"Bare", NODE_EMPTY, nullptr, 0), 1);
}

// Takes any document filled by FillAllTypes, whether just built or parsed back, so both must
// behave alike. Several names are spelled in another case than they were written, which keeps the
// lookup rule under test as well.
void CheckAllTypes(CommDoc* comm, const std::vector<unsigned char>& big) {
  XmlDoc* doc = comm->doc;
  std::uint32_t d = 0;
  EXPECT_EQ(NodeGetDword(doc, comm->data, u"total", &d), 1);
  EXPECT_EQ(d, 0xDEADBEEFu);
  EXPECT_EQ(GetString(comm, comm->data, u"STATUS"),
            u"\u0421\u043A\u0430\u043D\u0438\u0440\u043E\u0432\u0430\u043D\u0438\u0435 <\u0437\u0430\u0432\u0435\u0440\u0448\u0435\u043D\u043E> & \"ok\"\r\n");
  EXPECT_EQ(GetString(comm, comm->data, u"EMPTY"), u"");
  std::vector<unsigned char> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(GetBinary(doc, comm->data, u"BYTES"), all);
  EXPECT_EQ(GetBinary(doc, comm->data, u"BIG"), big);
  EXPECT_EQ(GetPass(doc, comm->data, u"SMTP_PASSWORD"), u"\u043F\u0430\u0440\u043E\u043B\u044C");
  XmlNode* sub = NodeGetSubnode(doc, comm->data, u"SCANNER", kXmlFind);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(NodeGetDword(doc, sub, u"Heuristic", &d), 1);
  EXPECT_EQ(d, 1u);
  XmlNode* inner = NodeGetSubnode(doc, sub, u"INNER", kXmlFind);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(GetString(comm, inner, u"path"), u"C:\\\u041F\u0430\u043F\u043A\u0430");
  XmlNode* bare = NodeFind(doc, comm->data, u"Bare");
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(NodeGetType(doc, bare), NODE_EMPTY);
  // A NODE_EMPTY node has its NAME and nothing else, neither VALUE nor TYPE.
  EXPECT_EQ(XmlNodeAttrCount(bare), 1u);
  // Wrong types are failures.
  EXPECT_EQ(NodeGetDword(doc, comm->data, u"STATUS", &d), 0);
  // Values are not converted between types: a DWORD is not given out as text, and a BINARY is not
  // taken for a PASS although both hold Base64.
  EXPECT_EQ(GetString(comm, comm->data, u"TOTAL"), u"<fail>");
  EXPECT_EQ(GetPass(doc, comm->data, u"BYTES"), u"<fail>");
}

// Builds a full document, writes it, parses the text in both copy modes and checks it again.
// Comparing the second output with the first shows that parsing loses nothing, not even order or
// escaping.
TEST(MessageDocTest, RoundTripWithAndWithoutCopy) {
  std::vector<unsigned char> big(5000);
  // Neighbouring bytes differ in this pattern, so shifted or dropped data in the long value does
  // not pass unnoticed.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7 + 3);
  CommPtr comm(CommDocCreate(u"ORVEXSCANSTATISTIC", 0x4F525658));
  ASSERT_NE(comm, nullptr);
  FillAllTypes(comm->doc, comm->data, big);
  CheckAllTypes(comm.get(), big);
  const std::string text = Write(comm.get());

  for (int copy : {0, 1}) {
    SCOPED_TRACE(copy);
    // The text sits on the heap so that it can be released while the parsed document lives on.
    // Without the copy flag it must stay until parsed is destroyed, which the order of declaration
    // ensures.
    auto buffer = std::make_unique<std::string>(text);
    char16_t name[64];
    std::uint32_t capacity = 64;
    CommPtr parsed(CommDocParse(buffer->c_str(), static_cast<std::int32_t>(buffer->size()), name,
                                &capacity, copy));
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(std::u16string(name), u"ORVEXSCANSTATISTIC");
    // The name has 18 characters, and the reported capacity includes the NUL.
    EXPECT_EQ(capacity, 19u);
    if (copy) buffer.reset();  // with the copy flag the text may go at once
    CheckAllTypes(parsed.get(), big);
    EXPECT_EQ(Write(parsed.get()), text);
    // The parsed document takes new values.
    std::uint32_t v = 7;
    // Writing into a parsed document must work in both modes, including the one where its old
    // values may still lie in the caller's text.
    EXPECT_EQ(NodeWrite(parsed->doc, parsed->data, u"TOTAL", NODE_DWORD, &v, 4), 1);
    EXPECT_EQ(NodeGetDword(parsed->doc, parsed->data, u"TOTAL", &v), 1);
    EXPECT_EQ(v, 7u);
  }
}

// A return of 0 has two meanings that only the size separates: a non-zero size is what a retry
// needs, and 0 means that the document cannot be written at all.
TEST(MessageDocTest, WriteSizes) {
  CommPtr comm(CommDocCreate(u"X", 0));
  std::uint32_t size = 0;
  EXPECT_EQ(CommDocWrite(comm.get(), nullptr, &size), 0);
  std::uint32_t need = size;
  std::string buffer(need, '#');
  // One byte short is the closest failing case. The needed size must come back in place of the
  // capacity passed in.
  size = need - 1;
  EXPECT_EQ(CommDocWrite(comm.get(), buffer.data(), &size), 0);
  EXPECT_EQ(size, need);
  size = need;
  EXPECT_EQ(CommDocWrite(comm.get(), buffer.data(), &size), 1);
  EXPECT_EQ(size, need);
  // Any non-zero start value will do. It shows that the 0 checked below was stored by the call.
  size = 100;
  EXPECT_EQ(CommDocWrite(nullptr, buffer.data(), &size), 0);
  EXPECT_EQ(size, 0u);
  // A value that does not decode (only possible in parsed text).
  const std::string bad = "<ORVEX_COMM><ITEM NAME=\"&bad;\"><DATA></DATA></ITEM></ORVEX_COMM>";
  CommPtr parsed(CommDocParse(bad.c_str(), -1, nullptr, nullptr, 0));
  ASSERT_NE(parsed, nullptr);
  size = 100;
  EXPECT_EQ(CommDocWrite(parsed.get(), buffer.data(), &size), 0);
  EXPECT_EQ(size, 0u);
}

// Each row breaks one requirement of a message document, and both copy modes must refuse it with
// null. The capacity column matters in the row "ABCDE", which needs 6 units with its NUL and gets
// 5.
TEST(MessageDocTest, MalformedMessageDocumentsAreRefused) {
  struct Case {
    const char* what;
    std::string text;
    std::uint32_t capacity;
  } cases[] = {
      {"not XML", "hello", 64},
      {"empty", "", 64},
      {"no ITEM", "<ORVEX_COMM><OTHER NAME=\"X\"><DATA></DATA></OTHER></ORVEX_COMM>", 64},
      {"no DATA", "<ORVEX_COMM><ITEM NAME=\"X\"></ITEM></ORVEX_COMM>", 64},
      {"no NAME", "<ORVEX_COMM><ITEM><DATA></DATA></ITEM></ORVEX_COMM>", 64},
      {"NAME does not fit", "<ORVEX_COMM><ITEM NAME=\"ABCDE\"><DATA></DATA></ITEM></ORVEX_COMM>", 5},
      {"NAME does not decode", "<ORVEX_COMM><ITEM NAME=\"&x;\"><DATA></DATA></ITEM></ORVEX_COMM>", 64},
      {"truncated", "<ORVEX_COMM><ITEM NAME=\"X\"><DATA></DATA></ITEM>", 64},
      {"unterminated value", "<ORVEX_COMM><ITEM NAME=\"X><DATA></DATA></ITEM></ORVEX_COMM>", 64},
      {"too deep", std::string(300 * 3, ' '), 64},
  };
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<E>";
  // Replaces the spaces that hold the place of the last row with 300 nested elements. Rows are
  // addressed by number here and again at the end of the test, so inserting one earlier means
  // changing both indexes.
  cases[9].text = "<ORVEX_COMM><ITEM NAME=\"X\"><DATA>" + deep;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int copy : {0, 1}) {
      char16_t name[64];
      std::uint32_t capacity = c.capacity;
      EXPECT_EQ(CommDocParse(c.text.c_str(), static_cast<std::int32_t>(c.text.size()), name,
                             &capacity, copy),
                nullptr);
    }
  }
  // Without a name buffer the NAME is not needed.
  CommPtr nameless(CommDocParse(cases[4].text.c_str(), -1, nullptr, nullptr, 1));
  // Row 4 is the document without a NAME, refused above where a name buffer was passed.
  EXPECT_NE(nameless, nullptr);
}

// Walks a task from creation through its exact text to parsing. Both ways hand out the DATA
// element through a pointer parameter. It belongs to the document and is the same node that
// TaskDocGetData finds.
TEST(MessageDocTest, TaskDocuments) {
  XmlNode* data = nullptr;
  DocPtr task(TaskDocCreate(0x4F525658, 0, nullptr, &data));
  ASSERT_NE(task, nullptr);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(TaskDocGetData(task.get(), kXmlFind), data);
  ASSERT_EQ(NodeWrite(task.get(), data, u"FILENAME", NODE_STRING, u"C:\\\u0444\u0430\u0439\u043B.exe", 0), 1);
  // The description may be set after creation. It then follows PLUGIN and ACTION in the attribute
  // order of the expected text.
  ASSERT_EQ(TaskDocSetDescription(task.get(), u"\u0444\u0430\u0439\u043B.exe"), 1);
  std::uint32_t size = 0;
  // At this level a size query answers 2 and a completed write 0, where CommDocWrite gives 0 and
  // 1.
  ASSERT_EQ(XmlDocWrite(task.get(), nullptr, nullptr, &size), 2);
  std::string text(size, '#');
  ASSERT_EQ(XmlDocWrite(task.get(), nullptr, text.data(), &size), 0);
  text.resize(size - 1);
  // Letters outside ASCII are written as hexadecimal character references of four digits, so the
  // text stays pure ASCII.
  EXPECT_EQ(text, std::string(kProlog) +
                      "<ORVEX_COMM>\n <SCHEDULED_TASK PLUGIN=\"4F525658\" ACTION=\"0\" "
                      "DESCRIPTION=\"&#x0444;&#x0430;&#x0439;&#x043B;.exe\">\n  <DATA>\n"
                      "   <NODE NAME=\"FILENAME\" VALUE=\"C:\\&#x0444;&#x0430;&#x0439;&#x043B;.exe\" TYPE=\"STRING\" />\n"
                      "  </DATA>\n </SCHEDULED_TASK>\n</ORVEX_COMM>\n");

  // Starting the action at 99 proves that the 0 checked below was read from the document.
  std::uint32_t id = 0, action = 99;
  XmlNode* parsed_data = nullptr;
  auto copy = std::make_unique<std::string>(text);
  DocPtr parsed(TaskDocParse(copy->c_str(), -1, &id, &action, &parsed_data));
  copy.reset();  // the task document keeps its own copy
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(id, 0x4F525658u);
  EXPECT_EQ(action, 0u);
  EXPECT_EQ(parsed_data, TaskDocGetData(parsed.get(), kXmlFind));
  char16_t buffer[64];
  std::uint32_t capacity = 64;
  EXPECT_EQ(NodeGetString(parsed.get(), parsed_data, u"FILENAME", buffer, &capacity), 1);
  EXPECT_EQ(std::u16string(buffer), u"C:\\\u0444\u0430\u0439\u043B.exe");

  XmlNode* with = nullptr;
  DocPtr described(TaskDocCreate(1, 0x10, u"d", &with));
  std::uint32_t v = 0;
  XmlNode* st = XmlNodeFindChild(XmlDocRoot(described.get()), u"SCHEDULED_TASK", nullptr);
  // ACTION is kept as hex text, so 0x10 is stored as "10" and must come back as 16, not ten.
  EXPECT_EQ(NodeReadDword(described.get(), st, u"ACTION", &v), 0);
  EXPECT_EQ(v, 0x10u);

  // PLUGIN, ACTION and DATA are all required in a task, and a PLUGIN that is not a hex number
  // counts as an error, not as 0.
  struct Case {
    const char* what;
    std::string text;
  } bad[] = {
      {"no SCHEDULED_TASK", "<ORVEX_COMM><ITEM PLUGIN=\"1\" ACTION=\"2\"><DATA></DATA></ITEM></ORVEX_COMM>"},
      {"no PLUGIN", "<ORVEX_COMM><SCHEDULED_TASK ACTION=\"2\"><DATA></DATA></SCHEDULED_TASK></ORVEX_COMM>"},
      {"bad PLUGIN", "<ORVEX_COMM><SCHEDULED_TASK PLUGIN=\"XYZ\" ACTION=\"2\"><DATA></DATA></SCHEDULED_TASK></ORVEX_COMM>"},
      {"no ACTION", "<ORVEX_COMM><SCHEDULED_TASK PLUGIN=\"1\"><DATA></DATA></SCHEDULED_TASK></ORVEX_COMM>"},
      {"no DATA", "<ORVEX_COMM><SCHEDULED_TASK PLUGIN=\"1\" ACTION=\"2\"></SCHEDULED_TASK></ORVEX_COMM>"},
      {"not XML", "SCHEDULED_TASK"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TaskDocParse(c.text.c_str(), static_cast<std::int32_t>(c.text.size()), &id, &action,
                           &parsed_data),
              nullptr);
  }
  // Mode 4 makes the DATA element when a document lacks it.
  DocPtr empty(XmlDocCreate());
  // A root alone is enough to start from. The plain search fails and adds nothing, and the second
  // call then makes the elements that are missing on the way to DATA.
  XmlDocCreateRoot(empty.get(), u"ORVEX_COMM");
  EXPECT_EQ(TaskDocGetData(empty.get(), kXmlFind), nullptr);
  EXPECT_NE(TaskDocGetData(empty.get(), kXmlFindOrCreate), nullptr);
}

}  // namespace
}  // namespace orvex
