// Parses arbitrary text as a message document and as a task document, with
// and without copying, and reads every NODE by its type into small buffers.
// A parsed message document must write, parse again and write the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/message_doc.h"

namespace {

using namespace orvex;

void CheckAt(bool condition, int line) {
  if (condition) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}
// A macro so that __LINE__ is the line of the failing check, not a line inside CheckAt.
#define Check(condition) CheckAt((condition), __LINE__)

// Reads each enumerated node through every getter whatever its type, so mismatched types are
// exercised too. Calls itself for subnodes.
void ReadNodes(XmlDoc* doc, XmlNode* parent, unsigned capacity, int depth) {
  XmlNode* cursor = nullptr;
  char16_t name[kNodeNameCapacity];
  int type = -1;
  XmlNode* node = nullptr;
  while (NodeEnum(doc, parent, nullptr, &cursor, name, kNodeNameCapacity, &type, &node)) {
    Check(type >= NODE_EMPTY && type <= NODE_PASS);
    std::uint32_t dword = 0;
    NodeGetDword(doc, parent, name, &dword);
    std::vector<char16_t> text(capacity + 1);
    std::uint32_t cap = capacity;
    if (NodeGetString(doc, parent, name, text.data(), &cap) == 1) Check(cap <= capacity);
    std::uint32_t bytes_size = 0;
    // Asks for the size with a null buffer, then reads at exactly that size. One byte less must
    // return 0 and still report the full size: a 5-byte value offered 4 gives 0 and 5.
    if (NodeGetBinary(doc, parent, name, nullptr, &bytes_size) == 1) {
      // At least one element, so that an empty value still gets a non-null buffer and is not taken
      // for another size query.
      std::vector<unsigned char> bytes(bytes_size ? bytes_size : 1);
      std::uint32_t got = bytes_size;
      Check(NodeGetBinary(doc, parent, name, bytes.data(), &got) == 1 && got == bytes_size);
      if (bytes_size) {
        got = bytes_size - 1;
        Check(NodeGetBinary(doc, parent, name, bytes.data(), &got) == 0 && got == bytes_size);
      }
    }
    // The string getter may have changed cap, so it is set again.
    cap = capacity;
    if (NodeGetPass(doc, parent, name, text.data(), &cap) == 1) Check(cap < capacity);
    // Depth starts at 0, so nodes are read down to depth 8, which bounds the recursion on deeply
    // nested input.
    if (depth < 8) {
      if (XmlNode* sub = NodeGetSubnode(doc, parent, name, kXmlFind)) ReadNodes(doc, sub, capacity, depth + 1);
    }
  }
}

// Returns the document's text, or an empty string with ok false when the size query gives nothing
// to write. The reported size includes one trailing byte, which is cut off: 120 gives 119
// characters.
std::string Write(CommDoc* comm, bool* ok) {
  std::uint32_t size = 0;
  *ok = false;
  if (CommDocWrite(comm, nullptr, &size) == 1 || size == 0) return {};
  std::string out(size, '#');
  std::uint32_t got = size;
  Check(CommDocWrite(comm, out.data(), &got) == 1 && got == size);
  out.resize(size - 1);
  *ok = true;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 1 << 20) return 0;
  const int copy = data[0] & 1;
  // The bits above the copy flag give 1 to 40. For a first byte of 83, copy is 1, capacity is 1 +
  // 41 % 40 = 2 and item_capacity is 1 + 19 = 20.
  const unsigned capacity = 1 + (data[0] >> 1) % 40;
  // The string object itself is on the heap, so a reset also frees short text stored inside it.
  // Without copying it must outlive comm.
  auto text = std::make_unique<std::string>(reinterpret_cast<const char*>(data + 1), size - 1);

  char16_t item[64];
  std::uint32_t item_capacity = 1 + data[0] % 64;
  CommDoc* comm = CommDocParse(text->data(), static_cast<std::int32_t>(text->size()), item,
                               &item_capacity, copy);
  if (copy) text.reset();  // a copied document must not need the text
  if (comm) {
    ReadNodes(comm->doc, comm->data, capacity, 0);
    bool ok = false;
    std::string out = Write(comm, &ok);
    if (ok) {
      CommDoc* again = CommDocParse(out.data(), static_cast<std::int32_t>(out.size()), nullptr, nullptr, 1);
      Check(again != nullptr);
      bool ok2 = false;
      std::string out2 = Write(again, &ok2);
      Check(ok2);
      // A copied document holds only ORVEX_COMM and the ITEM; one made
      // without copying writes the whole text it was parsed from.
      if (copy) Check(out2 == out);
      // Parsed without copying, so out2 has to stay alive and unchanged until third is freed.
      CommDoc* third = CommDocParse(out2.data(), static_cast<std::int32_t>(out2.size()), nullptr, nullptr, 0);
      Check(third != nullptr);
      bool ok3 = false;
      Check(Write(third, &ok3) == out2 && ok3);
      CommDocFree(third);
      CommDocFree(again);
    }
    // One name is used as a number, a password and a subnode in turn. This comes after the round
    // trip so that the compared texts hold only parsed content.
    std::uint32_t v = 0x1234;
    NodeWrite(comm->doc, comm->data, u"FUZZ", NODE_DWORD, &v, 4);
    NodeWrite(comm->doc, comm->data, u"FUZZ", NODE_PASS, u"\u043F", 0);
    NodeGetSubnode(comm->doc, comm->data, u"FUZZ", kXmlFindOrCreate);
    Write(comm, &ok);
    CommDocFree(comm);
  }

  std::string task_text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::uint32_t id = 0, action = 0;
  XmlNode* task_data = nullptr;
  if (XmlDoc* task = TaskDocParse(task_text.data(), static_cast<std::int32_t>(task_text.size()), &id,
                                  &action, &task_data)) {
    // The same length reuses the string's buffer, so a pointer kept into it would now read Z.
    task_text.assign(task_text.size(), 'Z');  // the task document keeps its own copy
    Check(TaskDocGetData(task, kXmlFind) == task_data);
    ReadNodes(task, task_data, capacity, 0);
    TaskDocSetDescription(task, u"d");
    XmlDocFree(task);
  }
  return 0;
}
