// The entry interface between the mail server and its virus-scanning
// library (sgrd.dll, the .so beside it): start, check one message, stop.
// Plain C types: the server loads the library with LoadLibraryW and finds
// these by name.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Results of a check.
constexpr int kScanMessageClean = 0;     // deliver as it is
constexpr int kScanMessageChanged = 1;   // deliver the new bytes instead
constexpr int kScanMessageDelete = 2;    // do not deliver; remove a stored copy
constexpr int kScanMessageNotDone = -1;  // not checked (no engine, out of time): try again later

// 0 when the library can scan.
using ScanLibraryStartFn = int (*)();
// Checks the message `bytes` (`name` for the logs) within `timeout_ms`.
// On kScanMessageChanged *out (malloc'ed, freed with the free function)
// holds the new message and *out_length its bytes.
using ScanLibraryCheckFn = int (*)(const char* bytes, std::size_t length, const char* name, std::uint32_t timeout_ms,
                                   char** out, std::size_t* out_length);
using ScanLibraryFreeFn = void (*)(char* bytes);
using ScanLibraryStopFn = void (*)();

}

inline constexpr char kScanLibraryStart[] = "SgrdScanStart";
inline constexpr char kScanLibraryCheck[] = "SgrdScanCheckMessage";
inline constexpr char kScanLibraryFree[] = "SgrdScanFree";
inline constexpr char kScanLibraryStop[] = "SgrdScanStop";
