/* The binary interface of our sample-submission module orvex.006 as the
 * module sees it: the entry block, the module commands and their blocks,
 * and the host requests it makes. Plain C; every pointer is a 32-bit guest
 * address held in a uint32_t. */
#ifndef ORVEX_OUTSIDE_ENGINES_RELAY_ABI_H_
#define ORVEX_OUTSIDE_ENGINES_RELAY_ABI_H_

#include <stdint.h>

typedef struct OrvexRelayBlock {
  uint16_t magic;         /* 0x4348 */
  uint16_t version;       /* 1 */
  uint32_t host_callback; /* written by the host: (request, block) -> 1 / -1 */
  uint32_t module_entry;  /* (command, block) -> 1 when handled */
  uint32_t context;       /* not used */
} OrvexRelayBlock;

enum { ORVEX_RELAY_MAGIC = 0x4348, ORVEX_RELAY_VERSION = 1 };
enum { ORVEX_RELAY_START = 0, ORVEX_RELAY_STOP = 1 };

/* Module commands. */
enum { ORVEX_RELAY_SUBMIT = 4, ORVEX_RELAY_CLIENT = 9 };

/* Command 4's block: items {tag, length, value}, their count, the cells
 * for the sample handle and the submission state, 0, the key text area and
 * its capacity, the session, and the result (0 accepted). */
typedef struct OrvexRelaySubmit {
  uint32_t items;
  uint32_t count;
  uint32_t handle;
  uint32_t state;
  uint32_t zero;
  uint32_t key;
  uint32_t capacity;
  uint32_t session;
  uint32_t result;
} OrvexRelaySubmit;

typedef struct OrvexSampleItem {
  uint32_t tag;
  uint32_t length;
  uint32_t value;
} OrvexSampleItem;

/* Host requests. */
enum {
  ORVEX_RELAY_REQ_OPEN = 5,    /* {session, path, out handle} */
  ORVEX_RELAY_REQ_CLOSE = 6,   /* {session, handle, out result} */
  ORVEX_RELAY_REQ_READ = 7,    /* {session, handle, buffer, count, out read} */
  ORVEX_RELAY_REQ_FIND = 103,  /* {client 0, context, key, 0, out handle cell, out found} */
  ORVEX_RELAY_REQ_SUBMIT = 117 /* {client 0, context, text, 0, three values, items, count, path,
                                  three out cells, out result} */
};

/* Tags of the items the module reads. */
enum { ORVEX_RELAY_TAG_PATH = 0x49007 };

#endif /* ORVEX_OUTSIDE_ENGINES_RELAY_ABI_H_ */
