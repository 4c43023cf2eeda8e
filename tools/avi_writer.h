// An uncompressed silent AVI clip, as the animation control plays it: one
// video stream of 24-bit bottom-up DIB frames in a RIFF 'AVI ' file.
#pragma once

#include <cstdint>
#include <vector>

namespace orvex::tools {

// `frames` each width*height pixels, top-down rows of 0x00RRGGBB. Empty
// when there are no frames or a frame has another size.
std::vector<std::uint8_t> WriteAvi(int width, int height, std::uint32_t micro_seconds_per_frame,
                                   const std::vector<std::vector<std::uint32_t>>& frames);

}  // namespace orvex::tools
