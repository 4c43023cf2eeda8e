/*
 * Plays a kernel service inside a child process: it publishes a shared area with made-up contents
 * and answers requests by their code. The child entry at the end creates the endpoint with
 * ScriptedRequest as its handler, fills the area under the lock, prints the line the parent waits
 * for and sleeps until it is killed. Requests that alter the area go through ChangeArea, which
 * finds the endpoint in g_server. Requests that send a message use a second endpoint, which the
 * first hello creates, so a hello has to come before them.
 */
#include "tests/console/scripted_service.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/transport.h"
#include "tests/support/child_process.h"

namespace orvex::console::testing {
namespace {

std::atomic<TransportEndpoint*> g_server{nullptr};

// Changes the area under its lock.
template <typename Change>
void ChangeArea(Change change) {
  TransportEndpoint* server = g_server.load();
  DWORD size = 0;
  std::uint8_t* area = server ? TransportSharedArea(server, &size) : nullptr;
  if (!area) return;
  TransportLockShared(server);
  change(area, size);
  TransportUnlockShared(server);
}

// The caller holds the area's lock, since the read and the write are separate copies. The four
// bytes at the offset must lie inside the area; the value wraps to 0 after 0xFFFFFFFF.
void Bump(std::uint8_t* area, DWORD offset) {
  std::uint32_t value;
  std::memcpy(&value, area + offset, 4);
  ++value;
  std::memcpy(area + offset, &value, 4);
}

std::atomic<TransportEndpoint*> g_to_console{nullptr};

DWORD ScriptedRequest(DWORD code, DWORD process_id, DWORD, const void* data, DWORD length, void* reply,
                      DWORD capacity) {
  auto* out = static_cast<std::uint8_t*>(reply);
  switch (code) {
    case KERNEL_HELLO: {
      // A repeated hello keeps the sender made by the first, even when it comes from another
      // process id.
      if (!g_to_console.load())
        g_to_console = TransportCreate(kKernelSenderEndpointId, process_id, 0, 1024, nullptr, 1000, TRANSPORT_SENDER);
      const std::uint32_t accepted = getenv("SCRIPT_HELLO_ZERO") ? 0 : 1;
      std::memcpy(reply, &accepted, 4);
      return 0;
    }
    case kSetSlot: {
      if (length < 12) return 8;
      std::uint32_t words[3];
      std::memcpy(words, data, 12);
      // The index is checked before it becomes an offset: with 8 slots, 7 is the last one
      // accepted.
      if (words[0] >= kScriptSlots) return 8;
      ChangeArea([&](std::uint8_t* area, DWORD) {
        ModuleSlot slot = DecodeLinkRecord<ModuleSlot>(area + ModuleSlotOffset(words[0]));
        slot.module_id = words[1];
        slot.state = words[2];
        ++slot.change_counter;
        EncodeLinkRecord(slot, area + ModuleSlotOffset(words[0]));
        // The counter moves after the slot is written and under the same lock, so a reader holding
        // the lock does not see the new count with the old slot.
        Bump(area, offsetof(KernelSharedArea, status_counter));
      });
      return 0;
    }
    case KERNEL_SCAN_SETTING_LIMITS: {
      // Three items, one a target past the eighth, and an added-extensions text.
      const std::uint32_t words[] = {24, 0, 3, 60, 0, 0,
                                     1, 0, 1,
                                     (8u << 20) | (1u << 16), 9, 9,
                                     (2u << 20) | (2u << 16), 5, 7};
      // The fifteen words take 60 bytes, which is the offset the fourth word gives for the text;
      // adding a word means changing that offset and the copy below.
      std::memcpy(out, words, sizeof(words));
      const char16_t text[] = u"ABC|DEF|";
      std::memcpy(out + 60, text, sizeof(text));
      return 0;
    }
    case kBumpCounter: {
      if (length < 4) return 8;
      std::uint32_t offset;
      std::memcpy(&offset, data, 4);
      // Only aligned words of the first 40 bytes qualify: 36 is the last, covering bytes 36 to 39.
      if (offset > 36 || (offset & 3)) return 8;
      ChangeArea([&](std::uint8_t* area, DWORD) { Bump(area, offset); });
      return 0;
    }
    case KERNEL_NOTIFICATION_TEXT:
    case KERNEL_MODULE_INFO:
      return 7;  // never enough
    case KERNEL_SUSPICIOUS_FILES: {
      const std::uint32_t count = 1000;
      std::memset(out, 0x41, capacity);
      std::memcpy(out, &count, 4);
      return 0;
    }
    case KERNEL_MODULE_REQUEST: {
      const auto request = DecodeLinkRecord<ModuleRequestHeader>(data);
      ModuleReplyHeader header{16, 0x55, 0, capacity - 16};
      if (request.module_id == kControlCentreModuleId && request.command == CCPL_VERSION) {
        // A short block, or a full one whose text has no terminator.
        if (getenv("SCRIPT_SHORT_VERSION")) {
          header.data_length = 10;
        } else {
          VersionBlock block{};
          block.build = 77;
          if (const char* dates = getenv("SCRIPT_VERSION_DATES"))
            std::sscanf(dates, "%u,%u", &block.database_date, &block.outdated_date);
          for (auto& c : block.version) c = u'V';
          EncodeLinkRecord(block, out + 16);
          header.data_length = sizeof(block);
        }
      } else if (request.module_id == kControlCentreModuleId && request.command == CCPL_MESSAGE_DOCUMENT) {
        header.status = 5;
        header.data_length = 2 * 1024 * 1024;
      } else if (request.module_id == kControlCentreModuleId && request.command == CCPL_NOTICE_FORMAT) {
        // Texts without a terminator fill their buffer.
        for (DWORD i = 16; i + 1 < capacity; i += 2) {
          out[i] = 'F';
          out[i + 1] = 0;
        }
      } else if (request.module_id == kControlCentreModuleId && request.command == CCPL_SYSTEM_INFO) {
        // SCRIPT_SYSTEM_INFO "lines": a heading, rows and a last line
        // without its carriage return; "flood": the whole reply one
        // unterminated line; "gone": the module fails.
        const char* script = getenv("SCRIPT_SYSTEM_INFO");
        const std::string kind = script ? script : "";
        std::u16string text;
        if (kind == "lines")
          text = u"\x1B" u"BСистема\rПамять\t512 МБ\r\x1B" u"XПроцессор\tx86\rБез столбцов\rКонец\tстрока";
        if (kind == "flood") {
          for (DWORD i = 16; i + 1 < capacity; i += 2) {
            out[i] = static_cast<std::uint8_t>(u'Ж' & 0xFF);
            out[i + 1] = static_cast<std::uint8_t>(u'Ж' >> 8);
          }
          header.data_length = 100000;
        } else if (kind == "gone") {
          header.status = 12;
          header.data_length = 0;
        } else {
          // A kind other than the three leaves the text empty, so the reply is a lone terminator
          // of 2 bytes. Text that does not fit is not copied, yet the length still reports its
          // full size.
          const DWORD bytes = static_cast<DWORD>((text.size() + 1) * 2);
          if (bytes + 16 <= capacity) std::memcpy(out + 16, text.c_str(), bytes);
          header.data_length = bytes;
        }
      } else if (request.command == kReplyHeaderOf20) {
        // The claimed header reaches 4 bytes into the 0x33 fill, and with the data length left at
        // capacity - 16 the two add up to capacity + 4.
        header.header_size = 20;
        std::memset(out + 16, 0x33, capacity - 16);
      } else if (request.command == kReplyLongerThanAsked) {
        std::memset(out + 16, 0x44, capacity - 16);
        header.data_length = 100000;
      }
      EncodeLinkRecord(header, out);
      return 0;
    }
    default:
      // Codes 201 to 299 qualify, so 205 sends message 5; 300 is already the slot request.
      if (code > kSendMessageBase && code < kSendMessageBase + 100) {
        TransportEndpoint* console = g_to_console.load();
        // Status 1 with a zero reply stands when no hello has created the sender yet.
        std::uint32_t answer[2] = {1, 0};
        std::vector<std::uint8_t> message_reply(64);
        if (console)
          answer[0] = TransportCall(console, code - kSendMessageBase, data, length, message_reply.data(),
                                    static_cast<DWORD>(message_reply.size()));
        std::memcpy(&answer[1], message_reply.data(), 4);
        std::memcpy(reply, answer, std::min<DWORD>(capacity, 8));
        if (capacity >= 8 + 16) std::memcpy(out + 8, message_reply.data(), 16);
        return 0;
      }
      return 7;
  }
}

}  // namespace

// The scripted service: its shared area names a million slots.
ORVEX_TEST_CHILD(scripted_service) {
  FixObjectNamePrefix();
  constexpr DWORD kArea = 40 + 2072 * kScriptSlots;
  TransportEndpoint* server = TransportCreate(kKernelEndpointId, kControlCentreEndpointId, kArea, 0,
                                              &ScriptedRequest, 1000, TRANSPORT_RECEIVER | TRANSPORT_PUBLISH);
  if (!server) return 2;
  g_server = server;
  DWORD size = 0;
  std::uint8_t* area = TransportSharedArea(server, &size);
  TransportLockShared(server);
  KernelSharedArea head{};
  head.instance_counter = static_cast<std::uint32_t>(getpid());  // new for each start
  head.slot_count = 1000000;
  EncodeLinkRecord(head, area);
  ModuleSlot slot{};
  slot.module_id = kScriptModule;
  slot.description_offset = 0xFFFFFF00;  // past the area
  slot.description_length = 64;
  for (auto& c : slot.status_text) c = u'S';  // no terminator
  EncodeLinkRecord(slot, area + ModuleSlotOffset(1));
  TransportUnlockShared(server);
  // Printed once the area is complete, because the parent starts using the service on seeing it.
  // The flush is needed since output to a file is buffered and the process does not exit by
  // itself.
  std::printf("ready\n");
  std::fflush(stdout);
  pause();
  return 0;
}

}  // namespace orvex::console::testing
