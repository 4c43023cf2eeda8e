/* orvex.003: our extension module, freestanding C for 32-bit x86. Its entry
 * point hands out the entry block; the main engine calls the block's scan
 * entry over every buffer of object bytes it reads and reports a hit under
 * the extension's detection name. */
#include <stdint.h>

#include "extension_abi.h"
#include "samples.h"

typedef uint8_t u8;
typedef uint32_t u32;

#include "freestanding.h"

static const char g_marker[] = ORVEX_MARK_EXTENSION;
static const char g_name[] = ORVEX_NAME_EXTENSION;
static u32 g_names[1];
static OrvexExtensionBlock g_block;

static u32 Scan(const u8* buffer, u32 length) {
  const u32 n = sizeof g_marker - 1;
  if (!buffer || length < n) return 0;
  for (u32 i = 0; i + n <= length; ++i)
    if (buffer[i] == (u8)g_marker[0] && memcmp(buffer + i, g_marker, n) == 0) return 1;
  return 0;
}

__attribute__((section(".text.entry"), used)) u32 orvex_entry(u32 command, u32 argument, u32 out) {
  (void)argument;
  if (command != ORVEX_EXTENSION_START) return 0;
  g_names[0] = (u32)g_name;
  g_block.magic = ORVEX_EXTENSION_MAGIC;
  g_block.version = ORVEX_EXTENSION_VERSION;
  g_block.scan = (u32)Scan;
  g_block.names = (u32)g_names;
  g_block.count = 1;
  if (out) *(u32*)out = (u32)&g_block;
  return 0;
}
