// Loading into a caller's record and binding, unloading, and the use count
// of a module record that several users share.
#include <atomic>
#include <cstring>

#include "scanner/engine/binding.h"
#include "scanner/engine/module_loader.h"

namespace orvex {

namespace {

void ReleaseBlock(GuestAddress address) {
  if (address != 0) enginecpu::GuestSpace::Instance().Release(address);
}

}  // namespace

int LoadModule(win::LPCWSTR path, win::LPCWSTR companion_path, EngineModule* record) {
  // The copy carries what the record holds, so a strings section to keep
  // is seen; the record changes only on success.
  EngineModule copy = *record;
  const int result = LoadModuleFile(kLoadScannerOptions, path, companion_path, &copy);
  if (result != kModuleLoaded) return result;
  const EngineModule before = *record;
  *record = copy;
  const int bound = BindModule(record);
  if (bound != kModuleLoaded) {
    // The caller never marks such a record loaded, so nothing would unload
    // it: give back what this load took and leave the record as it was.
    ReleaseBlock(record->scns_base);
    if (record->strings_base != before.strings_base) ReleaseBlock(record->strings_base);
    *record = before;
  }
  return bound;
}

void UnloadModule(EngineModule* record) {
  UnbindModule(record);
  ReleaseBlock(record->scns_base);
  ReleaseBlock(record->strings_base);
  std::memset(static_cast<void*>(record), 0, sizeof(*record));
}

SharedModule* AcquireModuleRef(SharedModule* record) {
  if (record == nullptr || std::atomic_ref<std::int32_t>(record->closing).load() != 0) return nullptr;
  std::atomic_ref<std::int32_t>(record->use_count).fetch_add(1);
  return record;
}

void ReleaseModuleRef(SharedModule* record) {
  if (record == nullptr) return;
  const std::int32_t left = std::atomic_ref<std::int32_t>(record->use_count).fetch_sub(1) - 1;
  if (left != 0 || std::atomic_ref<std::int32_t>(record->closing).load() == 0) return;
  if (record->pre_unload != nullptr) record->pre_unload(record);
  UnloadModule(&record->module);
  delete record;
}

}  // namespace orvex
