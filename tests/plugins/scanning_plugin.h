// The calls of the scanning test plug-in (scanning_plugin.cpp), shared with
// the tests that send them.
#pragma once

#include <cstdint>

#include "common/module_object.h"

namespace orvex::scanning_plugin {

constexpr std::uint32_t kModuleId = ModuleId("TSCN");

// Module codes.
constexpr std::uint32_t kRelayHost = 0x30003;
constexpr std::uint32_t kScan = 0x30005;
constexpr std::uint32_t kRelease = 0x30007;
constexpr std::uint32_t kScanAtOnce = 0x30008;
constexpr std::uint32_t kScanAsClient = 0x30009;
constexpr std::uint32_t kOption = 0x30010;

// Which pointers of the request are given.
constexpr std::uint32_t kGiveBlock = 0x1;
constexpr std::uint32_t kGiveFlags = 0x2;
constexpr std::uint32_t kGiveLists = 0x4;
constexpr std::uint32_t kGiveTexts = 0x8;
constexpr std::uint32_t kGiveContext = 0x10;
// A report: the block is the plug-in's own, one item naming the object.
constexpr std::uint32_t kGiveOwnBlock = 0x20;
// Broken requests.
constexpr std::uint32_t kNullName = 0x100;
constexpr std::uint32_t kUnterminatedName = 0x200;
constexpr std::uint32_t kShortRequest = 0x400;

struct ScanCall {
  std::uint32_t kind_a, kind_b, word16, options, param_a, param_b;
  std::uint32_t give;  // kGive* and the broken forms
};
static_assert(sizeof(ScanCall) == 28);

struct ScanAnswer {
  std::uint32_t status, result, flags;
  std::uint32_t block_bytes, wide_bytes, narrow_bytes, list_bytes, list2_bytes;
  std::uint32_t list_number, list2_number;  // 0xFFFFFFFF when none was handed out
};
static_assert(sizeof(ScanAnswer) == 40);

}  // namespace orvex::scanning_plugin
