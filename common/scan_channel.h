// The scan report channel's ids and message codes, shared by the scanner
// (its sender, 'ORVX') and the on-demand scan module (its receiver, 'ORXP').
#pragma once

#include "platform/wintypes.h"

namespace orvex {

constexpr win::DWORD kScanClientId = 0x4F525658;  // 'ORVX'
constexpr win::DWORD kScanModuleId = 0x4F525850;  // 'ORXP'
// Both ends: the inline request area, and how long a send waits for the
// receiver to take it.
constexpr win::DWORD kScanChannelInline = 1024;
constexpr win::DWORD kScanChannelAckTimeout = 1000;

constexpr win::DWORD SCAN_MSG_HELLO = 1;         // reply u32: non-zero when the module registered us
constexpr win::DWORD SCAN_MSG_BYE = 2;
constexpr win::DWORD SCAN_MSG_RESULT = 3;        // a ResultBlock
constexpr win::DWORD SCAN_MSG_STATISTICS = 4;    // the statistics document
constexpr win::DWORD SCAN_MSG_LOG_LINE = 5;      // UTF-16 with its terminator
constexpr win::DWORD SCAN_MSG_COMMAND_LINE = 6;  // UTF-16 with its terminator
constexpr win::DWORD SCAN_MSG_FLUSH = 7;
constexpr win::DWORD SCAN_MSG_NOTICE = 8;        // UTF-16, at most 1999 characters and the terminator
constexpr win::DWORD SCAN_MSG_SAMPLE = 9;        // a ResultBlock
constexpr win::DWORD SCAN_MSG_MODULE_LIST = 10;  // reply: UTF-16 texts ended by an empty one
constexpr win::DWORD SCAN_MSG_CC_REQUEST = 11;   // u32
constexpr win::DWORD SCAN_MSG_MODAL = 12;        // u32: 1 a modal dialog opens, 0 it closed
constexpr win::DWORD SCAN_MSG_EXIT_CODE = 13;    // u32
constexpr win::DWORD RELAY_REQUEST = 0x14843;

}  // namespace orvex
