/*
 * Covers the XML tree from text to nodes and back: what the parser accepts, how values decode,
 * what the writer prints, and how paths, copies and files treat a tree. ParseDoc builds a
 * document, Attr reads decoded values, and Serialize and Dump turn a tree into text that can be
 * compared. Nodes belong to their document, so a raw node pointer is good only while the document
 * and that part of its tree exist. Most tests let DocPtr free the document; the file tests hold
 * raw pointers because saving frees it too.
 */
#include "common/xml_tree.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

// Lets unique_ptr free a document through the library's own function; unique_ptr does not call it
// for a null pointer.
struct DocDeleter {
  void operator()(XmlDoc* doc) const { XmlDocFree(doc); }
};
using DocPtr = std::unique_ptr<XmlDoc, DocDeleter>;

DocPtr NewDoc() {
  DocPtr doc(XmlDocCreate());
  // EXPECT is needed here because the ASSERT macros return without a value and do not compile in a
  // function that returns one.
  EXPECT_NE(doc, nullptr);
  return doc;
}

// The text must outlive the document (the parser keeps value ranges in
// it), so a copy is kept until the test process ends.
DocPtr ParseDoc(const std::string& text, int* result) {
  // A list never moves its strings when it grows, so the pointers held by earlier documents stay
  // good. In a vector, growth would move the string objects, and with them short texts stored
  // inside the objects.
  static std::list<std::string> kept;
  const std::string& stable = kept.emplace_back(text);
  DocPtr doc = NewDoc();
  *result = XmlDocParse(doc.get(), stable.data(), static_cast<std::int32_t>(stable.size()));
  return doc;
}

// Writes in two passes: a null buffer gives 2 and the size needed, then a buffer of just that size
// gives 0 and the same size. The size includes the terminating zero, which is checked and then cut
// off, so every caller also tests this contract.
std::string Serialize(XmlDoc* doc, XmlNode* root = nullptr) {
  std::uint32_t size = 0;
  EXPECT_EQ(XmlDocWrite(doc, root, nullptr, &size), 2);
  std::string out(size, '#');
  std::uint32_t written = size;
  EXPECT_EQ(XmlDocWrite(doc, root, out.data(), &written), 0);
  EXPECT_EQ(written, size);
  EXPECT_EQ(out[size - 1], '\0');
  out.resize(size - 1);
  return out;
}

// The decoded value of an attribute; "<fail>" when it cannot be read.
std::u16string Attr(XmlDoc* doc, XmlNode* node, const char16_t* name) {
  // The first call, without a buffer, only asks for the size in units including the terminator;
  // the second fills the buffer. For "abcd" the capacity becomes 5, and the last unit is dropped
  // again at the end.
  std::uint32_t capacity = 0;
  if (XmlNodeGetAttr(doc, node, name, nullptr, &capacity) != 0) return u"<fail>";
  std::u16string value(capacity, u'#');
  if (XmlNodeGetAttr(doc, node, name, value.data(), &capacity) != 0) return u"<fail>";
  value.resize(capacity - 1);
  return value;
}

// A readable dump of a tree with decoded values, for comparing trees.
void Dump(XmlDoc* doc, const XmlNode* node, std::u16string* out) {
  out->append(u"<").append(node->name);
  // Attributes come first and elements in a second pass, so their relative order does not count.
  // It must not: the parser accepts an attribute between two child elements, while the writer puts
  // all of them in the start tag.
  for (const XmlNode* c = node->first_child; c; c = c->next_sibling) {
    if (c->kind == kXmlAttribute) {
      out->append(u" ").append(c->name).append(u"=[");
      // The value is looked up by name, so when a name occurs twice both entries show the value of
      // the first. The cast is needed because Attr takes a node that is not const.
      out->append(Attr(doc, const_cast<XmlNode*>(node), c->name)).append(u"]");
    }
  }
  out->append(u">");
  for (const XmlNode* c = node->first_child; c; c = c->next_sibling)
    if (c->kind == kXmlElement) Dump(doc, c, out);
  out->append(u"</>");
}

// A document without a root gives an empty string.
std::u16string DumpRoot(XmlDoc* doc) {
  std::u16string out;
  if (XmlNode* root = XmlDocRoot(doc)) Dump(doc, root, &out);
  return out;
}

constexpr char kProlog[] = "<?xml version=\"1.0\"?>\n";

TEST(XmlTreeTest, ParsesTheDialectAndRefusesWhatItDoesNotHold) {
  // Names may have up to 49 characters, so these two lie on either side of the limit.
  const std::string name49(49, 'N'), name50(50, 'N');
  // The dialect differs from standard XML in both directions. An end tag may carry another name,
  // anything after the root is ignored and CR LF inside a name is dropped. On the other side, text
  // content, comments, CDATA and single quotes are refused, and a name needs a blank before "/>"
  // although a quoted value does not. The row with a NUL gives its length, 7, since a plain
  // literal would stop at the NUL. A null root means that the name is not checked.
  struct Case {
    const char* what;
    std::string text;
    int result;
    const char16_t* root;  // expected root name when parsed
  } cases[] = {
      {"upper-case prolog", "<?XML VERSION=\"1.0\"?><A X=\"1\" />", 0, u"A"},
      {"prolog with blanks", "<?xml   version= \" 1.0 \" ? >\n<A />", 0, u"A"},
      {"prolog blanks before quote and ?", "<?xml version= \"1.0\" ?>\n<A x=\"\" />", 0, u"A"},
      {"prolog version 1.1", "<?xml version=\"1.1\"?><A x=\"1\" />", 1, nullptr},
      {"prolog without blank after xml", "<?xmlversion=\"1.0\"?><A />", 1, nullptr},
      {"prolog blank before =", "<?xml version =\"1.0\"?><A />", 1, nullptr},
      {"prolog single quotes", "<?xml version='1.0'?><A />", 1, nullptr},
      {"no prolog", "<A x=\"1\" />", 0, u"A"},
      {"end tag of another name", "<A><B x=\"1\" /></C>", 0, u"A"},
      {"empty element without blank", "<A/>", 1, nullptr},
      {"attribute value right before />", "<A x=\"1\"/>", 0, u"A"},
      {"name of 49 characters", "<" + name49 + " />", 0, nullptr},
      {"name of 50 characters", "<" + name50 + " />", 1, nullptr},
      {"attribute name of 50 characters", "<A " + name50 + "=\"1\" />", 1, nullptr},
      {"two roots", "<A x=\"1\" /><B y=\"2\" />", 0, u"A"},
      {"rubbish after the root", "<A x=\"1\" />&&&<<", 0, u"A"},
      {"tab as a blank", "<A\tx=\"1\"\t/>", 0, u"A"},
      {"CR LF dropped inside a name", "<RO\r\nOT x=\"1\" />", 0, u"ROOT"},
      {"blank before the opening quote", "<A x= \"1\" />", 0, u"A"},
      {"blank before =", "<A x =\"1\" />", 1, nullptr},
      {"single-quoted value", "<A x='1' />", 1, nullptr},
      {"raw < and > inside a value", "<A x=\"<>\" />", 0, u"A"},
      {"text content", "<A>text</A>", 1, nullptr},
      {"comment", "<A><!-- c --></A>", 1, nullptr},
      {"CDATA", "<A><![CDATA[x]]></A>", 1, nullptr},
      {"DOCTYPE", "<!DOCTYPE A><A />", 1, nullptr},
      {"unclosed element", "<A><B x=\"1\" />", 1, nullptr},
      {"unterminated value", "<A x=\"1 />", 1, nullptr},
      {"empty text", "", 1, nullptr},
      {"prolog only", "<?xml version=\"1.0\"?>", 1, nullptr},
      {"attribute at the top", "x=\"1\"", 1, nullptr},
      {"end tag at the top", "</A>", 1, nullptr},
      {"lone >", ">", 1, nullptr},
      {"slash without >", "<A x=\"1\" / >", 1, nullptr},
      {"name with a dash", "<A-B />", 1, nullptr},
      {"name with a high byte", "<A\xC0 />", 1, nullptr},
      {"empty name", "< A />", 1, nullptr},
      {"attribute without value", "<A x />", 1, nullptr},
      {"NUL in the middle of a name", std::string("<A\0B />", 7), 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts at -1, which is neither outcome, so a result left unset is noticed.
    int result = -1;
    DocPtr doc = ParseDoc(c.text, &result);
    EXPECT_EQ(result, c.result);
    if (c.result == 0 && c.root) {
      ASSERT_NE(XmlDocRoot(doc.get()), nullptr);
      EXPECT_EQ(std::u16string(XmlDocRoot(doc.get())->name), c.root);
    }
  }
}

TEST(XmlTreeTest, OnlyTheFirstOfTwoRootsIsRead) {
  int result = -1;
  DocPtr doc = ParseDoc("<A x=\"1\" />\n<B y=\"2\" />", &result);
  ASSERT_EQ(result, 0);
  XmlNode* root = XmlDocRoot(doc.get());
  // The second element must leave no trace, neither as a sibling in the tree nor in the written
  // text.
  EXPECT_EQ(root->next_sibling, nullptr);
  EXPECT_EQ(Serialize(doc.get()), std::string(kProlog) + "<A x=\"1\" />\n");
}

TEST(XmlTreeTest, ParsingIntoADocumentWithARootFails) {
  int result = -1;
  DocPtr doc = ParseDoc("<A x=\"1\" />", &result);
  ASSERT_EQ(result, 0);
  const std::string again = "<B y=\"2\" />";
  // A length of -1 means that the text ends at its terminating zero.
  EXPECT_EQ(XmlDocParse(doc.get(), again.c_str(), -1), 1);
  EXPECT_EQ(XmlDocCreateRoot(doc.get(), u"C"), nullptr);
  // Both refused calls must leave the existing tree as it was.
  EXPECT_EQ(std::u16string(XmlDocRoot(doc.get())->name), u"A");
  // After clearing, the document takes a new tree.
  XmlDocClear(doc.get());
  EXPECT_EQ(XmlDocRoot(doc.get()), nullptr);
  EXPECT_EQ(XmlDocParse(doc.get(), again.c_str(), -1), 0);
  // The attribute was written as y and is found as Y, since look-ups ignore case.
  EXPECT_EQ(Attr(doc.get(), XmlDocRoot(doc.get()), u"Y"), u"2");
}

TEST(XmlTreeTest, ValuesDecodeOnRead) {
  // The parser keeps values raw, so these rules apply when a value is read. Raw CR and LF are
  // removed before entities are recognised, which is why "&l\r\nt;" still gives "<", while the
  // same characters written as references survive. A reference may go up to 65535; the 20-digit
  // number would overflow even 64 bits and has to fail, not wrap to some valid character. Leading
  // zeros do not count against the range: "&#x0000041;" is 0x41, "A".
  struct Case {
    const char* what;
    std::string raw;
    std::u16string value;  // u"<fail>" when the read must fail
  } cases[] = {
      {"letter, &amp;, letter, decimal and hex references", "a&amp;b&#65;&#x42;", u"a&bAB"},
      {"named entities in any case", "&LT;&Gt;&QUOT;&apos;&aMp;", u"<>\"'&"},
      {"unknown named entity", "&nbsp;", u"<fail>"},
      {"entity name over 8 characters", "&abcdefghi;", u"<fail>"},
      {"entity without ;", "a&amp", u"<fail>"},
      {"lone ampersand", "a & b", u"<fail>"},
      {"empty decimal reference", "&#;", u"<fail>"},
      {"empty hex reference", "&#x;", u"<fail>"},
      {"bad digit", "&#1a;", u"<fail>"},
      {"largest 16-bit reference", "&#xFFFF;&#65535;", u"\uFFFF\uFFFF"},
      {"reference above 16 bits", "&#x10000;", u"<fail>"},
      {"long decimal above 16 bits", "&#99999999999999999999;", u"<fail>"},
      {"leading zeros", "&#x0000041;&#00066;", u"AB"},
      {"Cyrillic reference", "&#x041F;&#x0440;&#x0438;", u"\u041F\u0440\u0438"},
      {"raw tab reads as a blank", "a\tb", u"a b"},
      {"raw CR and LF are dropped", "a\r\nb\n", u"ab"},
      {"CR LF inside an entity is dropped first", "&l\r\nt;", u"<"},
      {"CR LF from references are kept", "a&#x000D;&#x000A;b", u"a\r\nb"},
      {"tab from a reference is kept", "&#x0009;", u"\t"},
      {"raw CP1251 bytes", "\xCF\xF0\xE8\xE2\xE5\xF2", u"\u041F\u0440\u0438\u0432\u0435\u0442"},
      {"raw 0x98 (no character in CP1251)", "\x98", u"\u0098"},
      {"empty value", "", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = "<A v=\"" + c.raw + "\" />";
    int result = -1;
    DocPtr doc = ParseDoc(text, &result);
    // Parsing succeeds in every row, including those with a bad value; the fault shows only on
    // reading or writing.
    ASSERT_EQ(result, 0);
    EXPECT_EQ(Attr(doc.get(), XmlDocRoot(doc.get()), u"v"), c.value);
    // A value that does not decode makes serialization fail with 1.
    std::uint32_t size = 0;
    EXPECT_EQ(XmlDocWrite(doc.get(), nullptr, nullptr, &size), c.value == u"<fail>" ? 1 : 2);
  }
}

TEST(XmlTreeTest, GetAttrCapacityRules) {
  int result = -1;
  DocPtr doc = ParseDoc("<A v=\"abcd\" />", &result);
  ASSERT_EQ(result, 0);
  XmlNode* root = XmlDocRoot(doc.get());
  char16_t buffer[8] = u"zzzzzzz";
  std::uint32_t capacity = 0;
  EXPECT_EQ(XmlNodeGetAttr(doc.get(), root, u"V", nullptr, &capacity), 0);
  EXPECT_EQ(capacity, 5u);
  capacity = 4;  // the length: no room for the terminator
  // Too small a buffer gives 1, stores the needed 5 in capacity and writes nothing, not even a
  // shortened text.
  EXPECT_EQ(XmlNodeGetAttr(doc.get(), root, u"v", buffer, &capacity), 1);
  EXPECT_EQ(capacity, 5u);
  EXPECT_EQ(std::u16string(buffer), u"zzzzzzz");
  capacity = 5;
  EXPECT_EQ(XmlNodeGetAttr(doc.get(), root, u"v", buffer, &capacity), 0);
  EXPECT_EQ(std::u16string(buffer), u"abcd");
  EXPECT_EQ(capacity, 5u);
  capacity = 8;
  EXPECT_EQ(XmlNodeGetAttr(doc.get(), root, u"missing", buffer, &capacity), 1);
  // A missing attribute also gives 1 but leaves the capacity alone; this is how a caller tells it
  // from a buffer that is too small.
  EXPECT_EQ(capacity, 8u);
}

TEST(XmlTreeTest, WriterEscapesEveryCharacterOutsidePrintableAscii) {
  DocPtr doc = NewDoc();
  XmlNode* root = XmlDocCreateRoot(doc.get(), u"A");
  ASSERT_NE(root, nullptr);
  // Characters outside printable ASCII become references with four hex digits, so the single
  // character U+00E9 is written as the 8 bytes "&#x00E9;".
  ASSERT_EQ(XmlNodePutAttr(doc.get(), root, u"v", u"<\u00E9>"), 0);
  ASSERT_EQ(XmlNodePutAttr(doc.get(), root, u"w", u"&'\"\t\r\n\u041F~ "), 0);
  EXPECT_EQ(Serialize(doc.get()),
            std::string(kProlog) +
                "<A v=\"&lt;&#x00E9;&gt;\" w=\"&amp;&apos;&quot;&#x0009;&#x000D;&#x000A;&#x041F;~ \" />\n");
  // Reading gives the original text back, so the escaping never shows to a caller.
  EXPECT_EQ(Attr(doc.get(), root, u"w"), u"&'\"\t\r\n\u041F~ ");
}

TEST(XmlTreeTest, WriterLayout) {
  DocPtr doc = NewDoc();
  XmlNode* root = XmlDocCreateRoot(doc.get(), u"ROOT");
  ASSERT_EQ(XmlNodePutAttr(doc.get(), root, u"a", u"1"), 0);
  // Each level is indented by one blank. An element with attributes but no children closes itself
  // with " />", unlike the bare element added further down, which gets a start tag and an end tag
  // on lines of their own.
  XmlNode* child = XmlNodeAddChild(root, u"CHILD");
  ASSERT_EQ(XmlNodePutAttr(doc.get(), child, u"b", u"2"), 0);
  EXPECT_EQ(Serialize(doc.get()),
            std::string(kProlog) + "<ROOT a=\"1\">\n <CHILD b=\"2\" />\n</ROOT>\n");

  // An element with neither attributes nor children, and deeper indentation.
  XmlNode* bare = XmlNodeAddChild(child, u"BARE");
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(Serialize(doc.get()), std::string(kProlog) +
                                      "<ROOT a=\"1\">\n <CHILD b=\"2\">\n  <BARE>\n  </BARE>\n"
                                      " </CHILD>\n</ROOT>\n");
  // Serializing a subtree.
  EXPECT_EQ(Serialize(doc.get(), child),
            std::string(kProlog) + "<CHILD b=\"2\">\n <BARE>\n </BARE>\n</CHILD>\n");
}

TEST(XmlTreeTest, WriteReportsTheExactSize) {
  DocPtr doc = NewDoc();
  XmlNode* root = XmlDocCreateRoot(doc.get(), u"A");
  ASSERT_EQ(XmlNodePutAttr(doc.get(), root, u"v", u"x"), 0);
  const std::string expected = std::string(kProlog) + "<A v=\"x\" />\n";
  // The reported size counts the terminating zero, hence the 1 added to the text's length.
  const std::uint32_t need = static_cast<std::uint32_t>(expected.size() + 1);

  std::uint32_t size = 0;
  EXPECT_EQ(XmlDocWrite(doc.get(), root, nullptr, &size), 2);
  EXPECT_EQ(size, need);

  // Four spare bytes of '#' lie behind the needed size, so a write past the end is seen.
  std::vector<char> buffer(need + 4, '#');
  size = need - 1;  // one byte short
  EXPECT_EQ(XmlDocWrite(doc.get(), root, buffer.data(), &size), 2);
  EXPECT_EQ(size, need);
  // The last byte of the full size is the first one past the size given here, so it must keep its
  // fill.
  EXPECT_EQ(buffer[need - 1], '#');  // nothing past the given size
  size = need;
  EXPECT_EQ(XmlDocWrite(doc.get(), root, buffer.data(), &size), 0);
  EXPECT_EQ(size, need);
  EXPECT_EQ(std::string(buffer.data()), expected);
  EXPECT_EQ(buffer[need], '#');
}

TEST(XmlTreeTest, PathFindCreatesThenFinds) {
  DocPtr doc = NewDoc();
  XmlNode* root = XmlDocCreateRoot(doc.get(), u"ROOT");
  // Steps are divided by backslashes, and a step may add an attribute and value after a semicolon.
  // A null start node means the root. In this mode each missing step is created together with its
  // attribute.
  XmlNode* c = XmlPathFind(doc.get(), nullptr, u"A\\B;ID=7\\C", kXmlFindOrCreate);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(std::u16string(c->name), u"C");
  XmlNode* b = c->parent;
  EXPECT_EQ(std::u16string(b->name), u"B");
  EXPECT_EQ(Attr(doc.get(), b, u"ID"), u"7");
  EXPECT_EQ(std::u16string(b->parent->name), u"A");
  EXPECT_EQ(b->parent->parent, root);

  EXPECT_EQ(XmlPathFind(doc.get(), nullptr, u"A\\B;ID=7\\C", kXmlFind), c);
  EXPECT_EQ(XmlPathFind(doc.get(), root, u"a\\b;id=7\\c", kXmlFind), c);  // case ignored
  EXPECT_EQ(XmlPathFind(doc.get(), nullptr, u"A\\B;ID=8\\C", kXmlFind), nullptr);
  EXPECT_EQ(XmlPathFind(doc.get(), nullptr, u"A\\B;ID=7\\C", kXmlFindOrCreate), c);
  // The repeated look-ups, including the one that could create, added nothing: the root still has
  // its single A.
  EXPECT_EQ(XmlNodeElementCount(root), 1u);

  // Each path must give null, even in a mode that creates and even where the first step exists. In
  // the fourth row the middle step is 6 characters plus 50 blanks, 56 in all.
  struct Case {
    const char* what;
    std::u16string path;
    int mode;
  } nulls[] = {
      {"empty path", u"", kXmlFind},
      {"empty last step", u"A\\", kXmlFindOrCreate},
      {"empty middle step", u"A\\\\C", kXmlFindOrCreate},
      {"middle step over 50 characters", u"A\\B;ID=7" + std::u16string(50, u' ') + u"\\C", kXmlFind},
      {"attribute step without =", u"A\\B;ID", kXmlFindOrCreate},
      {"unknown mode", u"A", 5},
      {"mode 0", u"A", 0},
      {"name of 50 characters", std::u16string(50, u'N'), kXmlFindOrCreate},
      {"name with a blank", u"A B", kXmlFindOrCreate},
  };
  for (const Case& n : nulls) {
    SCOPED_TRACE(n.what);
    EXPECT_EQ(XmlPathFind(doc.get(), nullptr, n.path.c_str(), n.mode), nullptr);
  }
  // The refused paths left no new element under the root.
  EXPECT_EQ(XmlNodeElementCount(root), 1u);

  // Create modes always add.
  XmlNode* second = XmlPathFind(doc.get(), nullptr, u"A", kXmlCreate);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, b->parent);
  EXPECT_NE(XmlPathFind(doc.get(), nullptr, u"A", kXmlCreateNew), second);
  EXPECT_EQ(XmlNodeElementCount(root), 3u);

  // No root: null.
  DocPtr empty = NewDoc();
  EXPECT_EQ(XmlPathFind(empty.get(), nullptr, u"A", kXmlFindOrCreate), nullptr);
}

TEST(XmlTreeTest, AttributeStepsAndValueLimits) {
  DocPtr doc = NewDoc();
  XmlNode* root = XmlDocCreateRoot(doc.get(), u"R");
  // A value of 49 characters is the longest that can be matched; 50 can be stored but not found
  // again.
  const std::u16string v49(49, u'\u0436'), v50(50, u'x');
  XmlNode* a = XmlGetChildWithAttr(doc.get(), root, u"P", u"ID", v49.c_str(), kXmlCreate);
  ASSERT_NE(a, nullptr);
  std::u16string upper(49, u'\u0416');  // the same text in upper case
  // Case is ignored in the name, the attribute and the value, and in the value for Cyrillic
  // letters too.
  EXPECT_EQ(XmlFindChildWithAttr(doc.get(), root, u"p", u"id", upper.c_str()), a);
  XmlNode* b = XmlGetChildWithAttr(doc.get(), root, u"P", u"ID", v50.c_str(), kXmlCreateNew);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Attr(doc.get(), b, u"ID"), v50);
  // A value of 50 characters never matches, so find-or-create makes another.
  EXPECT_EQ(XmlGetChildWithAttr(doc.get(), root, u"P", u"ID", v50.c_str(), kXmlFind), nullptr);
  XmlNode* c = XmlGetChildWithAttr(doc.get(), root, u"P", u"ID", v50.c_str(), kXmlFindOrCreate);
  EXPECT_NE(c, nullptr);
  // Find-or-create with such a value adds a new element at each call, so callers must not use it
  // with values of 50 characters to reach an existing node.
  EXPECT_NE(c, b);
  EXPECT_EQ(XmlGetChildWithAttr(doc.get(), root, u"P", u"ID", u"1", 7), nullptr);
  // Only the three creating calls count; the unknown mode 7 added nothing.
  EXPECT_EQ(XmlNodeElementCount(root), 3u);

  // A step is cut to 149 characters.
  std::u16string step = u"Q;K=" + std::u16string(200, u'v');
  XmlNode* q = XmlChildFind(doc.get(), root, step.c_str(), kXmlCreate);
  ASSERT_NE(q, nullptr);
  // "Q;K=" takes 4 of the 149 characters, so 145 of the 200 letters remain in the value.
  EXPECT_EQ(Attr(doc.get(), q, u"K"), std::u16string(145, u'v'));
}

TEST(XmlTreeTest, ChildIterationCountsAndIndexes) {
  int result = -1;
  // The attribute b stands between two elements, where standard XML would see text; here it
  // becomes an attribute of R and keeps its place among the children.
  DocPtr doc = ParseDoc("<R a=\"1\"><E1 x=\"\" /><E2 x=\"\" />b=\"2\"<E3 x=\"\" /></R>", &result);
  ASSERT_EQ(result, 0);
  XmlNode* root = XmlDocRoot(doc.get());
  EXPECT_EQ(XmlNodeChildCount(root), 5u);
  EXPECT_EQ(XmlNodeAttrCount(root), 2u);
  EXPECT_EQ(XmlNodeElementCount(root), 3u);
  std::vector<std::u16string> names;
  // A null cursor begins at the first child. After the last one, append holds the address of the
  // null link at the end of the list, the place where a further child is to be hooked in.
  XmlNode* cursor = nullptr;
  XmlNode** append = nullptr;
  while (XmlNode* c = XmlNodeNextChild(root, &cursor, &append)) names.push_back(c->name);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"a", u"E1", u"E2", u"b", u"E3"}));
  ASSERT_NE(append, nullptr);
  EXPECT_EQ(*append, nullptr);
  EXPECT_EQ(append, &XmlNodeChildAt(root, 4)->next_sibling);
  EXPECT_EQ(std::u16string(XmlNodeChildAt(root, 3)->name), u"b");
  EXPECT_EQ(XmlNodeChildAt(root, 5), nullptr);

  XmlNode* find = nullptr;
  EXPECT_EQ(XmlNodeFindChild(root, u"e2", &find), XmlNodeChildAt(root, 2));
  // The search resumes behind the node found before, and there is no second e2.
  EXPECT_EQ(XmlNodeFindChild(root, u"e2", &find), nullptr);
  XmlNode* attr_cursor = XmlNodeChildAt(root, 0);
  // With the cursor on a, child 0, the search passes over E1 and E2 and reaches b at index 3.
  EXPECT_EQ(XmlNodeFindAttr(root, u"B", &attr_cursor, nullptr), XmlNodeChildAt(root, 3));
  EXPECT_EQ(XmlNodeFindAttr(root, u"E1", nullptr, nullptr), nullptr);  // an element, not an attribute

  XmlNodeFreeChildren(root);
  EXPECT_EQ(XmlNodeChildCount(root), 0u);
}

TEST(XmlTreeTest, PutAttrReplacesInPlaceAndValidatesNames) {
  DocPtr doc = NewDoc();
  XmlNode* root = XmlDocCreateRoot(doc.get(), u"R");
  ASSERT_EQ(XmlNodePutAttr(doc.get(), root, u"A", u"1"), 0);
  ASSERT_EQ(XmlNodePutAttr(doc.get(), root, u"B", u"2"), 0);
  ASSERT_EQ(XmlNodePutAttr(doc.get(), root, u"a", u"3"), 0);
  // Putting a over A changes only the value: the name keeps its first spelling and its place
  // before B.
  EXPECT_EQ(Serialize(doc.get()), std::string(kProlog) + "<R A=\"3\" B=\"2\" />\n");
  EXPECT_EQ(XmlNodePutAttr(doc.get(), root, u"", u"x"), 1);
  EXPECT_EQ(XmlNodePutAttr(doc.get(), root, u"A B", u"x"), 1);
  EXPECT_EQ(XmlNodePutAttr(doc.get(), root, std::u16string(50, u'N').c_str(), u"x"), 1);
  EXPECT_EQ(XmlNodePutAttr(doc.get(), root->first_child, u"C", u"x"), 1);  // not an element
  EXPECT_EQ(XmlNodeAddChild(root, u"\u0416"), nullptr);
  EXPECT_EQ(XmlNodeAddChild(root->first_child, u"C"), nullptr);
  // None of the refused names or parents left a node behind.
  EXPECT_EQ(XmlNodeChildCount(root), 2u);

  // The arena grows past its first 4096 bytes; every value stays readable.
  std::u16string big(3000, u'\u0416');  // 8 bytes each once escaped
  // Each of the 3000 letters takes 8 bytes as a reference, 24,000 in all, so the arena has to grow
  // well past its first size.
  ASSERT_EQ(XmlNodePutAttr(doc.get(), root, u"BIG", big.c_str()), 0);
  EXPECT_GE(doc->arena_capacity, 24000u);
  EXPECT_EQ(doc->arena_capacity % kXmlArenaStep, 0u);
  // Stored before the growth, this value shows that earlier contents are still reachable
  // afterwards.
  EXPECT_EQ(Attr(doc.get(), root, u"A"), u"3");
  EXPECT_EQ(Attr(doc.get(), root, u"BIG"), big);
}

TEST(XmlTreeTest, RoundTripKeepsTreeAndValues) {
  DocPtr doc = NewDoc();
  XmlNode* root = XmlDocCreateRoot(doc.get(), u"ORVEX_COMM");
  ASSERT_EQ(XmlNodePutAttr(doc.get(), root, u"TITLE", u"\u041F\u0440\u043E\u0432\u0435\u0440\u043A\u0430 \u0451\u0401"), 0);
  XmlNode* item = XmlNodeAddChild(root, u"ITEM");
  // U+0001 and U+FFFF are not allowed in standard XML 1.0, but here they have to survive as
  // references like any other character.
  ASSERT_EQ(XmlNodePutAttr(doc.get(), item, u"SPECIAL", u"<&>\"' \t\r\n\u0001\uFFFF"), 0);
  ASSERT_EQ(XmlNodePutAttr(doc.get(), item, u"EMPTY", u""), 0);
  XmlNode* deep = item;
  for (int i = 0; i < 20; ++i) {
    deep = XmlNodeAddChild(deep, u"LEVEL_9");
    ASSERT_NE(deep, nullptr);
    // The value grows by one letter at each level, so a mix-up of levels would show in the
    // comparison.
    std::u16string v = u"\u0436" + std::u16string(i, u'x');
    ASSERT_EQ(XmlNodePutAttr(doc.get(), deep, u"N", v.c_str()), 0);
  }
  XmlNodeAddChild(root, u"TAIL");

  const std::string text = Serialize(doc.get());
  // Nothing but printable ASCII and line feeds may come out, so the text reads the same under any
  // code page that extends ASCII.
  for (char ch : text) EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch <= 0x7E)) << int(ch);
  int result = -1;
  DocPtr again = ParseDoc(text, &result);
  ASSERT_EQ(result, 0);
  EXPECT_EQ(DumpRoot(again.get()), DumpRoot(doc.get()));
  // Writing the reread tree gives the same bytes, so repeated loading and saving does not alter a
  // document.
  EXPECT_EQ(Serialize(again.get()), text);
}

TEST(XmlTreeTest, NestingLimit) {
  auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<E>";
    for (int i = 0; i < depth; ++i) text += "</E>";
    return text;
  };
  int result = -1;
  const std::string deepest = nested(kXmlMaxDepth);
  DocPtr ok = ParseDoc(deepest, &result);
  EXPECT_EQ(result, 0);
  XmlNode* last = XmlDocRoot(ok.get());
  // The root counts as level 1, so the loop has to end at exactly kXmlMaxDepth.
  int depth = 1;
  while (XmlNodeChildAt(last, 0)) {
    last = XmlNodeChildAt(last, 0);
    ++depth;
  }
  EXPECT_EQ(depth, kXmlMaxDepth);
  EXPECT_EQ(XmlNodeAddChild(last, u"E"), nullptr);  // building keeps the same limit
  // Attributes add no level and are still accepted on the deepest element.
  EXPECT_EQ(XmlNodePutAttr(ok.get(), last, u"a", u"1"), 0);

  const std::string too_deep = nested(kXmlMaxDepth + 1);
  DocPtr refused = ParseDoc(too_deep, &result);
  EXPECT_EQ(result, 1);
  const std::string very_deep = nested(100000);  // would overflow an unbounded recursion
  DocPtr refused2 = ParseDoc(very_deep, &result);
  EXPECT_EQ(result, 1);
}

TEST(XmlTreeTest, ParseInputReturnsTheTopItem) {
  // The return value is the kind of the first item at the top, even when it is not an element.
  // XmlDocParse is stricter: a lone ">" or an end tag counts as a failure there, while here each
  // has its own code.
  struct Case {
    std::string text;
    int code;
  } cases[] = {
      {"<A x=\"1\" />", kXmlElement},
      {"<?xml version=\"1.0\"?>\n<A></A>", kXmlElement},
      {"  >", kXmlTagEnd},
      {"a=\"1\"", kXmlAttribute},
      {"</A>", kXmlEndTag},
      {"", kXmlError},
      {"<A>", kXmlError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DocPtr doc = NewDoc();
    // The input is set by hand because the call under test takes no text of its own. The document
    // only points to it, so the case's string has to stay alive.
    doc->input = c.text.data();
    doc->input_length = static_cast<std::uint32_t>(c.text.size());
    EXPECT_EQ(XmlDocParseInput(doc.get()), c.code);
    if (c.code != kXmlError) {
      // Only an element becomes the root; a stray attribute or tag end is reported but not kept.
      EXPECT_EQ(XmlDocRoot(doc.get()) != nullptr, c.code == kXmlElement);
    }
    if (c.code == kXmlElement) {
      // After one success a second call gives an error, so a document yields a single tree.
      EXPECT_EQ(XmlDocParseInput(doc.get()), kXmlError);
    }
  }
}

TEST(XmlTreeTest, CopyBetweenDocumentsOutlivesTheSource) {
  DocPtr target = NewDoc();
  XmlNode* root = XmlDocCreateRoot(target.get(), u"ORVEX_COMM");
  // Declared outside the block because the source document is freed at its end; the comparison
  // afterwards therefore uses the copy alone.
  std::u16string expected;
  {
    std::string text = "<ITEM NAME=\"\xCF\xF0\xE8&amp;\"><DATA><NODE NAME=\"a\" VALUE=\"&#x0416;\r\n\" /></DATA></ITEM>";
    int result = -1;
    DocPtr source = ParseDoc(text, &result);
    ASSERT_EQ(result, 0);
    expected = DumpRoot(source.get());
    XmlNode* copy = XmlAddCopy(target.get(), root, u"ITEM", source.get(), XmlDocRoot(source.get()),
                               kXmlCreate);
    ASSERT_NE(copy, nullptr);
    text.assign(text.size(), 'X');  // the copy must not refer to the text
  }
  std::u16string copied;
  Dump(target.get(), XmlNodeChildAt(root, 0), &copied);
  EXPECT_EQ(copied, expected);
  EXPECT_EQ(Attr(target.get(), XmlNodeChildAt(root, 0), u"NAME"), u"\u041F\u0440\u0438&");

  // Copying a node into its own subtree is refused.
  EXPECT_EQ(XmlAddCopy(target.get(), root, u"AGAIN", target.get(), root, kXmlCreate), nullptr);
  // Within one document, from a sibling.
  XmlNode* twin = XmlAddCopy(target.get(), root, u"TWIN", target.get(), XmlNodeChildAt(root, 0),
                             kXmlCreate);
  ASSERT_NE(twin, nullptr);
  EXPECT_EQ(Attr(target.get(), twin, u"NAME"), u"\u041F\u0440\u0438&");
}

TEST(XmlTreeTest, CopyReadsLikeTheSourceWhenNamesRepeat) {
  // Look-ups take the first attribute of a name; the copy must too.
  int result = -1;
  // The second type comes after a child element and differs from the first only in case. Since a
  // put replaces the value of an existing name, copying the attributes one after another would end
  // with "PASS", while a look-up in the source gives "SUBNODE".
  DocPtr source = ParseDoc("<NODE NAME=\"a\" TYPE=\"SUBNODE\"><NODE x=\"\" />type=\"PASS\"</NODE>", &result);
  ASSERT_EQ(result, 0);
  DocPtr target = NewDoc();
  XmlNode* copy = XmlAddCopy(target.get(), XmlDocCreateRoot(target.get(), u"R"), u"NODE", source.get(),
                             XmlDocRoot(source.get()), kXmlCreate);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Attr(target.get(), copy, u"TYPE"), u"SUBNODE");
  // NAME and a single TYPE: the repeated attribute is left out of the copy.
  EXPECT_EQ(XmlNodeAttrCount(copy), 2u);
  EXPECT_EQ(XmlNodeElementCount(copy), 1u);
}

TEST(XmlTreeTest, CopyIntoAReadOnlyDocumentFailsAndFreesTheChildren) {
  DocPtr source = NewDoc();
  XmlNode* sroot = XmlDocCreateRoot(source.get(), u"S");
  ASSERT_EQ(XmlNodePutAttr(source.get(), sroot, u"a", u"1"), 0);

  XmlDoc* raw = new XmlDoc{};  // a document without an arena, as a read-only load gives
  raw->holder.kind = kXmlElement;
  DocPtr target(raw);
  const std::string text = "<T><OLD x=\"1\" /></T>";
  ASSERT_EQ(XmlDocParse(target.get(), text.c_str(), -1), 0);
  XmlNode* troot = XmlDocRoot(target.get());
  // Storing a value needs the arena, so every change that sets an attribute fails in such a
  // document.
  EXPECT_EQ(XmlNodePutAttr(target.get(), troot, u"b", u"2"), 1);
  EXPECT_EQ(XmlCopyChildren(target.get(), troot, source.get(), sroot), 1);
  // The old child is gone although the copy failed. A caller cannot go on with the former contents
  // after an error.
  EXPECT_EQ(XmlNodeChildCount(troot), 0u);
}

// Files through the platform layer.
class XmlFileTest : public testing::RootedTest {
 protected:
  // The loader takes Windows paths, while the test root hands out Linux ones.
  std::u16string WinPath(const std::string& relative) {
    return win::LinuxToWindowsPath(Path(relative));
  }
};

TEST_F(XmlFileTest, WritableLoadCreatesSavesAndTruncates) {
  const std::u16string path = WinPath("doc.xml");
  // The second argument asks for write access, which also creates a missing file.
  XmlDoc* doc = XmlDocLoadFile(path.c_str(), 1);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(XmlDocParseInput(doc), kXmlError);  // a new, empty file
  XmlNode* root = XmlDocCreateRoot(doc, u"SETUPINFO");
  ASSERT_NE(root, nullptr);
  ASSERT_NE(XmlPathFind(doc, nullptr, u"SETTINGS\\PLUGIN;ID=4F525658", kXmlFindOrCreate), nullptr);
  // 500 letters of 8 bytes each, 4,000 bytes, make the first file much longer than the later one,
  // so that a missing truncation would leave a visible tail.
  ASSERT_EQ(XmlNodePutAttr(doc, root, u"LONG", std::u16string(500, u'\u0416').c_str()), 0);
  ASSERT_EQ(XmlNodePutAttr(doc, root, u"CYR", u"\u041F\u0430\u043F\u043A\u0430 \u0451 <&>"), 0);
  const std::u16string before = DumpRoot(doc);
  // An earlier serialization does not keep the save from happening.
  std::uint32_t size = 0;
  EXPECT_EQ(XmlDocWrite(doc, nullptr, nullptr, &size), 2);
  // Saving frees the document whatever the outcome, so doc is dead until the next load assigns it
  // again.
  EXPECT_EQ(XmlDocSaveFile(doc), 0);
  std::string first = testing::ReadFileBytes(Path("doc.xml"));
  // The size asked for above includes the terminating zero, which is not written to the file.
  EXPECT_EQ(first.size() + 1, size);

  // Load again: the same tree and values. Shorten, save: the file is
  // rewritten and truncated.
  doc = XmlDocLoadFile(path.c_str(), 1);
  ASSERT_NE(doc, nullptr);
  ASSERT_EQ(XmlDocParseInput(doc), kXmlElement);
  EXPECT_EQ(DumpRoot(doc), before);
  root = XmlDocRoot(doc);
  // The id was stored with capital letters; the value comparison ignores case.
  EXPECT_NE(XmlPathFind(doc, nullptr, u"SETTINGS\\PLUGIN;ID=4f525658", kXmlFind), nullptr);
  EXPECT_EQ(XmlNodePutAttr(doc, root, u"LONG", u"short"), 0);
  EXPECT_EQ(XmlDocSaveFile(doc), 0);
  // Comparing the whole file also proves that nothing of the longer version remains behind the new
  // end.
  EXPECT_EQ(testing::ReadFileBytes(Path("doc.xml")),
            std::string(kProlog) +
                "<SETUPINFO LONG=\"short\" CYR=\"&#x041F;&#x0430;&#x043F;&#x043A;&#x0430; &#x0451; &lt;&amp;&gt;\">\n <SETTINGS>\n  <PLUGIN ID=\"4F525658\" />\n"
                " </SETTINGS>\n</SETUPINFO>\n");
}

TEST_F(XmlFileTest, ReadOnlyLoadHasNoArenaAndCannotSave) {
  ASSERT_TRUE(testing::WriteFileBytes(Path("ro.xml"), "<A v=\"\xCF\xF0\xE8\" />"));
  const std::u16string path = WinPath("ro.xml");
  XmlDoc* doc = XmlDocLoadFile(path.c_str(), 0);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->arena, nullptr);
  ASSERT_EQ(XmlDocParseInput(doc), kXmlElement);
  // Reading works without an arena, because the value is decoded straight from the loaded text.
  EXPECT_EQ(Attr(doc, XmlDocRoot(doc), u"v"), u"\u041F\u0440\u0438");
  EXPECT_EQ(XmlNodePutAttr(doc, XmlDocRoot(doc), u"w", u"1"), 1);
  EXPECT_EQ(XmlDocSaveFile(doc), 1);  // frees it as well
  EXPECT_EQ(testing::ReadFileBytes(Path("ro.xml")), "<A v=\"\xCF\xF0\xE8\" />");

  const std::u16string missing = WinPath("missing.xml");
  // Unlike the writable load, this one does not create the file.
  EXPECT_EQ(XmlDocLoadFile(missing.c_str(), 0), nullptr);
}

TEST_F(XmlFileTest, OpenFilesShareReadingOnly) {
  const std::u16string path = WinPath("shared.xml");
  ASSERT_TRUE(testing::WriteFileBytes(Path("shared.xml"), "<A x=\"1\" />"));
  // Readers share with readers.
  XmlDoc* reader = XmlDocLoadFile(path.c_str(), 0);
  ASSERT_NE(reader, nullptr);
  XmlDoc* second = XmlDocLoadFile(path.c_str(), 0);
  EXPECT_NE(second, nullptr);
  XmlDocFree(second);
  // A writer needs the others to share writing, which none does.
  EXPECT_EQ(XmlDocLoadFile(path.c_str(), 1), nullptr);
  // Read directly after the failed load, before another call can replace the error code.
  EXPECT_EQ(win::GetLastError(), win::ERROR_SHARING_VIOLATION);
  // The other reader was freed above; with this one gone too the file is closed and a writer can
  // open it.
  XmlDocFree(reader);
  XmlDoc* writer = XmlDocLoadFile(path.c_str(), 1);
  ASSERT_NE(writer, nullptr);
  // A writer shuts out readers as well as other writers.
  EXPECT_EQ(XmlDocLoadFile(path.c_str(), 0), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_SHARING_VIOLATION);
  EXPECT_EQ(XmlDocLoadFile(path.c_str(), 1), nullptr);
  XmlDocFree(writer);
}

}  // namespace
}  // namespace orvex
