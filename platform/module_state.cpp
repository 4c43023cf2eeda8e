/*
 * Keeps a thread-local pointer that each scope replaces and later restores, so nested scopes must
 * end in reverse order, on the thread that entered them.
 */
#include "platform/module_state.h"

namespace win {

namespace {
thread_local ModuleState* t_current = nullptr;
}  // namespace

ModuleState* ProgramModuleState() {
  static ModuleState* state = new ModuleState;  // used until the process ends
  return state;
}

ModuleState* CurrentModuleState() { return t_current ? t_current : ProgramModuleState(); }

ModuleStateScope::ModuleStateScope(ModuleState* state) : previous_(t_current) {
  t_current = state ? state : ProgramModuleState();
}

ModuleStateScope::~ModuleStateScope() { t_current = previous_; }

}  // namespace win
