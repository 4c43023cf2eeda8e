// The silent AVI clips an animation control plays: a RIFF 'AVI ' file with
// one video stream of uncompressed DIB frames (1, 4, 8, 16, 24 or 32 bits)
// or run-length frames (BI_RLE8, BI_RLE4). Frames are decoded one after the
// other into 32-bit pixels, run-length frames onto the frame before them.
// The reader trusts nothing in the file: every size and count is checked
// against the bytes present and against fixed limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/ui/gdi_objects.h"
#include "platform/wintypes.h"

namespace win::ui {

using FOURCC = DWORD;
constexpr FOURCC MakeFourCC(char a, char b, char c, char d) {
  return static_cast<FOURCC>(static_cast<BYTE>(a)) | (static_cast<FOURCC>(static_cast<BYTE>(b)) << 8) |
         (static_cast<FOURCC>(static_cast<BYTE>(c)) << 16) | (static_cast<FOURCC>(static_cast<BYTE>(d)) << 24);
}

constexpr DWORD BI_RLE8 = 1;
constexpr DWORD BI_RLE4 = 2;

// 'avih'.
struct MainAVIHeader {
  DWORD dwMicroSecPerFrame;
  DWORD dwMaxBytesPerSec;
  DWORD dwPaddingGranularity;
  DWORD dwFlags;
  DWORD dwTotalFrames;
  DWORD dwInitialFrames;
  DWORD dwStreams;
  DWORD dwSuggestedBufferSize;
  DWORD dwWidth;
  DWORD dwHeight;
  DWORD dwReserved[4];
};
static_assert(sizeof(MainAVIHeader) == 56);

// 'strh'.
struct AVIStreamHeader {
  FOURCC fccType;
  FOURCC fccHandler;
  DWORD dwFlags;
  WORD wPriority;
  WORD wLanguage;
  DWORD dwInitialFrames;
  DWORD dwScale;
  DWORD dwRate;
  DWORD dwStart;
  DWORD dwLength;
  DWORD dwSuggestedBufferSize;
  DWORD dwQuality;
  DWORD dwSampleSize;
  struct {
    SHORT left;
    SHORT top;
    SHORT right;
    SHORT bottom;
  } rcFrame;
};
static_assert(sizeof(AVIStreamHeader) == 56);

// Widest frame area accepted, as for GIF pictures.
constexpr std::uint64_t kMaxAviPixels = 16u * 1024 * 1024;
// Largest clip read whole from a file.
constexpr std::size_t kMaxAviBytes = 256u * 1024 * 1024;

enum class AviStatus {
  kOk = 0,
  kNotAvi,             // no RIFF 'AVI ' header
  kTruncated,          // the headers end before they are complete
  kBadHeader,          // 'avih', 'strh' or 'strf' malformed or missing
  kNoVideo,            // no video stream
  kSeveralVideo,       // more than one video stream
  kHasAudio,           // a sound stream: only silent clips play
  kTooManyStreams,     // more than two streams
  kUnsupportedFormat,  // a codec or bit depth the control does not play
  kTooLarge,           // frame area or file above the limits
  kBadPalette,         // colour count above the depth's or beyond 'strf'
  kNoFrames,           // no complete frame chunk in 'movi'
  kBadFrame,           // a frame's data ran out or tried to leave the frame
  kFrameOutOfRange,
  kNotOpen,
};

// A short English text for logs and test failures.
const char* AviStatusText(AviStatus status);

class AviReader {
 public:
  // Parses a copy of the bytes. On failure the reader stays closed.
  AviStatus Open(const void* data, std::size_t size);
  void Close();

  bool is_open() const { return !frames_.empty(); }
  int width() const { return width_; }
  int height() const { return height_; }
  int frame_count() const { return static_cast<int>(frames_.size()); }
  // The file's frame period; never 0 for an open clip.
  DWORD micro_seconds_per_frame() const { return micro_seconds_; }
  const MainAVIHeader& main_header() const { return main_; }
  const AVIStreamHeader& stream_header() const { return stream_; }
  const BITMAPINFOHEADER& format() const { return format_; }
  int palette_size() const { return static_cast<int>(palette_.size()); }

  // Makes frame `index` the current picture, decoding the frames it builds
  // on. kBadFrame: the picture holds what could be decoded; it is still
  // the current frame.
  AviStatus SeekFrame(int index);
  // -1 before the first SeekFrame.
  int current_frame() const { return current_; }
  // width*height pixels, top-down rows of 0xAARRGGBB (alpha 0xFF), that is
  // B, G, R, A bytes in memory.
  const std::vector<std::uint32_t>& pixels() const { return canvas_; }

 private:
  struct FrameChunk {
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  AviStatus ParseHeaderList(std::size_t begin, std::size_t end);
  AviStatus ParseStreamList(std::size_t begin, std::size_t end, int index);
  void CollectFrames(std::size_t begin, std::size_t end, int depth);
  AviStatus DecodeFrame(int index);
  AviStatus DecodeUncompressed(const BYTE* data, std::size_t size);
  AviStatus DecodeRunLength(const BYTE* data, std::size_t size);
  std::uint32_t PaletteColour(unsigned index) const;

  std::vector<BYTE> bytes_;
  MainAVIHeader main_{};
  AVIStreamHeader stream_{};
  BITMAPINFOHEADER format_{};
  std::vector<std::uint32_t> palette_;
  std::vector<FrameChunk> frames_;
  std::vector<std::uint32_t> canvas_;
  int width_ = 0;
  int height_ = 0;  // rows, always positive
  bool top_down_ = false;
  int streams_ = 0;
  int video_streams_ = 0;
  int video_index_ = -1;
  bool has_audio_ = false;
  bool have_main_ = false;
  DWORD micro_seconds_ = 0;
  int current_ = -1;
};

}  // namespace win::ui
