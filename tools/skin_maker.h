// What a skin library is made of, as tables the skin maker turns into
// resources: pictures drawn with QPainter and written as "GIF" resources,
// "LAYOUT" records and one "BUTTONS" table, written by the control
// centre's own writers. A skin adds a resource by adding a row.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "console/skin_formats.h"

class QPainter;

namespace orvex::tools {

// The states a skin button's images stand for, in its strip's order.
enum ButtonState { kNormal = 0, kPressed, kFocused, kDisabled, kHover };

// Draws one picture of `width` by `height` pixels; `state` is the button
// state the picture shows (kNormal for pictures that are not buttons).
using PaintFn = void (*)(QPainter& painter, int width, int height, int state);

// A run of pictures with consecutive ids drawn by one painter, picture k
// showing states[k].
struct SkinPictureSet {
  std::uint32_t first_id;
  std::span<const int> states;
  int width;
  int height;
  PaintFn paint;
};

struct SkinLayoutDef {
  std::uint32_t id;
  console::SkinLayoutRecord (*make)();
};

// Draws frame `frame` of a clip.
using PaintFrameFn = void (*)(QPainter& painter, int width, int height, int frame);

// An uncompressed "AVI" clip of `frames` pictures.
struct SkinClip {
  std::uint32_t id;
  int width;
  int height;
  int frames;
  std::uint32_t micro_seconds_per_frame;
  PaintFrameFn paint;
};

struct SkinDefinition {
  std::span<const SkinPictureSet> pictures;
  std::span<const SkinLayoutDef> layouts;
  std::uint32_t buttons_id;
  std::vector<console::LayoutEntry> (*buttons)();
  std::span<const SkinClip> clips;
};

// Our own skin, the library "orvexlook".
const SkinDefinition& OrvexLook();

}  // namespace orvex::tools
