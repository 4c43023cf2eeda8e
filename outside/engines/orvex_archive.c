/* orvex.002: our archive module, freestanding C for 32-bit x86. It opens
 * ZIP archives (also behind a program: self-extractors), hands out their
 * entries one by one as temporary files, changes or removes entries and
 * writes a rebuilt archive. Files, memory and temporary files are reached
 * only through the host requests of the entry block; the module writes
 * nothing but the temporary files the host makes for it, so an entry's
 * name is only ever a text.
 *
 * Build variants (test modules) are chosen with one definition:
 *   ORVEX_ARCHIVE_VARIANT_MAGIC   the entry block has a wrong magic
 *   ORVEX_ARCHIVE_VARIANT_V2      the entry block has version 2
 *   ORVEX_ARCHIVE_VARIANT_FAULT   command 2 faults */
#include <stdint.h>

#include "archive_abi.h"
#include "samples.h"

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;

#define FAILED 0xFFFFFFFFu
/* Packed bytes are read and unpacked ones written in pieces this large:
 * every host request is a round trip to the host. */
#define IN_SIZE (256u << 10)
#define OUT_SIZE (256u << 10)
#define OUT_MASK (OUT_SIZE - 1u)
#define WINDOW 32768u /* the farthest a match reaches back */
#define TAIL_MAX (22u + 65535u)

#include "freestanding.h"

static OrvexArchiveBlock g_block;
/* Sixteen tables: the CRC of a byte followed by 0 to 15 zero bytes, so
 * that four words are folded in at once. */
static u32 g_crc_table[16][256];
static volatile u32 g_zero;
static volatile u32 g_dividend = 1;

static u32 Get16(const u8* p) { return (u32)p[0] | (u32)p[1] << 8; }
static u32 Get32(const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
static void Put16(u8* p, u32 v) {
  p[0] = (u8)v;
  p[1] = (u8)(v >> 8);
}
static void Put32(u8* p, u32 v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}

static u32 Crc32(u32 crc, const u8* p, u32 n) {
  crc = ~crc;
  const u32(*t)[256] = g_crc_table;
  for (; n >= 16; n -= 16, p += 16) {
    u32 w0 = Get32(p) ^ crc, w1 = Get32(p + 4), w2 = Get32(p + 8), w3 = Get32(p + 12);
    crc = t[15][w0 & 0xFF] ^ t[14][(w0 >> 8) & 0xFF] ^ t[13][(w0 >> 16) & 0xFF] ^ t[12][w0 >> 24] ^
          t[11][w1 & 0xFF] ^ t[10][(w1 >> 8) & 0xFF] ^ t[9][(w1 >> 16) & 0xFF] ^ t[8][w1 >> 24] ^
          t[7][w2 & 0xFF] ^ t[6][(w2 >> 8) & 0xFF] ^ t[5][(w2 >> 16) & 0xFF] ^ t[4][w2 >> 24] ^
          t[3][w3 & 0xFF] ^ t[2][(w3 >> 8) & 0xFF] ^ t[1][(w3 >> 16) & 0xFF] ^ t[0][w3 >> 24];
  }
  while (n--) crc = g_crc_table[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

/* ---- host requests ---- */

typedef u32 (*HostFn)(u32, u32);

static u32 Request(u32 request, u32* fields) {
  if (request != ORVEX_REQ_MUTEX_NEW) fields[0] = g_block.context;
  return ((HostFn)g_block.host_callback)(request, (u32)fields);
}

static u32 FileOpen(u32 path) {
  u32 f[3] = {0, path, FAILED};
  Request(ORVEX_REQ_OPEN_READ, f);
  return f[2];
}
static void FileClose(u32 handle) {
  u32 f[3] = {0, handle, 0};
  Request(ORVEX_REQ_CLOSE, f);
}
static u32 FileSeek(u32 handle, u32 distance, u32 origin) {
  u32 f[5] = {0, handle, distance, origin, FAILED};
  Request(ORVEX_REQ_SEEK, f);
  return f[4];
}
static u32 FileRead(u32 handle, void* buffer, u32 count) {
  u32 f[5] = {0, handle, (u32)buffer, count, FAILED};
  Request(ORVEX_REQ_READ, f);
  return f[4];
}
static u32 FileWrite(u32 handle, const void* buffer, u32 count) {
  u32 f[5] = {0, handle, (u32)buffer, count, FAILED};
  Request(ORVEX_REQ_WRITE, f);
  return f[4];
}
/* All `count` bytes at `offset`, or 0. */
static int ReadAt(u32 handle, u32 offset, void* buffer, u32 count) {
  if (FileSeek(handle, offset, 0) != offset) return 0;
  u8* p = (u8*)buffer;
  while (count) {
    u32 got = FileRead(handle, p, count);
    if (got == 0 || got == FAILED || got > count) return 0;
    p += got;
    count -= got;
  }
  return 1;
}
static int WriteAll(u32 handle, const void* buffer, u32 count) {
  return count == 0 || FileWrite(handle, buffer, count) == count;
}
static u32 NewTemp(u32* name) {
  u32 f[3] = {0, (u32)name, FAILED};
  Request(ORVEX_REQ_NEW_TEMP, f);
  return f[2];
}
static void DeleteTemp(u32 name) {
  u32 f[2] = {0, name};
  Request(ORVEX_REQ_DELETE_TEMP, f);
}
static void* Alloc(u32 size) {
  u32 f[3] = {0, size, 0};
  Request(ORVEX_REQ_ALLOC, f);
  return (void*)f[2];
}
static void Free(void* block) {
  u32 f[2] = {0, (u32)block};
  if (block) Request(ORVEX_REQ_FREE, f);
}
static void ShowName(const char* name) {
  u32 f[3] = {0, 0, (u32)name};
  Request(ORVEX_REQ_SHOW_NAME, f);
}
/* Whether the scan wants an entry of this name (its extension filter). */
static int Wanted(const char* name) {
  u32 f[3] = {0, (u32)name, 1};
  Request(ORVEX_REQ_WANTED, f);
  return f[2] != 0;
}

/* ---- the open archive ---- */

enum { KIND_ZIP = 1, KIND_SFX = 2, KIND_CUT = 3, KIND_PACKED = 4, KIND_MIME = 5, KIND_MBX = 6 };

#define MAIL_MAX (64u << 20) /* a mail file read whole */
#define MAIL_PARTS 256u     /* entries of one mail file */
#define MAIL_DEPTH 8u       /* multipart levels */
enum { ENC_PLAIN = 0, ENC_BASE64 = 1, ENC_QP = 2 };

typedef struct MailPart {
  u32 start, end; /* the body bytes in the mail text */
  u32 encoding;
  char name[ORVEX_ARC_NAME_MAX + 1];
} MailPart;
enum { CHANGE_NONE = 0, CHANGE_REMOVE = 1, CHANGE_RENAME = 2, CHANGE_REPLACE = 3 };

typedef struct Change {
  u8 kind;
  u8 overlaps;
  char* name;  /* new 8-bit name */
  u16* file;   /* replacement file (UTF-16) */
} Change;

#define FAST_BITS 9u
#define FAST_SIZE (1u << FAST_BITS)

/* A canonical code; `fast` holds (symbol << 4 | length) for every code of
 * up to FAST_BITS bits, indexed by the next FAST_BITS bits of the stream. */
typedef struct Huffman {
  u16 count[16];
  u16 symbol[288];
  u16 fast[FAST_SIZE];
} Huffman;

typedef struct Archive {
  void* block;    /* what Alloc gave: the state lies on pages of its own in it */
  u32 file;
  u32 size;
  u32 base;       /* added to every offset the records give (data before the archive) */
  u32 kind;
  u8* central;    /* the central directory */
  u32 central_size;
  u32* records;   /* offsets of the records in it */
  Change* changes;
  u32 count;
  u32 next;
  u32 current;    /* entry most recently handed out, FAILED none */
  u8* end_record; /* the end record with its comment */
  u32 end_size;
  u32 cut_offset; /* KIND_CUT: the next local header */
  u32 cut_done;
  u32 total_out;
  char name[ORVEX_ARC_NAME_MAX + 1];
  u8* mail;        /* KIND_MIME, KIND_MBX: the whole file */
  MailPart* parts;
  u32 part_count;
  /* the entry being inflated */
  u32 in_left, in_pos, in_len, in_read;
  u32 bit_buffer, bit_count;
  u32 out_file, out_total, out_limit, crc;
  u32 error;
  Huffman lengths, distances;
  u8 in[IN_SIZE];
  /* The output ring: the last WINDOW bytes of it are what matches copy
   * from; the word copies may write a few bytes past its end. */
  u8 window[OUT_SIZE + 16];
} Archive;

static u32 Min(u32 a, u32 b) { return a < b ? a : b; }

static u32 TextLength(const char* s) {
  u32 n = 0;
  while (s[n]) ++n;
  return n;
}

/* ---- output of one entry: window, CRC, limits ---- */

static void Flush(Archive* a, u32 from, u32 n) {
  if (a->error || n == 0) return;
  a->crc = Crc32(a->crc, a->window + from, n);
  if (!WriteAll(a->out_file, a->window + from, n)) a->error = ORVEX_ARC_ERR_TEMP;
}

/* The limits are checked and the ring's bytes from its start up to
 * `end` are written out. */
static void FlushRing(Archive* a, u32 end) {
  if (a->out_total > a->out_limit) a->error = ORVEX_ARC_ERR_ENTRY_LIMIT;
  else if (a->total_out + a->out_total > ORVEX_ARC_TOTAL_MAX) a->error = ORVEX_ARC_ERR_TOTAL_LIMIT;
  Flush(a, 0, end);
}

/* The ring is full. */
static void RingFull(Archive* a) { FlushRing(a, OUT_SIZE); }

static void FinishOutput(Archive* a) { FlushRing(a, a->out_total & OUT_MASK); }

static void PutByte(Archive* a, u32 c) {
  a->window[a->out_total & OUT_MASK] = (u8)c;
  a->out_total++;
  if ((a->out_total & OUT_MASK) == 0) RingFull(a);
}

typedef u32 __attribute__((may_alias, aligned(1))) UnalignedWord;

/* Copies `n` (> 0) bytes forward a word at a time, writing up to three
 * bytes past the end. `from` lies at least four bytes before `to`, or the
 * two do not overlap. */
static void CopyWords(u8* to, const u8* from, u32 n) {
  u8* end = to + n;
  do {
    *(UnalignedWord*)to = *(const UnalignedWord*)from;
    to += 4;
    from += 4;
  } while (to < end);
}

/* A match of `run` (3 to 258) bytes `distance` back, inside the ring
 * without passing either of its ends; up to five bytes past it may be
 * written. */
static void CopyMatch(u8* to, u32 distance, u32 run) {
  if (distance >= 8) {
    /* Most matches are short: their first eight bytes without a loop. */
    const u8* from = to - distance;
    u32 first = *(const UnalignedWord*)from, second = *(const UnalignedWord*)(from + 4);
    *(UnalignedWord*)to = first;
    *(UnalignedWord*)(to + 4) = second;
    if (run > 8) CopyWords(to + 8, from + 8, run - 8);
  } else if (distance >= 4) {
    CopyWords(to, to - distance, run);
  } else if (distance == 1) {
    u32 word = to[-1] * 0x01010101u;
    u8* end = to + run;
    do {
      *(UnalignedWord*)to = word;
      to += 4;
    } while (to < end);
  } else {
    const u8* from = to - distance;
    while (run--) *to++ = *from++;
  }
}

/* ---- DEFLATE ---- */

/* Refills the input buffer once it is used up; 0 at the end of the data. */
static int Refill(Archive* a) {
  if (a->in_pos < a->in_len) return 1;
  if (a->in_left == 0 || a->error) return 0;
  u32 got = FileRead(a->file, a->in, Min(IN_SIZE, a->in_left));
  if (got == 0 || got == FAILED || got > a->in_left) {
    a->in_left = 0;
    return 0;
  }
  a->in_left -= got;
  a->in_len = got;
  a->in_pos = 0;
  return 1;
}

/* The next packed byte, or -1 at the end of the data (no error: a look
 * ahead may pass the end of the stream). */
static int NextByte(Archive* a) {
  if (!Refill(a)) return -1;
  a->in_read++;
  return a->in[a->in_pos++];
}

static void Fill(Archive* a, u32 need) {
  while (a->bit_count < need) {
    int c = NextByte(a);
    if (c < 0) return;
    a->bit_buffer |= (u32)c << a->bit_count;
    a->bit_count += 8;
  }
}

static u32 Bits(Archive* a, u32 need) {
  if (a->bit_count < need) {
    Fill(a, need);
    if (a->bit_count < need) {
      if (!a->error) a->error = ORVEX_ARC_ERR_TRUNCATED;
      return 0;
    }
  }
  u32 value = a->bit_buffer & ((1u << need) - 1u);
  a->bit_buffer >>= need;
  a->bit_count -= need;
  return value;
}

/* Codes longer than the fast table, one bit at a time. */
static int SlowDecode(Archive* a, const Huffman* h) {
  int code = 0, first = 0, index = 0;
  for (int length = 1; length <= 15; ++length) {
    code |= (int)Bits(a, 1);
    if (a->error) return -1;
    int count = h->count[length];
    if (code - count < first) return h->symbol[index + (code - first)];
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  return -1;
}

static int Decode(Archive* a, const Huffman* h) {
  if (a->bit_count < 15) Fill(a, 15);
  u32 entry = h->fast[a->bit_buffer & (FAST_SIZE - 1u)];
  u32 length = entry & 15u;
  if (length != 0 && length <= a->bit_count) {
    a->bit_buffer >>= length;
    a->bit_count -= length;
    return (int)(entry >> 4);
  }
  return SlowDecode(a, h);
}

/* 0 complete, > 0 incomplete, < 0 over-subscribed. */
static int Build(Huffman* h, const u16* length, int n) {
  u16 offsets[16];
  for (int i = 0; i < 16; ++i) h->count[i] = 0;
  for (int s = 0; s < n; ++s) h->count[length[s]]++;
  if (h->count[0] == n) {
    for (u32 i = 0; i < FAST_SIZE; ++i) h->fast[i] = 0;
    return 0;
  }
  int left = 1;
  for (int i = 1; i < 16; ++i) {
    left <<= 1;
    left -= h->count[i];
    if (left < 0) return left;
  }
  offsets[1] = 0;
  for (int i = 1; i < 15; ++i) offsets[i + 1] = (u16)(offsets[i] + h->count[i]);
  for (int s = 0; s < n; ++s)
    if (length[s] != 0) h->symbol[offsets[length[s]]++] = (u16)s;
  /* Canonical codes in symbol order, reversed into the stream's bit order. */
  for (u32 i = 0; i < FAST_SIZE; ++i) h->fast[i] = 0;
  u32 code = 0, index = 0;
  for (u32 bits = 1; bits <= FAST_BITS; ++bits) {
    for (u32 k = 0; k < h->count[bits]; ++k, ++code) {
      u32 reversed = 0;
      for (u32 b = 0; b < bits; ++b) reversed |= ((code >> b) & 1u) << (bits - 1u - b);
      u16 entry = (u16)(h->symbol[index++] << 4 | bits);
      for (u32 at = reversed; at < FAST_SIZE; at += 1u << bits) h->fast[at] = entry;
    }
    code <<= 1;
  }
  return left;
}

static const u16 kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
static const u8 kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
static const u16 kDistanceBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                      193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
static const u8 kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

/* Symbols decoded straight from the input buffer while enough of it is at
 * hand (one length and distance take at most 48 bits), with the state in
 * locals so that it stays in registers. Stops at a code longer than the
 * fast table (left to the slow path), at the block's end (1) or an error
 * (1); 0 to go on with the slow path.
 *
 * The bit buffer is topped up a word at a time: the bits above `count` may
 * then hold bytes that are not counted yet, always the right ones, so that
 * the next top-up writes the same bits over them. They are cleared when the
 * state is saved. */
#define FAST_INPUT 16u

static int FastCodes(Archive* a) {
  const u8* in = a->in + a->in_pos;
  const u8* const in_stop = a->in + a->in_len - FAST_INPUT;
  u8* const window = a->window;
  u8* const ring_end = window + OUT_SIZE;
  u8* out = window + (a->out_total & OUT_MASK);
  u32 ring_start = a->out_total - (a->out_total & OUT_MASK); /* the output count at window[0] */
  const u16* literal_fast = a->lengths.fast;
  const u16* distance_fast = a->distances.fast;
  u32 bits = a->bit_buffer, count = a->bit_count;
  int result = 0;
/* At least 24 bits in the buffer after it. */
#define ORVEX_REFILL()                                  \
  do {                                                  \
    bits |= *(const UnalignedWord*)in << count;         \
    in += (31u - count) >> 3;                           \
    count |= 24u;                                       \
  } while (0)
#define ORVEX_SAVE()                                    \
  do {                                                  \
    a->bit_buffer = bits & ((1u << count) - 1u);        \
    a->bit_count = count;                               \
    a->in_read += (u32)(in - a->in) - a->in_pos;        \
    a->in_pos = (u32)(in - a->in);                      \
    a->out_total = ring_start + (u32)(out - window);    \
  } while (0)
#define ORVEX_RING_FULL()                               \
  do {                                                  \
    ORVEX_SAVE();                                       \
    RingFull(a);                                        \
    if (a->error) return 1;                             \
    out = window;                                       \
    ring_start = a->out_total;                          \
  } while (0)
#define ORVEX_PUT(c)                                    \
  do {                                                  \
    *out++ = (u8)(c);                                   \
    if (out == ring_end) ORVEX_RING_FULL();             \
  } while (0)
  while (in < in_stop) {
    ORVEX_REFILL();
    u32 entry = literal_fast[bits & (FAST_SIZE - 1u)];
    u32 length = entry & 15u;
    if (length == 0) break;
    u32 symbol = entry >> 4;
    bits >>= length;
    count -= length;
    if (symbol < 256) {
      ORVEX_PUT(symbol);
      /* At least 15 bits are left: enough for a second literal. */
      entry = literal_fast[bits & (FAST_SIZE - 1u)];
      if ((entry & 15u) == 0 || entry >> 4 >= 256) continue;
      bits >>= entry & 15u;
      count -= entry & 15u;
      ORVEX_PUT(entry >> 4);
      continue;
    }
    if (symbol == 256) {
      result = 1;
      break;
    }
    symbol -= 257;
    if (symbol >= 29) {
      a->error = ORVEX_ARC_ERR_DATA;
      result = 1;
      break;
    }
    u32 extra = kLengthExtra[symbol];
    u32 run = kLengthBase[symbol] + (bits & ((1u << extra) - 1u));
    bits >>= extra;
    count -= extra;
    ORVEX_REFILL();
    entry = distance_fast[bits & (FAST_SIZE - 1u)];
    length = entry & 15u;
    if (length != 0) {
      symbol = entry >> 4;
      bits >>= length;
      count -= length;
    } else {
      ORVEX_SAVE();
      int slow = SlowDecode(a, &a->distances);
      if (slow < 0 || a->error) {
        if (!a->error) a->error = ORVEX_ARC_ERR_DATA;
        return 1;
      }
      symbol = (u32)slow;
      bits = a->bit_buffer;
      count = a->bit_count;
      in = a->in + a->in_pos;
      ORVEX_REFILL();
    }
    if (symbol >= 30) {
      a->error = ORVEX_ARC_ERR_DATA;
      result = 1;
      break;
    }
    extra = kDistanceExtra[symbol];
    u32 distance = kDistanceBase[symbol] + (bits & ((1u << extra) - 1u));
    bits >>= extra;
    count -= extra;
    u32 done = ring_start + (u32)(out - window);
    if (distance > done || distance > WINDOW) {
      a->error = ORVEX_ARC_ERR_DATA;
      result = 1;
      break;
    }
    if (distance <= (u32)(out - window) && run <= (u32)(ring_end - out)) {
      /* Neither the source nor the copy passes an end of the ring. */
      CopyMatch(out, distance, run);
      out += run;
      if (out == ring_end) ORVEX_RING_FULL();
      continue;
    }
    const u8* from = window + (((u32)(out - window) - distance) & OUT_MASK);
    while (run--) {
      u8 c = *from++;
      if (from == ring_end) from = window;
      ORVEX_PUT(c);
    }
  }
  ORVEX_SAVE();
#undef ORVEX_PUT
#undef ORVEX_RING_FULL
#undef ORVEX_SAVE
#undef ORVEX_REFILL
  return result;
}

static void Codes(Archive* a) {
  for (;;) {
    if (a->in_len - a->in_pos >= FAST_INPUT && !a->error) {
      if (FastCodes(a)) return;
    }
    int symbol = Decode(a, &a->lengths);
    if (symbol < 0 || a->error) {
      if (!a->error) a->error = ORVEX_ARC_ERR_DATA;
      return;
    }
    if (symbol < 256) {
      PutByte(a, (u32)symbol);
    } else if (symbol == 256) {
      return;
    } else {
      symbol -= 257;
      if (symbol >= 29) {
        a->error = ORVEX_ARC_ERR_DATA;
        return;
      }
      u32 length = kLengthBase[symbol] + Bits(a, kLengthExtra[symbol]);
      symbol = Decode(a, &a->distances);
      if (symbol < 0 || symbol >= 30) {
        if (!a->error) a->error = ORVEX_ARC_ERR_DATA;
        return;
      }
      u32 distance = kDistanceBase[symbol] + Bits(a, kDistanceExtra[symbol]);
      if (distance > a->out_total || distance > WINDOW) {
        a->error = ORVEX_ARC_ERR_DATA;
        return;
      }
      while (length-- && !a->error) PutByte(a, a->window[(a->out_total - distance) & OUT_MASK]);
    }
    if (a->error) return;
  }
}

static void FixedBlock(Archive* a) {
  u16 lengths[288];
  int s = 0;
  for (; s < 144; ++s) lengths[s] = 8;
  for (; s < 256; ++s) lengths[s] = 9;
  for (; s < 280; ++s) lengths[s] = 7;
  for (; s < 288; ++s) lengths[s] = 8;
  Build(&a->lengths, lengths, 288);
  for (s = 0; s < 30; ++s) lengths[s] = 5;
  Build(&a->distances, lengths, 30);
  Codes(a);
}

static void DynamicBlock(Archive* a) {
  static const u8 kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  u16 lengths[320];
  u32 nlen = Bits(a, 5) + 257, ndist = Bits(a, 5) + 1, ncode = Bits(a, 4) + 4;
  if (a->error) return;
  if (nlen > 286 || ndist > 30) {
    a->error = ORVEX_ARC_ERR_DATA;
    return;
  }
  u32 i = 0;
  for (; i < ncode; ++i) lengths[kOrder[i]] = (u16)Bits(a, 3);
  for (; i < 19; ++i) lengths[kOrder[i]] = 0;
  if (a->error) return;
  if (Build(&a->lengths, lengths, 19) != 0) {
    a->error = ORVEX_ARC_ERR_DATA;
    return;
  }
  i = 0;
  while (i < nlen + ndist) {
    int symbol = Decode(a, &a->lengths);
    if (symbol < 0 || a->error) {
      if (!a->error) a->error = ORVEX_ARC_ERR_DATA;
      return;
    }
    if (symbol < 16) {
      lengths[i++] = (u16)symbol;
      continue;
    }
    u32 repeat;
    u16 value = 0;
    if (symbol == 16) {
      if (i == 0) {
        a->error = ORVEX_ARC_ERR_DATA;
        return;
      }
      value = lengths[i - 1];
      repeat = 3 + Bits(a, 2);
    } else if (symbol == 17) {
      repeat = 3 + Bits(a, 3);
    } else {
      repeat = 11 + Bits(a, 7);
    }
    if (a->error || i + repeat > nlen + ndist) {
      if (!a->error) a->error = ORVEX_ARC_ERR_DATA;
      return;
    }
    while (repeat--) lengths[i++] = value;
  }
  if (lengths[256] == 0) {
    a->error = ORVEX_ARC_ERR_DATA;
    return;
  }
  int left = Build(&a->lengths, lengths, (int)nlen);
  if (left < 0 || (left > 0 && nlen - a->lengths.count[0] != 1)) {
    a->error = ORVEX_ARC_ERR_DATA;
    return;
  }
  left = Build(&a->distances, lengths + nlen, (int)ndist);
  if (left < 0 || (left > 0 && ndist - a->distances.count[0] != 1)) {
    a->error = ORVEX_ARC_ERR_DATA;
    return;
  }
  Codes(a);
}

static void StoredBlock(Archive* a) {
  a->bit_buffer >>= a->bit_count & 7u;
  a->bit_count -= a->bit_count & 7u;
  u8 header[4];
  /* Whole bytes still in the bit buffer come first. */
  for (int i = 0; i < 4; ++i) header[i] = (u8)Bits(a, 8);
  if (a->error) return;
  u32 length = Get16(header);
  if ((Get16(header + 2) ^ 0xFFFFu) != length) {
    a->error = ORVEX_ARC_ERR_DATA;
    return;
  }
  while (length && !a->error && a->bit_count >= 8) {
    PutByte(a, Bits(a, 8));
    --length;
  }
  /* The rest straight from the input buffer, as much at a time as both
   * buffers allow. */
  while (length && !a->error) {
    if (!Refill(a)) {
      a->error = ORVEX_ARC_ERR_TRUNCATED;
      return;
    }
    u32 at = a->out_total & OUT_MASK;
    u32 n = Min(Min(length, a->in_len - a->in_pos), OUT_SIZE - at);
    CopyWords(a->window + at, a->in + a->in_pos, n);
    a->in_pos += n;
    a->in_read += n;
    a->out_total += n;
    length -= n;
    if ((a->out_total & OUT_MASK) == 0) RingFull(a);
  }
}

static void Inflate(Archive* a) {
  u32 last;
  do {
    last = Bits(a, 1);
    u32 type = Bits(a, 2);
    if (a->error) return;
    if (type == 0) StoredBlock(a);
    else if (type == 1) FixedBlock(a);
    else if (type == 2) DynamicBlock(a);
    else a->error = ORVEX_ARC_ERR_DATA;
  } while (!last && !a->error);
  /* Bytes looked at ahead of the stream's end are not part of it. */
  a->in_read -= a->bit_count / 8u;
}

/* ---- entries ---- */

/* Unpacks `packed` bytes at `offset` (all the rest of the file when
 * `packed` is FAILED: the end is where the DEFLATE stream ends) into a new
 * temporary file. 0 and the file's name, or an error number. */
static u32 Extract(Archive* a, u32 offset, u32 method, u32 packed, u32 crc, int check_crc, u32* name) {
  u32 known = packed != FAILED;
  u32 available = a->size > offset ? a->size - offset : 0;
  if (known && packed > available) return ORVEX_ARC_ERR_TRUNCATED;
  if (FileSeek(a->file, offset, 0) != offset) return ORVEX_ARC_ERR_TRUNCATED;
  if (method == 0 && !known) return ORVEX_ARC_ERR_DATA;
  a->in_left = known ? packed : available;
  /* 200 times the packed size beyond the first MiB, never past 256 MiB. */
  u32 ratio = a->in_left > ORVEX_ARC_ENTRY_MAX / ORVEX_ARC_RATIO_MAX ? ORVEX_ARC_ENTRY_MAX
                                                                    : a->in_left * ORVEX_ARC_RATIO_MAX;
  if (ratio < ORVEX_ARC_RATIO_FREE) ratio = ORVEX_ARC_RATIO_FREE;
  a->out_limit = Min(ratio, ORVEX_ARC_ENTRY_MAX);
  /* A stored entry's output is its packed size: known before a byte is read. */
  if (method == 0 && packed > a->out_limit) return ORVEX_ARC_ERR_ENTRY_LIMIT;
  if (method == 0 && packed > ORVEX_ARC_TOTAL_MAX - Min(a->total_out, ORVEX_ARC_TOTAL_MAX))
    return ORVEX_ARC_ERR_TOTAL_LIMIT;
  a->out_file = NewTemp(name);
  if (a->out_file == FAILED) return ORVEX_ARC_ERR_TEMP;
  a->in_pos = a->in_len = a->in_read = 0;
  a->bit_buffer = a->bit_count = 0;
  a->out_total = 0;
  a->crc = 0;
  a->error = 0;
  if (method == 0) {
    while (a->in_left && !a->error) {
      u32 got = FileRead(a->file, a->in, Min(IN_SIZE, a->in_left));
      if (got == 0 || got == FAILED || got > a->in_left) {
        a->error = ORVEX_ARC_ERR_TRUNCATED;
        break;
      }
      a->in_left -= got;
      a->in_read += got;
      a->out_total += got;
      if (a->total_out + a->out_total > ORVEX_ARC_TOTAL_MAX) a->error = ORVEX_ARC_ERR_TOTAL_LIMIT;
      a->crc = Crc32(a->crc, a->in, got);
      if (!a->error && !WriteAll(a->out_file, a->in, got)) a->error = ORVEX_ARC_ERR_TEMP;
    }
  } else {
    Inflate(a);
    if (!a->error) FinishOutput(a);
  }
  FileClose(a->out_file);
  if (!a->error && check_crc && a->crc != crc) a->error = ORVEX_ARC_ERR_CRC;
  if (a->error) {
    DeleteTemp(*name);
    *name = 0;
    return a->error;
  }
  a->total_out += a->out_total;
  return 0;
}

static void TakeName(Archive* a, const u8* name, u32 length) {
  length = Min(length, ORVEX_ARC_NAME_MAX);
  memcpy(a->name, name, length);
  a->name[length] = 0;
}

static int IsFolder(const Archive* a) {
  u32 n = 0;
  while (a->name[n]) ++n;
  return n > 0 && (a->name[n - 1] == '/' || a->name[n - 1] == '\\');
}

typedef struct EntryAnswer {
  u32 name;   /* 8-bit */
  u32 path;   /* UTF-16 temporary file, 0 none */
  u32 error;
  u32 status;
} EntryAnswer;

static int Answer(EntryAnswer* out, u32 status, u32 error, u32 path) {
  out->status = status;
  out->error = error;
  out->path = path;
  return 0;
}

/* Local header at `at`: the offset of its data, or FAILED. */
static u32 LocalData(Archive* a, u32 at, u8* header) {
  if (!ReadAt(a->file, at, header, 30) || Get32(header) != 0x04034b50u) return FAILED;
  u32 data = at + 30 + Get16(header + 26) + Get16(header + 28);
  return data < at ? FAILED : data;
}

static int NextListed(Archive* a, EntryAnswer* out) {
  if (a->next >= a->count) return Answer(out, ORVEX_ENTRY_END, 0, 0);
  u32 index = a->next++;
  a->current = index;
  const u8* r = a->central + a->records[index];
  TakeName(a, r + 46, Get16(r + 28));
  u32 flags = Get16(r + 8), method = Get16(r + 10), crc = Get32(r + 16);
  u32 packed = Get32(r + 20), size = Get32(r + 24), local = Get32(r + 42);
  if (IsFolder(a) || !Wanted(a->name)) return Answer(out, ORVEX_ENTRY_ERROR, ORVEX_ARC_ERR_QUIET, 0);
  ShowName(a->name);
  if (packed == FAILED || size == FAILED || local == FAILED || local + a->base < local)
    return Answer(out, ORVEX_ENTRY_ERROR, ORVEX_ARC_ERR_ZIP64, 0);
  if (flags & 1) return Answer(out, ORVEX_ENTRY_ERROR, ORVEX_ARC_ERR_ENCRYPTED, 0);
  if (method != 0 && method != 8) return Answer(out, ORVEX_ENTRY_ERROR, ORVEX_ARC_ERR_METHOD, 0);
  if (a->changes[index].overlaps) return Answer(out, ORVEX_ENTRY_ERROR, ORVEX_ARC_ERR_OVERLAP, 0);
  u8 header[30];
  u32 data = LocalData(a, a->base + local, header);
  if (data == FAILED) return Answer(out, ORVEX_ENTRY_ERROR, ORVEX_ARC_ERR_HEADER, 0);
  u32 path = 0;
  u32 error = Extract(a, data, method, packed, crc, 1, &path);
  return Answer(out, error ? ORVEX_ENTRY_ERROR : ORVEX_ENTRY_FOUND, error, path);
}

/* A cut or damaged archive: the local headers in order. */
static int NextInOrder(Archive* a, EntryAnswer* out) {
  u8 header[30];
  u32 data = a->cut_done ? FAILED : LocalData(a, a->cut_offset, header);
  if (data == FAILED) {
    a->cut_done = 1;
    return Answer(out, ORVEX_ENTRY_END, 0, 0);
  }
  u32 name_length = Get16(header + 26);
  u8 name[ORVEX_ARC_NAME_MAX];
  u32 take = Min(name_length, ORVEX_ARC_NAME_MAX);
  if (!ReadAt(a->file, a->cut_offset + 30, name, take)) take = 0;
  TakeName(a, name, take);
  u32 flags = Get16(header + 6), method = Get16(header + 8), crc = Get32(header + 14);
  u32 packed = Get32(header + 18);
  u32 described = flags & 8;
  if ((IsFolder(a) || !Wanted(a->name)) && !described) {
    a->cut_offset = data + packed;
    if (a->cut_offset < data) a->cut_done = 1;
    return Answer(out, ORVEX_ENTRY_ERROR, ORVEX_ARC_ERR_QUIET, 0);
  }
  ShowName(a->name);
  /* Without the sizes in front, only a DEFLATE stream shows where the entry
   * ends; anything else ends the walk. */
  u32 error = 0;
  if (flags & 1) error = ORVEX_ARC_ERR_ENCRYPTED;
  else if (method != 0 && method != 8) error = ORVEX_ARC_ERR_METHOD;
  else if (packed == FAILED) error = ORVEX_ARC_ERR_ZIP64;
  else if (described && method == 0) error = ORVEX_ARC_ERR_DATA;
  if (error) {
    if (described) a->cut_done = 1;
    a->cut_offset = data + packed;
    if (a->cut_offset < data) a->cut_done = 1;
    return Answer(out, ORVEX_ENTRY_ERROR, error, 0);
  }
  u32 path = 0;
  error = Extract(a, data, method, described ? FAILED : packed, crc, !described, &path);
  if (error) {
    a->cut_done = 1;
    return Answer(out, ORVEX_ENTRY_ERROR, error, 0);
  }
  u32 next = data + (described ? a->in_read : packed);
  if (described) {
    /* The descriptor: an optional signature, CRC and the two sizes. */
    u8 d[16];
    if (ReadAt(a->file, next, d, 16) || ReadAt(a->file, next, d, 12)) {
      u32 at = Get32(d) == 0x08074b50u ? 4 : 0;
      if (Get32(d + at) != a->crc) {
        DeleteTemp(path);
        a->cut_done = 1;
        return Answer(out, ORVEX_ENTRY_ERROR, ORVEX_ARC_ERR_CRC, 0);
      }
      next += at + 12;
    } else {
      a->cut_done = 1;
    }
  }
  a->cut_offset = next;
  return Answer(out, ORVEX_ENTRY_FOUND, 0, path);
}

/* Our test packer: one ":.RTP" entry, the DEFLATE body after the magic. */
static int NextPacked(Archive* a, EntryAnswer* out) {
  static const char kMagic[] = ORVEX_MAGIC_PACKED;
  if (a->cut_done) return Answer(out, ORVEX_ENTRY_END, 0, 0);
  a->cut_done = 1;
  memcpy(a->name, ":.RTP", 6);
  u32 start = sizeof(kMagic) - 1;
  u32 path = 0;
  u32 error = Extract(a, start, 8, a->size - start, 0, 0, &path);
  return Answer(out, error ? ORVEX_ENTRY_ERROR : ORVEX_ENTRY_FOUND, error, path);
}

static int IsPacked(Archive* a) {
  static const char kMagic[] = ORVEX_MAGIC_PACKED;
  u8 head[sizeof(kMagic) - 1];
  return a->size > sizeof(head) && ReadAt(a->file, 0, head, sizeof(head)) && memcmp(head, kMagic, sizeof(head)) == 0;
}

/* ---- mail ---- */

static int Lower(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

/* Whether `text` (length n) begins with `word`, case ignored. */
static int StartsNoCase(const u8* text, u32 n, const char* word) {
  u32 i = 0;
  for (; word[i]; ++i)
    if (i >= n || Lower(text[i]) != Lower((u8)word[i])) return 0;
  return 1;
}

static u32 LineEnd(const u8* m, u32 at, u32 end) {
  while (at < end && m[at] != '\n') ++at;
  return at;
}

/* The header block [start, *body): its end is the first empty line. */
static void HeaderEnd(const u8* m, u32 start, u32 end, u32* body) {
  u32 at = start;
  while (at < end) {
    u32 e = LineEnd(m, at, end);
    u32 len = e - at;
    if (len == 0 || (len == 1 && m[at] == '\r')) {
      *body = e < end ? e + 1 : end;
      return;
    }
    at = e + 1;
  }
  *body = end;
}

/* The value of header field `field` (unfolded, up to `capacity` - 1 bytes). */
static int HeaderValue(const u8* m, u32 start, u32 end, const char* field, char* out, u32 capacity) {
  u32 flen = TextLength(field);
  for (u32 at = start; at < end;) {
    u32 e = LineEnd(m, at, end);
    if (e - at > flen && StartsNoCase(m + at, e - at, field) && m[at + flen] == ':') {
      u32 n = 0;
      u32 p = at + flen + 1;
      for (;;) {
        for (; p < e && n + 1 < capacity; ++p)
          if (m[p] != '\r') out[n++] = (char)(m[p] == '\t' ? ' ' : m[p]);
        /* Folded lines go on with blanks. */
        if (e + 1 < end && (m[e + 1] == ' ' || m[e + 1] == '\t')) {
          p = e + 1;
          e = LineEnd(m, p, end);
          continue;
        }
        break;
      }
      out[n] = 0;
      return 1;
    }
    at = e + 1;
  }
  out[0] = 0;
  return 0;
}

/* A parameter (boundary=, name=, filename=) of a header value. */
static int Parameter(const char* value, const char* name, char* out, u32 capacity) {
  u32 nlen = TextLength(name);
  for (u32 i = 0; value[i]; ++i) {
    if ((i == 0 || value[i - 1] == ';' || value[i - 1] == ' ') && StartsNoCase((const u8*)value + i, TextLength(value + i), name) &&
        value[i + nlen] == '=') {
      const char* v = value + i + nlen + 1;
      u32 n = 0;
      if (*v == '"') {
        for (++v; *v && *v != '"' && n + 1 < capacity; ++v) out[n++] = *v;
      } else {
        for (; *v && *v != ';' && *v != ' ' && n + 1 < capacity; ++v) out[n++] = *v;
      }
      out[n] = 0;
      return n > 0;
    }
  }
  return 0;
}

static int Base64Value(int c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

static int HexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

/* ---- encoded attachment names ----
 * A name may come in encoded words ("=?charset?B?...?=", "=?charset?Q?...?=")
 * or as an extended parameter ("filename*=charset'lang'%XX..", with
 * continuations "filename*0*=", "filename*1*=", ...). Entry names are in
 * the system code page (CP1251): UTF-8, KOI8-R and Latin-1 names are
 * converted to it; a character it lacks becomes '_' (a name beginning with
 * '?' means something else to the host); other charsets keep their bytes. */

enum { CHARSET_SAME, CHARSET_UTF8, CHARSET_KOI8R, CHARSET_LATIN1 };

static int SameNoCase(const char* text, u32 n, const char* word) {
  return n == TextLength(word) && StartsNoCase((const u8*)text, n, word);
}

static u32 CharsetOf(const char* name, u32 n) {
  if (SameNoCase(name, n, "utf-8") || SameNoCase(name, n, "utf8")) return CHARSET_UTF8;
  if (SameNoCase(name, n, "koi8-r")) return CHARSET_KOI8R;
  if (SameNoCase(name, n, "iso-8859-1") || SameNoCase(name, n, "latin1")) return CHARSET_LATIN1;
  return CHARSET_SAME;
}

/* CP1251 bytes of the characters outside ASCII and the two Cyrillic runs. */
static const u16 kCp1251Pairs[][2] = {
    {0x0401, 0xA8}, {0x0451, 0xB8}, {0x0402, 0x80}, {0x0452, 0x90}, {0x0403, 0x81}, {0x0453, 0x83},
    {0x0404, 0xAA}, {0x0454, 0xBA}, {0x0405, 0xBD}, {0x0455, 0xBE}, {0x0406, 0xB2}, {0x0456, 0xB3},
    {0x0407, 0xAF}, {0x0457, 0xBF}, {0x0408, 0xA3}, {0x0458, 0xBC}, {0x0409, 0x8A}, {0x0459, 0x9A},
    {0x040A, 0x8C}, {0x045A, 0x9C}, {0x040B, 0x8E}, {0x045B, 0x9E}, {0x040C, 0x8D}, {0x045C, 0x9D},
    {0x040E, 0xA1}, {0x045E, 0xA2}, {0x040F, 0x8F}, {0x045F, 0x9F}, {0x0490, 0xA5}, {0x0491, 0xB4},
    {0x00A0, 0xA0}, {0x00A4, 0xA4}, {0x00A6, 0xA6}, {0x00A7, 0xA7}, {0x00A9, 0xA9}, {0x00AB, 0xAB},
    {0x00AC, 0xAC}, {0x00AD, 0xAD}, {0x00AE, 0xAE}, {0x00B0, 0xB0}, {0x00B1, 0xB1}, {0x00B5, 0xB5},
    {0x00B6, 0xB6}, {0x00B7, 0xB7}, {0x00BB, 0xBB}, {0x2013, 0x96}, {0x2014, 0x97}, {0x2018, 0x91},
    {0x2019, 0x92}, {0x201A, 0x82}, {0x201C, 0x93}, {0x201D, 0x94}, {0x201E, 0x84}, {0x2020, 0x86},
    {0x2021, 0x87}, {0x2022, 0x95}, {0x2026, 0x85}, {0x2030, 0x89}, {0x2039, 0x8B}, {0x203A, 0x9B},
    {0x20AC, 0x88}, {0x2116, 0xB9}, {0x2122, 0x99},
};

static u8 Cp1251Of(u32 c) {
  if (c < 0x80) return (u8)c;
  if (c >= 0x0410 && c <= 0x044F) return (u8)(0xC0 + (c - 0x0410));
  for (u32 i = 0; i < sizeof kCp1251Pairs / sizeof kCp1251Pairs[0]; ++i)
    if (kCp1251Pairs[i][0] == c) return (u8)kCp1251Pairs[i][1];
  return '_';
}

/* KOI8-R 0xC0-0xFF in CP1251: the letters in KOI8-R's order. */
static const char kKoi8Letters[] =
    "\xFE\xE0\xE1\xF6\xE4\xE5\xF4\xE3\xF5\xE8\xE9\xEA\xEB\xEC\xED\xEE"
    "\xEF\xFF\xF0\xF1\xF2\xF3\xE6\xE2\xFC\xFB\xE7\xF8\xFD\xF9\xF7\xFA"
    "\xDE\xC0\xC1\xD6\xC4\xC5\xD4\xC3\xD5\xC8\xC9\xCA\xCB\xCC\xCD\xCE"
    "\xCF\xDF\xD0\xD1\xD2\xD3\xC6\xC2\xDC\xDB\xC7\xD8\xDD\xD9\xD7\xDA";

/* The name being built: bytes in the system code page. */
typedef struct {
  char* out;
  u32 n, capacity;
} NameOut;

static void NamePut(NameOut* o, u8 c) {
  if (o->n + 1 < o->capacity) o->out[o->n++] = (char)c;
  o->out[o->n] = 0;
}

/* Appends `raw` (n bytes in `charset`) converted. */
static void NameAppend(NameOut* o, const u8* raw, u32 n, u32 charset) {
  for (u32 i = 0; i < n; ++i) {
    u32 c = raw[i];
    if (c < 0x80 || charset == CHARSET_SAME) {
      NamePut(o, (u8)c);
    } else if (charset == CHARSET_KOI8R) {
      NamePut(o, c >= 0xC0 ? (u8)kKoi8Letters[c - 0xC0] : c == 0xA3 ? 0xB8 : c == 0xB3 ? 0xA8 : '_');
    } else if (charset == CHARSET_LATIN1) {
      NamePut(o, Cp1251Of(c));
    } else {
      /* UTF-8: a broken sequence gives one '_' per byte. */
      u32 more = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : 0;
      u32 value = more == 3 ? c & 0x07 : more == 2 ? c & 0x0F : c & 0x1F;
      u32 k = 0;
      if (more && c < 0xF8) {
        for (k = 1; k <= more && i + k < n && (raw[i + k] & 0xC0) == 0x80; ++k) value = value << 6 | (raw[i + k] & 0x3F);
      }
      if (more && c < 0xF8 && k == more + 1) {
        NamePut(o, Cp1251Of(value));
        i += more;
      } else {
        NamePut(o, '_');
      }
    }
  }
}

/* One encoded word at `text`: its decoded bytes into `raw`, its charset and
 * its length; 0 when `text` does not start one. */
static u32 EncodedWord(const char* text, u8* raw, u32 capacity, u32* raw_n, u32* charset) {
  if (text[0] != '=' || text[1] != '?') return 0;
  u32 at = 2;
  while (text[at] && text[at] != '?') ++at;
  if (text[at] != '?' || at == 2) return 0;
  /* "charset*language": the language is dropped. */
  u32 cs_end = 2;
  while (cs_end < at && text[cs_end] != '*') ++cs_end;
  u32 kind = (u32)Lower(text[at + 1]);
  if ((kind != 'b' && kind != 'q') || text[at + 2] != '?') return 0;
  u32 start = at + 3, end = start;
  while (text[end] && !(text[end] == '?' && text[end + 1] == '=')) ++end;
  if (!text[end]) return 0;
  u32 n = 0;
  if (kind == 'b') {
    u32 bits = 0, count = 0;
    for (u32 i = start; i < end && text[i] != '='; ++i) {
      int v = Base64Value((u8)text[i]);
      if (v < 0) continue;
      bits = bits << 6 | (u32)v;
      count += 6;
      if (count >= 8) {
        count -= 8;
        if (n < capacity) raw[n++] = (u8)(bits >> count);
      }
    }
  } else {
    for (u32 i = start; i < end && n < capacity; ++i) {
      if (text[i] == '_') {
        raw[n++] = ' ';
      } else if (text[i] == '=' && i + 2 < end && HexValue((u8)text[i + 1]) >= 0 && HexValue((u8)text[i + 2]) >= 0) {
        raw[n++] = (u8)(HexValue((u8)text[i + 1]) << 4 | HexValue((u8)text[i + 2]));
        i += 2;
      } else {
        raw[n++] = (u8)text[i];
      }
    }
  }
  *raw_n = n;
  *charset = CharsetOf(text + 2, cs_end - 2);
  return end + 2;
}

/* A header value with its encoded words decoded; blanks between two
 * encoded words are dropped. */
static void DecodeWords(const char* text, char* out, u32 capacity) {
  NameOut o = {out, 0, capacity};
  out[0] = 0;
  u8 raw[ORVEX_ARC_NAME_MAX * 3];
  u32 after_word = 0;
  for (u32 at = 0; text[at];) {
    u32 raw_n = 0, charset = 0;
    u32 used = EncodedWord(text + at, raw, sizeof raw, &raw_n, &charset);
    if (used) {
      NameAppend(&o, raw, raw_n, charset);
      at += used;
      after_word = 1;
      continue;
    }
    if (after_word && (text[at] == ' ' || text[at] == '\t')) {
      u32 blank = at;
      while (text[blank] == ' ' || text[blank] == '\t') ++blank;
      if (text[blank] == '=' && text[blank + 1] == '?') {
        at = blank;
        continue;
      }
    }
    after_word = 0;
    NamePut(&o, (u8)text[at++]);
  }
}

/* Where the parameter `name` with `suffix` ("*", "*0*", "*1", ...) begins its
 * value in a header value, or 0. */
static const char* ParameterAt(const char* value, const char* name, const char* suffix) {
  u32 nlen = TextLength(name), slen = TextLength(suffix);
  for (u32 i = 0; value[i]; ++i) {
    if ((i == 0 || value[i - 1] == ';' || value[i - 1] == ' ') &&
        StartsNoCase((const u8*)value + i, TextLength(value + i), name) &&
        memcmp(value + i + nlen, suffix, slen) == 0 && value[i + nlen + slen] == '=')
      return value + i + nlen + slen + 1;
  }
  return 0;
}

/* Appends one section of an extended parameter to `raw`: quoted or a token;
 * `encoded` ones have %XX escapes. */
static void TakeSection(const char* v, int encoded, u8* raw, u32 capacity, u32* n) {
  int quoted = *v == '"';
  if (quoted) ++v;
  for (; *v && *n < capacity; ++v) {
    if (quoted ? *v == '"' : (*v == ';' || *v == ' ')) break;
    if (encoded && *v == '%' && HexValue((u8)v[1]) >= 0 && HexValue((u8)v[2]) >= 0) {
      raw[(*n)++] = (u8)(HexValue((u8)v[1]) << 4 | HexValue((u8)v[2]));
      v += 2;
    } else {
      raw[(*n)++] = (u8)*v;
    }
  }
}

/* The extended form of parameter `name`: "name*=charset'lang'text" or its
 * numbered sections "name*0*=", "name*1=", ... */
static int ExtendedParameter(const char* value, const char* name, char* out, u32 capacity) {
  u8 raw[ORVEX_ARC_NAME_MAX * 3];
  u32 n = 0, charset = CHARSET_SAME;
  const char* whole = ParameterAt(value, name, "*");
  for (u32 section = 0; section < 100; ++section) {
    char suffix[6] = "*";
    u32 k = 1;
    if (section >= 10) suffix[k++] = (char)('0' + section / 10);
    suffix[k++] = (char)('0' + section % 10);
    suffix[k] = 0;
    int encoded = 1;
    const char* v = whole;
    if (!whole) {
      suffix[k] = '*';
      suffix[k + 1] = 0;
      v = ParameterAt(value, name, suffix);
      if (!v) {
        suffix[k] = 0;
        v = ParameterAt(value, name, suffix);
        encoded = 0;
      }
    }
    if (!v) break;
    /* The first encoded section names its charset and language. */
    if (section == 0 && encoded) {
      const char* quote = v;
      while (*quote && *quote != '\'' && *quote != ';') ++quote;
      if (*quote == '\'') {
        charset = CharsetOf(v, (u32)(quote - v));
        const char* language_end = quote + 1;
        while (*language_end && *language_end != '\'' && *language_end != ';') ++language_end;
        if (*language_end == '\'') v = language_end + 1;
      }
    }
    TakeSection(v, encoded, raw, sizeof raw, &n);
    if (whole) break;
  }
  if (n == 0) return 0;
  NameOut o = {out, 0, capacity};
  out[0] = 0;
  NameAppend(&o, raw, n, charset);
  return o.n > 0;
}

/* An attachment's name from its parameter, in either form. */
static int NameParameter(const char* value, const char* name, char* out, u32 capacity) {
  if (ExtendedParameter(value, name, out, capacity)) return 1;
  char raw[ORVEX_ARC_NAME_MAX * 3];
  if (!Parameter(value, name, raw, sizeof raw)) return 0;
  DecodeWords(raw, out, capacity);
  return out[0] != 0;
}

static void AddPart(Archive* a, u32 start, u32 end, u32 encoding, const char* name) {
  if (a->part_count >= MAIL_PARTS) return;
  MailPart* p = &a->parts[a->part_count++];
  p->start = start;
  p->end = end;
  p->encoding = encoding;
  u32 n = Min(TextLength(name), ORVEX_ARC_NAME_MAX);
  memcpy(p->name, name, n);
  p->name[n] = 0;
}

static void PartName(u32 number, const char* extension, char* out) {
  memcpy(out, "part000", 8);
  out[4] = (char)('0' + number / 100 % 10);
  out[5] = (char)('0' + number / 10 % 10);
  out[6] = (char)('0' + number % 10);
  memcpy(out + 7, extension, TextLength(extension) + 1);
}

/* One entity [start, end): its header, then a body, parts or a message. */
static void ParseEntity(Archive* a, u32 start, u32 end, u32 depth, u32* body_number) {
  const u8* m = a->mail;
  u32 body;
  HeaderEnd(m, start, end, &body);
  char type[512], encoding[64], disposition[512], name[ORVEX_ARC_NAME_MAX + 1], boundary[200];
  HeaderValue(m, start, body, "Content-Type", type, sizeof(type));
  HeaderValue(m, start, body, "Content-Transfer-Encoding", encoding, sizeof(encoding));
  HeaderValue(m, start, body, "Content-Disposition", disposition, sizeof(disposition));
  const char* t = type;
  while (*t == ' ') ++t;
  if (StartsNoCase((const u8*)t, TextLength(t), "multipart/") && depth < MAIL_DEPTH &&
      Parameter(type, "boundary", boundary, sizeof(boundary))) {
    /* Parts lie between lines "--boundary"; "--boundary--" ends them. */
    u32 blen = TextLength(boundary);
    u32 part = 0, at = body;
    int open = 0;
    while (at < end) {
      u32 e = LineEnd(m, at, end);
      int delimiter = e - at >= blen + 2 && m[at] == '-' && m[at + 1] == '-' && memcmp(m + at + 2, boundary, blen) == 0;
      if (delimiter) {
        if (open) {
          u32 stop = at;
          if (stop > part && m[stop - 1] == '\n') --stop;
          if (stop > part && m[stop - 1] == '\r') --stop;
          ParseEntity(a, part, stop, depth + 1, body_number);
        }
        int last = e - at >= blen + 4 && m[at + 2 + blen] == '-' && m[at + 3 + blen] == '-';
        if (last) return;
        open = 1;
        part = e < end ? e + 1 : end;
      }
      at = e + 1;
    }
    if (open) ParseEntity(a, part, end, depth + 1, body_number);
    return;
  }
  if (StartsNoCase((const u8*)t, TextLength(t), "message/rfc822")) {
    AddPart(a, body, end, ENC_PLAIN, ":.MME");
    return;
  }
  u32 code = StartsNoCase((const u8*)encoding + (encoding[0] == ' '), 64, "base64")             ? ENC_BASE64
             : StartsNoCase((const u8*)encoding + (encoding[0] == ' '), 64, "quoted-printable") ? ENC_QP
                                                                                               : ENC_PLAIN;
  if (NameParameter(disposition, "filename", name, sizeof(name)) || NameParameter(type, "name", name, sizeof(name))) {
    AddPart(a, body, end, code, name);
    return;
  }
  *body_number += 1;
  char part_name[16];
  int html = StartsNoCase((const u8*)t, TextLength(t), "text/html");
  int text = t[0] == 0 || StartsNoCase((const u8*)t, TextLength(t), "text/");
  PartName(*body_number, html ? ".htm" : text ? ".txt" : ".dat", part_name);
  AddPart(a, body, end, code, part_name);
}

/* An mbox file: every message is one entry, without the "From " line that
 * begins it (the message proper starts with its header). */
static void SplitMailbox(Archive* a) {
  const u8* m = a->mail;
  u32 start = FAILED;
  for (u32 at = 0; at < a->size;) {
    u32 e = LineEnd(m, at, a->size);
    if (e - at >= 5 && memcmp(m + at, "From ", 5) == 0 && (at == 0 || m[at - 1] == '\n')) {
      if (start != FAILED) AddPart(a, start, at, ENC_PLAIN, ":.MME");
      start = e < a->size ? e + 1 : a->size;
    }
    at = e + 1;
  }
  if (start != FAILED) AddPart(a, start, a->size, ENC_PLAIN, ":.MME");
}

static u32 ExtractPart(Archive* a, const MailPart* p, u32* name) {
  a->out_file = NewTemp(name);
  if (a->out_file == FAILED) return ORVEX_ARC_ERR_TEMP;
  a->out_total = 0;
  a->crc = 0;
  a->error = 0;
  a->out_limit = ORVEX_ARC_ENTRY_MAX;
  const u8* m = a->mail;
  if (p->encoding == ENC_BASE64) {
    u32 bits = 0, count = 0;
    for (u32 i = p->start; i < p->end && !a->error; ++i) {
      int v = Base64Value(m[i]);
      if (m[i] == '=') break;
      if (v < 0) continue;
      bits = bits << 6 | (u32)v;
      count += 6;
      if (count >= 8) {
        count -= 8;
        PutByte(a, (bits >> count) & 0xFF);
      }
    }
  } else if (p->encoding == ENC_QP) {
    for (u32 i = p->start; i < p->end && !a->error; ++i) {
      if (m[i] != '=') {
        PutByte(a, m[i]);
      } else if (i + 2 < p->end && HexValue(m[i + 1]) >= 0 && HexValue(m[i + 2]) >= 0) {
        PutByte(a, (u32)(HexValue(m[i + 1]) << 4 | HexValue(m[i + 2])));
        i += 2;
      } else {
        /* A soft line break. */
        while (i + 1 < p->end && m[i + 1] != '\n') ++i;
        ++i;
      }
    }
  } else {
    for (u32 i = p->start; i < p->end && !a->error; ++i) PutByte(a, m[i]);
  }
  if (!a->error) FinishOutput(a);
  FileClose(a->out_file);
  if (a->error) {
    DeleteTemp(*name);
    *name = 0;
    return a->error;
  }
  a->total_out += a->out_total;
  return 0;
}

static int NextMailPart(Archive* a, EntryAnswer* out) {
  if (a->next >= a->part_count) return Answer(out, ORVEX_ENTRY_END, 0, 0);
  const MailPart* p = &a->parts[a->next++];
  memcpy(a->name, p->name, TextLength(p->name) + 1);
  if (!Wanted(a->name)) return Answer(out, ORVEX_ENTRY_ERROR, ORVEX_ARC_ERR_QUIET, 0);
  ShowName(a->name);
  u32 path = 0;
  u32 error = ExtractPart(a, p, &path);
  return Answer(out, error ? ORVEX_ENTRY_ERROR : ORVEX_ENTRY_FOUND, error, path);
}

/* A mail message (a header block first) or an mbox file ("From " first). */
static int OpenMail(Archive* a, u32* error) {
  u8 head[5];
  if (a->size < 5 || !ReadAt(a->file, 0, head, 5)) return 0;
  int mbox = memcmp(head, "From ", 5) == 0;
  if (!mbox) {
    /* The first line must be a header field: a name, then ":". */
    u32 i = 0;
    while (i < 5 && head[i] > ' ' && head[i] < 127 && head[i] != ':') ++i;
    if (i == 0 || (i == 5 ? 0 : head[i] != ':')) return 0;
  }
  if (a->size > MAIL_MAX) {
    *error = ORVEX_ARC_ERR_ENTRY_LIMIT;
    return -1;
  }
  a->mail = (u8*)Alloc(a->size + 1);
  a->parts = (MailPart*)Alloc(MAIL_PARTS * sizeof(MailPart));
  if (!a->mail || !a->parts) {
    *error = ORVEX_ARC_ERR_NO_MEMORY;
    return -1;
  }
  if (!ReadAt(a->file, 0, a->mail, a->size)) {
    *error = ORVEX_ARC_ERR_NOT_OPENED;
    return -1;
  }
  u32 body_number = 0;
  if (mbox) {
    a->kind = KIND_MBX;
    SplitMailbox(a);
  } else {
    a->kind = KIND_MIME;
    ParseEntity(a, 0, a->size, 0, &body_number);
  }
  return 1;
}

/* ---- opening ---- */

static void SortRecords(u32* keys, u32* values, u32 n) {
  /* Shell sort by key: no recursion, no extra memory. */
  for (u32 gap = n / 2; gap > 0; gap /= 2) {
    for (u32 i = gap; i < n; ++i) {
      u32 k = keys[i], v = values[i], j = i;
      for (; j >= gap && keys[j - gap] > k; j -= gap) {
        keys[j] = keys[j - gap];
        values[j] = values[j - gap];
      }
      keys[j] = k;
      values[j] = v;
    }
  }
}

/* Records whose data lies on another record's data: both are refused. */
static int MarkOverlaps(Archive* a) {
  u32* keys = (u32*)Alloc(a->count * 4 + 4);
  u32* values = (u32*)Alloc(a->count * 4 + 4);
  if (!keys || !values) {
    Free(keys);
    Free(values);
    return 0;
  }
  for (u32 i = 0; i < a->count; ++i) {
    keys[i] = Get32(a->central + a->records[i] + 42);
    values[i] = i;
  }
  SortRecords(keys, values, a->count);
  for (u32 i = 1; i < a->count; ++i) {
    const u8* previous = a->central + a->records[values[i - 1]];
    u32 end = keys[i - 1] + 30 + Get32(previous + 20);
    if (end < keys[i - 1] || end > keys[i]) {
      a->changes[values[i - 1]].overlaps = 1;
      a->changes[values[i]].overlaps = 1;
    }
  }
  Free(keys);
  Free(values);
  return 1;
}

/* The central directory from the end record; 0 when there is none usable
 * (an error number in *error when the archive is one we refuse). */
static int ReadCentral(Archive* a, u32* error) {
  u32 tail = Min(a->size, TAIL_MAX);
  if (tail < 22) return 0;
  u8* buffer = (u8*)Alloc(tail);
  if (!buffer) {
    *error = ORVEX_ARC_ERR_NO_MEMORY;
    return 0;
  }
  int found = 0;
  u32 at = 0;
  if (ReadAt(a->file, a->size - tail, buffer, tail)) {
    for (u32 i = tail - 22 + 1; i-- > 0;) {
      if (Get32(buffer + i) == 0x06054b50u && i + 22 + Get16(buffer + i + 20) <= tail) {
        found = 1;
        at = i;
        break;
      }
    }
  }
  if (!found) {
    Free(buffer);
    return 0;
  }
  const u8* e = buffer + at;
  u32 end_offset = a->size - tail + at;
  u32 entries = Get16(e + 10), central_size = Get32(e + 12), central_offset = Get32(e + 16);
  if (entries == 0xFFFFu || central_size == FAILED || central_offset == FAILED ||
      (at >= 20 && Get32(buffer + at - 20) == 0x07064b50u)) {
    Free(buffer);
    *error = ORVEX_ARC_ERR_ZIP64;
    return -1;
  }
  if (central_size > ORVEX_ARC_CENTRAL_MAX || central_size > end_offset ||
      central_offset > end_offset - central_size) {
    Free(buffer);
    return 0;
  }
  a->end_size = 22 + Get16(e + 20);
  a->end_record = (u8*)Alloc(a->end_size);
  if (a->end_record) memcpy(a->end_record, e, a->end_size);
  Free(buffer);
  a->base = end_offset - central_size - central_offset;
  a->central_size = central_size;
  a->central = (u8*)Alloc(central_size + 1);
  if (!a->end_record || !a->central) {
    *error = ORVEX_ARC_ERR_NO_MEMORY;
    return -1;
  }
  if (!ReadAt(a->file, a->base + central_offset, a->central, central_size)) return 0;
  /* Count the records, then index them. */
  u32 n = 0;
  for (u32 p = 0; p + 46 <= central_size && Get32(a->central + p) == 0x02014b50u;) {
    u32 length = 46 + Get16(a->central + p + 28) + Get16(a->central + p + 30) + Get16(a->central + p + 32);
    if (p + length > central_size) break;
    p += length;
    ++n;
  }
  a->records = (u32*)Alloc(n * 4 + 4);
  a->changes = (Change*)Alloc(n * sizeof(Change) + sizeof(Change));
  if (!a->records || !a->changes) {
    *error = ORVEX_ARC_ERR_NO_MEMORY;
    return -1;
  }
  u32 p = 0;
  for (u32 i = 0; i < n; ++i) {
    a->records[i] = p;
    p += 46 + Get16(a->central + p + 28) + Get16(a->central + p + 30) + Get16(a->central + p + 32);
  }
  a->count = n;
  if (!MarkOverlaps(a)) {
    *error = ORVEX_ARC_ERR_NO_MEMORY;
    return -1;
  }
  (void)entries;
  return 1;
}

static void FreeArchive(Archive* a) {
  if (!a) return;
  if (a->changes) {
    for (u32 i = 0; i < a->count; ++i) {
      Free(a->changes[i].name);
      Free(a->changes[i].file);
    }
  }
  Free(a->changes);
  Free(a->records);
  Free(a->central);
  Free(a->end_record);
  Free(a->mail);
  Free(a->parts);
  if (a->file != FAILED) FileClose(a->file);
  Free(a->block);
}

static Archive* Open(u32 path, u32* error) {
  /* The emulator translates code again after every write to a page that
   * holds code; the state the decoder writes all the time shares no page
   * with anything else. */
  void* block = Alloc(sizeof(Archive) + 2u * 4096u);
  if (!block) {
    *error = ORVEX_ARC_ERR_NO_MEMORY;
    return 0;
  }
  Archive* a = (Archive*)(((u32)block + 4095u) & ~4095u);
  memset(a, 0, sizeof(*a));
  a->block = block;
  a->current = FAILED;
  a->file = FileOpen(path);
  if (a->file == FAILED) {
    *error = ORVEX_ARC_ERR_NOT_OPENED;
    FreeArchive(a);
    return 0;
  }
  a->size = FileSeek(a->file, 0, 2);
  u8 head[4] = {0, 0, 0, 0};
  if (a->size == FAILED || (a->size >= 4 && !ReadAt(a->file, 0, head, 4))) {
    *error = ORVEX_ARC_ERR_NOT_OPENED;
    FreeArchive(a);
    return 0;
  }
  if (IsPacked(a)) {
    a->kind = KIND_PACKED;
    *error = 0;
    return a;
  }
  int zip_head = a->size >= 4 && head[0] == 'P' && head[1] == 'K' &&
                 ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6));
  int listed = ReadCentral(a, error);
  if (listed < 0) {
    FreeArchive(a);
    return 0;
  }
  if (listed > 0) {
    a->kind = zip_head && a->base == 0 ? KIND_ZIP : KIND_SFX;
    *error = 0;
    return a;
  }
  if (zip_head && head[2] == 3) {
    a->kind = KIND_CUT;
    *error = 0;
    return a;
  }
  int mail = OpenMail(a, error);
  if (mail > 0) {
    *error = 0;
    return a;
  }
  if (mail < 0) {
    FreeArchive(a);
    return 0;
  }
  if (!*error) *error = ORVEX_ARC_ERR_UNKNOWN;
  FreeArchive(a);
  return 0;
}

/* ---- rebuilding ---- */

typedef struct Writer {
  u32 file;
  u32 at;
  int failed;
} Writer;

static void Write(Writer* w, const void* p, u32 n) {
  if (w->failed) return;
  if (w->at + n < w->at || !WriteAll(w->file, p, n)) w->failed = 1;
  w->at += n;
}

/* Copies `n` bytes of the archive at `offset`; with a CRC wanted, of what
 * was copied. */
static void Copy(Archive* a, Writer* w, u32 file, u32 offset, u32 n, u32* crc) {
  if (FileSeek(file, offset, 0) != offset) {
    w->failed = 1;
    return;
  }
  while (n && !w->failed) {
    u32 got = FileRead(file, a->in, Min(IN_SIZE, n));
    if (got == 0 || got == FAILED || got > n) {
      w->failed = 1;
      return;
    }
    if (crc) *crc = Crc32(*crc, a->in, got);
    Write(w, a->in, got);
    n -= got;
  }
}

/* The packed data's end, with its data descriptor when the entry has one. */
static u32 DataEnd(Archive* a, u32 data, const u8* r) {
  u32 end = data + Get32(r + 20);
  if (Get16(r + 8) & 8) {
    u8 d[4];
    end += ReadAt(a->file, end, d, 4) && Get32(d) == 0x08074b50u ? 16 : 12;
  }
  return end;
}

static u32 Rebuild(Archive* a, u32* path) {
  if (a->kind != KIND_ZIP) return 1;
  u32* offsets = (u32*)Alloc(a->count * 12 + 12); /* new offset, CRC, size per entry */
  if (!offsets) return 1;
  u32 name = 0;
  Writer w = {NewTemp(&name), 0, 0};
  if (w.file == FAILED) {
    Free(offsets);
    return 1;
  }
  u8 header[30];
  for (u32 i = 0; i < a->count && !w.failed; ++i) {
    const Change* c = &a->changes[i];
    if (c->kind == CHANGE_REMOVE) continue;
    const u8* r = a->central + a->records[i];
    u32 local = a->base + Get32(r + 42);
    u32 data = LocalData(a, local, header);
    if (data == FAILED || (Get16(r + 8) & 1)) {
      w.failed = 1;
      break;
    }
    offsets[i * 3] = w.at;
    if (c->kind == CHANGE_NONE) {
      u32 end = DataEnd(a, data, r);
      Copy(a, &w, a->file, local, end - local, 0);
      continue;
    }
    const u8* old_name = r + 46;
    u32 name_length = Get16(r + 28);
    if (c->name) {
      old_name = (const u8*)c->name;
      name_length = TextLength(c->name);
    }
    Put16(header + 6, Get16(header + 6) & ~8u);
    Put16(header + 26, name_length);
    if (c->kind == CHANGE_RENAME) {
      /* The packed data as it was, the sizes now in front. */
      Put32(header + 14, Get32(r + 16));
      Put32(header + 18, Get32(r + 20));
      Put32(header + 22, Get32(r + 24));
      u32 extra = Get16(header + 28);
      Write(&w, header, 30);
      Write(&w, old_name, name_length);
      Copy(a, &w, a->file, data - extra, extra, 0);
      Copy(a, &w, a->file, data, Get32(r + 20), 0);
      offsets[i * 3 + 1] = Get32(r + 16);
      offsets[i * 3 + 2] = Get32(r + 20);
      continue;
    }
    /* Replaced: stored, with the replacement's CRC. */
    u32 file = FileOpen((u32)c->file);
    u32 size = file == FAILED ? FAILED : FileSeek(file, 0, 2);
    u32 crc = 0;
    if (size == FAILED) {
      w.failed = 1;
      if (file != FAILED) FileClose(file);
      break;
    }
    /* First the CRC, so that the header can go in front of the data. */
    if (FileSeek(file, 0, 0) != 0) w.failed = 1;
    for (u32 left = size; left && !w.failed;) {
      u32 got = FileRead(file, a->in, Min(IN_SIZE, left));
      if (got == 0 || got == FAILED || got > left) {
        w.failed = 1;
        break;
      }
      crc = Crc32(crc, a->in, got);
      left -= got;
    }
    Put16(header + 6, Get16(header + 6) & ~9u);
    Put16(header + 8, 0);
    Put32(header + 14, crc);
    Put32(header + 18, size);
    Put32(header + 22, size);
    Put16(header + 28, 0);
    Write(&w, header, 30);
    Write(&w, old_name, name_length);
    Copy(a, &w, file, 0, size, 0);
    FileClose(file);
    offsets[i * 3 + 1] = crc;
    offsets[i * 3 + 2] = size;
  }
  /* The central directory. */
  u32 central_start = w.at, kept = 0;
  u8 record[46];
  for (u32 i = 0; i < a->count && !w.failed; ++i) {
    const Change* c = &a->changes[i];
    if (c->kind == CHANGE_REMOVE) continue;
    ++kept;
    const u8* r = a->central + a->records[i];
    u32 name_length = Get16(r + 28), extra = Get16(r + 30), comment = Get16(r + 32);
    memcpy(record, r, 46);
    Put32(record + 42, offsets[i * 3]);
    if (c->kind == CHANGE_NONE) {
      Write(&w, record, 46);
      Write(&w, r + 46, name_length + extra + comment);
      continue;
    }
    const u8* new_name = r + 46;
    u32 new_length = name_length;
    if (c->name) {
      new_name = (const u8*)c->name;
      new_length = TextLength(c->name);
    }
    Put16(record + 8, Get16(record + 8) & ~8u);
    Put16(record + 28, new_length);
    if (c->kind == CHANGE_REPLACE) {
      Put16(record + 8, Get16(record + 8) & ~9u);
      Put16(record + 10, 0);
      Put32(record + 16, offsets[i * 3 + 1]);
      Put32(record + 20, offsets[i * 3 + 2]);
      Put32(record + 24, offsets[i * 3 + 2]);
      Put16(record + 30, 0);
      extra = 0;
    }
    Write(&w, record, 46);
    Write(&w, new_name, new_length);
    Write(&w, r + 46 + name_length, extra);
    Write(&w, r + 46 + name_length + Get16(r + 30), comment);
  }
  u8 end[22];
  memcpy(end, a->end_record, 22);
  Put16(end + 4, 0);
  Put16(end + 6, 0);
  Put16(end + 8, kept);
  Put16(end + 10, kept);
  Put32(end + 12, w.at - central_start);
  Put32(end + 16, central_start);
  Write(&w, end, 22);
  Write(&w, a->end_record + 22, a->end_size - 22);
  FileClose(w.file);
  Free(offsets);
  if (w.failed) {
    DeleteTemp(name);
    return 1;
  }
  *path = name;
  return 0;
}

/* ---- commands ---- */

static char* CopyText(const char* s) {
  u32 n = TextLength(s) + 1;
  char* copy = (char*)Alloc(n);
  if (copy) memcpy(copy, s, n);
  return copy;
}

static u16* CopyWide(const u16* s) {
  u32 n = 0;
  while (s[n]) ++n;
  u16* copy = (u16*)Alloc(2 * n + 2);
  if (copy) memcpy(copy, s, 2 * n + 2);
  return copy;
}

static u32 ChangeEntry(Archive* a, const char* name, const u16* file) {
  if (a->kind != KIND_ZIP || a->current == FAILED) return 1;
  Change* c = &a->changes[a->current];
  if (name) {
    char* copy = CopyText(name);
    if (!copy) return 1;
    Free(c->name);
    c->name = copy;
    if (c->kind == CHANGE_NONE) c->kind = CHANGE_RENAME;
  }
  if (file) {
    u16* copy = CopyWide(file);
    if (!copy) return 1;
    Free(c->file);
    c->file = copy;
    c->kind = CHANGE_REPLACE;
  }
  if (!name && !file) c->kind = CHANGE_REMOVE;
  return 0;
}

static void TypeText(const Archive* a, char* area, u32 capacity) {
  const char* text = a->kind == KIND_SFX      ? "%ARCH_TYPE=\"SFX\""
                     : a->kind == KIND_PACKED ? "%ARCH_TYPE=\"RTP\""
                     : a->kind == KIND_MIME   ? "%ARCH_TYPE=\"MIME\""
                     : a->kind == KIND_MBX    ? "%ARCH_TYPE=\"MBX\""
                                              : "%ARCH_TYPE=\"ZIP\"";
  u32 n = Min(TextLength(text), capacity ? capacity - 1 : 0);
  memcpy(area, text, n);
  if (capacity) area[n] = 0;
}

static u32 ArchiveCommand(u32 command, u32 address) {
  u32* b = (u32*)address;
  if (!b) return 0;
  switch (command) {
    case ORVEX_ARC_OPEN: {
      u32 error = 0;
      Archive* a = Open(b[0], &error);
      if (b[2]) *(u32*)b[2] = error;
      b[3] = (u32)a;
      return a ? 1 : 0;
    }
    case ORVEX_ARC_NEXT: {
#ifdef ORVEX_ARCHIVE_VARIANT_FAULT
      return g_dividend / g_zero;
#endif
      Archive* a = (Archive*)b[0];
      EntryAnswer answer = {0, 0, 0, ORVEX_ENTRY_END};
      if (a) {
        if (a->kind == KIND_CUT) NextInOrder(a, &answer);
        else if (a->kind == KIND_PACKED) NextPacked(a, &answer);
        else if (a->kind == KIND_MIME || a->kind == KIND_MBX) NextMailPart(a, &answer);
        else NextListed(a, &answer);
        answer.name = (u32)a->name;
      }
      if (b[1]) *(u32*)b[1] = answer.name;
      if (b[2]) *(u32*)b[2] = answer.path;
      if (b[3]) *(u32*)b[3] = answer.error;
      b[4] = answer.status;
      return 1;
    }
    case ORVEX_ARC_CLOSE:
      FreeArchive((Archive*)b[0]);
      return 1;
    case ORVEX_ARC_FLAGS: {
      const Archive* a = (const Archive*)b[0];
      b[1] = a && a->kind == KIND_ZIP ? ORVEX_ARC_MAY_RENAME | ORVEX_ARC_MAY_REMOVE | ORVEX_ARC_MAY_CLEAN : 0;
      return 1;
    }
    case ORVEX_ARC_CHANGE:
      b[3] = b[0] ? ChangeEntry((Archive*)b[0], (const char*)b[1], (const u16*)b[2]) : 1;
      return 1;
    case ORVEX_ARC_REBUILD: {
      u32 path = 0;
      b[3] = b[0] ? Rebuild((Archive*)b[0], &path) : 1;
      if (b[2]) *(u32*)b[2] = path;
      return 1;
    }
    case ORVEX_ARC_TYPE_TEXT:
      if (b[0] && b[1]) TypeText((const Archive*)b[0], (char*)b[1], b[2]);
      b[3] = 1;
      return 1;
    case ORVEX_ARC_MAIL_TEXT:
    case ORVEX_ARC_OWN_NAME:
      return 1;
    default:
      return 0;
  }
}

__attribute__((section(".text.entry"), used)) u32 orvex_entry(u32 command, u32 argument, u32 out) {
  (void)argument;
  if (command != ORVEX_ARCHIVE_START) return 0;
  for (u32 i = 0; i < 256; ++i) {
    u32 c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    g_crc_table[0][i] = c;
  }
  for (u32 t = 1; t < 16; ++t)
    for (u32 i = 0; i < 256; ++i) g_crc_table[t][i] = g_crc_table[0][g_crc_table[t - 1][i] & 0xFF] ^ (g_crc_table[t - 1][i] >> 8);
#ifdef ORVEX_ARCHIVE_VARIANT_MAGIC
  g_block.magic = 0x4152;
#else
  g_block.magic = ORVEX_ARCHIVE_MAGIC;
#endif
#ifdef ORVEX_ARCHIVE_VARIANT_V2
  g_block.version = 2;
#else
  g_block.version = ORVEX_ARCHIVE_VERSION;
#endif
  g_block.module_entry = (u32)ArchiveCommand;
  if (out) *(u32*)out = (u32)&g_block;
  return 0;
}
