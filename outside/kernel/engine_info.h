// What the service tells of the signature database: the header of an
// engine file.
#pragma once

#include <string>

#include "plugins/framework/plugin_interface.h"

namespace orvex::kernel {

// The build, dates and version text of the engine file at that Windows
// path; false when it cannot be read.
bool ReadEngineInfoFrom(const std::u16string& path, EngineInfo* info);

}  // namespace orvex::kernel
