/*
 * Turns a scan message from the office side into a host scan request and sends back the result.
 * The callback checks the message, extracts its two texts, records the file name in the shared
 * channel state, calls the host and fills the reply. Workers may run it at the same time, so the
 * recorded name sits behind a lock.
 */
#include "plugins/ogrd/ogrd_channel.h"

#include <cstring>

#include "common/module_object.h"
#include "plugins/framework/channel_text.h"
#include "plugins/framework/host_services.h"
#include "plugins/framework/plugin_interface.h"

namespace orvex::ogrd {
namespace {

constexpr std::uint32_t kKindWord = 0x10012;
constexpr std::uint32_t kParamDocument = 0x20;
constexpr std::uint32_t kParamMacros = 0x30;

std::u16string FileName(const std::u16string& path) {
  // A path without a backslash is used whole, and one ending in a backslash gives an empty name.
  // Longer names are cut to 259 characters.
  const std::size_t slash = path.rfind(u'\\');
  std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
  if (name.size() >= kLastDocumentChars) name.resize(kLastDocumentChars - 1);
  return name;
}

}  // namespace

std::u16string OgrdChannelState::LastDocument() {
  std::lock_guard<std::mutex> hold(lock_);
  return last_document_;
}

void OgrdChannelState::SetLastDocument(std::u16string name) {
  std::lock_guard<std::mutex> hold(lock_);
  last_document_ = std::move(name);
}

OgrdChannelState& OgrdChannel() {
  static OgrdChannelState state;
  return state;
}

DWORD OgrdChannelCallback(DWORD code, DWORD process_id, DWORD thread_id, const void* data, DWORD length, void* reply,
                          DWORD reply_capacity) {
  if (code != OGRD_MSG_SCAN && code != OGRD_MSG_SCAN_MACROS) return kStatusUnknownMessage;
  // The length must cover the fixed part before it is copied out; the copy also avoids relying on
  // the buffer's alignment.
  if (!data || length < sizeof(OgrdScanMessage)) return kStatusBadArgument;
  OgrdScanMessage message;
  std::memcpy(&message, data, sizeof message);
  std::u16string path, second;
  if (!ChannelTextAt(data, length, message.path_offset, sizeof message, &path) ||
      !ChannelTextAt(data, length, message.second_offset, sizeof message, &second))
    return kStatusBadArgument;

  ScanObjectRequest request{};
  // The request points into path and second, so both must outlive the host call.
  request.object_name = path.c_str();
  request.display_name = second.c_str();
  request.kind_a = request.kind_b = kKindWord;
  request.word16 = message.value;
  request.param_a = code == OGRD_MSG_SCAN ? kParamDocument : kParamMacros;
  request.param_b = 1;
  request.context = &data;
  // Recorded before the scan, so the name changes even when the host call fails.
  OgrdChannel().SetLastDocument(FileName(path));
  DWORD result = 0;
  // A failed host call is reported as result 1 in the reply, while the callback itself still
  // returns kStatusOk.
  if (CallHost(HOST_SCAN_OBJECT, process_id, thread_id, &request, sizeof request, nullptr, nullptr, &result) != 0)
    result = 1;
  if (reply && reply_capacity) {
    // The whole buffer is zeroed first; one too small for the answer gets zeros alone.
    std::memset(reply, 0, reply_capacity);
    if (reply_capacity >= sizeof(OgrdScanReply)) {
      const OgrdScanReply answer{sizeof(OgrdScanReply), result};
      std::memcpy(reply, &answer, sizeof answer);
    }
  }
  if (OgrdChannel().status_text) OgrdChannel().status_text();
  return kStatusOk;
}

}  // namespace orvex::ogrd
