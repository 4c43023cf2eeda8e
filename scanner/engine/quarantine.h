// Quarantine: a scrambled copy of an infected file (".OQF", every byte
// XORed with the temporary files' constant, no header) and an information
// file beside it (".OQI", a sequence of QuarantineEntry records with their
// name and reason texts). The same file quarantined again only counts once
// more in its entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/quarantine_entries.h"
#include "common/quarantine_folder.h"
#include "platform/wintypes.h"
#include "scanner/engine/object_record.h"

namespace orvex {

struct ScanSession;

constexpr int kQuarantineNameChars = 2048;
constexpr int kQuarantineReasonChars = 512;
// Name characters and slot characters.
inline constexpr const char kQuarantineAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int kQuarantineSlots = 36;


// 101 when the object's file is in quarantine (stored now, or found stored
// already: same size and the same bytes); 0 otherwise.
int QuarantineFile(ObjectRecord* object, const win::WCHAR* folder);
// Adds the object to the information file of `data_file` (its name with the
// last character changed to "I"), or counts it once more. 0, or 1 on failure.
int AppendQuarantineInfo(ObjectRecord* object, const win::WCHAR* data_file, std::uint32_t crc,
                         std::uint32_t size);
// The same for a described object: adds an entry {name, reason of `kind`,
// flags} to the information file of `data_file`, or counts the one that
// names `name` once more. 0, or 1 on failure.
int AppendQuarantineEntry(ScanSession* session, const win::WCHAR* data_file, std::uint32_t crc,
                          std::uint32_t size, const win::WCHAR* name, const win::WCHAR* reason,
                          std::uint32_t kind, std::uint32_t flags);
// Puts the contents of an open file (read from its start) into quarantine
// under `name` with a reason of `kind`, as QuarantineFile does for an
// object, without an engine session. 101, or 0 on failure.
int QuarantineOpenFile(win::HANDLE source, const win::WCHAR* name, const win::WCHAR* folder,
                       const win::WCHAR* reason, std::uint32_t kind);
// CRC-32 and size of the file read through the host layer; 0, or 1.
int FileCrcAndSize(ScanSession* session, const win::WCHAR* path, std::uint32_t* crc, std::uint32_t* size);
// The seven name characters of a CRC, terminated (8 characters).
void QuarantineNameFromCrc(std::uint32_t crc, win::WCHAR* text);
// The entry's name (kQuarantineNameChars) and reason (kQuarantineReasonChars);
// true when the reason is an infection value.
bool DescribeQuarantineObject(ObjectRecord* object, win::WCHAR* name, win::WCHAR* reason);
// The data file for contents of this CRC and size: 1 and the stored one
// for which `same` holds, 0 and the first free slot's name, -1 when every
// slot is taken.
int FindQuarantineSlot(const win::WCHAR* folder, std::uint32_t crc, std::uint32_t size,
                       const std::function<bool(const std::u16string& data_file)>& same,
                       std::u16string* data_file);
// Creates the folder and its missing parents: 1, or 0.
int CreateDirectoryPath(const win::WCHAR* path);

}  // namespace orvex
