// Scan-result records from another process: the field readers and the
// formatter must stay inside every buffer whatever the texts hold.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result_messages.h"
#include "common/result_records.h"

using orvex::ResultItem;

namespace {

// Reads with every small capacity, so that a write one past shows.
void ReadFields(const char16_t* record) {
  static const char16_t* const kKeys[] = {u"NAME", u"ITYPE", u"ARCH_TYPE", u"OK", u"ERROR",
                                          u"ACTION", u"NEWNAME", u"SUBJ"};
  for (int capacity = 0; capacity <= 6; ++capacity) {
    std::vector<char16_t> buffer(capacity > 0 ? capacity : 1);
    char16_t* out = capacity > 0 ? buffer.data() : nullptr;
    for (const char16_t* key : kKeys) {
      const char16_t* end = nullptr;
      orvex::ScanRecordField(record, key, out, capacity, &end);
    }
    const char16_t* cursor = record;
    for (int i = 0; i < 64 && orvex::ResultFieldNext(&cursor, out, capacity) != orvex::kFieldEnd;
         ++i) {
    }
    if (capacity > 0) {
      orvex::UnquoteValue(record, out, capacity);
      orvex::CopyUntil(out, record, u'~', capacity);
      orvex::AppendUntil(out, record, u'@', capacity);
      orvex::GetNewFileName(record, out, capacity);
      orvex::GetInfectionField(record, orvex::kSubName, out, capacity);
    }
    orvex::ClassifyObject(record, out, capacity);
  }
  orvex::FindInfectionField(record, orvex::kSubCln);
  orvex::IsPackerLevel(record);
  static const orvex::CodeEntry kTable[] = {{u"C*", 1}, {u"EC", 2}, {u"*", 3}, {nullptr, 0}};
  orvex::LookupCode(record, kTable);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool loaded = orvex::InitResultTexts() != nullptr;
  (void)loaded;
  if (size < 2) return 0;
  const std::uint8_t control = data[0];
  std::u16string text;
  for (std::size_t i = 1; i + 1 < size; i += 2)
    text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));

  // Texts are separated by U+0001: up to four items of three texts each.
  std::vector<std::u16string> parts(12);
  std::size_t part = 0;
  for (char16_t c : text) {
    if (c == 1) {
      if (++part == parts.size()) break;
    } else {
      parts[part] += c;
    }
  }
  for (const auto& p : parts) ReadFields(p.c_str());

  std::vector<ResultItem> items;
  for (int i = 0; i < 4; ++i) {
    int parent = static_cast<int>((control >> (2 * i)) & 3) - 1;  // -1..2, loops allowed
    items.push_back(ResultItem{parts[3 * i].c_str(), parts[3 * i + 1].c_str(),
                               parts[3 * i + 2].c_str(), parent, {}});
  }
  static const std::uint32_t kForms[] = {1, 2, 4, 0x10001, 0x20001, 0x1C0002, 0x600002, 0x1F0004};
  for (std::uint32_t form : kForms) {
    for (int capacity : {1, 7, 2048}) {
      std::vector<char16_t> b[5];
      for (auto& v : b) v.assign(capacity, 0);
      orvex::ResultTextOut out{{b[0].data(), static_cast<std::uint32_t>(capacity)},
                               {b[1].data(), static_cast<std::uint32_t>(capacity)},
                               {b[2].data(), static_cast<std::uint32_t>(capacity)},
                               {b[3].data(), static_cast<std::uint32_t>(capacity)},
                               {b[4].data(), static_cast<std::uint32_t>(capacity)}};
      for (int index = 0; index < 4; ++index)
        orvex::FormatResultItem(index, items.data(), 4, nullptr, form, &out);
    }
  }
  // The templates themselves: the first text as a template, the second as a
  // tag list, the third and fourth as values.
  const char16_t* values[] = {parts[2].c_str(), parts[3].c_str()};
  char16_t filled[16];
  orvex::FillTemplate(filled, 16, parts[0].c_str(), parts[1].c_str(), values, 2);
  return 0;
}
