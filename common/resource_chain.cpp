/*
 * Keeps a list of up to seven module handles, newest first, and loads strings from a given module
 * into fixed or heap buffers. One mutex guards both the slots and the resource instance held in
 * the current module state. Readers copy what they need under that lock and make their resource
 * calls after it is released. The string loaders do not search the chain: the module comes from
 * the caller, or from the stored instance in LoadModuleString.
 */
#include "common/resource_chain.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/module_state.h"
#include "platform/resources.h"

namespace orvex {
namespace {

struct Chain {
  std::mutex mutex;
  HMODULE slots[kResourceChainSlots] = {};
};

// Built once on first use, even when threads race for it, and not destroyed, so a call during
// process exit still finds a live mutex.
Chain& TheChain() {
  static Chain* chain = new Chain;  // used until the process ends
  return *chain;
}

// LoadStringW's count, the string cut to the capacity.
int LoadInto(HMODULE module, int id, WCHAR* buffer, int capacity) {
  return win::LoadStringW(module, static_cast<win::UINT>(id), buffer, capacity);
}

}  // namespace

void PushResourceModule(HMODULE module) {
  if (!module) return;
  Chain& chain = TheChain();
  std::lock_guard<std::mutex> lock(chain.mutex);
  // Copies from the back so that a handle has moved on before its slot is overwritten; a forward
  // loop would spread slot 0 over the others.
  for (int i = kResourceChainModules - 1; i > 0; --i) chain.slots[i] = chain.slots[i - 1];
  chain.slots[0] = module;
  chain.slots[kResourceChainSlots - 1] = 0;
}

HMODULE FindResourceModule(LPCWSTR name, LPCWSTR type) {
  HMODULE slots[kResourceChainSlots];
  GetResourceChain(slots);
  for (int i = 0; i < kResourceChainSlots && slots[i]; ++i) {
    if (win::FindResourceW(slots[i], name, type)) return slots[i];
  }
  return 0;
}

// The resource instance is the current deliverable's, not the process's.
void SetResourceInstance(HMODULE module) {
  Chain& chain = TheChain();
  win::ModuleState* state = win::CurrentModuleState();
  std::lock_guard<std::mutex> lock(chain.mutex);
  if (state->resource_instance_set) return;
  state->resource_instance = module;
  state->resource_instance_set = true;
}

HMODULE GetResourceInstance() {
  Chain& chain = TheChain();
  win::ModuleState* state = win::CurrentModuleState();
  std::lock_guard<std::mutex> lock(chain.mutex);
  return state->resource_instance;
}

void GetResourceChain(HMODULE slots[kResourceChainSlots]) {
  Chain& chain = TheChain();
  std::lock_guard<std::mutex> lock(chain.mutex);
  std::memcpy(slots, chain.slots, sizeof chain.slots);
}

void ResetResourceChainForTesting() {
  Chain& chain = TheChain();
  std::lock_guard<std::mutex> lock(chain.mutex);
  std::memset(chain.slots, 0, sizeof chain.slots);
  win::ModuleState* state = win::CurrentModuleState();
  state->resource_instance = 0;
  state->resource_instance_set = false;
}

int LoadResourceString(HMODULE module, int id, WCHAR* buffer, int capacity) {
  // LoadStringW with a capacity of 0 would store a pointer in the buffer.
  if (!buffer || capacity <= 0) return 0;
  if (id == kEmptyStringId) {
    buffer[0] = 0;
    return 1;
  }
  if (LoadInto(module, id, buffer, capacity) > 0) return 1;
  // A one-character buffer holds none of the text, yet the text exists.
  if (capacity == 1) {
    // For a capacity of 0, LoadStringW stores a pointer to the resource's own characters and
    // returns their count, so the address of the pointer variable goes in as the buffer.
    const WCHAR* text = nullptr;
    return LoadInto(module, id, reinterpret_cast<WCHAR*>(&text), 0) > 0 ? 1 : 0;
  }
  return 0;
}

WCHAR* LoadResourceStringAlloc(HMODULE module, int id) {
  constexpr int kWork = 256;
  WCHAR work[kWork];
  int length = 0;
  if (id != kEmptyStringId) length = LoadInto(module, id, work, kWork);
  // A count of 254 or 255 may mean a cut text in this 256-character buffer, so the exact-size copy
  // is made only up to 253.
  if (length < kWork - 2) {
    auto* copy = static_cast<WCHAR*>(std::malloc((length + 1) * sizeof(WCHAR)));
    if (!copy) return nullptr;
    if (length == 0 || LoadInto(module, id, copy, length + 1) != length) copy[0] = 0;
    return copy;
  }
  for (int capacity = 512;; capacity += 256) {
    auto* copy = static_cast<WCHAR*>(std::malloc(capacity * sizeof(WCHAR)));
    if (!copy) return nullptr;
    // A count below capacity-1 proves that nothing was cut. A text of 511 characters fills the
    // first try of 512 and is loaded again with 768.
    if (LoadInto(module, id, copy, capacity) < capacity - 1) return copy;
    std::free(copy);
  }
}

int LoadModuleString(int id, WCHAR* buffer, int capacity) {
  return LoadResourceString(GetResourceInstance(), id, buffer, capacity);
}

}  // namespace orvex
