// Update packages: a signed data file whose signed content is an INI
// header "[update_info]", the 17-byte marker and the payload.
#pragma once

#include "platform/wintypes.h"

namespace orvex::fetch {

using win::WCHAR;

// Reads and checks a package. `payload_target` is a path (the payload is
// written there), kNoPayloadTarget (the whole file is read and verified,
// nothing written) or null (only the header, from the first 64 KB). The
// header goes into a new temporary file ("OSFX", in the installation's
// temporary folder) whose path comes back in `header_copy` (the caller
// deletes it; without `header_copy` none is left). 0 ok; 1 unreadable; 2 no header
// or marker, payload short or CRC wrong; 3 a copy not written; 11
// signature; 12 no memory.
extern const WCHAR* const kNoPayloadTarget;
int ReadUpdatePackage(const WCHAR* package, const WCHAR* payload_target, WCHAR* header_copy, int header_capacity,
                      bool skip_signature);

}  // namespace orvex::fetch
