// The process-wide chain of resource modules (the program, then language and
// skin libraries pushed over it, the newest searched first), the resource
// instance that a deliverable's own texts come from, and string loading in
// which the id -2 stands for the empty text.
#pragma once

#include "platform/wintypes.h"

namespace orvex {

using win::HMODULE;
using win::LPCWSTR;
using win::WCHAR;

constexpr int kEmptyStringId = -2;
constexpr int kResourceChainSlots = 8;  // slot 7 is always null
constexpr int kResourceChainModules = 7;

// A null handle is ignored. Otherwise the held handles move one slot back,
// the one in slot 6 dropping out, and the new one takes slot 0.
void PushResourceModule(HMODULE module);

// The first module of the chain, newest first, that holds the resource;
// 0 when none does.
HMODULE FindResourceModule(LPCWSTR name, LPCWSTR type);

// The first call sets the resource instance; later calls are ignored.
void SetResourceInstance(HMODULE module);
// 0 when it was never set.
HMODULE GetResourceInstance();

// The string from that module only. Id -2 with a capacity of 1 or more: an
// empty text and 1. Otherwise 1 when the string exists and is not empty
// (cut to capacity-1 characters), else 0 with the buffer holding "". A
// capacity of 0 or less writes nothing and returns 0.
int LoadResourceString(HMODULE module, int id, WCHAR* buffer, int capacity);

// A heap copy (std::malloc; the caller frees it with std::free) of the
// whole string; id -2 and a missing string give an empty text. Null when
// memory runs out.
WCHAR* LoadResourceStringAlloc(HMODULE module, int id);

// LoadResourceString from the resource instance.
int LoadModuleString(int id, WCHAR* buffer, int capacity);

// The chain's slots, for inspection; slot 7 is always 0.
void GetResourceChain(HMODULE slots[kResourceChainSlots]);

// Tests: an empty chain and no resource instance, as in a fresh process.
void ResetResourceChainForTesting();

}  // namespace orvex
