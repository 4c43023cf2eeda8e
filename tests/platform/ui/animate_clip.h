// The clip of the animation-control tests: 6x4 pixels, 8 bits, four frames
// of 10 ms. The top row of every frame is magenta (the upper-left pixel,
// so the colour ACS_TRANSPARENT replaces); below it, frame k is in colour
// k+1 of the palette. animate_test.rc holds the same bytes as "AVI" 1000.
#pragma once

#include <string>

#include "tests/platform/ui/avi_writer.h"

namespace orvex::testing {

constexpr std::uint32_t kClipKey = 0xFF00FF;
constexpr std::uint32_t kClipColours[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};

inline AviSpec AnimateTestClip() {
  AviSpec spec;
  spec.width = 6;
  spec.height = 4;
  spec.bits = 8;
  spec.palette = {kClipKey, kClipColours[0], kClipColours[1], kClipColours[2], kClipColours[3]};
  spec.micro_seconds = 10000;
  for (int k = 0; k < 4; ++k) {
    std::string body(6, static_cast<char>(k + 1));
    spec.frames.push_back(DibRows({std::string(6, '\0'), body, body, body}));
  }
  return spec;
}

}  // namespace orvex::testing
