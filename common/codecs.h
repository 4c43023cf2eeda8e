// Small codecs shared by stored and exchanged formats: base64, CRC-16,
// CRC-32, the reversible scrambling of stored secrets, and the check of
// today's date against the scanning database's validity window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvex {

// Base64 with the standard alphabet and "=" padding, no line breaks. On
// success the output holds the text and a zero byte, and *out_size is the
// text length + 1. False when data or out_size is null, the output is null
// with a non-zero capacity, or the length is negative; false with *out_size =
// 4 x ceil(length / 3) + 2 when the capacity is smaller than that.
bool Base64Encode(const void* data, int length, char* output, int capacity, int* out_size);
// The same as a string, one line; empty for no bytes or above 1.5 GiB.
std::string Base64Text(std::string_view data);

// Decodes base64 text (length -1: up to the zero byte). Tab, LF, CR and blank
// are skipped. False when the text held any other character outside the
// alphabet and "=" (the bytes around it are still decoded), or when the
// capacity is too small (*out_size = the size needed, nothing decoded). A
// group ending in "=" ends the decoding. *out_size = bytes written.
bool Base64Decode(const char* text, int length, void* output, int capacity, int* out_size);

// CRC-16/CCITT (polynomial 0x1021, MSB first, no final inversion) continuing
// from `start`; no bytes return `start`.
std::uint16_t Crc16Update(const void* data, std::size_t length, std::uint16_t start);

// CRC-32 as zlib computes it, continuing from `previous` (0 starts).
std::uint32_t Crc32Update(const void* data, std::size_t length, std::uint32_t previous);

// The combined key stream repeats after this many bytes.
constexpr std::uint32_t kScramblePeriod = 31u * 11u * 17u * 23u * 29u * 13u;

// XORs the bytes in place with the key stream from `start_position`; the
// same call undoes it. Returns the length.
std::size_t ScrambleBuffer(void* buffer, std::uint32_t start_position, std::size_t length);

// Packed date: year << 16 | month << 8 | day.
constexpr std::uint32_t PackDate(unsigned year, unsigned month, unsigned day) {
  return (static_cast<std::uint32_t>(year) << 16) | ((month & 0xFFu) << 8) | (day & 0xFFu);
}

constexpr int kDatabaseAgeValid = 0;
constexpr int kDatabaseOutOfDate = 1;
constexpr int kSystemDateWrong = 2;

// Today's UTC date against the window (packed dates): kDatabaseOutOfDate on
// or after the end, else kSystemDateWrong before the start, else
// kDatabaseAgeValid.
int DatabaseAgeCheck(std::uint32_t window_start, std::uint32_t window_end);

constexpr int kDatabaseOutOfDateMessageId = 4048;
constexpr int kSystemDateWrongMessageId = 4049;

// String id of the warning for a DatabaseAgeCheck result; -1 for none.
int DatabaseAgeMessageId(int result);

}  // namespace orvex
