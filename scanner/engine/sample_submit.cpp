#include "scanner/engine/sample_submit.h"

#include "scanner/engine/result_list.h"
#include "scanner/engine/session.h"

namespace orvex {

void SubmitSample(ObjectRecord* object, std::uintptr_t argument) {
  (void)argument;
  if (object->sample == 0 || (object->options & kObjectNoSample) != 0) return;
  if (object->actions != 0 && (object->actions & kActionSubmit) == 0) {
    FreeGuestBlock(object->sample);
    object->sample = 0;
    object->sample_size = 0;
    return;
  }
  ScanSession* session = SessionFromToken(object->session);
  // The module's own hand-over comes with the sample-submission module;
  // the scanner never loads one without it.
  if (session == nullptr || session->relay == nullptr) return;
}

}  // namespace orvex
