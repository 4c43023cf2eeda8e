/* The binary interface of our archive module orvex.002 as the module and the
 * tests see it: the entry block, the commands and host requests, the error
 * numbers it reports and the limits it holds hostile containers to. Plain
 * C, usable from the 32-bit module and from 64-bit host code; every pointer
 * is a 32-bit guest address held in a uint32_t. */
#ifndef ORVEX_OUTSIDE_ENGINES_ARCHIVE_ABI_H_
#define ORVEX_OUTSIDE_ENGINES_ARCHIVE_ABI_H_

#include <stdint.h>

/* The entry block the module's entry point hands out at start (0). */
typedef struct OrvexArchiveBlock {
  uint16_t magic;         /* 0x5241 "AR" */
  uint16_t version;       /* 1 */
  uint32_t host_callback; /* written by the host: (request, block) -> 1 / -1 */
  uint32_t module_entry;  /* (command, block) -> 1 when handled */
  uint32_t context;       /* written by the host before every command */
} OrvexArchiveBlock;

enum { ORVEX_ARCHIVE_MAGIC = 0x5241, ORVEX_ARCHIVE_VERSION = 1 };

/* Entry point commands. */
enum { ORVEX_ARCHIVE_START = 0, ORVEX_ARCHIVE_STOP = 1 };

/* Module commands. */
enum {
  ORVEX_ARC_OPEN = 1,
  ORVEX_ARC_NEXT = 2,
  ORVEX_ARC_CLOSE = 3,
  ORVEX_ARC_FLAGS = 4,
  ORVEX_ARC_CHANGE = 5,
  ORVEX_ARC_REBUILD = 6,
  ORVEX_ARC_TYPE_TEXT = 7,
  ORVEX_ARC_MAIL_TEXT = 8,
  ORVEX_ARC_OWN_NAME = 10
};

/* Host requests. */
enum {
  ORVEX_REQ_OPEN_READ = 1,
  ORVEX_REQ_CLOSE = 2,
  ORVEX_REQ_READ = 3,
  ORVEX_REQ_WRITE = 4,
  ORVEX_REQ_SEEK = 5,
  ORVEX_REQ_NEW_TEMP = 6,
  ORVEX_REQ_DELETE_TEMP = 7,
  ORVEX_REQ_ALLOC = 8,
  ORVEX_REQ_FREE = 9,
  ORVEX_REQ_BLANK = 10,
  ORVEX_REQ_SHOW_NAME = 12,
  ORVEX_REQ_SHOW_VALUE = 13,
  ORVEX_REQ_WANTED = 14,
  ORVEX_REQ_MUTEX_NEW = 16,
  ORVEX_REQ_MUTEX_CLOSE = 17,
  ORVEX_REQ_MUTEX_WAIT = 18,
  ORVEX_REQ_MUTEX_RELEASE = 19,
  ORVEX_REQ_REALLOC = 20
};

/* Entry statuses of command 2. */
enum { ORVEX_ENTRY_FOUND = 0, ORVEX_ENTRY_END = 1, ORVEX_ENTRY_ERROR = 2 };

/* Container flags of command 4. */
enum { ORVEX_ARC_MAY_RENAME = 0x1, ORVEX_ARC_MAY_REMOVE = 0x2, ORVEX_ARC_MAY_CLEAN = 0x8 };

/* Error numbers (command 1's error cell, command 2's error cell). */
enum {
  ORVEX_ARC_ERR_NONE = 0,
  ORVEX_ARC_ERR_NOT_OPENED = 30,   /* the container cannot be opened or read */
  ORVEX_ARC_ERR_UNKNOWN = 31,      /* no format of ours, nothing readable */
  ORVEX_ARC_ERR_NO_MEMORY = 32,
  ORVEX_ARC_ERR_ZIP64 = 33,        /* ZIP64 records or offsets past 4 GiB */
  ORVEX_ARC_ERR_ENCRYPTED = 34,
  ORVEX_ARC_ERR_METHOD = 35,       /* a method other than stored and DEFLATE */
  ORVEX_ARC_ERR_DATA = 36,         /* packed data damaged */
  ORVEX_ARC_ERR_CRC = 37,
  ORVEX_ARC_ERR_TRUNCATED = 38,    /* the entry's data ends with the file */
  ORVEX_ARC_ERR_ENTRY_LIMIT = 39,  /* an entry's output passes its limit */
  ORVEX_ARC_ERR_TOTAL_LIMIT = 40,  /* the container's outputs pass theirs */
  ORVEX_ARC_ERR_OVERLAP = 41,      /* several central records on one entry's data */
  ORVEX_ARC_ERR_TEMP = 42,         /* no temporary file */
  ORVEX_ARC_ERR_HEADER = 43,       /* a local header that does not match */
  ORVEX_ARC_ERR_QUIET = 24         /* passed over quietly (folders) */
};

/* Limits. */
#define ORVEX_ARC_ENTRY_MAX (256u << 20)  /* output of one entry */
#define ORVEX_ARC_RATIO_MAX 200u          /* times the packed size ... */
#define ORVEX_ARC_RATIO_FREE (1u << 20)   /* ... beyond the first MiB */
#define ORVEX_ARC_TOTAL_MAX (1u << 30)    /* outputs of one container */
#define ORVEX_ARC_NAME_MAX 299u           /* entry names handed out (bytes) */
#define ORVEX_ARC_CENTRAL_MAX (16u << 20) /* central directory read at once */

#endif /* ORVEX_OUTSIDE_ENGINES_ARCHIVE_ABI_H_ */
