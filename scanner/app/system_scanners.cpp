#include "scanner/app/system_scanners.h"

#include "scanner/app/scan_worker.h"
#include "scanner/engine/boot_scan.h"
#include "scanner/engine/memory_scan.h"
#include "scanner/engine/object_record.h"

namespace orvex {
namespace {

void DriveBoot(ScanSession* session, const win::WCHAR* root, ObjectRecord* object) {
  ScanBootSector(session, object, root);
}

void Memory(ScanSession* session, ObjectRecord* object) { ScanSystemMemory(session, object); }

int CleanFloppy(ObjectRecord* object) {
  return CleanFloppyBoot(SessionFromToken(object->session), object->drive);
}

}  // namespace

void InstallSystemObjectScanners() {
  SystemObjectScanners scanners{};
  scanners.drive_boot = DriveBoot;
  scanners.boot_records = ScanMbr;
  scanners.memory = Memory;
  scanners.clean_floppy_boot = CleanFloppy;
  SetSystemObjectScanners(&scanners);
}

}  // namespace orvex
