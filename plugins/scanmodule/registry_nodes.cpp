/*
 * Copies the NODE children of an XML element into a registry key, choosing the value type by the
 * node's type. WriteNodesToRegistry walks the children, fetches text and bytes through two helpers
 * that enlarge their buffer when needed, and calls itself for SUBNODEs. A failed value only clears
 * the result and the walk goes on, so a 0 can leave the key partly written.
 */
#include "plugins/scanmodule/registry_nodes.h"

#include <string>
#include <vector>

#include "common/message_doc.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "platform/errors.h"
#include "platform/registry.h"

namespace orvex {

namespace {

constexpr std::uint32_t kFirstValueBuffer = 4000;

// The VALUE attribute's text, the buffer grown to what it needs.
bool ValueText(XmlDoc* doc, XmlNode* node, std::u16string* text) {
  // The constant counts bytes, which makes 2000 characters here.
  std::vector<char16_t> buffer(kFirstValueBuffer / 2);
  std::uint32_t capacity = static_cast<std::uint32_t>(buffer.size());
  if (XmlNodeGetAttr(doc, node, u"VALUE", buffer.data(), &capacity) != 0) {
    // A size above the buffer's is the size needed and earns one retry; otherwise the read failed
    // for another reason.
    if (capacity <= buffer.size()) return false;
    buffer.resize(capacity);
    if (XmlNodeGetAttr(doc, node, u"VALUE", buffer.data(), &capacity) != 0) return false;
  }
  *text = buffer.data();
  return true;
}

bool ValueBytes(XmlDoc* doc, XmlNode* node, std::vector<std::uint8_t>* bytes) {
  bytes->resize(kFirstValueBuffer);
  std::uint32_t size = static_cast<std::uint32_t>(bytes->size());
  if (NodeReadBinary(doc, node, u"VALUE", bytes->data(), &size) != 0) {
    if (size <= bytes->size()) return false;
    bytes->resize(size);
    if (NodeReadBinary(doc, node, u"VALUE", bytes->data(), &size) != 0) return false;
  }
  // Cut to the decoded length, because the caller writes bytes.size() bytes to the registry.
  bytes->resize(size);
  return true;
}

}  // namespace

int WriteNodesToRegistry(XmlDoc* doc, XmlNode* element, win::HKEY key, int subkeys) {
  int all = 1;
  XmlNode* cursor = nullptr;
  char16_t name[kNodeNameCapacity];
  int type = 0;
  XmlNode* node = nullptr;
  while (NodeEnum(doc, element, nullptr, &cursor, name, kNodeNameCapacity, &type, &node)) {
    switch (type) {
      case NODE_DWORD: {
        std::uint32_t value = 0;
        if (NodeReadDword(doc, node, u"VALUE", &value) != 0 || !WriteRegistryDword(key, name, value)) all = 0;
        break;
      }
      case NODE_STRING: {
        std::u16string text;
        if (!ValueText(doc, node, &text) || !WriteRegistryString(key, name, text.c_str())) all = 0;
        break;
      }
      case NODE_BINARY:
      case NODE_PASS: {
        std::vector<std::uint8_t> bytes;
        if (!ValueBytes(doc, node, &bytes) ||
            !WriteRegistryBinary(key, name, bytes.data(), static_cast<win::DWORD>(bytes.size())))
          all = 0;
        break;
      }
      case NODE_SUBNODE: {
        // A SUBNODE skipped this way is no failure and leaves the result at 1.
        if (!subkeys) break;
        RegistryKey child;
        if (RegOpenOrCreate(key, name, child.out(), win::KEY_ALL_ACCESS) != win::ERROR_SUCCESS ||
            !WriteNodesToRegistry(doc, node, child.get(), 1))
          all = 0;
        break;
      }
      default:
        all = 0;
    }
  }
  return all;
}

}  // namespace orvex
