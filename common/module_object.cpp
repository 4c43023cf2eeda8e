/*
 * Provides the default Control, which reads no argument and writes no output.
 */
#include "common/module_object.h"

namespace orvex {

DWORD CModuleObject::Control(DWORD, DWORD, DWORD, DWORD, const void*, DWORD, void*, DWORD*,
                             DWORD*) {
  return kStatusNotHandled;
}

}  // namespace orvex
