// The version file "update.ver" and the choice of items.
#pragma once

namespace orvex::fetch {

// The mirror module's first profile has a non-zero `Enabled`.
bool IsMirrorEnabled();

}  // namespace orvex::fetch
