// The first image of a GIF87a/GIF89a file as a bitmap, for the pictures the
// user interfaces keep in "GIF" resources and logo files. Only what those
// images use: one non-interlaced image covering the whole logical screen.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/ui/gdi_objects.h"
#include "platform/wintypes.h"

namespace orvex {

using win::HBITMAP;
using win::HDC;
using win::HMODULE;
using win::LPCWSTR;
using win::UINT;

struct GifPixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // top-down rows of 0x00RRGGBB
};

// The pure decoder behind GifDecode. False when the data is not a supported
// GIF, is cut short before the image data, or the image is too large. Data
// that ends inside the image leaves the pixels not reached black.
bool DecodeGifPixels(const void* data, std::size_t size, GifPixels* out);

// A bitmap of the image's size, or 0.
HBITMAP GifDecode(HDC dc, const void* data, std::uint32_t size);
// The module's resource of type "GIF"; 0 when missing or undecodable.
HBITMAP DecodeGifResource(HDC dc, HMODULE module, LPCWSTR name);
HBITMAP LoadGifResource(HMODULE module, UINT id);
// Ids with the top bit set: the "GIF" resource of the low 16 bits; others:
// the bitmap resource of the low 16 bits, loaded with `flags`.
HBITMAP LoadImageResource(HMODULE module, std::uint32_t id, UINT flags);
// LoadImageResource from the first module of the resource-module chain
// holding the resource (type by the id's top bit), else from the
// resource instance.
HBITMAP LoadResourceImage(std::uint32_t id, UINT flags);

}  // namespace orvex
