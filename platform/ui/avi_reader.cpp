/*
 * Turns the bytes of a silent AVI clip into 32-bit pictures in two stages. Open copies the bytes,
 * walks the nested RIFF chunks with NextChunk, checks the headers and records where each video
 * frame lies; SeekFrame later decodes from those places into canvas_. The parsers leave their
 * findings in members, and CollectFrames needs the stream number that ParseStreamList found, so a
 * 'movi' list counts only after 'hdrl'. A clip is open exactly while frames_ is not empty.
 */
#include "platform/ui/avi_reader.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

namespace win::ui {

namespace {

// The two AVI headers and BITMAPINFOHEADER are copied out with memcpy, so their fields are right
// only on a little-endian host. U32 and the frame decoders put values together byte by byte.
static_assert(std::endian::native == std::endian::little, "the RIFF records are read in place");

constexpr FOURCC kRiff = MakeFourCC('R', 'I', 'F', 'F');
constexpr FOURCC kAvi = MakeFourCC('A', 'V', 'I', ' ');
constexpr FOURCC kList = MakeFourCC('L', 'I', 'S', 'T');
constexpr FOURCC kHdrl = MakeFourCC('h', 'd', 'r', 'l');
constexpr FOURCC kAvih = MakeFourCC('a', 'v', 'i', 'h');
constexpr FOURCC kStrl = MakeFourCC('s', 't', 'r', 'l');
constexpr FOURCC kStrh = MakeFourCC('s', 't', 'r', 'h');
constexpr FOURCC kStrf = MakeFourCC('s', 't', 'r', 'f');
constexpr FOURCC kMovi = MakeFourCC('m', 'o', 'v', 'i');
constexpr FOURCC kRec = MakeFourCC('r', 'e', 'c', ' ');
constexpr FOURCC kVids = MakeFourCC('v', 'i', 'd', 's');
constexpr FOURCC kAuds = MakeFourCC('a', 'u', 'd', 's');

constexpr std::uint32_t kOpaqueBlack = 0xFF000000u;
// Ten frames a second, used when neither 'avih' nor 'strh' yields a period.
constexpr DWORD kDefaultMicroSeconds = 100000;
// Older writers end 'strh' before rcFrame.
constexpr std::size_t kShortStreamHeader = 48;

std::uint32_t U32(const BYTE* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// DIB data holds blue first, so callers pass its bytes in reverse: r 0x12, g 0x34, b 0x56 gives
// 0xFF123456.
std::uint32_t Opaque(BYTE r, BYTE g, BYTE b) {
  return kOpaqueBlack | (static_cast<std::uint32_t>(r) << 16) | (static_cast<std::uint32_t>(g) << 8) | b;
}

// One chunk inside [.., end): its payload never reaches past `end`.
struct Chunk {
  FOURCC id = 0;
  std::size_t data = 0;
  std::size_t size = 0;
  std::size_t next = 0;  // after the word padding
};

// False at the end of the parent, or when the chunk claims more bytes than
// its parent holds (then *truncated is set).
bool NextChunk(const std::vector<BYTE>& bytes, std::size_t pos, std::size_t end, Chunk* chunk, bool* truncated) {
  assert(end <= bytes.size());
  // A tail shorter than an id and a size ends the walk without setting *truncated. The first test
  // also catches a pos of end + 1, which the padding of a last odd chunk can give, before end -
  // pos could wrap.
  if (pos >= end || end - pos < 8) return false;
  // id, size and data are filled in before the size check because Open looks at them after a
  // refusal, to see whether the cut chunk is the 'movi' list.
  chunk->id = U32(&bytes[pos]);
  chunk->size = U32(&bytes[pos + 4]);
  chunk->data = pos + 8;
  // Compared with the room left, since data + size could wrap where size_t has 32 bits.
  if (chunk->size > end - chunk->data) {
    if (truncated) *truncated = true;
    return false;
  }
  // With data 20 and size 5 the next chunk starts at 26; size itself stays 5.
  chunk->next = chunk->data + chunk->size + (chunk->size & 1);
  return true;
}

// A LIST's form type, when the chunk is one with room for it.
bool IsList(const std::vector<BYTE>& bytes, const Chunk& chunk, FOURCC form) {
  return chunk.id == kList && chunk.size >= 4 && U32(&bytes[chunk.data]) == form;
}

// '00db', '00dc': two decimal digits of the stream number, then the kind.
int FrameStream(FOURCC id) {
  // The first character sits in the low byte, as MakeFourCC packs it: '01dc' is stream 1.
  char c[4] = {static_cast<char>(id & 0xFF), static_cast<char>((id >> 8) & 0xFF),
               static_cast<char>((id >> 16) & 0xFF), static_cast<char>(id >> 24)};
  // -1 matches no stream, because video_index_ is 0 or more by the time frames are collected.
  if (c[0] < '0' || c[0] > '9' || c[1] < '0' || c[1] > '9') return -1;
  if (c[2] != 'd' || (c[3] != 'b' && c[3] != 'c')) return -1;
  return (c[0] - '0') * 10 + (c[1] - '0');
}

}  // namespace

const char* AviStatusText(AviStatus status) {
  switch (status) {
    case AviStatus::kOk: return "ok";
    case AviStatus::kNotAvi: return "not a RIFF AVI file";
    case AviStatus::kTruncated: return "the file ends inside its headers";
    case AviStatus::kBadHeader: return "malformed or missing stream headers";
    case AviStatus::kNoVideo: return "no video stream";
    case AviStatus::kSeveralVideo: return "more than one video stream";
    case AviStatus::kHasAudio: return "the clip has sound";
    case AviStatus::kTooManyStreams: return "more than two streams";
    case AviStatus::kUnsupportedFormat: return "the frames are neither uncompressed DIBs nor RLE";
    case AviStatus::kTooLarge: return "the frame or the file is too large";
    case AviStatus::kBadPalette: return "bad colour table";
    case AviStatus::kNoFrames: return "no complete frame";
    case AviStatus::kBadFrame: return "bad frame data";
    case AviStatus::kFrameOutOfRange: return "no such frame";
    case AviStatus::kNotOpen: return "no clip open";
  }
  return "unknown";
}

// Assigning a fresh reader also resets the counters such as streams_, which the parsers add to
// without clearing.
void AviReader::Close() {
  *this = AviReader();
}

// Closes first, so a failed Open also drops the clip that was open before. Errors after the copy
// close again, so that half-read headers do not stay visible.
AviStatus AviReader::Open(const void* data, std::size_t size) {
  Close();
  AviStatus status = AviStatus::kNotAvi;
  if (!data || size < 12) return status;
  if (size > kMaxAviBytes) return AviStatus::kTooLarge;
  const BYTE* in = static_cast<const BYTE*>(data);
  if (U32(in) != kRiff || U32(in + 8) != kAvi) return status;
  bytes_.assign(in, in + size);
  // A RIFF size past the end is a cut file: read what is there.
  std::size_t end = std::min<std::size_t>(size, 8 + static_cast<std::size_t>(U32(in + 4)));
  // The RIFF size may also be smaller than the file, and bytes beyond it are ignored. A value
  // under 4 leaves no room for the 'AVI ' form type.
  if (end < 12) {
    Close();
    return AviStatus::kNotAvi;
  }

  bool have_header = false, have_movi = false, truncated = false;
  Chunk chunk;
  // Starts after 'RIFF', the size and 'AVI '. A 'movi' ahead of 'hdrl' is passed over, as the
  // video stream's number is not known yet.
  for (std::size_t pos = 12; NextChunk(bytes_, pos, end, &chunk, &truncated); pos = chunk.next) {
    if (!have_header && IsList(bytes_, chunk, kHdrl)) {
      status = ParseHeaderList(chunk.data + 4, chunk.data + chunk.size);
      if (status != AviStatus::kOk) {
        Close();
        return status;
      }
      have_header = true;
    } else if (have_header && !have_movi && IsList(bytes_, chunk, kMovi)) {
      CollectFrames(chunk.data + 4, chunk.data + chunk.size, 0);
      have_movi = true;
    }
    // 'idx1' only repeats what 'movi' holds in file order; JUNK and others
    // carry nothing the control needs.
  }
  // A cut 'movi' still gives its complete frames.
  if (!have_movi && truncated && have_header && chunk.id == kList && chunk.size >= 4 &&
      chunk.data + 4 <= end && U32(&bytes_[chunk.data]) == kMovi) {
    // The list's own size reaches past the data, so end bounds it here; CollectFrames drops its
    // last chunk if that one is cut.
    CollectFrames(chunk.data + 4, end, 0);
    have_movi = true;
  }
  if (!have_header) {
    Close();
    // A cut chunk may have been the 'hdrl' list itself, so it counts as truncation rather than as
    // a missing header.
    return truncated ? AviStatus::kTruncated : AviStatus::kBadHeader;
  }
  if (frames_.empty()) {
    Close();
    return AviStatus::kNoFrames;
  }
  // ParseStreamList has already bounded the area by kMaxAviPixels, which limits this allocation.
  canvas_.assign(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_), kOpaqueBlack);
  return AviStatus::kOk;
}

// Stream counts are judged after the whole list is read, so a clip with sound and two video
// streams answers kHasAudio in whatever order they come. An error inside one 'strl' returns at
// once.
AviStatus AviReader::ParseHeaderList(std::size_t begin, std::size_t end) {
  Chunk chunk;
  bool truncated = false;
  int index = 0;
  for (std::size_t pos = begin; NextChunk(bytes_, pos, end, &chunk, &truncated); pos = chunk.next) {
    if (chunk.id == kAvih) {
      if (chunk.size < sizeof(MainAVIHeader)) return AviStatus::kBadHeader;
      std::memcpy(&main_, &bytes_[chunk.data], sizeof(main_));
      have_main_ = true;
    } else if (IsList(bytes_, chunk, kStrl)) {
      // The position of a 'strl' in the list is the number its frame chunks carry: the second one
      // owns '01dc'.
      AviStatus status = ParseStreamList(chunk.data + 4, chunk.data + chunk.size, index++);
      if (status != AviStatus::kOk) return status;
    }
  }
  if (truncated) return AviStatus::kTruncated;
  if (!have_main_) return AviStatus::kBadHeader;
  if (has_audio_) return AviStatus::kHasAudio;
  if (video_streams_ == 0) return AviStatus::kNoVideo;
  if (video_streams_ > 1) return AviStatus::kSeveralVideo;
  // One stream that is neither video nor sound may accompany the video; CollectFrames skips its
  // chunks.
  if (streams_ > 2) return AviStatus::kTooManyStreams;

  // A zero in 'avih' falls back to the stream's rate: scale 1 and rate 25 give 1000000 / 25 =
  // 40000. A quotient rounded down to 0 takes the default.
  std::uint64_t period = main_.dwMicroSecPerFrame;
  if (period == 0 && stream_.dwRate != 0)
    period = static_cast<std::uint64_t>(stream_.dwScale) * 1000000u / stream_.dwRate;
  if (period == 0) period = kDefaultMicroSeconds;
  // Scale 5000 with rate 1 gives 5000000000, which is held at 0xFFFFFFFF instead of losing its
  // high bits.
  micro_seconds_ = static_cast<DWORD>(std::min<std::uint64_t>(period, 0xFFFFFFFFu));
  return AviStatus::kOk;
}

// 'strh' and 'strf' are gathered first and interpreted after the walk, so their order does not
// matter and repeats are ignored.
AviStatus AviReader::ParseStreamList(std::size_t begin, std::size_t end, int index) {
  ++streams_;
  Chunk chunk;
  bool truncated = false;
  AVIStreamHeader header{};
  bool have_header = false;
  Chunk format{};
  bool have_format = false;
  for (std::size_t pos = begin; NextChunk(bytes_, pos, end, &chunk, &truncated); pos = chunk.next) {
    if (chunk.id == kStrh && !have_header) {
      if (chunk.size < kShortStreamHeader) return AviStatus::kBadHeader;
      // A 48-byte header leaves rcFrame at the zeros of header{}; bytes beyond the struct are not
      // copied.
      std::memcpy(&header, &bytes_[chunk.data], std::min(chunk.size, sizeof(header)));
      have_header = true;
    } else if (chunk.id == kStrf && !have_format) {
      format = chunk;
      have_format = true;
    }
  }
  if (truncated) return AviStatus::kTruncated;
  if (!have_header) return AviStatus::kBadHeader;
  if (header.fccType == kAuds) {
    has_audio_ = true;
    return AviStatus::kOk;
  }
  if (header.fccType != kVids) return AviStatus::kOk;
  if (++video_streams_ > 1) return AviStatus::kOk;  // refused once the list is read
  video_index_ = index;
  stream_ = header;
  if (!have_format || format.size < sizeof(BITMAPINFOHEADER)) return AviStatus::kBadHeader;
  std::memcpy(&format_, &bytes_[format.data], sizeof(format_));
  // The colour table starts biSize bytes into 'strf', so biSize must lie within the chunk. Longer
  // headers pass, with their extra fields unread.
  if (format_.biSize < sizeof(BITMAPINFOHEADER) || format_.biSize > format.size) return AviStatus::kBadHeader;
  // The magnitude of INT32_MIN would not fit height_.
  if (format_.biWidth <= 0 || format_.biHeight == 0 || format_.biHeight == INT32_MIN) return AviStatus::kBadHeader;

  const WORD bits = format_.biBitCount;
  const DWORD compression = format_.biCompression;
  bool supported = false;
  // Run-length frames need a positive biHeight, because DecodeRunLength counts rows from the
  // bottom and does not look at top_down_.
  if (compression == BI_RGB) supported = bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
  else if (compression == BI_RLE8) supported = bits == 8 && format_.biHeight > 0;
  else if (compression == BI_RLE4) supported = bits == 4 && format_.biHeight > 0;
  if (!supported) return AviStatus::kUnsupportedFormat;

  // Widened before negation and multiplied in 64 bits, so the area test cannot overflow.
  const std::uint64_t rows = format_.biHeight < 0 ? -static_cast<std::int64_t>(format_.biHeight) : format_.biHeight;
  if (static_cast<std::uint64_t>(format_.biWidth) * rows > kMaxAviPixels) return AviStatus::kTooLarge;
  width_ = format_.biWidth;
  height_ = static_cast<int>(rows);
  top_down_ = format_.biHeight < 0;

  if (bits <= 8) {
    // A biClrUsed of 0 means the full table: 2, 16 or 256 entries. A shorter table is accepted,
    // and PaletteColour answers black beyond its end.
    const std::uint64_t most = 1u << bits;
    const std::uint64_t count = format_.biClrUsed ? format_.biClrUsed : most;
    if (count > most) return AviStatus::kBadPalette;
    const std::size_t room = format.size - format_.biSize;
    if (count * sizeof(RGBQUAD) > room) return AviStatus::kBadPalette;
    palette_.resize(static_cast<std::size_t>(count));
    const BYTE* entry = &bytes_[format.data + format_.biSize];
    for (auto& colour : palette_) {
      colour = Opaque(entry[2], entry[1], entry[0]);
      entry += sizeof(RGBQUAD);
    }
  }
  return AviStatus::kOk;
}

// The order of chunks in the file becomes the frame number. Empty chunks are recorded too, since
// they stand for a repeated picture and keep the numbering.
void AviReader::CollectFrames(std::size_t begin, std::size_t end, int depth) {
  Chunk chunk;
  bool truncated = false;
  for (std::size_t pos = begin; NextChunk(bytes_, pos, end, &chunk, &truncated); pos = chunk.next) {
    // Interleaved files group a frame's chunks in 'rec ' lists; one level.
    if (depth == 0 && IsList(bytes_, chunk, kRec)) {
      CollectFrames(chunk.data + 4, chunk.data + chunk.size, 1);
      continue;
    }
    if (FrameStream(chunk.id) == video_index_) frames_.push_back(FrameChunk{chunk.data, chunk.size});
  }
}

std::uint32_t AviReader::PaletteColour(unsigned index) const {
  return index < palette_.size() ? palette_[index] : kOpaqueBlack;
}

// Finds the earliest frame to decode and works up to index. Uncompressed, with frames 3 and 4
// empty, seeking 4 starts at 2. Run-length, at current frame 5, seeking 8 decodes 6, 7 and 8,
// while seeking 4 starts again from 0.
AviStatus AviReader::SeekFrame(int index) {
  if (!is_open()) return AviStatus::kNotOpen;
  if (index < 0 || index >= frame_count()) return AviStatus::kFrameOutOfRange;
  if (index == current_) return AviStatus::kOk;
  int start;
  if (format_.biCompression == BI_RGB) {
    // Whole pictures: only an empty chunk (a dropped frame) needs the one
    // before it.
    start = index;
    while (start > 0 && frames_[start].size == 0) --start;
  } else if (current_ >= 0 && index > current_) {
    start = current_ + 1;
  } else {
    start = 0;
  }
  // Uncompressed pictures are cleared even in mid-clip, so rows missing from a short frame show
  // black. A run-length seek forward must keep canvas_, as the next frame builds on it.
  if (start == 0 || format_.biCompression == BI_RGB) std::fill(canvas_.begin(), canvas_.end(), kOpaqueBlack);
  AviStatus result = AviStatus::kOk;
  // A bad frame does not stop the loop; the last failure is the one returned.
  for (int i = start; i <= index; ++i) {
    AviStatus status = DecodeFrame(i);
    if (status != AviStatus::kOk) result = status;
  }
  current_ = index;
  return result;
}

AviStatus AviReader::DecodeFrame(int index) {
  const FrameChunk& frame = frames_[static_cast<std::size_t>(index)];
  if (frame.size == 0) return AviStatus::kOk;  // the picture stays
  assert(frame.offset + frame.size <= bytes_.size());
  const BYTE* data = &bytes_[frame.offset];
  return format_.biCompression == BI_RGB ? DecodeUncompressed(data, frame.size) : DecodeRunLength(data, frame.size);
}

AviStatus AviReader::DecodeUncompressed(const BYTE* data, std::size_t size) {
  const unsigned bits = format_.biBitCount;
  // Rows are padded to four bytes: width 5 at 24 bits is 120 bits, and (120 + 31) / 32 * 4 gives
  // 16 bytes.
  const std::size_t stride = (static_cast<std::size_t>(width_) * bits + 31) / 32 * 4;
  // The division leaves out a partly present last row, and bytes after the picture are ignored.
  const std::size_t rows = std::min<std::size_t>(static_cast<std::size_t>(height_), size / stride);
  for (std::size_t r = 0; r < rows; ++r) {
    const BYTE* src = data + r * stride;
    const std::size_t y = top_down_ ? r : static_cast<std::size_t>(height_) - 1 - r;
    std::uint32_t* dst = &canvas_[y * static_cast<std::size_t>(width_)];
    for (int x = 0; x < width_; ++x) {
      switch (bits) {
        // The leftmost pixel is the highest bit: x = 10 reads bit 5 of byte 1.
        case 1: dst[x] = PaletteColour((src[x >> 3] >> (7 - (x & 7))) & 1); break;
        case 4: dst[x] = PaletteColour((x & 1) ? src[x >> 1] & 0x0F : src[x >> 1] >> 4); break;
        case 8: dst[x] = PaletteColour(src[x]); break;
        case 16: {
          // 5-5-5, the BI_RGB layout of 16-bit DIBs.
          unsigned v = src[2 * x] | (src[2 * x + 1] << 8);
          // Repeats the top bits in the low ones so that 31 becomes 255; c << 3 alone would stop
          // at 248.
          auto scale = [](unsigned c) { return static_cast<BYTE>((c << 3) | (c >> 2)); };
          dst[x] = Opaque(scale((v >> 10) & 31), scale((v >> 5) & 31), scale(v & 31));
          break;
        }
        case 24: dst[x] = Opaque(src[3 * x + 2], src[3 * x + 1], src[3 * x]); break;
        // 32 bits, as ParseStreamList refuses other depths. The fourth byte is ignored.
        default: dst[x] = Opaque(src[4 * x + 2], src[4 * x + 1], src[4 * x]); break;
      }
    }
  }
  return rows == static_cast<std::size_t>(height_) ? AviStatus::kOk : AviStatus::kBadFrame;
}

// Runs and escapes in DIB order (bottom row first) onto the current
// picture: pixels a frame skips keep the previous frame's colours.
AviStatus AviReader::DecodeRunLength(const BYTE* data, std::size_t size) {
  const bool four = format_.biCompression == BI_RLE4;
  const std::size_t width = static_cast<std::size_t>(width_), height = static_cast<std::size_t>(height_);
  std::size_t x = 0, y = 0, pos = 0;
  auto put = [&](unsigned index) {
    // Invariant: callers checked x < width and y < height.
    canvas_[(height - 1 - y) * width + x] = PaletteColour(index);
    ++x;
  };
  while (size - pos >= 2) {
    const unsigned count = data[pos], value = data[pos + 1];
    pos += 2;
    if (count > 0) {
      // x may rest at width and y at height after a full row or the last line end; only a further
      // pixel is an error. x never exceeds width, so width - x cannot wrap.
      if (y >= height || count > width - x) return AviStatus::kBadFrame;
      // In 4-bit data the halves of value alternate, high half first: count 5 with 0x12 paints 1 2
      // 1 2 1.
      for (unsigned i = 0; i < count; ++i) put(four ? ((i & 1) ? value & 0x0F : value >> 4) : value);
      continue;
    }
    switch (value) {
      case 0:  // end of line
        x = 0;
        ++y;
        break;
      case 1:  // end of bitmap
        return AviStatus::kOk;
      case 2: {  // delta
        if (size - pos < 2) return AviStatus::kBadFrame;
        // Both steps are unsigned, so a delta moves only right and towards the top of the picture.
        x += data[pos];
        y += data[pos + 1];
        pos += 2;
        if (x > width || y > height) return AviStatus::kBadFrame;
        break;
      }
      default: {  // absolute run, padded to a word
        // A value of 5 takes 3 bytes in 4-bit data and 5 in 8-bit data; with padding, pos moves by
        // 4 or 6.
        const std::size_t bytes = four ? (value + 1) / 2 : value;
        if (size - pos < bytes) return AviStatus::kBadFrame;
        if (y >= height || value > width - x) return AviStatus::kBadFrame;
        for (unsigned i = 0; i < value; ++i)
          put(four ? ((i & 1) ? data[pos + i / 2] & 0x0F : data[pos + i / 2] >> 4) : data[pos + i]);
        pos += bytes + (bytes & 1);
        // The last run's pad byte may be absent. Without this, size - pos would wrap in the loop
        // test.
        if (pos > size) pos = size;
        break;
      }
    }
  }
  // Data that simply stops without an end-of-bitmap code is accepted.
  return AviStatus::kOk;
}

}  // namespace win::ui
