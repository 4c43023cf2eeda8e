/* orvex.006: our sample-submission module, freestanding C for 32-bit x86.
 * Command 4 reads the object through the host, makes its key (the SHA-256
 * of its bytes in hex, so equal samples share it), asks the host's relay
 * client whether the service holds a sample of that key and otherwise
 * submits the object with the key as its text.
 *
 * Build variants (test modules) are chosen with one definition:
 *   ORVEX_RELAY_VARIANT_REFUSES    command 4 answers result 1
 *   ORVEX_RELAY_VARIANT_UNHANDLED  command 4 is not handled
 *   ORVEX_RELAY_VARIANT_MAGIC      the entry block has a wrong magic */
#include <stdint.h>

#include "relay_abi.h"

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;

#include "freestanding.h"

#define FAILED 0xFFFFFFFFu
#define READ_BLOCK 4096u
#define PATH_CHARS 1024u

static OrvexRelayBlock g_block;
static u8 g_buffer[READ_BLOCK];
static u16 g_path[PATH_CHARS + 1];
static char g_key[65];

typedef u32 (*HostFn)(u32, u32);

static u32 Host(u32 request, u32* fields) {
  return ((HostFn)g_block.host_callback)(request, (u32)fields);
}

/* ---- SHA-256 ---- */

typedef struct Sha256 {
  u32 h[8];
  u8 block[64];
  u32 used;
  u32 bits_low, bits_high;
} Sha256;

static const u32 kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

static u32 Rotate(u32 x, u32 n) { return (x >> n) | (x << (32 - n)); }

static void Compress(Sha256* s) {
  u32 w[64];
  for (u32 i = 0; i < 16; ++i)
    w[i] = (u32)s->block[i * 4] << 24 | (u32)s->block[i * 4 + 1] << 16 | (u32)s->block[i * 4 + 2] << 8 |
           s->block[i * 4 + 3];
  for (u32 i = 16; i < 64; ++i) {
    u32 s0 = Rotate(w[i - 15], 7) ^ Rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
    u32 s1 = Rotate(w[i - 2], 17) ^ Rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  u32 a = s->h[0], b = s->h[1], c = s->h[2], d = s->h[3], e = s->h[4], f = s->h[5], g = s->h[6], h = s->h[7];
  for (u32 i = 0; i < 64; ++i) {
    u32 t1 = h + (Rotate(e, 6) ^ Rotate(e, 11) ^ Rotate(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    u32 t2 = (Rotate(a, 2) ^ Rotate(a, 13) ^ Rotate(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  s->h[0] += a;
  s->h[1] += b;
  s->h[2] += c;
  s->h[3] += d;
  s->h[4] += e;
  s->h[5] += f;
  s->h[6] += g;
  s->h[7] += h;
}

static void ShaStart(Sha256* s) {
  static const u32 kStart[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  for (u32 i = 0; i < 8; ++i) s->h[i] = kStart[i];
  s->used = 0;
  s->bits_low = s->bits_high = 0;
}

static void ShaAdd(Sha256* s, const u8* data, u32 n) {
  for (u32 i = 0; i < n; ++i) {
    s->block[s->used++] = data[i];
    if (s->used == 64) {
      Compress(s);
      s->used = 0;
    }
  }
  u32 low = s->bits_low + (n << 3);
  if (low < s->bits_low) ++s->bits_high;
  s->bits_high += n >> 29;
  s->bits_low = low;
}

static void ShaHex(Sha256* s, char* out) {
  u32 low = s->bits_low, high = s->bits_high;
  u8 one = 0x80, zero = 0;
  ShaAdd(s, &one, 1);
  while (s->used != 56) ShaAdd(s, &zero, 1);
  u8 length[8];
  for (u32 i = 0; i < 4; ++i) {
    length[i] = (u8)(high >> (24 - 8 * i));
    length[4 + i] = (u8)(low >> (24 - 8 * i));
  }
  ShaAdd(s, length, 8);
  static const char kDigits[] = "0123456789abcdef";
  for (u32 i = 0; i < 32; ++i) {
    u8 byte = (u8)(s->h[i / 4] >> (24 - 8 * (i % 4)));
    out[i * 2] = kDigits[byte >> 4];
    out[i * 2 + 1] = kDigits[byte & 15];
  }
  out[64] = 0;
}

/* ---- command 4 ---- */

/* The object's path from its item, terminated; 0 when there is none. */
static int PathOf(const OrvexSampleItem* items, u32 count) {
  for (u32 i = 0; i < count; ++i) {
    if (items[i].tag != ORVEX_RELAY_TAG_PATH) continue;
    u32 chars = items[i].length / 2;
    if (chars == 0 || chars > PATH_CHARS || !items[i].value) return 0;
    memcpy(g_path, (const void*)items[i].value, chars * 2);
    g_path[chars] = 0;
    return 1;
  }
  return 0;
}

/* The key of the object's bytes; 0 when it cannot be read. */
static int MakeKey(u32 session) {
  u32 open[3] = {session, (u32)g_path, FAILED};
  if (Host(ORVEX_RELAY_REQ_OPEN, open) != 1 || open[2] == FAILED) return 0;
  Sha256 sha;
  ShaStart(&sha);
  int ok = 1;
  for (;;) {
    u32 read[5] = {session, open[2], (u32)g_buffer, READ_BLOCK, FAILED};
    if (Host(ORVEX_RELAY_REQ_READ, read) != 1 || read[4] == FAILED || read[4] > READ_BLOCK) {
      ok = 0;
      break;
    }
    ShaAdd(&sha, g_buffer, read[4]);
    if (read[4] < READ_BLOCK) break;
  }
  u32 close[3] = {session, open[2], 0};
  Host(ORVEX_RELAY_REQ_CLOSE, close);
  if (ok) ShaHex(&sha, g_key);
  return ok;
}

static void CopyText(char* to, const char* from, u32 capacity) {
  if (!to || capacity == 0) return;
  u32 i = 0;
  for (; i + 1 < capacity && from[i]; ++i) to[i] = from[i];
  to[i] = 0;
}

static u32 Submit(OrvexRelaySubmit* b) {
  b->result = 1;
#ifdef ORVEX_RELAY_VARIANT_REFUSES
  return 1;
#endif
  const OrvexSampleItem* items = (const OrvexSampleItem*)b->items;
  if (!items || !PathOf(items, b->count) || !MakeKey(b->session)) return 1;
  u32 handle = 0;
  u32 find[6] = {0, b->session, (u32)g_key, 0, (u32)&handle, 0};
  int found = Host(ORVEX_RELAY_REQ_FIND, find) == 1 && find[5] == 1;
  if (!found) {
    u32 out[3] = {0, 0, 0};
    u32 submit[14] = {0,       b->session, (u32)g_key, 0,           0,           0,           0,
                      b->items, b->count,  (u32)g_path, (u32)&out[0], (u32)&out[1], (u32)&out[2], 1};
    if (Host(ORVEX_RELAY_REQ_SUBMIT, submit) != 1 || submit[13] != 0) return 1;
    handle = out[0];
  }
  if (b->handle) *(u32*)b->handle = handle;
  if (b->state) *(u32*)b->state = 2;
  CopyText((char*)b->key, g_key, b->capacity);
  b->result = 0;
  return 1;
}

static u32 RelayCommand(u32 command, u32 block) {
  if (!block) return 0;
  switch (command) {
    case ORVEX_RELAY_SUBMIT:
#ifdef ORVEX_RELAY_VARIANT_UNHANDLED
      if (block) return 0;
#endif
      return Submit((OrvexRelaySubmit*)block);
    case ORVEX_RELAY_CLIENT:
      *(u32*)block = 0; /* no client of its own */
      return 1;
    default:
      return 0;
  }
}

__attribute__((section(".text.entry"), used)) u32 orvex_entry(u32 command, u32 argument, u32 out) {
  (void)argument;
  if (command != ORVEX_RELAY_START) return 0;
#ifdef ORVEX_RELAY_VARIANT_MAGIC
  g_block.magic = 0x4843;
#else
  g_block.magic = ORVEX_RELAY_MAGIC;
#endif
  g_block.version = ORVEX_RELAY_VERSION;
  g_block.module_entry = (u32)RelayCommand;
  if (out) *(u32*)out = (u32)&g_block;
  return 0;
}
