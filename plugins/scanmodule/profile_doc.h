// The scan profile as the module moves it: from one registry key, into
// both profile keys, and to and from its document form (NODE values):
//
//   Drives           BINARY 26 bytes   the drive selection
//   TargetCount      DWORD
//   Target%04d       STRING            from 0000
//   TargetFlags%04d  DWORD
//   the view, scanner-option and notice tables, by their value names
//   local_drives     DWORD             1 when every present fixed drive is selected
//
// The ScanSettings block (the profile's "Scanner" key) has no document form.
#pragma once

#include "common/xml_tree.h"
#include "platform/wintypes.h"
#include "scanner/app/scan_profile.h"

namespace orvex {

// Defaults when asked; then targets, view, scanner and notice options from
// the one key. The ScanSettings block is not read.
void LoadScanProfileFromKey(HKEY key, ScanProfileRecord* record, int defaults);
// Targets and the three tables to the Settings key; the ScanSettings block
// to the Scanner key when one is given. 1 when everything was written.
int SaveScanProfileToKeys(HKEY settings_key, HKEY scanner_key, const ScanProfileRecord* record);
// Defaults, then everything, the ScanSettings block included, from one key
// of the old single-key layout.
void LoadOldScanProfile(HKEY key, ScanProfileRecord* record);

// 1 when every value was written.
int WriteScanProfileToDoc(XmlDoc* doc, XmlNode* element, const ScanProfileRecord* record);
// Defaults when asked; then what the document holds (targets beyond 100 are
// ignored, a path of 260 characters or more is not taken); "local_drives"
// not 0 selects every fixed drive.
void ReadScanProfileFromDoc(XmlDoc* doc, XmlNode* element, ScanProfileRecord* record, int defaults);

// False when a present fixed drive is not selected, or the drive list does
// not fit in 1000 characters.
bool AllFixedDrivesSelected(const ScanProfileRecord* record);

// The NODE's value by its type: DWORD needs 4 bytes (else *size 4 and 0);
// STRING in the buffer's characters (too small: *size the bytes needed and
// 0); BINARY and PASS the decoded bytes (too small: *size needed and 0);
// another type or none: *size 0 and 0. *size is in bytes; 1 when read.
int NodeGetValue(XmlDoc* doc, XmlNode* element, const WCHAR* name, DWORD* type, void* buffer, DWORD* size);

}  // namespace orvex
