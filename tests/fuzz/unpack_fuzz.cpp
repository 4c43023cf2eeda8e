// Fuzzes the chunk transforms: DEFLATE decoding (checked against zlib) and
// patching (checked to stay inside its sizes and to restore the base).
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "scanner/engine/chunk_patch.h"
#include "scanner/engine/chunk_unpack.h"

namespace {

// Feeds the input to one of two chunk transforms, picked by the low bit of its first byte. The
// DEFLATE path runs our decoder and zlib on the same bytes and aborts unless both agree on success
// and on the output. The patch path splits the bytes into a base and a patch, applies one to the
// other and then unpacks the patch bytes as a chunk.
void FuzzInflate(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  // Fourteen bits of the two bytes count: 0x34 0x52 reads as 0x5234 and gives 0x1234, or 4660
  // bytes of output room.
  const std::size_t capacity = (data[0] | (data[1] << 8)) & 0x3FFF;
  data += 2;
  size -= 2;
  // Exactly sized heap copies, so any step outside them is caught.
  std::unique_ptr<std::uint8_t[]> in(new std::uint8_t[size]);
  if (size != 0) std::memcpy(in.get(), data, size);
  std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[capacity]);
  std::size_t produced = 0;
  const orvex::InflateStatus status = orvex::InflateRaw(in.get(), size, out.get(), capacity, &produced);
  if (produced > capacity) std::abort();

  std::unique_ptr<std::uint8_t[]> ref(new std::uint8_t[capacity + 1]);
  z_stream zs{};
  // Negative window bits tell zlib to expect raw DEFLATE without header or checksum, with a 32 KiB
  // window.
  if (inflateInit2(&zs, -15) != Z_OK) return;
  zs.next_in = in.get();
  zs.avail_in = static_cast<uInt>(size);
  zs.next_out = ref.get();
  zs.avail_out = static_cast<uInt>(capacity);
  const int rc = inflate(&zs, Z_FINISH);
  const std::size_t ref_size = zs.total_out;
  inflateEnd(&zs);
  const bool zlib_ok = rc == Z_STREAM_END;
  if (zlib_ok != (status == orvex::InflateStatus::kOk)) std::abort();
  if (zlib_ok && (ref_size != produced || (produced != 0 && std::memcmp(ref.get(), out.get(), produced) != 0)))
    std::abort();
}

void FuzzPatch(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return;
  const std::size_t base_length = std::min<std::size_t>(data[0] | (data[1] << 8), size - 3);
  // At most 255 * 4 + 3 = 1023 bytes, so patches that outgrow their output are common.
  const std::uint32_t capacity = data[2] * 4u + (data[0] & 3);
  data += 3;
  size -= 3;
  std::unique_ptr<std::uint8_t[]> base(new std::uint8_t[base_length]);
  if (base_length != 0) std::memcpy(base.get(), data, base_length);
  const std::size_t patch_length = size - base_length;
  std::unique_ptr<std::uint8_t[]> patch(new std::uint8_t[patch_length]);
  if (patch_length != 0) std::memcpy(patch.get(), data + base_length, patch_length);
  std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[capacity]);
  const std::uint32_t n =
      orvex::ApplyChunkPatch(base.get(), static_cast<std::uint32_t>(base_length), patch.get(),
                             static_cast<std::uint32_t>(patch_length), out.get(), capacity);
  if (n != orvex::kChunkPatchFailed && n > capacity) std::abort();
  // The base copy must again equal the input it was made from, whether or not the patch succeeded.
  if (base_length != 0 && std::memcmp(base.get(), data, base_length) != 0) std::abort();
  // UnpackChunk over the same bytes in both methods.
  orvex::UnpackChunk(patch.get(), static_cast<std::uint32_t>(patch_length), 0, out.get(), capacity);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1)
    FuzzPatch(data + 1, size - 1);
  else
    FuzzInflate(data + 1, size - 1);
  return 0;
}
