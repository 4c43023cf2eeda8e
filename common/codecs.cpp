/*
 * Converts base64 both ways, computes table-driven checksums, XORs buffers with a repeating key
 * stream and tests today's date against a window. The lookup tables are built at compile time, so
 * they need no initialisation order or locking. Nothing is remembered between calls: a caller
 * working in pieces passes the previous checksum, or the position in the key stream, back in. The
 * base64 functions report through a size argument, which carries the needed size when the buffer
 * is too small.
 */
#include "common/codecs.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <climits>
#include <cstring>

#include "platform/timeapi.h"
#include "platform/wintypes.h"

namespace orvex {

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding classes for every byte: 0..63 the digit, or one of these.
constexpr int kPad = 64;
// Whitespace is skipped silently; an invalid byte is skipped too, but makes Base64Decode return
// false.
constexpr int kSpace = 65;
constexpr int kInvalid = 66;

// Everything starts as invalid, and the digits, the padding sign and four whitespace characters
// then overwrite their entries.
constexpr std::array<std::uint8_t, 256> MakeBase64Classes() {
  std::array<std::uint8_t, 256> classes{};
  for (auto& c : classes) c = kInvalid;
  for (int i = 0; i < 64; ++i) classes[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
  classes['='] = kPad;
  classes['\t'] = kSpace;
  classes['\n'] = kSpace;
  classes['\r'] = kSpace;
  classes[' '] = kSpace;
  return classes;
}
constexpr auto kBase64Classes = MakeBase64Classes();

// Works from the highest bit down. For i = 1 the value starts at 0x100, seven shifts bring it to
// 0x8000, and the eighth gives 0x1021. Bits shifted above 16 are dropped by the final cast.
constexpr std::array<std::uint16_t, 256> MakeCrc16Table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
    table[i] = static_cast<std::uint16_t>(crc);
  }
  return table;
}
constexpr auto kCrc16Table = MakeCrc16Table();

// The mirrored form, lowest bit first: for i = 0x80, seven shifts leave 1 and the eighth gives
// 0xEDB88320.
constexpr std::array<std::uint32_t, 256> MakeCrc32Table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    table[i] = crc;
  }
  return table;
}
constexpr auto kCrc32Table = MakeCrc32Table();

// The scrambler's key tables. Every stored scrambled value depends on these
// exact bytes: never change them.
constexpr std::uint8_t kKey31[31] = {
    0x86, 0x8C, 0xB0, 0xEC, 0x39, 0x17, 0xC6, 0xD7, 0xD6, 0x91, 0x4C, 0xFB, 0xED, 0x9D, 0xC0, 0xDB,
    0xE5, 0x20, 0x82, 0xE9, 0x04, 0x23, 0xB5, 0xD8, 0x88, 0x79, 0xA3, 0xC7, 0x66, 0x95, 0xD6};
constexpr std::uint8_t kKey11[11] = {0xA5, 0x68, 0xE6, 0x9D, 0x6B, 0x89,
                                     0x7D, 0xCA, 0x7A, 0xC4, 0x68};
constexpr std::uint8_t kKey17[17] = {0x6D, 0x76, 0xD5, 0xE5, 0x57, 0x9A, 0x44, 0x1D, 0x86,
                                     0xB4, 0xFD, 0x92, 0x7C, 0xDB, 0xEE, 0x02, 0x6C};
constexpr std::uint8_t kKey23[23] = {0xCF, 0x6E, 0xFB, 0x19, 0x22, 0x1A, 0x34, 0x62,
                                     0x2B, 0x64, 0x26, 0x9F, 0x01, 0x26, 0x83, 0xBE,
                                     0xED, 0xE5, 0x32, 0x87, 0x1B, 0x14, 0x51};
constexpr std::uint8_t kKey29[29] = {0xB3, 0x1E, 0xDD, 0xA7, 0x24, 0x40, 0x45, 0xE8, 0x91, 0x2A,
                                     0x26, 0x7B, 0xE2, 0x83, 0x01, 0xA7, 0xF1, 0x46, 0xB1, 0xC6,
                                     0x9F, 0x12, 0x60, 0xAE, 0xA5, 0x28, 0x4E, 0x8E, 0xC7};
constexpr std::uint8_t kKey13[13] = {0xBB, 0xB5, 0x7A, 0x66, 0xDC, 0x5B, 0x47,
                                     0xD3, 0x70, 0x4D, 0xCD, 0x7C, 0x8C};

struct KeyTable {
  const std::uint8_t* bytes;
  std::uint32_t length;
};
// Fold combines neighbouring entries, so the order here sets the periods: 341, 391 and 377 bytes.
constexpr KeyTable kKeyTables[6] = {{kKey31, 31}, {kKey11, 11}, {kKey17, 17},
                                    {kKey23, 23}, {kKey29, 29}, {kKey13, 13}};

}  // namespace

// Returns true with the size including the terminator. A buffer that is too small gives false and
// the needed size, so a null output with capacity 0 serves as a size query.
bool Base64Encode(const void* data, int length, char* output, int capacity, int* out_size) {
  if (!data || !out_size || (!output && capacity != 0)) return false;
  if (length < 0) {
    *out_size = 0;
    return false;
  }
  // Computed in a wider type because the result can exceed an int. Five bytes make 2 groups and
  // need a capacity of 10, though the size reported on success is 9: eight characters and the
  // terminator.
  const long long groups = (static_cast<long long>(length) + 2) / 3;
  // The check demands one byte more than text and terminator take.
  const long long need = 4 * groups + 2;
  // A need that does not fit the int result is reported as 0.
  if (need > INT_MAX) {
    *out_size = 0;
    return false;
  }
  if (capacity < need) {
    *out_size = static_cast<int>(need);
    return false;
  }
  const auto* in = static_cast<const std::uint8_t*>(data);
  char* out = output;
  int i = 0;
  for (; i + 3 <= length; i += 3) {
    const unsigned b1 = in[i], b2 = in[i + 1], b3 = in[i + 2];
    *out++ = kBase64Alphabet[b1 >> 2];
    *out++ = kBase64Alphabet[((b1 & 0x03) << 4) | (b2 >> 4)];
    *out++ = kBase64Alphabet[((b2 & 0x0F) << 2) | (b3 >> 6)];
    *out++ = kBase64Alphabet[b3 & 0x3F];
  }
  // One byte left over gives two digits and "==", two bytes give three digits and one "=". The
  // unused low bits of the last digit are zero.
  if (length - i == 1) {
    const unsigned b1 = in[i];
    *out++ = kBase64Alphabet[b1 >> 2];
    *out++ = kBase64Alphabet[(b1 & 0x03) << 4];
    *out++ = '=';
    *out++ = '=';
  } else if (length - i == 2) {
    const unsigned b1 = in[i], b2 = in[i + 1];
    *out++ = kBase64Alphabet[b1 >> 2];
    *out++ = kBase64Alphabet[((b1 & 0x03) << 4) | (b2 >> 4)];
    *out++ = kBase64Alphabet[(b2 & 0x0F) << 2];
    *out++ = '=';
  }
  *out = 0;
  *out_size = static_cast<int>(out - output) + 1;
  assert(*out_size < capacity);
  return true;
}

std::string Base64Text(std::string_view data) {
  // Keeps the length within an int for the cast below. Results too long for Base64Encode also come
  // back as an empty string, as does empty input.
  if (data.size() > 0x60000000u) return {};
  std::string text((data.size() + 2) / 3 * 4 + 2, '\0');
  int size = 0;
  if (!Base64Encode(data.data(), static_cast<int>(data.size()), text.data(), static_cast<int>(text.size()), &size))
    return {};
  // The reported size includes the terminator, which the string must not hold as a character.
  text.resize(static_cast<std::size_t>(size - 1));
  return text;
}

// A length of -1 means terminated text. False has several meanings: bad arguments, a buffer too
// small (the size is then the need), or invalid characters that were skipped (the size is then the
// bytes written). Output is produced only for complete groups of four characters.
bool Base64Decode(const char* text, int length, void* output, int capacity, int* out_size) {
  if (!out_size) return false;
  *out_size = 0;
  if (!text || length < -1 || (!output && capacity > 0)) return false;
  if (length == -1) {
    const std::size_t n = std::strlen(text);
    if (n > static_cast<std::size_t>(INT_MAX)) return false;
    length = static_cast<int>(n);
  }

  // A quick upper bound; the exact need is worked out only when the capacity falls below it. For
  // "QUI=" the bound is 3, but three significant characters need 3 - 1 = 2 bytes, so a capacity of
  // 2 is enough.
  const long long rough_need = (static_cast<long long>(length) + 3) / 4 * 3;
  if (capacity < rough_need) {
    // The exact need: the text without its trailing "=", 3 bytes per four
    // characters and one less than the remainder for a partial group.
    int significant = length;
    while (significant > 0 && text[significant - 1] == '=') --significant;
    // Whitespace inside the text is counted as well, so this can ask for more than will be
    // written.
    int need = (significant / 4) * 3;
    if (significant % 4 != 0) need += significant % 4 - 1;
    if (capacity < need) {
      *out_size = need;
      return false;
    }
  }

  auto* out = static_cast<std::uint8_t*>(output);
  int written = 0;
  bool clean = true;
  int group[4];
  int filled = 0;
  bool done = false;
  for (int i = 0; i < length && !done; ++i) {
    const int cls = kBase64Classes[static_cast<unsigned char>(text[i])];
    if (cls == kSpace) continue;
    if (cls == kInvalid) {
      clean = false;
      continue;
    }
    // Padding enters the group as 64 like a digit, and its position is judged once the group is
    // full.
    group[filled++] = cls;
    if (filled < 4) continue;
    filled = 0;

    std::uint8_t bytes[3];
    int produced = 0;
    const bool first_two = group[0] < 64 && group[1] < 64;
    if (first_two && group[2] < 64 && group[3] < 64) {
      produced = 3;
    } else if (first_two && group[2] < 64 && group[3] == kPad) {
      produced = 2;
      done = true;
    } else if (first_two && group[2] == kPad && group[3] == kPad) {
      produced = 1;
      done = true;
    } else {
      // Padding in another position ends the decoding. Bytes from earlier groups are kept.
      break;
    }
    // The masks turn a padding value of 64 into zero bits, and only the first "produced" bytes are
    // copied. "QUI=" has digits 16, 20, 8 and padding, which give 65 and 66, or "AB".
    bytes[0] = static_cast<std::uint8_t>((group[0] << 2) | (group[1] >> 4));
    bytes[1] = static_cast<std::uint8_t>(((group[1] & 0x0F) << 4) | ((group[2] & 0x3F) >> 2));
    bytes[2] = static_cast<std::uint8_t>(((group[2] & 0x03) << 6) | (group[3] & 0x3F));
    // The size check above already covers every byte produced; this keeps
    // the buffer safe should that reasoning ever break.
    assert(written + produced <= capacity);
    if (written + produced > capacity) break;
    for (int k = 0; k < produced; ++k) out[written++] = bytes[k];
  }
  *out_size = written;
  return clean;
}

// Passing the result back as the start continues the checksum over the next piece; null data
// leaves it unchanged.
std::uint16_t Crc16Update(const void* data, std::size_t length, std::uint16_t start) {
  if (!data) return start;
  const auto* p = static_cast<const std::uint8_t*>(data);
  unsigned crc = start;
  for (std::size_t i = 0; i < length; ++i) {
    crc = (kCrc16Table[((crc >> 8) ^ p[i]) & 0xFF] ^ (crc << 8)) & 0xFFFF;
  }
  return static_cast<std::uint16_t>(crc);
}

namespace {

// Slicing by eight: table k advances a byte through k further zero bytes,
// so eight bytes cost eight independent lookups (engine modules are
// megabytes).
using Crc32Slices = std::array<std::array<std::uint32_t, 256>, 8>;
constexpr Crc32Slices MakeCrc32Slices() {
  Crc32Slices t{};
  for (unsigned i = 0; i < 256; ++i) t[0][i] = kCrc32Table[i];
  // Each row is derived from the one before it, so the rows must be filled in ascending order.
  for (unsigned k = 1; k < 8; ++k)
    for (unsigned i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ kCrc32Table[t[k - 1][i] & 0xFF];
  return t;
}
constexpr Crc32Slices kCrc32Slices = MakeCrc32Slices();

}  // namespace

std::uint32_t Crc32Update(const void* data, std::size_t length, std::uint32_t previous) {
  if (!data) return previous;
  const auto* p = static_cast<const std::uint8_t*>(data);
  // Undoes the inversion of the previous result, so pieces can be chained; a first call passes 0,
  // which becomes all ones.
  std::uint32_t crc = ~previous;
  const auto& t = kCrc32Slices;
  for (; length >= 8; length -= 8, p += 8) {
    // The bytes are assembled by shifts, so neither alignment nor the machine's byte order
    // matters. The first byte has seven more behind it and uses table 7; the last uses table 0.
    const std::uint32_t lo = crc ^ (static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                    static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
          t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  for (; length > 0; --length, ++p) crc = kCrc32Table[(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

namespace {

// The six streams folded in pairs into three of periods 31 x 11, 17 x 23 and
// 29 x 13, so a buffer is XORed with three contiguous runs per period
// instead of six lookups per byte.
constexpr std::uint32_t kMaxFoldedLength = 17 * 23;
struct FoldedKey {
  std::uint32_t length;
  std::uint8_t bytes[kMaxFoldedLength];
};
// The two lengths share no factor, so the combined stream repeats only after their product, and
// one full period is stored.
constexpr FoldedKey Fold(const KeyTable& a, const KeyTable& b) {
  FoldedKey f{a.length * b.length, {}};
  for (std::uint32_t i = 0; i < f.length; ++i) f.bytes[i] = a.bytes[i % a.length] ^ b.bytes[i % b.length];
  return f;
}
constexpr FoldedKey kFoldedKeys[3] = {Fold(kKeyTables[0], kKeyTables[1]), Fold(kKeyTables[2], kKeyTables[3]),
                                      Fold(kKeyTables[4], kKeyTables[5])};
static_assert(31 * 11 <= kMaxFoldedLength && 29 * 13 <= kMaxFoldedLength);

}  // namespace

// XOR undoes itself, so a second call with the same start position restores the data. A buffer
// handled in pieces must pass each piece's offset in the stream.
std::size_t ScrambleBuffer(void* buffer, std::uint32_t start_position, std::size_t length) {
  if (!buffer) return 0;
  auto* p = static_cast<std::uint8_t*>(buffer);
  for (const FoldedKey& key : kFoldedKeys) {
    // Each folded key has its own phase. Position 400 starts at 59, 9 and 23 in the three keys;
    // the first run of the first key is then at most 341 - 59 = 282 bytes, and later runs start at
    // 0.
    std::uint32_t at = start_position % key.length;
    for (std::size_t done = 0; done < length;) {
      const std::size_t run = std::min<std::size_t>(length - done, key.length - at);
      std::uint8_t* out = p + done;
      const std::uint8_t* k = key.bytes + at;
      std::size_t i = 0;
      for (; i + 8 <= run; i += 8) {
        std::uint64_t a, b;
        // memcpy permits unaligned addresses, and since XOR works on each byte alone, byte order
        // does not affect the result.
        std::memcpy(&a, out + i, 8);
        std::memcpy(&b, k + i, 8);
        a ^= b;
        std::memcpy(out + i, &a, 8);
      }
      for (; i < run; ++i) out[i] ^= k[i];
      done += run;
      at = 0;
    }
  }
  return length;
}

// Today is taken in UTC. The start day belongs to the window and the end day does not. The end is
// tested first, so it decides when both conditions hold.
int DatabaseAgeCheck(std::uint32_t window_start, std::uint32_t window_end) {
  win::SYSTEMTIME now{};
  win::GetSystemTime(&now);
  // With month and day below 256 the packed values order as (year, month,
  // day) does.
  const std::uint32_t today = PackDate(now.wYear, now.wMonth, now.wDay);
  if (today >= window_end) return kDatabaseOutOfDate;
  if (today < window_start) return kSystemDateWrong;
  return kDatabaseAgeValid;
}

int DatabaseAgeMessageId(int result) {
  switch (result) {
    case kDatabaseOutOfDate:
      return kDatabaseOutOfDateMessageId;
    case kSystemDateWrong:
      return kSystemDateWrongMessageId;
    default:
      // A valid age, like an unknown result, has no message.
      return -1;
  }
}

}  // namespace orvex
