// The channel between the office-document monitor ('OGR1') and its COM
// server inside the office application ('OGR2'): each document the
// application opens is scanned by the kernel service.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "plugins/ogrd/ogrd_com.h"

namespace orvex::ogrd {

constexpr DWORD kOgrdSharedAreaSize = 2048;
constexpr DWORD kOgrdAckTimeoutMs = 1000;
constexpr DWORD kStatusUnknownMessage = 6;
constexpr int kLastDocumentChars = 260;

struct OgrdChannelState {
  // The file name of the last document scanned; the transport's workers
  // write it at once.
  std::u16string LastDocument();
  void SetLastDocument(std::u16string name);
  // Sends the status text after a scan (none: nothing).
  std::function<void()> status_text;

 private:
  std::mutex lock_;
  std::u16string last_document_;
};
OgrdChannelState& OgrdChannel();

DWORD OgrdChannelCallback(DWORD code, DWORD process_id, DWORD thread_id, const void* data, DWORD length, void* reply,
                          DWORD reply_capacity);

}  // namespace orvex::ogrd
