// Handing an object's sample data to the sample-submission module.
#pragma once

#include <cstdint>

#include "scanner/engine/object_record.h"

namespace orvex {

// Run by the pipeline and the actions when an object still holds sample
// data (scanner/engine/relay_module.cpp). Without a sample-submission module
// the data stays with the object (the pipeline frees it unless the object
// keeps it); with one, the data is handed over at most once and freed,
// whatever the outcome.
void SubmitSample(ObjectRecord* object, std::uintptr_t argument);

}  // namespace orvex
