// The control centre's settings items of the file monitor:
// "GET_PLUGIN_SETTINGS" answers the values a request names,
// "SET_PLUGIN_SETTINGS" takes those it holds.
#pragma once

#include "common/message_doc.h"
#include "plugins/fgrd/fgrd_settings.h"

namespace orvex::fgrd {

// Every name the request holds as a DWORD of the answer (exclusion names
// as STRING), then always the SUBNODE "SCANNER"; 1 when it was made.
int GetPluginSettings(const FgrdSettings* settings, CommDoc* request, CommDoc* answer);
// The switches, methods, other words, the actions in their order and the
// exclusion pairs of the request into the record.
void SetPluginSettings(CommDoc* request, FgrdSettings* settings);

}  // namespace orvex::fgrd
