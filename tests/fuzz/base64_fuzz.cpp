// Decodes arbitrary text into small, exactly sized buffers: a write past the
// capacity is caught by AddressSanitizer, and every result must agree with
// a decode into a buffer large enough for anything.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/codecs.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 4096) return 0;
  const int capacity = data[0] % 40;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const int length = static_cast<int>(size - 1);

  // Reference: room for every byte the text could give.
  std::vector<std::uint8_t> full(length + 3);
  int full_size = -1;
  const bool full_ok =
      orvex::Base64Decode(text, length, full.data(), static_cast<int>(full.size()), &full_size);
  Check(full_size >= 0 && full_size <= static_cast<int>(full.size()));

  // The small buffer lives on the heap at its exact size.
  std::unique_ptr<std::uint8_t[]> small(capacity ? new std::uint8_t[capacity] : nullptr);
  if (capacity) std::memset(small.get(), 0xA5, capacity);
  int small_size = -1;
  const bool small_ok = orvex::Base64Decode(text, length, small.get(), capacity, &small_size);
  Check(small_size >= 0);
  if (small_size > capacity) {
    // Refused for room: the need covers what the text really gives, and
    // nothing was written.
    Check(!small_ok);
    Check(small_size >= full_size);
    for (int i = 0; i < capacity; ++i) Check(small[i] == 0xA5);
  } else {
    Check(small_ok == full_ok);
    Check(small_size == full_size);
    Check(small_size == 0 || std::memcmp(small.get(), full.data(), small_size) == 0);
  }

  // The same text up to a zero byte, with length -1.
  std::vector<char> terminated(text, text + length);
  terminated.push_back(0);
  int probe = -1;
  orvex::Base64Decode(terminated.data(), -1, small.get(), capacity, &probe);
  Check(probe >= 0);

  // Whatever was decoded encodes and decodes back to itself.
  int need = 0;
  Check(!orvex::Base64Encode(full.data(), full_size, nullptr, 0, &need));
  std::vector<char> encoded(need);
  int encoded_size = 0;
  Check(orvex::Base64Encode(full.data(), full_size, encoded.data(), need, &encoded_size));
  Check(encoded_size == need - 1);
  std::vector<std::uint8_t> again(full_size + 1);
  int again_size = -1;
  Check(orvex::Base64Decode(encoded.data(), -1, again.data(), full_size, &again_size));
  Check(again_size == full_size);
  Check(std::memcmp(again.data(), full.data(), full_size) == 0);
  return 0;
}
