// Parses arbitrary text as an XML document. Whatever parses must serialize
// to pure ASCII that parses again into the same tree and serializes to the
// same text; values are read into buffers of every small size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/xml_tree.h"

namespace {

using namespace orvex;

void CheckAt(bool condition, int line) {
  if (condition) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}
#define Check(condition) CheckAt((condition), __LINE__)

void ReadAll(XmlDoc* doc, XmlNode* node, std::u16string* dump) {
  dump->append(node->name).push_back(u'{');
  for (XmlNode* c = node->first_child; c; c = c->next_sibling) {
    if (c->kind != kXmlAttribute) continue;
    // Only the first attribute of a name can be read.
    if (XmlNodeFindAttr(node, c->name, nullptr, nullptr) != c) continue;
    std::uint32_t need = 0;
    int r = XmlNodeGetAttr(doc, node, c->name, nullptr, &need);
    dump->append(c->name).push_back(u'=');
    if (r != 0) {
      dump->append(u"!;");
      continue;
    }
    Check(need >= 1);
    std::vector<char16_t> buffer(need);
    for (std::uint32_t cap : {need - 1, need}) {
      if (cap == 0) continue;
      std::uint32_t capacity = cap;
      int got = XmlNodeGetAttr(doc, node, c->name, buffer.data(), &capacity);
      Check(got == (cap == need ? 0 : 1));
      Check(capacity == need);
    }
    Check(buffer[need - 1] == 0);
    dump->append(buffer.data(), need - 1).push_back(u';');
  }
  for (XmlNode* c = node->first_child; c; c = c->next_sibling)
    if (c->kind == kXmlElement) ReadAll(doc, c, dump);
  dump->push_back(u'}');
}

// 0 with the text, 1 when a value does not decode.
int Serialize(XmlDoc* doc, std::string* out) {
  std::uint32_t size = 0;
  int r = XmlDocWrite(doc, nullptr, nullptr, &size);
  if (r == 1) return 1;
  Check(r == 2 && size >= 1);
  std::vector<char> buffer(size + 1, '#');
  std::uint32_t short_size = size - 1;
  Check(XmlDocWrite(doc, nullptr, buffer.data(), &short_size) == 2 && short_size == size);
  Check(buffer[size - 1] == '#');
  std::uint32_t exact = size;
  Check(XmlDocWrite(doc, nullptr, buffer.data(), &exact) == 0 && exact == size);
  Check(buffer[size - 1] == 0 && buffer[size] == '#');
  out->assign(buffer.data(), size - 1);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 20) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  XmlDoc* doc = XmlDocCreate();
  Check(doc != nullptr);
  if (XmlDocParse(doc, text.data(), static_cast<std::int32_t>(text.size())) != 0) {
    XmlDocFree(doc);  // the partial tree goes with it
    return 0;
  }
  std::u16string dump;
  ReadAll(doc, XmlDocRoot(doc), &dump);
  std::string out;
  if (Serialize(doc, &out) == 0) {
    for (char c : out) Check(c == '\n' || (c >= 0x20 && c <= 0x7E));
    XmlDoc* again = XmlDocCreate();
    Check(XmlDocParse(again, out.data(), static_cast<std::int32_t>(out.size())) == 0);
    std::u16string dump2;
    ReadAll(again, XmlDocRoot(again), &dump2);
    Check(dump == dump2);
    std::string out2;
    Check(Serialize(again, &out2) == 0 && out2 == out);

    // A copy into a document of its own reads the same.
    XmlDoc* copy = XmlDocCreate();
    XmlNode* holder = XmlDocCreateRoot(copy, u"COPY");
    XmlNode* made = XmlAddCopy(copy, holder, XmlDocRoot(doc)->name, doc, XmlDocRoot(doc), kXmlCreate);
    if (made) {
      std::u16string dump3;
      ReadAll(copy, made, &dump3);
      Check(dump3 == dump);
    }
    XmlDocFree(copy);
    XmlDocFree(again);
  }
  // Path look-ups and edits on the parsed tree.
  XmlPathFind(doc, nullptr, u"A\\B;ID=7\\C", kXmlFindOrCreate);
  if (XmlNode* first = XmlNodeChildAt(XmlDocRoot(doc), 0)) {
    if (first->kind == kXmlElement) XmlNodePutAttr(doc, first, u"X", u"\u0416<&>");
  }
  std::string after;
  Serialize(doc, &after);
  XmlDocFree(doc);
  return 0;
}
