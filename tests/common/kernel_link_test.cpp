/*
 * Pins the binary layouts of the link records to literal bytes. Each record is encoded with
 * EncodeLinkRecord, compared with little-endian words built by hand, and decoded again with
 * DecodeLinkRecord, so a mistake shared by both directions still shows.
 */
#include "common/kernel_link.h"

#include <gtest/gtest.h>

#include <string>

namespace orvex {
namespace {

// Little-endian u32 fields as bytes, for hand-made fixtures.
std::string Words(std::initializer_list<std::uint32_t> words) {
  // The lowest byte goes first whatever the host's byte order: 0x10009 becomes 09 00 01 00.
  std::string bytes;
  for (std::uint32_t w : words)
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(w >> (8 * i)));
  return bytes;
}

TEST(KernelLinkTest, ModuleHeadersReadBackAndMatchTheirBytes) {
  ModuleRequestHeader request{kModuleHeaderSize, 0x4F525850, 0x10009, 4};
  char bytes[16];
  EncodeLinkRecord(request, bytes);
  EXPECT_EQ(std::string(bytes, 16), Words({16, 0x4F525850, 0x10009, 4}));
  ModuleRequestHeader back = DecodeLinkRecord<ModuleRequestHeader>(bytes);
  EXPECT_EQ(back.module_id, 0x4F525850u);
  EXPECT_EQ(back.command, 0x10009u);
  EXPECT_EQ(back.data_length, 4u);

  std::string reply_bytes = Words({16, 7, 5, 648});
  ModuleReplyHeader reply = DecodeLinkRecord<ModuleReplyHeader>(reply_bytes.data());
  EXPECT_EQ(reply.header_size, 16u);
  EXPECT_EQ(reply.value, 7u);
  EXPECT_EQ(reply.status, 5u);
  EXPECT_EQ(reply.data_length, 648u);
  EncodeLinkRecord(reply, bytes);
  EXPECT_EQ(std::string(bytes, 16), reply_bytes);
}

TEST(KernelLinkTest, SharedAreaFieldsSitAtTheirOffsets) {
  // The offset of slot 2 is the end of slot 1: 40 + 2 * 2072 = 4184 bytes, just enough for the
  // head and two slots.
  std::string area(ModuleSlotOffset(2), '\0');
  KernelSharedArea head{};
  head.instance_counter = 0x11;
  head.notification_counter = 0x12;
  head.slot_count = 2;
  head.status_counter = 0x13;
  head.settings_counter = 0x14;
  EncodeLinkRecord(head, area.data());
  ModuleSlot slot{};
  slot.module_id = 0x44524746;
  slot.change_counter = 3;
  slot.state = 1;
  slot.description_length = 10;
  slot.description_offset = 4184;
  slot.status_value = 9;
  std::u16string text = u"Работает";
  std::copy(text.begin(), text.end(), slot.status_text);
  EncodeLinkRecord(slot, area.data() + ModuleSlotOffset(1));

  EXPECT_EQ(area.substr(8, 8), Words({0x11, 0x12}));
  EXPECT_EQ(area.substr(28, 12), Words({2, 0x13, 0x14}));
  EXPECT_EQ(ModuleSlotOffset(1), 40u + 2072u);
  EXPECT_EQ(area.substr(2112, 24), Words({0x44524746, 3, 1, 10, 4184, 9}));
  // The status text starts 24 bytes into slot 1, at 2112 + 24 = 2136, as UTF-16 with the low byte
  // first. The explicit length 4 fixes how many bytes are compared.
  EXPECT_EQ(area.substr(2136, 4), std::string("\x20\x04\x30\x04", 4));  // "Ра"
  ModuleSlot back = DecodeLinkRecord<ModuleSlot>(area.data() + ModuleSlotOffset(1));
  EXPECT_EQ(std::u16string(back.status_text), text);
  EXPECT_EQ(DecodeLinkRecord<KernelSharedArea>(area.data()).slot_count, 2u);
}

TEST(KernelLinkTest, VersionBlockReadsBack) {
  // Zero-filling matters: the copy below writes no terminator, so the text ends at a zero left
  // here.
  VersionBlock block{};
  block.build = 1234;
  // A date packs year, month and day: 2026 is 0x07EA, 12 is 0x0C and 19 is 0x13, giving
  // 0x07EA0C13.
  block.database_date = 2026 << 16 | 12 << 8 | 19;
  block.outdated_date = 2027 << 16 | 1 << 8 | 19;
  std::u16string version = u"1234 (19.12.2026)";
  std::copy(version.begin(), version.end(), block.version);
  char bytes[140];
  EncodeLinkRecord(block, bytes);
  EXPECT_EQ(std::string(bytes, 12), Words({1234, 0x07EA0C13, 0x07EB0113}));
  VersionBlock back = DecodeLinkRecord<VersionBlock>(bytes);
  EXPECT_EQ(std::u16string(back.version), version);
  EXPECT_EQ(back.outdated_date, block.outdated_date);
}

TEST(KernelLinkTest, EndpointIdsAreTheirFourCharacterCodes) {
  // The first character lands in the highest byte.
  EXPECT_EQ(kKernelEndpointId, static_cast<std::uint32_t>('C' << 24 | 'S' << 16 | 'r' << 8 | 'v'));
  EXPECT_EQ(kControlCentreEndpointId, static_cast<std::uint32_t>('C' << 24 | 'c' << 16 | 'U' << 8 | 'i'));
  EXPECT_EQ(kKernelSenderEndpointId, static_cast<std::uint32_t>('C' << 24 | 'c' << 16 | 'S' << 8 | 's'));
}

}  // namespace
}  // namespace orvex
