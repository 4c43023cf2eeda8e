/*
 * Connects the engine's boot, memory and repair routines to the scan worker and the program's
 * message boxes by registering callbacks. The small functions here adapt argument lists to what
 * the two tables expect, while ScanMbr, LoadScannerString and RepairSystem are passed on directly.
 * Nothing is scanned during installation; the work starts when a registered function is called.
 */
#include "scanner/app/system_scanners.h"

#include "scanner/app/scan_log.h"
#include "scanner/app/scan_worker.h"
#include "scanner/app/scanner_app.h"
#include "scanner/engine/binding.h"
#include "scanner/engine/boot_scan.h"
#include "scanner/engine/memory_scan.h"
#include "scanner/engine/object_record.h"
#include "scanner/engine/system_repair.h"

namespace orvex {
namespace {

void DriveBoot(ScanSession* session, const win::WCHAR* root, ObjectRecord* object) {
  ScanBootSector(session, object, root);
}

void Memory(ScanSession* session, ObjectRecord* object) { ScanSystemMemory(session, object); }

// The callback receives only the object, so the session is found again through the token stored in
// it.
int CleanFloppy(ObjectRecord* object) {
  return CleanFloppyBoot(SessionFromToken(object->session), object->drive);
}

int RepairMessageBox(const win::WCHAR* text, const win::WCHAR* caption, win::UINT style, int default_answer) {
  return ScannerMessageBox(0, text, caption, style, default_answer, 0);
}

}  // namespace

void InstallSystemObjectScanners() {
  SystemObjectScanners scanners{};
  scanners.drive_boot = DriveBoot;
  scanners.boot_records = ScanMbr;
  scanners.memory = Memory;
  scanners.clean_floppy_boot = CleanFloppy;
  SetSystemObjectScanners(&scanners);
  // The engine's repair requests while it cleans.
  RepairUi ui{};
  ui.load_string = LoadScannerString;
  ui.message_box = RepairMessageBox;
  SetRepairUi(&ui);
  SetRepairSystemHandler(RepairSystem);
}

}  // namespace orvex
