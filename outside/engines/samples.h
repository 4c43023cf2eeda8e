/* Content markers of our engine orvex.000 and what it reports for each, so
 * that tests can make sample files and check the results. Usable from C and
 * C++. A marker may stand anywhere in a file unless it is said to open the
 * file; the first marker in file order decides. A file that opens with a
 * container magic is only a container: markers inside it are for the
 * archive module to find in its entries.
 *
 * Names are 8-bit texts; "@Type.Name" names carry their threat type. */
#ifndef ORVEX_OUTSIDE_ENGINES_SAMPLES_H_
#define ORVEX_OUTSIDE_ENGINES_SAMPLES_H_

/* The industry test file: these 68 bytes at offset 0, optionally followed by
 * blanks, tabs, CR, LF or Ctrl-Z, 128 bytes at most in all. Detected, never
 * cleaned. */
#define ORVEX_SAMPLE_EICAR "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
#define ORVEX_SAMPLE_EICAR_LENGTH 68
#define ORVEX_NAME_EICAR "EICAR-Test-File"
#define ORVEX_FLAGS_EICAR 0x1
#define ORVEX_VERDICT_EICAR 0x00

/* Cleanable: verdict 0x12 (level 2; the cleaning advice "AAA" in result-text
 * mode 2). Cleaning (call mode 2) opens the file with host callback 2 and
 * cuts it at the marker (callback 6 with count 0); a marker at offset 0 is
 * overwritten with blanks instead, the size kept. The engine then scans the
 * file again and reports it clean. */
#define ORVEX_MARK_CLEANABLE "%ORVEX-TEST-CLEANABLE%"
#define ORVEX_NAME_CLEANABLE "@Virus.Orvex-Test.Cleanable"
#define ORVEX_FLAGS_CLEANABLE 0x1
#define ORVEX_VERDICT_CLEANABLE 0x12

/* Detected with the cleaning advice, but cleaning always fails (the scan
 * entry returns non-zero in call mode 2, the file untouched). */
#define ORVEX_MARK_CLEAN_FAILS "%ORVEX-TEST-CLEAN-FAILS%"
#define ORVEX_NAME_CLEAN_FAILS "@Trojan.Orvex-Test.Stubborn"
#define ORVEX_FLAGS_CLEAN_FAILS 0x1
#define ORVEX_VERDICT_CLEAN_FAILS 0x12

/* Repair: ORVEX_MARK_REPAIR_PREFIX, a decimal request code, "%", e.g.
 * "%ORVEX-TEST-REPAIR=1016%". Detected with the cleaning advice; cleaning
 * calls host callback 13 (session, code, argument, out value) with:
 *   1000, 1001: a block {address of the object's path};
 *   1003, 1016: the object's path (UTF-16, field 1);
 *   1019, 1020: a block {capacity 520} and a 520-byte out buffer;
 *   any other code: argument 0 and a u32 out value.
 * Cleaning succeeds when the callback answers 0 and the out value is 1 (for
 * 1019/1020: when it answers 0); the marker is then cut off the file when the
 * file is still there (1016 removes it: "cleaned, the file gone"). */
#define ORVEX_MARK_REPAIR_PREFIX "%ORVEX-TEST-REPAIR="
#define ORVEX_MARK_REPAIR_DELETE "%ORVEX-TEST-REPAIR=1016%"
#define ORVEX_NAME_REPAIR "@Worm.Orvex-Test.Repair"
#define ORVEX_FLAGS_REPAIR 0x1
#define ORVEX_VERDICT_REPAIR 0x12

/* Graded heuristic detection, only while heuristics are on (field 52 not 0):
 * suspicious (flags 0x4), verdict 0x11. */
#define ORVEX_MARK_HEURISTIC "%ORVEX-TEST-HEURISTIC%"
#define ORVEX_NAME_HEURISTIC "Orvex-Test.Heur.Generic"
#define ORVEX_FLAGS_HEURISTIC 0x4
#define ORVEX_VERDICT_HEURISTIC 0x11

/* A detection with a second name (flags 0x18); its sample data carries the
 * engine's own 0x42006 item (value 1). */
#define ORVEX_MARK_DUAL "%ORVEX-TEST-DUAL-NAME%"
#define ORVEX_NAME_DUAL "@Backdoor.Orvex-Test.Dual"
#define ORVEX_SECOND_NAME_DUAL "Orvex-Test.Dual.Gen"
#define ORVEX_FLAGS_DUAL 0x18
#define ORVEX_VERDICT_DUAL 0x00

/* Not readable: result byte 2 (field 67) bit 0, no detection. A file the
 * read-only open callback cannot open gives the same. */
#define ORVEX_MARK_UNREADABLE "%ORVEX-TEST-UNREADABLE%"

/* The scan entry divides by zero. */
#define ORVEX_MARK_FAULT "%ORVEX-TEST-FAULT%"
/* The scan entry never returns (the host's time budget must end it). */
#define ORVEX_MARK_LOOP "%ORVEX-TEST-LOOP%"

/* Containers: the magic opens the file. Field 85 := 1, command 6 gives the
 * type bits, command 7 the type's name. No detection. */
#define ORVEX_MAGIC_ARCHIVE "%ORVEX-TEST-ARCHIVE%\n"  /* ARCH 0x4 */
#define ORVEX_NAME_ARCHIVE_TYPE "#A:OAR:Orvex test archive"
/* Our test packer: the magic, then the packed program as a raw DEFLATE
 * stream; the archive module gives it as one ":.RTP" entry. */
#define ORVEX_MAGIC_PACKED "%ORVEX-TEST-PACKED%\n"    /* RTP 0x1 */
#define ORVEX_NAME_PACKER_TYPE "#R:OrvexPack"
/* ZIP archives (ARCH 0x4), opened by the archive module orvex.002. */
#define ORVEX_MAGIC_ZIP "PK\003\004"
#define ORVEX_MAGIC_ZIP_EMPTY "PK\005\006"
#define ORVEX_NAME_ZIP_TYPE "#A:ZIP:ZIP archive"
/* A program (MZ or ELF) with a ZIP end record in its last 64 KiB: a
 * self-extractor (SFX 0x2), while self-extractor detection is on. */
#define ORVEX_NAME_ZIP_SFX_TYPE "#S:ZIP:ZIP self-extractor"
/* Self-extractor (SFX 0x2): only while self-extractor detection is on
 * (command 18 word 2; on until the host pushes options). */
#define ORVEX_MAGIC_SFX "%ORVEX-TEST-SFX%\n"
#define ORVEX_NAME_SFX_TYPE "#S:OSFX:Orvex self-extractor"
/* Mail (MIME 0x10): a file whose first line is a header field mail begins
 * with ("Received:", "From:", "Subject:", ...); an mbox file (MBX 0x8):
 * "From " at offset 0. Names command 7 gives for these type bits: */
#define ORVEX_NAME_MBX_TYPE "MBX"
#define ORVEX_NAME_MIME_TYPE "#M:MIME:Mail message"

/* Sector objects (form 1): the marker anywhere in the 512-byte sector, or
 * the heuristic marker while heuristics are on.
 * Verdict 0x12; cleaning zeroes the marker and writes the sector back with
 * host callback 8, then scans the buffer again. */
#define ORVEX_MARK_BOOT "%ORVEX-TEST-BOOT%"
#define ORVEX_NAME_BOOT "@Boot.Orvex-Test.Sector"
#define ORVEX_FLAGS_BOOT 0x1
#define ORVEX_VERDICT_BOOT 0x12

/* Memory blocks (command 5): the EICAR text or any detection marker above
 * (cleanable, clean-fails, repair, heuristic, dual) anywhere in the block
 * sets field 68 to 1. */

/* Result words (field 79) of the detections: 0x4F520000 + the record number
 * in this order: EICAR 1, cleanable 2, clean-fails 3, repair 4, heuristic 5,
 * dual 6, boot 7. */
#define ORVEX_RESULT_WORD_BASE 0x4F520000u

/* Found only while the extension module orvex.003 is loaded and handed to
 * the engine: the engine offers the extension every buffer of object bytes
 * it reads, and reports its hit as a detection under the extension's name
 * (flags 0x1, verdict 0, never cleaned). */
#define ORVEX_MARK_EXTENSION "%ORVEX-TEST-EXTENSION%"
#define ORVEX_NAME_EXTENSION "@Trojan.Orvex-Test.Extension"
#define ORVEX_RESULT_WORD_EXTENSION 0x4F520100u

/* Only in the signature table of the updated engine (orvex_sigtable
 * --updated, packed as orvex-1003.000): the detection an update brings.
 * Flags 0x1, verdict 0, result word 0x4F520000 + 1003. */
#define ORVEX_MARK_UPDATED "%ORVEX-TEST-UPDATED%"
#define ORVEX_NAME_UPDATED "@Virus.Orvex-Test.Updated"

/* The module file's version text and build of our engine. */
#define ORVEX_ENGINE_VERSION_TEXT "ORVEX test engine 1.0"
#define ORVEX_ENGINE_BUILD 1001

#endif /* ORVEX_OUTSIDE_ENGINES_SAMPLES_H_ */
