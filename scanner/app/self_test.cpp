#include "scanner/app/scan_log.h"

namespace orvex {

void RunSelfTest(ScanSession* /*session*/) {}

}  // namespace orvex
