// Writing a message document's NODE values into a registry key, as the scan
// module stores the settings a request brings.
#pragma once

#include "common/xml_tree.h"
#include "platform/wintypes.h"

namespace orvex {

// Every NODE child of the element: DWORD as REG_DWORD, STRING as REG_SZ,
// BINARY and PASS as REG_BINARY (PASS keeps its scrambled bytes), under the
// NODE's name; SUBNODEs become subkeys written the same way only with
// `subkeys`. 1 when every value was written; other types count as failures.
int WriteNodesToRegistry(XmlDoc* doc, XmlNode* element, win::HKEY key, int subkeys);

}  // namespace orvex
