// A recording stand-in for an engine module, for the binding and session
// tests: its entry points are host callbacks on the engine CPU, so each test
// says in C++ what the engine answers, while the host code under test calls
// it exactly as it calls a real module. Its interface block lies in guest
// memory; real guest code is used where a fault must happen inside the CPU.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <tuple>
#include <vector>

#include "platform/enginecpu/engine_cpu.h"
#include "scanner/engine/engine_interface.h"
#include "scanner/engine/module_loader.h"

namespace orvex::testing {

using enginecpu::EngineCpu;
using enginecpu::GuestProtection;
using enginecpu::GuestSpace;

inline std::uint32_t GuestLoad32(GuestAddress address) {
  std::uint32_t v = 0;
  if (const void* p = GuestSpace::Instance().RawPointer(address, 4)) std::memcpy(&v, p, 4);
  return v;
}

inline void GuestStore32(GuestAddress address, std::uint32_t value) {
  if (void* p = GuestSpace::Instance().RawPointer(address, 4)) std::memcpy(p, &value, 4);
}

// Guest code bytes in an executable block.
inline GuestAddress PlaceGuestCode(const std::vector<std::uint8_t>& code) {
  GuestSpace& space = GuestSpace::Instance();
  const GuestAddress at = space.Allocate(static_cast<std::uint32_t>(code.size()), GuestProtection::kExecuteReadWrite);
  std::memcpy(space.HostPointer(at, static_cast<std::uint32_t>(code.size())), code.data(), code.size());
  return at;
}

// mov eax, [0]; ret: a read of unmapped memory.
inline GuestAddress FaultingGuestCode() { return PlaceGuestCode({0xA1, 0x00, 0x00, 0x00, 0x00, 0xC3}); }

struct CommandCall {
  std::uint32_t command;
  GuestAddress in;
  GuestAddress out;
};

// Lives for the process (its callbacks are registered for good).
struct FakeEngine {
  GuestAddress block = 0;  // the EngineInterface
  GuestAddress entry = 0;
  std::uint32_t strings_seen = 0;
  std::vector<CommandCall> commands;
  std::vector<std::tuple<std::uint32_t, std::uint32_t, GuestAddress>> entry_calls;  // entry-block style
  std::uint32_t scans = 0;
  std::uint32_t recoveries = 0;
  // What the engine does; the defaults answer -1 to every command and 0 to a scan.
  std::function<std::uint32_t(EngineCpu&, const CommandCall&)> on_command;
  std::function<std::uint32_t(EngineCpu&)> on_scan;
  // Entry-block style: the entry's answer and the block it gives.
  std::uint32_t entry_result = 0;
  GuestAddress entry_block = 0;

  EngineInterface* Block() const {
    return static_cast<EngineInterface*>(GuestSpace::Instance().HostPointer(block, sizeof(EngineInterface)));
  }
  std::vector<std::uint32_t> CommandNumbers() const {
    std::vector<std::uint32_t> numbers;
    for (const auto& c : commands) numbers.push_back(c.command);
    return numbers;
  }

  // A main engine (interface-table style).
  static FakeEngine* Make() {
    auto* engine = new FakeEngine;
    engine->block = GuestSpace::Instance().Allocate(256, GuestProtection::kReadWrite);
    engine->entry = enginecpu::RegisterHostCallback([engine](EngineCpu& cpu) {
      engine->strings_seen = GuestLoad32(cpu.Arg(0));
      return engine->block;
    });
    EngineInterface* b = engine->Block();
    b->command_entry = enginecpu::RegisterHostCallback([engine](EngineCpu& cpu) {
      CommandCall call{cpu.Arg(0), cpu.Arg(1), cpu.Arg(2)};
      engine->commands.push_back(call);
      return engine->on_command ? engine->on_command(cpu, call) : 0xFFFFFFFFu;
    });
    b->scan_entry = enginecpu::RegisterHostCallback([engine](EngineCpu& cpu) {
      ++engine->scans;
      return engine->on_scan ? engine->on_scan(cpu) : 0u;
    });
    b->recovery_entry = enginecpu::RegisterHostCallback([engine](EngineCpu&) {
      ++engine->recoveries;
      return 0u;
    });
    return engine;
  }

  // An entry-block module.
  static FakeEngine* MakeEntryBlock() {
    auto* engine = new FakeEngine;
    engine->entry = enginecpu::RegisterHostCallback([engine](EngineCpu& cpu) {
      engine->entry_calls.emplace_back(cpu.Arg(0), cpu.Arg(1), cpu.Arg(2));
      if (cpu.Arg(0) == kEntryStart) GuestStore32(cpu.Arg(2), engine->entry_block);
      return engine->entry_result;
    });
    return engine;
  }

  // A loaded-module record as the loader leaves it, ready for BindModule.
  EngineModule Record(std::uint32_t strings_base = 0x12345678u, bool entry_block_style = false) const {
    EngineModule record{};
    record.scns_base = entry;
    record.strings_base = strings_base;
    record.header.build = 1234;
    record.header.date = (2024u << 16) | (5u << 8) | 17u;
    record.header.valid_until = (2025u << 16) | (1u << 8) | 2u;
    // "Версия 4.1" in the system code page.
    std::strcpy(record.header.version_text, "\xC2\xE5\xF0\xF1\xE8\xFF 4.1");
    if (entry_block_style) record.header.flags = kModuleFlagEntryBlock;
    return record;
  }

  // Calls host callback `index` (0-12) as the engine would, on its CPU.
  std::uint32_t CallHost(EngineCpu& cpu, std::uint32_t index, std::initializer_list<std::uint32_t> args) const {
    std::uint32_t result = 0xDEADBEEF;
    if (cpu.Call(Block()->callbacks[index], args, &result) != enginecpu::CallStatus::kOk) return 0xDEADBEEF;
    return result;
  }
};

}  // namespace orvex::testing
