/*
 * Reads a RAR archive from an open file, one member at a time, and checks each extracted member
 * against its declared size and CRC. RarOpen finds the signature and sets next_header;
 * RarNextMember parses the header there and moves next_header past the packed data;
 * RarExtractMember passes the member to Run, which copies stored data or calls the 2.0 decoder.
 * Packed bytes go through Refill and a bit buffer to the prefix decoders, and Put and Copy fill a
 * circular window that Flush checksums and writes. In a solid archive the window, tables and
 * distance history carry over, so members have to be decoded in order.
 */
#include "plugins/fetch/rar_reader.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "common/codecs.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "platform/files.h"
#include "platform/registry.h"

namespace orvex::fetch {

namespace {

constexpr std::uint8_t kSignature[7] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
constexpr std::uint32_t kSearchBytes = 4096;
constexpr std::uint32_t kInputBlock = 32768;
constexpr std::uint32_t kWindowSize = 1u << 20;
// Works as a mask because the window size is a power of two; positions count on without being
// reduced and are masked at each access.
constexpr std::uint32_t kWindowMask = kWindowSize - 1;
constexpr std::uint32_t kFixedHeader = 32;

constexpr std::uint8_t kFileHeader = 0x74;
constexpr std::uint8_t kArchiveHeader = 0x73;
constexpr std::uint16_t kArchiveVolume = 0x01;
constexpr std::uint16_t kArchiveSolid = 0x08;
constexpr std::uint16_t kFromPrevious = 0x01;
constexpr std::uint16_t kToNext = 0x02;
constexpr std::uint16_t kEncrypted = 0x04;
// A directory has all three of these bits set, so tests compare the masked value with the whole
// mask; a nonzero result alone is not enough.
constexpr std::uint16_t kDirectoryMask = 0xE0;

// RAR 2.0's alphabets: literals and codes, distances, repeat lengths, one
// audio channel, and the code of the table lengths.
constexpr int kMainCodes = 298;
constexpr int kDistanceCodes = 48;
constexpr int kRepeatCodes = 28;
constexpr int kAudioCodes = 257;
constexpr int kLengthCodes = 19;
// 257 * 4 = 1028 lengths for four audio channels, which also covers the 298 + 48 + 28 = 374
// lengths of a block without audio, so one buffer size serves both kinds.
constexpr int kTableMax = kAudioCodes * 4;

// Each base table follows from its extra bits: base[i + 1] = base[i] + 2^bits[i].
template <std::size_t N>
constexpr std::array<std::uint32_t, N> Bases(const std::array<std::uint8_t, N>& bits, std::uint32_t first) {
  // With kLengthBits, entry 8 is 8 and has one extra bit, so it covers 8 and 9 and entry 9 starts
  // at 10.
  std::array<std::uint32_t, N> bases{};
  bases[0] = first;
  for (std::size_t i = 1; i < N; ++i) bases[i] = bases[i - 1] + (1u << bits[i - 1]);
  return bases;
}
constexpr std::array<std::uint8_t, 28> kLengthBits = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                                      2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
constexpr auto kLengthBases = Bases(kLengthBits, 0);
constexpr std::array<std::uint8_t, 48> kDistanceBits = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3,  4,  4,
                                                        5,  5,  6,  6,  7,  7,  8,  8,  9,  9,  10, 10,
                                                        11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16,
                                                        16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};
// The last entry reaches 983040 + 1 + 65535 = 1048576, exactly the window size. Masked, that
// distance lands on the slot about to be overwritten, which holds the oldest byte.
constexpr auto kDistanceBases = Bases(kDistanceBits, 0);
constexpr std::array<std::uint8_t, 8> kShortBits = {2, 2, 3, 4, 5, 6, 6, 6};
constexpr auto kShortBases = Bases(kShortBits, 0);
static_assert(kLengthBases[27] == 224 && kDistanceBases[47] == 983040 && kShortBases[7] == 192);

// A canonical prefix code: codes in order of length, then of symbol,
// read most significant bit first.
struct PrefixCode {
  std::uint16_t first[16] = {};   // first code of each length
  std::uint16_t count[16] = {};
  std::uint16_t offset[16] = {};  // index of its first symbol
  std::uint16_t symbols[kAudioCodes + kMainCodes] = {};
  bool empty = true;

  // Turns code lengths into the tables Decode uses; a length of 0 means the symbol has no code.
  // Lengths {1, 2, 2} give first[1] = 0, then (0 + 1) << 1 = 2 as first[2], so the three symbols
  // get the codes 0, 10 and 11.
  void Build(const std::uint8_t* lengths, int n) {
    std::memset(count, 0, sizeof(count));
    for (int i = 0; i < n; ++i) ++count[lengths[i] & 0xF];
    count[0] = 0;
    std::uint32_t code = 0, index = 0;
    empty = true;
    for (int len = 1; len < 16; ++len) {
      first[len] = static_cast<std::uint16_t>(code);
      offset[len] = static_cast<std::uint16_t>(index);
      code = (code + count[len]) << 1;
      index += count[len];
      if (count[len]) empty = false;
    }
    // A moving copy of the start indexes, because Decode still needs offset unchanged. Walking the
    // symbols upward keeps them in symbol order within each length.
    std::uint16_t next[16];
    std::memcpy(next, offset, sizeof(next));
    for (int i = 0; i < n; ++i)
      if (lengths[i] & 0xF) symbols[next[lengths[i] & 0xF]++] = static_cast<std::uint16_t>(i);
  }
};

// The adaptive predictor of one channel: k holds the weights, d1 to d4 values derived from recent
// deltas, and dif eleven running error sums from which DecodeAudio picks the next weight change.
struct AudioChannel {
  int k[5] = {};
  int d1 = 0, d2 = 0, d3 = 0, d4 = 0;
  int last_delta = 0;
  std::uint32_t dif[11] = {};
  std::uint32_t byte_count = 0;
  int last_char = 0;
};

// Everything RAR 2.0 keeps from one member of a solid archive to the next.
struct Rar20State {
  PrefixCode main, distance, repeat, audio[4];
  // Code lengths arrive as differences from the previous table, so that table has to survive from
  // block to block and, in a solid archive, from member to member.
  std::uint8_t old_table[kTableMax] = {};
  bool tables_read = false;
  bool audio_block = false;
  int channels = 1;
  int current_channel = 0;
  int channel_delta = 0;
  AudioChannel audio_state[4];
  // A ring of the last four distances. old_distance_at just counts up and is masked with 3; its
  // wrap at 2^32 does no harm, since 2^32 is a multiple of 4.
  std::uint32_t old_distance[4] = {};
  std::uint32_t old_distance_at = 0;
  std::uint32_t last_distance = 0;
  std::uint32_t last_length = 0;
};

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool SeekTo(win::HANDLE file, std::uint64_t offset) {
  win::LARGE_INTEGER at;
  at.QuadPart = static_cast<std::int64_t>(offset);
  return win::SetFilePointerEx(file, at, nullptr, win::FILE_BEGIN) != 0;
}

// Bytes read, or -1 when the read failed.
std::int64_t ReadSome(win::HANDLE file, void* buffer, std::uint32_t count) {
  win::DWORD got = 0;
  if (!win::ReadFile(file, buffer, count, &got, nullptr)) return -1;
  return got;
}

}  // namespace

struct RarReader {
  // Borrowed from the caller: RarClose frees the reader and leaves this handle open.
  win::HANDLE file = win::INVALID_HANDLE_VALUE;
  bool volume = false;
  bool solid = false;
  std::uint64_t limit = kDefaultRarMemberLimit;

  // The current member.
  bool have_member = false;
  bool member_done = false;  // decoded (solid) or extracted
  std::uint16_t flags = 0;
  std::uint32_t packed = 0, unpacked = 0, file_crc = 0;
  std::uint8_t version = 0, method = 0;
  std::uint64_t data_at = 0;
  std::uint64_t next_header = 0;

  // Input of the member's packed bytes.
  std::vector<std::uint8_t> in;
  std::uint32_t in_length = 0, in_at = 0;
  std::uint32_t packed_left = 0;
  // The low bit_count bits are the unread ones, the next bit to read being the highest of them.
  // Used bits above them are left in place and masked away in Peek16.
  std::uint64_t bits = 0;
  int bit_count = 0;
  std::uint32_t overrun = 0;  // bytes asked beyond the packed data
  int error = 0;

  // Window and output.
  std::vector<std::uint8_t> window;
  // May wrap at 2^32: that is a multiple of the window size, so masked positions stay continuous,
  // and Flush compares counters for inequality, not for order.
  std::uint32_t window_at = 0;  // total bytes put, for this member's flushes
  std::uint32_t flushed = 0;
  std::uint32_t produced = 0;
  std::uint32_t crc = 0;
  win::HANDLE out = win::INVALID_HANDLE_VALUE;

  Rar20State rar20;

  // --- Input ---------------------------------------------------------------
  void StartInput() {
    in_length = in_at = 0;
    packed_left = packed;
    bits = 0;
    bit_count = 0;
    overrun = 0;
  }
  // Loads the next block of packed data. False means there is nothing more to read, either because
  // the member's packed size is used up or because reading failed, in which case error is set.
  bool Refill() {
    if (packed_left == 0) return false;
    const std::uint32_t want = std::min(packed_left, kInputBlock);
    const std::int64_t got = ReadSome(file, in.data(), want);
    if (got < 0) {
      if (!error) error = kRarReadFailed;
      return false;
    }
    // The file ends before the member's declared data does. The bytes that did arrive are still
    // handed out, but error is already set and no further read is tried.
    if (static_cast<std::uint32_t>(got) < want) {
      if (!error) error = kRarDamaged;
      packed_left = 0;
      in_length = static_cast<std::uint32_t>(got);
      in_at = 0;
      return got > 0;
    }
    packed_left -= want;
    in_length = want;
    in_at = 0;
    return true;
  }
  std::uint32_t NextByte() {
    if (in_at == in_length && !Refill()) {
      // Past the end the decoder gets zero bits, so it needs no end check at each read; Dry looks
      // at this count to stop it.
      ++overrun;
      return 0;
    }
    return in[in_at++];
  }
  std::uint32_t Peek16() {
    // Adds whole bytes until 16 bits are ready, so bit_count never exceeds 15 + 8 = 23 here. With
    // 20 unread bits the shift below is 4, which leaves the oldest 16.
    while (bit_count < 16) {
      bits = (bits << 8) | NextByte();
      bit_count += 8;
    }
    return static_cast<std::uint32_t>(bits >> (bit_count - 16)) & 0xFFFF;
  }
  void Skip(int n) { bit_count -= n; }
  // Takes n bits, 0 to 16, most significant first. Zero returns early so that codes without extra
  // bits consume no input.
  std::uint32_t Bits(int n) {
    if (n == 0) return 0;
    const std::uint32_t v = Peek16() >> (16 - n);
    Skip(n);
    return v;
  }
  // Bytes of packed input not yet taken into the bit buffer or used from it.
  std::uint64_t InputLeft() const { return packed_left + (in_length - in_at) + bit_count / 8; }
  // A stream that ran dry by more than the bit buffer holds is damaged.
  bool Dry() const { return overrun > 4; }

  // Tries lengths from short to long. With the codes 0, 10, 11 and input starting 11, length 1
  // fails (1 is not below 0 + 1) and length 2 matches (3 < 2 + 2), giving the third symbol. A
  // value that fails one length is at least the next length's first code, so the subtraction
  // cannot go negative. An empty code, or bits matching no length, gives -1.
  int Decode(const PrefixCode& code) {
    const std::uint32_t v = Peek16();
    for (int len = 1; len < 16; ++len) {
      const std::uint32_t c = v >> (16 - len);
      if (c < static_cast<std::uint32_t>(code.first[len]) + code.count[len]) {
        Skip(len);
        return code.symbols[code.offset[len] + (c - code.first[len])];
      }
    }
    return -1;
  }

  // --- Output --------------------------------------------------------------
  bool Full() const { return produced >= unpacked; }
  // Checksums and writes everything put since the last flush, splitting it where the window wraps:
  // 10 bytes starting at slot 1048570 go out as 6 and then 4. The CRC is computed even without an
  // output file, so a member can be checked without being written.
  void Flush() {
    std::uint32_t from = flushed;
    while (from != window_at) {
      const std::uint32_t start = from & kWindowMask;
      const std::uint32_t count = std::min(window_at - from, kWindowSize - start);
      crc = Crc32Update(window.data() + start, count, crc);
      if (out != win::INVALID_HANDLE_VALUE) {
        win::DWORD written = 0;
        if (!win::WriteFile(out, window.data() + start, count, &written, nullptr) || written != count) {
          if (!error) error = kRarWriteFailed;
        }
      }
      from += count;
    }
    flushed = window_at;
  }
  void Put(std::uint8_t byte) {
    if (Full()) {
      // More than the member declares: the output stops at its size.
      if (!error) error = kRarBadData;
      return;
    }
    window[window_at & kWindowMask] = byte;
    ++window_at;
    ++produced;
    // A whole window is now waiting; one more byte would overwrite the oldest one before it had
    // been written.
    if (window_at - flushed == kWindowSize) Flush();
  }
  // Copies byte by byte because source and target may overlap: distance 1 and length 5 repeat the
  // last byte five times. Put moves window_at, and the source position moves with it. Each copy,
  // including a repeated one, enters its distance in the ring.
  void Copy(std::uint32_t length, std::uint32_t distance) {
    Rar20State& s = rar20;
    s.last_distance = s.old_distance[s.old_distance_at++ & 3] = distance;
    s.last_length = length;
    // Distances reach only inside the window.
    for (std::uint32_t i = 0; i < length && !error; ++i) Put(window[(window_at - distance) & kWindowMask]);
  }

  // --- RAR 2.0 -------------------------------------------------------------
  bool ReadTables() {
    Rar20State& s = rar20;
    // Bit 15 marks an audio block, bit 14 keeps the old lengths as the base for the differences,
    // and bits 13 and 12 hold the channel count minus one, in audio blocks only. Otherwise those
    // two bits already belong to the lengths below, so they are not skipped.
    const std::uint32_t head = Peek16();
    s.audio_block = head & 0x8000;
    if (!(head & 0x4000)) std::memset(s.old_table, 0, sizeof(s.old_table));
    Skip(2);
    int size;
    if (s.audio_block) {
      s.channels = static_cast<int>((head >> 12) & 3) + 1;
      // The new block may have fewer channels than the last one, which would leave the current
      // index past the end.
      if (s.current_channel >= s.channels) s.current_channel = 0;
      Skip(2);
      size = kAudioCodes * s.channels;
    } else {
      size = kMainCodes + kDistanceCodes + kRepeatCodes;
    }
    std::uint8_t length_lengths[kLengthCodes];
    for (std::uint8_t& l : length_lengths) l = static_cast<std::uint8_t>(Bits(4));
    PrefixCode lengths;
    lengths.Build(length_lengths, kLengthCodes);
    if (lengths.empty) return false;
    std::uint8_t table[kTableMax] = {};
    // Below 16 the number is added to the old length modulo 16: old 14 and number 3 give 1. 16
    // repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros and 18 writes 11 to 138.
    // Runs are cut at the table's end.
    for (int i = 0; i < size;) {
      if (Dry()) return false;
      const int number = Decode(lengths);
      if (number < 0) return false;
      if (number < 16) {
        table[i] = static_cast<std::uint8_t>((number + s.old_table[i]) & 0xF);
        ++i;
      } else if (number == 16) {
        if (i == 0) return false;
        for (std::uint32_t n = Bits(2) + 3; n > 0 && i < size; --n, ++i) table[i] = table[i - 1];
      } else {
        for (std::uint32_t n = number == 17 ? Bits(3) + 3 : Bits(7) + 11; n > 0 && i < size; --n) table[i++] = 0;
      }
    }
    if (s.audio_block) {
      for (int c = 0; c < s.channels; ++c) s.audio[c].Build(table + c * kAudioCodes, kAudioCodes);
    } else {
      s.main.Build(table, kMainCodes);
      s.distance.Build(table + kMainCodes, kDistanceCodes);
      s.repeat.Build(table + kMainCodes + kDistanceCodes, kRepeatCodes);
    }
    // The whole array is copied, zeros past size included, so a later and larger block takes its
    // differences from zero there and not from stale lengths.
    std::memcpy(s.old_table, table, sizeof(table));
    s.tables_read = true;
    return true;
  }

  // Predicts the next sample from the weighted deltas, subtracts the decoded difference and
  // updates the channel's history. The weights count in eighths, hence the factor 8 on last_char
  // and the shift by 3.
  std::uint8_t DecodeAudio(int delta) {
    Rar20State& s = rar20;
    AudioChannel& v = s.audio_state[s.current_channel];
    ++v.byte_count;
    v.d4 = v.d3;
    v.d3 = v.d2;
    v.d2 = v.last_delta - v.d1;
    v.d1 = v.last_delta;
    int predicted = 8 * v.last_char + v.k[0] * v.d1 + v.k[1] * v.d2 + v.k[2] * v.d3 + v.k[3] * v.d4 +
                    v.k[4] * s.channel_delta;
    predicted = (predicted >> 3) & 0xFF;
    const std::uint32_t ch = static_cast<std::uint32_t>(predicted - delta);
    const int d = static_cast<int>(static_cast<std::int8_t>(delta)) * 8;
    const int others[5] = {v.d1, v.d2, v.d3, v.d4, s.channel_delta};
    // Entry 0 sums the error with the weights as they are; each following pair sums it with one
    // input subtracted or added, which shows whether a changed weight would have predicted better.
    v.dif[0] += static_cast<std::uint32_t>(std::abs(d));
    for (int i = 0; i < 5; ++i) {
      v.dif[1 + 2 * i] += static_cast<std::uint32_t>(std::abs(d - others[i]));
      v.dif[2 + 2 * i] += static_cast<std::uint32_t>(std::abs(d + others[i]));
    }
    // channel_delta is shared by all channels, so the next channel's prediction can use what this
    // one just did.
    s.channel_delta = v.last_delta = static_cast<std::int8_t>(ch - static_cast<std::uint32_t>(v.last_char));
    v.last_char = static_cast<int>(ch & 0xFF);
    // Every 32 samples the smallest sum decides, and all sums restart at zero. Entry 0 changes
    // nothing; entry 3 is odd and lowers k[1], entry 4 raises it. One weight moves by one step at
    // a time and stays within -17 to 16.
    if ((v.byte_count & 0x1F) == 0) {
      std::uint32_t least = v.dif[0];
      int which = 0;
      v.dif[0] = 0;
      for (int i = 1; i < 11; ++i) {
        if (v.dif[i] < least) {
          least = v.dif[i];
          which = i;
        }
        v.dif[i] = 0;
      }
      if (which > 0) {
        int& k = v.k[(which - 1) / 2];
        if (which % 2 == 1) {
          if (k >= -16) --k;
        } else if (k < 16) {
          ++k;
        }
      }
    }
    return static_cast<std::uint8_t>(ch);
  }

  void ResetRar20() {
    rar20 = Rar20State{};
    std::fill(window.begin(), window.end(), 0);
  }

  // The member's stream through the RAR 2.0 decoder; 0 or an error.
  int Unpack20() {
    Rar20State& s = rar20;
    // Outside solid archives each member starts with empty history. In a solid one, new tables are
    // read here only if none have been read yet; later members go on with those in force.
    if (!solid) ResetRar20();
    if ((!solid || !s.tables_read) && !ReadTables()) return kRarBadData;
    while (!Full() && !error) {
      if (Dry()) return kRarBadData;
      if (s.audio_block) {
        const int number = Decode(s.audio[s.current_channel]);
        if (number < 0) return kRarBadData;
        if (number == 256) {
          if (!ReadTables()) return kRarBadData;
          continue;
        }
        Put(DecodeAudio(number));
        if (++s.current_channel == s.channels) s.current_channel = 0;
        continue;
      }
      const int number = Decode(s.main);
      if (number < 0) return kRarBadData;
      if (number < 256) {
        Put(static_cast<std::uint8_t>(number));
      } else if (number > 269) {
        // Symbols 270 to 297 are a length with a new distance. Symbol 280 gives index 10, base 12
        // and one extra bit, so length 15 or 16; distances from 0x2000 add one and those from
        // 0x40000 one more.
        const int index = number - 270;
        std::uint32_t length = kLengthBases[index] + 3 + Bits(kLengthBits[index]);
        const int code = Decode(s.distance);
        if (code < 0 || code >= kDistanceCodes) return kRarBadData;
        const std::uint32_t distance = kDistanceBases[code] + 1 + Bits(kDistanceBits[code]);
        if (distance >= 0x2000) {
          ++length;
          if (distance >= 0x40000) ++length;
        }
        Copy(length, distance);
      } else if (number == 269) {
        if (!ReadTables()) return kRarBadData;
      } else if (number == 256) {
        Copy(s.last_length, s.last_distance);
      } else if (number < 261) {
        // Symbols 257 to 260 reuse one of the last four distances, 257 the newest, with a length
        // code of their own. The unsigned subtraction may wrap, which the mask with 3 makes
        // harmless.
        const std::uint32_t back = static_cast<std::uint32_t>(number - 256);
        const std::uint32_t distance = s.old_distance[(s.old_distance_at - back) & 3];
        const int code = Decode(s.repeat);
        if (code < 0 || code >= kRepeatCodes) return kRarBadData;
        std::uint32_t length = kLengthBases[code] + 2 + Bits(kLengthBits[code]);
        if (distance >= 0x101) {
          ++length;
          if (distance >= 0x2000) {
            ++length;
            if (distance >= 0x40000) ++length;
          }
        }
        Copy(length, distance);
      } else {
        // Symbols 261 to 268 are two-byte copies over a short distance, from 1 up to 192 + 1 + 63
        // = 256.
        const int index = number - 261;
        Copy(2, kShortBases[index] + 1 + Bits(kShortBits[index]));
      }
    }
    // A table change the encoder put after the member's last byte.
    if (!error && InputLeft() >= 5) {
      if (s.audio_block) {
        if (Decode(s.audio[s.current_channel]) == 256) ReadTables();
      } else if (Decode(s.main) == 269) {
        ReadTables();
      }
    }
    return error;
  }

  // Stored bytes also pass through Put, so they enter the window and later members of a solid
  // archive can refer back to them. If input ends early the loop stops, and Run sees that the size
  // is short.
  int Stored() {
    while (!Full() && !error) {
      if (in_at == in_length && !Refill()) break;
      Put(in[in_at++]);
    }
    return error;
  }

  // Decodes the current member into `output` (none: nothing written).
  int Run(win::HANDLE output) {
    // The declared size is checked before any decoding or writing. Directories succeed without
    // data, and encrypted members are refused.
    if (unpacked > limit) return kRarBadData;
    if ((flags & kDirectoryMask) == kDirectoryMask) return 0;
    if (flags & kEncrypted) return kRarBadData;
    if (!SeekTo(file, data_at)) return kRarReadFailed;
    out = output;
    error = 0;
    produced = 0;
    crc = 0;
    // window_at runs on across members; starting the flush here keeps earlier members' bytes out
    // of this one's output and CRC.
    flushed = window_at;
    StartInput();
    int result;
    if (method == '0') {
      result = Stored();
    } else if (version < 16) {
      // The 1.5 method is not decoded here.
      result = kRarBadData;
    } else {
      result = Unpack20();
    }
    // Has to come before the comparison below, since crc covers flushed bytes only.
    Flush();
    out = win::INVALID_HANDLE_VALUE;
    if (!result) result = error;
    if (!result && (produced != unpacked || crc != file_crc)) result = kRarBadData;
    return result;
  }
};

std::uint64_t RarMemberLimit() {
  std::uint64_t limit = kDefaultRarMemberLimit;
  RegistryKey key;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\trelane\\ORX\\CurrentVersion\\Modules\\Update\\Settings",
                         0, win::KEY_READ, key.out()) == 0) {
    DWORD value = 0;
    // A value of 0 counts as not set and leaves the default limit.
    if (ReadRegistryDword(key.get(), u"MaxUnpackSize", &value) && value) limit = value;
  }
  return limit;
}

int RarOpen(win::HANDLE file, std::uint64_t member_limit, RarReader** reader) {
  *reader = nullptr;
  std::uint8_t head[kSearchBytes];
  if (!SeekTo(file, 0)) return kRarNotArchive;
  const std::int64_t got = ReadSome(file, head, kSearchBytes);
  if (got < static_cast<std::int64_t>(sizeof(kSignature))) return kRarNotArchive;
  std::int64_t at = -1;
  // The signature need not be at the start, so an archive that follows other data is found; the
  // first match is used.
  for (std::int64_t i = 0; i + static_cast<std::int64_t>(sizeof(kSignature)) <= got; ++i)
    if (std::memcmp(head + i, kSignature, sizeof(kSignature)) == 0) {
      at = i;
      break;
    }
  if (at < 0) return kRarNotArchive;
  // 7 signature bytes and the 13-byte archive header: type at 9, flags at 10 and header size at
  // 12. The first member header follows at the signature's offset plus 7 plus that size.
  std::uint8_t archive[20];
  if (!SeekTo(file, static_cast<std::uint64_t>(at)) || ReadSome(file, archive, 20) != 20) return kRarNotArchive;
  const std::uint16_t size = Le16(archive + 12);
  if (archive[9] != kArchiveHeader || size < 13) return kRarNotArchive;
  auto* r = new (std::nothrow) RarReader;
  if (!r) return kRarNoMemory;
  try {
    r->in.resize(kInputBlock + 8);
    r->window.resize(kWindowSize + 8);
  } catch (const std::bad_alloc&) {
    delete r;
    return kRarNoMemory;
  }
  const std::uint16_t flags = Le16(archive + 10);
  r->file = file;
  r->volume = flags & kArchiveVolume;
  r->solid = flags & kArchiveSolid;
  r->limit = member_limit;
  r->next_header = static_cast<std::uint64_t>(at) + sizeof(kSignature) + size;
  *reader = r;
  return 0;
}

int RarNextMember(RarReader* r, char* name, int capacity) {
  if (name && capacity > 0) name[0] = 0;
  // A solid archive's window must hold every member before the next.
  if (r->have_member && r->solid && !r->member_done) r->Run(win::INVALID_HANDLE_VALUE);
  r->have_member = false;
  // The reader's member fields and next_header change only after every check has passed. After an
  // error no member is current, and another call reads the same header again.
  const std::uint64_t header_at = r->next_header;
  std::uint8_t h[kFixedHeader];
  if (!SeekTo(r->file, header_at)) return kRarReadFailed;
  const std::int64_t got = ReadSome(r->file, h, kFixedHeader);
  if (got < 0) return kRarReadFailed;
  if (got < 3) return kRarNoMoreMembers;
  if (h[2] != kFileHeader) return r->volume ? kRarNeedsVolume : kRarNoMoreMembers;
  if (got < static_cast<std::int64_t>(kFixedHeader)) return kRarDamaged;
  const std::uint16_t flags = Le16(h + 3);
  const std::uint16_t header_size = Le16(h + 5);
  const std::uint16_t name_size = Le16(h + 26);
  // Checked before the read because the name goes into a fixed buffer of 1025 bytes, terminator
  // included.
  if (name_size > 1024) return kRarDamaged;
  char member[1025];
  if (ReadSome(r->file, member, name_size) != name_size) return kRarDamaged;
  member[name_size] = 0;
  // The header's first two bytes hold the checksum itself, so the sum starts at byte 2, runs on
  // over the name, and its low 16 bits are compared.
  std::uint32_t crc = Crc32Update(h + 2, kFixedHeader - 2, 0);
  crc = Crc32Update(member, name_size, crc);
  if ((crc & 0xFFFF) != Le16(h)) return kRarDamaged;
  const std::uint32_t packed = Le32(h + 7);
  if (packed > 0x7FFFFFFFu) return kRarDamaged;
  if (header_size < 20) return kRarHeaderTooSmall;
  if (header_size < kFixedHeader + name_size) return kRarDamaged;
  if (flags & (kFromPrevious | kToNext)) return kRarNeedsVolume;
  r->flags = flags;
  r->packed = packed;
  r->unpacked = Le32(h + 11);
  r->file_crc = Le32(h + 16);
  r->version = h[24];
  r->method = h[25];
  r->data_at = header_at + header_size;
  r->next_header = r->data_at + packed;
  r->have_member = true;
  r->member_done = false;
  if (name && capacity > 0) {
    std::string text(member, name_size);
    if ((flags & kDirectoryMask) == kDirectoryMask) text += '\\';
    // A name that does not fit is cut to capacity - 1 bytes, still with its terminating zero.
    const std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(capacity - 1));
    std::memcpy(name, text.data(), n);
    name[n] = 0;
  }
  return 0;
}

int RarExtractMember(RarReader* r, win::HANDLE output) {
  if (!r->have_member) return kRarNoMoreMembers;
  // Set before decoding, even if that fails, so that RarNextMember does not run a solid member
  // through the decoder a second time.
  r->member_done = true;
  return r->Run(output);
}

void RarClose(RarReader* reader) { delete reader; }

std::uint32_t RarMemberSize(const RarReader* reader) { return reader->unpacked; }

bool RarMemberIsDirectory(const RarReader* reader) {
  return (reader->flags & kDirectoryMask) == kDirectoryMask;
}

}  // namespace orvex::fetch
