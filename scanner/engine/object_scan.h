// One object scanned through a session as the pipeline scans a target:
// the root record with its guest texts, the result list, and what the
// scan found. Shared by every host that scans single objects for others
// (the kernel service, the mail server's scan library).
#pragma once

#include <cstdint>

#include "platform/wintypes.h"
#include "scanner/engine/object_record.h"
#include "scanner/engine/result_list.h"
#include "scanner/engine/session.h"

namespace orvex {

using win::WCHAR;

// The record the pipeline scans for one request, with its guest texts.
class RootObject {
 public:
  RootObject(ScanSession* session, const WCHAR* name, const WCHAR* display, std::uint32_t allowed) {
    record_ = NewObjectRecord();
    if (!record_) return;
    record_->session = SessionToken(session);
    record_->result_index = -1;
    record_->kind = kKindUnknown;
    record_->options = kObjectActInsideIfFlags;
    record_->path = NewGuestText(name);
    record_->display_name = display ? NewGuestText(display) : NewGuestText(name);
    record_->allowed_actions = allowed;
    record_->location[0] = record_->location[1] = record_->location[2] = -1;
    record_->target_number = 1;
  }
  ~RootObject() {
    if (!record_) return;
    FreeGuestBlock(record_->path);
    FreeGuestBlock(record_->display_name);
    FreeObjectRecord(record_);
  }
  RootObject(const RootObject&) = delete;
  RootObject& operator=(const RootObject&) = delete;
  bool ok() const { return record_ && record_->path && record_->display_name; }
  ObjectRecord* get() const { return record_; }

 private:
  ObjectRecord* record_ = nullptr;
};

// A result list freed with its scope.
struct ScopedResultList {
  ScopedResultList() { InitResultList(&list); }
  ~ScopedResultList() { FreeResultList(&list); }
  ResultList list;
};

// What one scan found.
struct ScanOutcome {
  bool read = true;       // the object could be opened and scanned
  bool found = false;     // an infiltration in it
  bool cleaned = false;   // cleaned, or removed after its copy to quarantine
  bool cleanable = false;
  bool quarantined = false;
  int first_finding = -1;  // the item of the first infected object
};

// The action letters of the last "%ACTION=" of a status record when that
// action was done.
std::uint32_t LastActionBits(const WCHAR* status);
// An item that names an infiltration, cleaned since or not.
bool IsFinding(const ResultItem& item);
ScanOutcome ReadOutcome(const ScanSession* session, const ObjectRecord* root, const ResultList& list);

}  // namespace orvex
