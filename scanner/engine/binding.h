// Binding a loaded engine module: its entry point, its interface block and
// the host callbacks it is given; and undoing that at unload.
#pragma once

#include "scanner/engine/module_loader.h"

namespace orvex {

// Called by LoadModule right after a successful load: 0, or 4 when an
// entry-block module's entry point refuses to start (or no CPU can be made).
int BindModule(EngineModule* record);
// Called by UnloadModule before the memory is released: an entry-block
// module's entry gets (1, 0, 0), the main engine command 12; the CPU goes.
void UnbindModule(EngineModule* record);

}  // namespace orvex
