// A tiny writer of RIFF 'AVI ' clips for the tests: one video stream (and,
// on request, more streams), frames given as their chunk payloads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/avi_reader.h"

namespace orvex::testing {

// Appends the low 16 bits of v, low byte first, and drops the rest: 0x1234 becomes the bytes 34
// 12.
inline void PutU16(std::string* out, std::uint32_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Sends the low half first, so the whole value is little-endian: 0x00RRGGBB lands as BB GG RR 00.
inline void PutU32(std::string* out, std::uint32_t v) {
  PutU16(out, v & 0xFFFF);
  PutU16(out, v >> 16);
}
// Takes exactly four bytes and looks for no terminator, so id must have at least four readable
// characters.
inline std::string FourCC(const char* id) { return std::string(id, 4); }

// A chunk with its word padding.
inline std::string RiffChunk(const std::string& id, const std::string& payload) {
  std::string out = id;
  PutU32(&out, static_cast<std::uint32_t>(payload.size()));
  out += payload;
  // The pad byte is left out of the size field written above: a 3-byte payload gives size 3 but 12
  // bytes in all. Without it the next chunk would start at an odd offset.
  if (payload.size() & 1) out.push_back('\0');
  return out;
}
// The form type is part of the payload, so the list's size counts its four bytes.
inline std::string RiffList(const std::string& form, const std::string& payload) {
  return RiffChunk("LIST", form + payload);
}

struct AviSpec {
  int width = 4;
  int height = 2;  // negative: top-down rows
  int bits = 8;
  std::uint32_t compression = 0;  // BI_RGB
  std::vector<std::uint32_t> palette;  // 0x00RRGGBB
  std::int64_t clr_used = -1;          // -1: palette.size()
  std::uint32_t micro_seconds = 10000;
  std::vector<std::string> frames;
  std::string frame_kind = "db";  // "db" or "dc"
  int video_streams = 1;
  bool audio = false;
  // Switches both the header flag and the idx1 chunk, so the two agree.
  bool index = true;
  bool rec_lists = false;  // frames inside 'rec ' lists
  std::string junk;        // a JUNK chunk before 'movi' (any size, odd too)
};

inline std::string StreamList(const AviSpec& spec, const char* type) {
  std::string strh = FourCC(type);
  // The explicit length of 4 keeps the zero bytes; building from the bare literal would stop at
  // the first one and shift every later field.
  strh += std::string(type[0] == 'v' ? "DIB " : "\0\0\0\0", 4);
  PutU32(&strh, 0);                     // flags
  PutU16(&strh, 0);                     // priority
  PutU16(&strh, 0);                     // language
  PutU32(&strh, 0);                     // initial frames
  // Frames per second are rate over scale: the default 10000 gives 1000000 / 10000 = 100.
  PutU32(&strh, spec.micro_seconds);    // scale
  PutU32(&strh, 1000000);               // rate
  PutU32(&strh, 0);                     // start
  PutU32(&strh, static_cast<std::uint32_t>(spec.frames.size()));
  PutU32(&strh, 0);                     // suggested buffer size
  PutU32(&strh, 0xFFFFFFFFu);           // quality
  PutU32(&strh, 0);                     // sample size
  PutU16(&strh, 0);
  PutU16(&strh, 0);
  PutU16(&strh, static_cast<std::uint32_t>(spec.width));
  // The frame rectangle takes the absolute height; only the bitmap header below keeps the sign
  // that marks top-down rows.
  PutU16(&strh, static_cast<std::uint32_t>(spec.height < 0 ? -spec.height : spec.height));
  std::string strf;
  if (type[0] == 'v') {
    PutU32(&strf, 40);
    PutU32(&strf, static_cast<std::uint32_t>(spec.width));
    PutU32(&strf, static_cast<std::uint32_t>(spec.height));
    PutU16(&strf, 1);
    PutU16(&strf, static_cast<std::uint32_t>(spec.bits));
    PutU32(&strf, spec.compression);
    PutU32(&strf, 0);
    PutU32(&strf, 0);
    PutU32(&strf, 0);
    // A non-negative clr_used is written as it is, so a test can declare a colour count that
    // differs from the palette entries that follow.
    PutU32(&strf, static_cast<std::uint32_t>(spec.clr_used >= 0 ? spec.clr_used : static_cast<std::int64_t>(spec.palette.size())));
    PutU32(&strf, 0);
    for (std::uint32_t c : spec.palette) PutU32(&strf, c);  // B, G, R, 0 in memory
  } else {
    // WAVEFORMATEX of 8-bit mono PCM.
    PutU16(&strf, 1);
    PutU16(&strf, 1);
    PutU32(&strf, 11025);
    PutU32(&strf, 11025);
    PutU16(&strf, 1);
    PutU16(&strf, 8);
    PutU16(&strf, 0);
  }
  return RiffList("strl", RiffChunk("strh", strh) + RiffChunk("strf", strf));
}

inline std::string WriteAvi(const AviSpec& spec) {
  int streams = spec.video_streams + (spec.audio ? 1 : 0);
  std::string avih;
  PutU32(&avih, spec.micro_seconds);
  PutU32(&avih, 0);
  PutU32(&avih, 0);
  PutU32(&avih, spec.index ? 0x10u : 0u);  // AVIF_HASINDEX
  PutU32(&avih, static_cast<std::uint32_t>(spec.frames.size()));
  PutU32(&avih, 0);
  PutU32(&avih, static_cast<std::uint32_t>(streams));
  PutU32(&avih, 0);
  PutU32(&avih, static_cast<std::uint32_t>(spec.width));
  PutU32(&avih, static_cast<std::uint32_t>(spec.height < 0 ? -spec.height : spec.height));
  for (int i = 0; i < 4; ++i) PutU32(&avih, 0);
  std::string hdrl = RiffChunk("avih", avih);
  // Audio goes first and takes stream 0, which moves the first video stream to 1; the frame ids
  // below depend on this order.
  if (spec.audio) hdrl += StreamList(spec, "auds");
  for (int i = 0; i < spec.video_streams; ++i) hdrl += StreamList(spec, "vids");
  // With audio and the default kind this is "01db". All frames belong to the first video stream,
  // however many are declared.
  const std::string video_id = std::string(spec.audio ? "01" : "00") + spec.frame_kind;

  std::string movi, idx1;
  for (const std::string& frame : spec.frames) {
    std::string chunk = RiffChunk(video_id, frame);
    PutU32(&idx1, 0);
    // The zero just written is only room for the chunk id, which replaces it.
    idx1.replace(idx1.size() - 4, 4, video_id);
    PutU32(&idx1, 0x10);  // AVIIF_KEYFRAME
    // Offsets count from the 'movi' form type, hence the 4, and must be taken before the chunk is
    // appended. With 8-byte frames a plain chunk is 16 bytes, so the entries read 4, 20, 36.
    PutU32(&idx1, static_cast<std::uint32_t>(4 + movi.size()));
    PutU32(&idx1, static_cast<std::uint32_t>(frame.size()));
    movi += spec.rec_lists ? RiffList("rec ", chunk) : chunk;
  }
  std::string body = FourCC("AVI ") + RiffList("hdrl", hdrl);
  if (!spec.junk.empty()) body += RiffChunk("JUNK", spec.junk);
  body += RiffList("movi", movi);
  if (spec.index) body += RiffChunk("idx1", idx1);
  return RiffChunk("RIFF", body);
}

// DIB rows (bottom row first, each padded to 4 bytes) from top-down rows
// of packed pixel bytes.
inline std::string DibRows(const std::vector<std::string>& top_down_rows) {
  std::string out;
  for (auto it = top_down_rows.rbegin(); it != top_down_rows.rend(); ++it) {
    // Works on a copy, since padding changes the row: 5 bytes grow to 8, while 4 stay 4.
    std::string row = *it;
    while (row.size() % 4) row.push_back('\0');
    out += row;
  }
  return out;
}

// Keeps the low byte of each value, so 0xFF and 0 can both be given as plain numbers.
inline std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

}  // namespace orvex::testing
