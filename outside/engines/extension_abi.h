/* The entry block of our extension module orvex.003, as the module and the
 * main engine see it. The scanner loads the module and hands this block to
 * the main engine (engine command 9) without reading it. Plain C; every
 * pointer is a 32-bit guest address held in a uint32_t. */
#ifndef ORVEX_OUTSIDE_ENGINES_EXTENSION_ABI_H_
#define ORVEX_OUTSIDE_ENGINES_EXTENSION_ABI_H_

#include <stdint.h>

typedef struct OrvexExtensionBlock {
  uint16_t magic;   /* 0x5845 "EX" */
  uint16_t version; /* 1 */
  uint32_t scan;    /* (buffer, length) -> the number of the detection found (1 on), 0 none */
  uint32_t names;   /* `count` addresses of 8-bit detection names, by number - 1 */
  uint32_t count;
} OrvexExtensionBlock;

enum { ORVEX_EXTENSION_MAGIC = 0x5845, ORVEX_EXTENSION_VERSION = 1 };

/* Entry point commands. */
enum { ORVEX_EXTENSION_START = 0, ORVEX_EXTENSION_STOP = 1 };

#endif /* ORVEX_OUTSIDE_ENGINES_EXTENSION_ABI_H_ */
