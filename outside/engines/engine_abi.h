/* The binary interface of our main engine orvex.000 as the engine itself
 * sees it: the packed interface block with the host callbacks, the command
 * numbers and their blocks, and the signature table that the engine reads
 * from its strings section. Plain C, usable from the 32-bit engine and from
 * 64-bit host code (tests, the signature-table generator): every pointer is a
 * 32-bit guest address held in a uint32_t. */
#ifndef ORVEX_OUTSIDE_ENGINES_ENGINE_ABI_H_
#define ORVEX_OUTSIDE_ENGINES_ENGINE_ABI_H_

#include <stdint.h>

#ifdef __cplusplus
#define ORVEX_ABI_ASSERT(cond, what) static_assert(cond, what)
#else
#define ORVEX_ABI_ASSERT(cond, what) _Static_assert(cond, what)
#endif

#pragma pack(push, 1)

/* The interface block. The host writes the object and settings fields and
 * the callbacks; the engine writes the results and its entry points. */
typedef struct OrvexEngineInterface {
  uint8_t form;              /* 0: 0 = object by path, 1 = sector object */
  uint32_t path;             /* 1: UTF-16 engine path */
  uint32_t extension;        /* 5: at most 10 8-bit characters and a zero */
  uint8_t sector_kind;       /* 9: 0 master boot record, 1 boot sector */
  uint8_t sector_zero;       /* 10 */
  uint32_t sector_buffer;    /* 11: the engine's 512-byte sector buffer */
  uint32_t drive;            /* 15 */
  uint32_t cylinder;         /* 19 */
  uint32_t head;             /* 23 */
  uint32_t sector;           /* 27 */
  uint32_t location[3];      /* 31, 35, 39 */
  uint8_t unused_43[8];      /* 43 */
  uint8_t signatures_on;     /* 51 */
  uint8_t heuristics;        /* 52: 0 off, else sensitivity + 1 */
  uint8_t packers_on;        /* 53 */
  uint32_t option_bits;      /* 54 */
  uint8_t call_mode;         /* 58: 1 scan, 2 clean */
  uint8_t unused_59[8];      /* 59 */
  uint8_t result_byte2;      /* 67: bit 0 = not readable */
  uint8_t memory_infected;   /* 68: after command 5 */
  uint8_t result_flags;      /* 69: 0x1 inf, 0x2 mod, 0x4 susp, 0x18 second name */
  uint8_t unused_70;         /* 70 */
  uint32_t name;             /* 71: 8-bit infection name */
  uint32_t second_name;      /* 75 */
  uint32_t result_word;      /* 79 */
  uint8_t unused_83;         /* 83 */
  uint8_t verdict;           /* 84: 0x1n = graded detection of level n */
  uint8_t container;         /* 85 */
  uint8_t unused_86[21];     /* 86 */
  uint16_t session_bound;    /* 107 */
  uint8_t unused_109[6];     /* 109 */
  uint32_t session;          /* 115: first argument of every host callback */
  uint8_t unused_119[28];    /* 119 */
  uint32_t scan_entry;       /* 147: u32 scan(u32 zero) */
  uint32_t recovery_entry;   /* 151: void recovery(void) */
  uint32_t command_entry;    /* 155: u32 command(u32 number, u32 in, u32 out) */
  uint32_t callbacks[13];    /* 159: the host callbacks, ORVEX_CB_* order */
} OrvexEngineInterface;
ORVEX_ABI_ASSERT(sizeof(OrvexEngineInterface) == 211, "interface block is 211 bytes");

#pragma pack(pop)

/* Offsets of the interface fields, for host code that reads the block as bytes. */
enum {
  ORVEX_IF_FORM = 0,
  ORVEX_IF_PATH = 1,
  ORVEX_IF_EXTENSION = 5,
  ORVEX_IF_SECTOR_KIND = 9,
  ORVEX_IF_SECTOR_BUFFER = 11,
  ORVEX_IF_DRIVE = 15,
  ORVEX_IF_CYLINDER = 19,
  ORVEX_IF_HEAD = 23,
  ORVEX_IF_SECTOR = 27,
  ORVEX_IF_SIGNATURES_ON = 51,
  ORVEX_IF_HEURISTICS = 52,
  ORVEX_IF_PACKERS_ON = 53,
  ORVEX_IF_OPTION_BITS = 54,
  ORVEX_IF_CALL_MODE = 58,
  ORVEX_IF_RESULT_BYTE2 = 67,
  ORVEX_IF_MEMORY_INFECTED = 68,
  ORVEX_IF_RESULT_FLAGS = 69,
  ORVEX_IF_NAME = 71,
  ORVEX_IF_SECOND_NAME = 75,
  ORVEX_IF_RESULT_WORD = 79,
  ORVEX_IF_VERDICT = 84,
  ORVEX_IF_CONTAINER = 85,
  ORVEX_IF_SESSION_BOUND = 107,
  ORVEX_IF_SESSION = 115,
  ORVEX_IF_SCAN_ENTRY = 147,
  ORVEX_IF_RECOVERY_ENTRY = 151,
  ORVEX_IF_COMMAND_ENTRY = 155,
  ORVEX_IF_CALLBACKS = 159,
  ORVEX_IF_SIZE = 211
};

/* Host callbacks: index into `callbacks` (callback number - 1). Each takes the
 * session word first. */
enum {
  ORVEX_CB_OPEN_READ_ONLY = 0, /* (session, path) -> handle or -1 */
  ORVEX_CB_OPEN_FILE = 1,      /* (session, path) -> read-write handle or -1 */
  ORVEX_CB_CLOSE_FILE = 2,     /* (session, handle) -> 0 */
  ORVEX_CB_FILE_SIZE = 3,      /* (session, handle) -> size */
  ORVEX_CB_READ_AT = 4,        /* (session, handle, buffer, count, offset) -> read or -1 */
  ORVEX_CB_WRITE_AT = 5,       /* (session, handle, buffer, count, offset); count 0 cuts */
  ORVEX_CB_READ_SECTORS = 6,   /* (session, drive, head, cylinder, sector, count, buffer) -> 0 / -1 */
  ORVEX_CB_WRITE_SECTORS = 7,  /* the same, writing */
  ORVEX_CB_CLEAR_ATTRIBUTES = 8,
  ORVEX_CB_SET_ATTRIBUTES = 9,
  ORVEX_CB_ALLOC = 10,
  ORVEX_CB_FREE = 11,
  ORVEX_CB_REPAIR = 12,        /* (session, code, argument, out value) -> 0 handled, -1 not */
  ORVEX_CB_COUNT = 13
};

/* Engine commands. */
enum {
  ORVEX_CMD_DEFAULT_EXTENSIONS = 1,
  ORVEX_CMD_CAPABILITY = 4,
  ORVEX_CMD_SCAN_MEMORY = 5,
  ORVEX_CMD_CONTAINER_TYPE = 6,
  ORVEX_CMD_CONTAINER_NAME = 7,
  ORVEX_CMD_EXTENSION_MODULE = 9,
  ORVEX_CMD_ADVANCED_HEURISTICS = 10,
  ORVEX_CMD_INITIALISE = 11,
  ORVEX_CMD_SHUT_DOWN = 12,
  ORVEX_CMD_VALIDATE = 15,
  ORVEX_CMD_SAMPLE_SIZE = 16,
  ORVEX_CMD_SAMPLE_DATA = 17,
  ORVEX_CMD_OPTIONS = 18,
  ORVEX_CMD_KIND_CHAIN = 20,
  ORVEX_CMD_PROBE = 100 /* ours: copies out what the host pushed (OrvexEngineProbe) */
};

#define ORVEX_COMMAND_FAILED 0xFFFFFFFFu
#define ORVEX_CAPABILITY_LEVEL 100u

/* Container type bits of command 6. */
enum {
  ORVEX_CONTAINER_RTP = 0x1,
  ORVEX_CONTAINER_SFX = 0x2,
  ORVEX_CONTAINER_ARCH = 0x4,
  ORVEX_CONTAINER_MBX = 0x8,
  ORVEX_CONTAINER_MIME = 0x10
};

#pragma pack(push, 1)

/* Entry of the default extension table (command 1); a null name ends it. */
typedef struct OrvexDefaultExtension {
  uint32_t name;
  uint32_t groups;
} OrvexDefaultExtension;
ORVEX_ABI_ASSERT(sizeof(OrvexDefaultExtension) == 8, "extension entry is 8 bytes");

/* Command 5 input. */
typedef struct OrvexMemoryBlock {
  uint32_t address;
  uint32_t size;
  uint8_t zero;
} OrvexMemoryBlock;
ORVEX_ABI_ASSERT(sizeof(OrvexMemoryBlock) == 9, "memory block is 9 bytes");

/* Command 6 output. */
typedef struct OrvexContainerType {
  uint32_t bits;
  uint32_t second;
} OrvexContainerType;

/* Command 10 input: "NC", version 1, the switch. */
typedef struct OrvexAdvancedHeuristics {
  char tag[2];
  uint16_t version;
  uint32_t value;
} OrvexAdvancedHeuristics;
ORVEX_ABI_ASSERT(sizeof(OrvexAdvancedHeuristics) == 8, "command 10 block is 8 bytes");

/* Command 18 input: adware, unsafe applications, self-extractors on, their
 * size limit on, the limit. */
typedef struct OrvexOptions {
  uint32_t words[5];
} OrvexOptions;

/* Command 20 input: the kind chain of the object about to be scanned. */
typedef struct OrvexKindChain {
  uint32_t zero;
  uint32_t display_name; /* UTF-16 */
  uint8_t one;
  uint8_t filler[3];
  uint32_t count;
  uint8_t kinds[16];     /* the object's own kind first */
  uint32_t last_one;
} OrvexKindChain;
ORVEX_ABI_ASSERT(sizeof(OrvexKindChain) == 36, "kind chain block is 36 bytes");

/* Command 100 output: what the engine was given, for host tests. */
typedef struct OrvexEngineProbe {
  uint32_t magic;               /* ORVEX_PROBE_MAGIC */
  uint8_t signatures_on;        /* fields 51-54 as the engine sees them */
  uint8_t heuristics;
  uint8_t packers_on;
  uint8_t call_mode;            /* field 58 of the last scan */
  uint32_t option_bits;
  uint32_t advanced_heuristics; /* command 10 value */
  uint32_t options[5];          /* command 18 words */
  OrvexKindChain kind_chain;    /* the last command 20 block */
  uint32_t extension_module;    /* command 9 block address */
  uint32_t initialised;         /* command 11 count */
  uint32_t shut_down;           /* command 12 count */
  uint32_t scans;               /* scan entry calls */
  uint32_t session;             /* field 115 at the last scan */
  uint32_t repair_code;         /* the last repair request made while cleaning */
  uint32_t repair_result;
  uint32_t repair_out;
  uint32_t recoveries;          /* recovery entry calls */
} OrvexEngineProbe;
ORVEX_ABI_ASSERT(sizeof(OrvexEngineProbe) == 108, "probe is 108 bytes");

#pragma pack(pop)

#define ORVEX_PROBE_MAGIC 0x424F5250u /* "PROB" */

/* Sample data (commands 16/17): items {u32 tag, u32 length, value}, ended by
 * a u32 tag 0. Bits 12-17 of a tag give the type: 2 byte, 4 u32, 8 8-bit text. */
enum {
  ORVEX_SAMPLE_TAG_NAME = 0x08010,      /* 8-bit text: the detection name */
  ORVEX_SAMPLE_TAG_WORD = 0x04011,      /* u32: the result word */
  ORVEX_SAMPLE_TAG_SIZE = 0x04012,      /* u32: the object's size */
  ORVEX_SAMPLE_TAG_SUBMIT = 0x42006     /* byte: the engine's own submission mark */
};

/* The signature table in the strings section. Offsets count from the start
 * of the section; texts are zero-terminated. */
#define ORVEX_SIGNATURE_MAGIC 0x4749534Fu /* "OSIG" */
#define ORVEX_SIGNATURE_VERSION 1u

enum {
  ORVEX_SIG_DETECT = 1,       /* a plain detection */
  ORVEX_SIG_EICAR = 2,        /* the test file: at offset 0, then only whitespace, at most 128 bytes */
  ORVEX_SIG_CLEANABLE = 3,    /* cleaning cuts the file at the marker, or blanks it at offset 0 */
  ORVEX_SIG_CLEAN_FAILS = 4,  /* detected, cleaning always fails */
  ORVEX_SIG_REPAIR = 5,       /* cleaning makes the repair request whose code follows the marker */
  ORVEX_SIG_HEURISTIC = 6,    /* detected only with heuristics on */
  ORVEX_SIG_UNREADABLE = 7,   /* reported as not readable */
  ORVEX_SIG_FAULT = 8,        /* the scan entry faults */
  ORVEX_SIG_LOOP = 9,         /* the scan entry never returns */
  ORVEX_SIG_CONTAINER = 10,   /* at offset 0: a container of the record's type bits */
  ORVEX_SIG_BOOT = 11         /* sector objects only; cleaned by writing the sector back */
};

enum { ORVEX_ANCHOR_ANYWHERE = 0, ORVEX_ANCHOR_START = 1 };

#pragma pack(push, 1)

typedef struct OrvexSignatureTable {
  uint32_t magic;
  uint32_t version;
  uint32_t count;
  uint32_t records; /* offset of the first OrvexSignature */
} OrvexSignatureTable;
ORVEX_ABI_ASSERT(sizeof(OrvexSignatureTable) == 16, "table header is 16 bytes");

typedef struct OrvexSignature {
  uint32_t result_word;
  uint16_t marker;          /* offset of the marker bytes */
  uint16_t marker_length;
  uint16_t name;            /* offset of the name */
  uint16_t second_name;     /* offset of the second name, 0 for none */
  uint8_t behaviour;        /* ORVEX_SIG_* */
  uint8_t anchor;           /* ORVEX_ANCHOR_* */
  uint8_t result_flags;     /* field 69 */
  uint8_t verdict;          /* field 84 */
  uint8_t container_bits;   /* command 6, for ORVEX_SIG_CONTAINER */
  uint8_t submit_mark;      /* non-zero: sample data carries ORVEX_SAMPLE_TAG_SUBMIT with it */
  uint8_t reserved[2];
} OrvexSignature;
ORVEX_ABI_ASSERT(sizeof(OrvexSignature) == 20, "signature record is 20 bytes");

#pragma pack(pop)

#endif /* ORVEX_OUTSIDE_ENGINES_ENGINE_ABI_H_ */
