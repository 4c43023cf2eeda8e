// What the system keeps once per deliverable rather than once per process.
//
// The layer, the common library and the UI layer are shared libraries with
// one copy of their state in a process, as a system's DLLs are. A few
// things, though, belong to each deliverable (the program and every
// plug-in it loads): the resource instance its own texts come from, the
// texts loaded from it, and the class library's instance and resource
// handles. Each deliverable owns one ModuleState; code entering a plug-in
// (its exports, its transport callbacks, its threads) enters a
// ModuleStateScope with the plug-in's state, and the readers of those
// values take them from CurrentModuleState().
#pragma once

#include "platform/wintypes.h"

namespace orvex {
struct ResultTextTable;
}

namespace win {

struct ModuleState {
  HMODULE module = 0;  // the deliverable's own file; 0 for the program
  // The class library's handles; 0 until set.
  HINSTANCE instance = 0;
  HINSTANCE resource = 0;
  // The common library's resource instance (its first setting holds) and
  // the result texts loaded from it. Guarded by the common library.
  HMODULE resource_instance = 0;
  bool resource_instance_set = false;
  orvex::ResultTextTable* result_texts = nullptr;
};

// The program's state, used wherever no scope is entered.
ModuleState* ProgramModuleState();
// The innermost scope's state on this thread, else the program's.
ModuleState* CurrentModuleState();

// Makes `state` current on this thread until the scope ends; scopes nest.
class ModuleStateScope {
 public:
  explicit ModuleStateScope(ModuleState* state);
  ~ModuleStateScope();
  ModuleStateScope(const ModuleStateScope&) = delete;
  ModuleStateScope& operator=(const ModuleStateScope&) = delete;

 private:
  ModuleState* previous_;
};

}  // namespace win
