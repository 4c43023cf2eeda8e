// The memory scan: the module file of every program and library loaded in
// memory, through the list the on-demand scan module gives; on Windows 9x
// also the memory blocks of the memory driver.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"
#include "scanner/engine/object_record.h"

namespace orvex {

struct ScanSession;

// Results of ScanMemory and its parts.
constexpr int kMemoryClean = 0;
constexpr int kMemoryBlockInfected = 2;
constexpr int kMemoryDriverBlockInfected = 3;
constexpr int kMemoryModuleInfected = 4;
constexpr int kMemoryNotScannable = 100;  // the list or the driver cannot be had
constexpr int kMemoryEngineCannot = 101;  // engine command 4 fails or gives a level below 100

constexpr std::uint32_t kMemoryCapabilityLevel = 100;
constexpr std::uint32_t kModuleListStep = 51200;
constexpr std::uint32_t kModuleListLimit = 16 * 1024 * 1024;
constexpr int kModulePathChars = 290;
constexpr std::uint32_t kModuleListTooSmall = 7;

// The Windows 9x memory driver: request 1 answers MemoryDriverBlocks,
// 2 releases them, 5 answers up to 100 32-bit addresses. Every address is
// one in the scanner's own process.
inline constexpr win::WCHAR kMemoryDriverDevice[] = u"\\\\.\\orvexm1.vxd";
constexpr win::DWORD kMemoryDriverBlockList = 1;
constexpr win::DWORD kMemoryDriverRelease = 2;
constexpr win::DWORD kMemoryDriverAddressList = 5;
constexpr std::uint32_t kMemoryDriverAddresses = 100;
struct MemoryDriverBlocks {
  std::uint32_t first_block;
  std::uint32_t list;   // address of `count` 32-bit block addresses
  std::uint32_t count;
};
static_assert(sizeof(MemoryDriverBlocks) == 12);
// Each look at memory scans this many bytes.
constexpr std::uint32_t kMemoryBlockBytes = 10240;

// Report codes of the memory object (report type 3).
constexpr std::uint32_t kReportMemoryNotScannable = 8;
constexpr std::uint32_t kReportEngineCannotScanMemory = 9;

// The loaded module files as UTF-16 texts ended by an empty one: 0 with the
// list, 7 when `size` bytes are too few, anything else a failure. The
// program installs the report channel's query; without one there is none.
using LoadedModulesQuery = win::DWORD (*)(void* buffer, win::DWORD size);
void SetLoadedModulesQuery(LoadedModulesQuery query);

// With the memory target on: the memory scan with log_all off and acting
// on, then the settings as they were. True when something infected was
// found.
bool ScanSystemMemory(ScanSession* session, ObjectRecord* object);
// One of the results above.
int ScanMemory(ScanSession* session, ObjectRecord* object);
int ScanLoadedModules(ScanSession* session, ObjectRecord* object);
int ScanMemory9x(ScanSession* session, ObjectRecord* object);
// 1 when the file is infected.
int ScanModuleFile(ScanSession* session, ObjectRecord* object, const win::WCHAR* path);
// The 9x driver's blocks and addresses. ScanMemoryAt and ScanMemoryWindow
// give false when the bytes cannot be read (the block is then not
// scanned) and set `infected`; ScanMemoryAddress gives 2 or 0.
bool ScanMemoryAt(ScanSession* session, ObjectRecord* object, std::uint32_t address, int* infected);
bool ScanMemoryWindow(ScanSession* session, ObjectRecord* object, std::uint32_t address, int* infected);
int ScanMemoryAddress(ScanSession* session, ObjectRecord* object, std::uint32_t address);
// State bit 0x1 of a block scanned through engine command 5.
int ScanMemoryBlock(ScanSession* session, ObjectRecord* object, GuestAddress address, std::uint32_t size);

}  // namespace orvex
