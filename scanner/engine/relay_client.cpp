/*
 * Turns the client's operations into packed request records, sends them over one transport
 * endpoint and unpacks the fixed or variable replies. The operations funnel into Call, which needs
 * the endpoint set beforehand and is the one place that uses the transport. Submitting is the long
 * path: contents that have no ordinary file are first written to a scrambled temporary file, then
 * text, path and items are packed into one bounded area whose offsets the head records. Offsets
 * and lengths that come back in a reply are checked against the reply's size before anything is
 * copied to the caller.
 */
#include "scanner/engine/relay_client.h"

#include <cstring>
#include <memory>
#include <new>

#include "platform/files.h"
#include "platform/text.h"
#include "scanner/engine/host_io.h"
#include "scanner/engine/session.h"
#include "scanner/engine/temp_files.h"

namespace orvex {
namespace {

using enginecpu::GuestSpace;
using win::WCHAR;

// Items with this tag hold 16-bit text that AttachmentName may narrow before it is sent; items
// with other tags go out whole.
constexpr std::uint32_t kTagName = 0x89001;
constexpr std::uint32_t kCopyBlock = 2048;

// Matches the prefix "?X?" or "?x?". The comparisons run left to right and stop at the first
// mismatch, so a path shorter than three characters is not read past its terminator.
bool IsSessionPath(const WCHAR* path) {
  return path != nullptr && path[0] == u'?' && (path[1] == u'X' || path[1] == u'x') && path[2] == u'?';
}

// A scrambled temporary copy of an object read through the host: the name,
// or empty when no file can be made (the object stays where it is).
std::u16string CopyObjectToTemp(ScanSession* session, const WCHAR* path) {
  // The object stays open until the single close at the end, which the failure branches in between
  // also reach.
  const HostFile object = HostOpenReadOnly(session, path);
  if (object == kHostFileInvalid) return {};
  std::u16string made;
  WCHAR name[kTempNameChars];
  if (MakeTempFileName(u"ORX", name) == 0) {
    const win::HANDLE file = CreateTempFile(name, win::CREATE_ALWAYS);
    if (file != win::INVALID_HANDLE_VALUE) {
      unsigned char block[kCopyBlock];
      for (;;) {
        // A read shorter than a full block, zero or negative ends the loop after its bytes, if
        // there are any, are written. The block size is cast to signed for that test: compared as
        // unsigned, a negative result would look like a huge count and the loop would go on.
        const std::int32_t got = HostRead(session, object, block, kCopyBlock);
        if (got > 0) WriteTempFile(file, block, static_cast<std::uint32_t>(got), false);
        if (got < static_cast<std::int32_t>(kCopyBlock)) break;
      }
      CloseTempFile(file);
      // The name is handed out after the file is closed, and from then on the caller has to delete
      // the file. SubmitObject does so on its way out.
      made = name;
    } else {
      DeleteTempFile(name);
    }
  }
  HostCloseFile(session, object);
  return made;
}

// The bytes of an item's value, or null when they are not in guest memory.
const std::uint8_t* ItemValue(const SampleItem& item) {
  // An empty item gets a non-null pointer, since null means failure here and would end the item
  // list in SubmitObject.
  if (item.length == 0) return reinterpret_cast<const std::uint8_t*>("");
  return static_cast<const std::uint8_t*>(GuestSpace::Instance().RawPointer(item.value, item.length));
}

// A mail record's display name "...%ATTACH="name"..." stands for the
// attachment's name alone: the offset and length (bytes) of the name, or
// the whole value.
void AttachmentName(const std::uint8_t* value, std::uint32_t length, std::uint32_t* from, std::uint32_t* bytes) {
  *from = 0;
  *bytes = length;
  // Nine characters, the opening quote included. In the value ab%ATTACH="c.txt" the mark is found
  // at character 2, the name starts at 11 and ends before the quote at 16, so the result is offset
  // 22 and 10 bytes.
  static constexpr char16_t kMark[] = u"%ATTACH=\"";
  constexpr std::uint32_t kMarkChars = 9;
  // An odd last byte is left out of the search, but still belongs to the value when the mark is
  // not found and the whole length is returned.
  const std::uint32_t chars = length / 2;
  // Characters are fetched with memcpy because the value may lie at an odd address.
  auto at = [value](std::uint32_t i) {
    char16_t c;
    std::memcpy(&c, value + i * 2, 2);
    return c;
  };
  for (std::uint32_t i = 0; i + kMarkChars <= chars; ++i) {
    std::uint32_t k = 0;
    while (k < kMarkChars && at(i + k) == kMark[k]) ++k;
    if (k != kMarkChars) continue;
    const std::uint32_t start = i + kMarkChars;
    // Without a closing quote the name runs to the end of the value. The first mark decides; later
    // ones are not looked at.
    std::uint32_t end = start;
    while (end < chars && at(end) != u'"') ++end;
    *from = start * 2;
    *bytes = (end - start) * 2;
    return;
  }
}

}  // namespace

void CopyAnsiString(char* destination, const char* source, int capacity) {
  // The capacity is tested while still signed, because the casts below would turn a negative one
  // into a huge size.
  if (capacity <= 0 || destination == nullptr) return;
  if (source == nullptr) source = "";
  const std::size_t length = std::strlen(source);
  // Strictly less, so the terminator fits too. With capacity 5, "abcd" is copied whole and
  // "abcdefg" becomes "abcd". The cut counts bytes and may split a multi-byte character.
  if (length < static_cast<std::size_t>(capacity)) {
    std::memcpy(destination, source, length + 1);
    return;
  }
  std::memcpy(destination, source, static_cast<std::size_t>(capacity) - 1);
  destination[capacity - 1] = 0;
}

win::DWORD CRelayClient::Call(const void* request, std::uint32_t length, void* reply, std::uint32_t capacity) {
  if (endpoint_ == nullptr) return 1;
  // The reply records begin with their capacity, so the buffer's size is put there before the
  // call. A reply buffer therefore needs at least 4 bytes.
  std::memcpy(reply, &capacity, 4);
  return TransportCall(endpoint_, RELAY_REQUEST, request, length, reply, capacity);
}

std::uint32_t CRelayClient::QuerySubmitMode(const char16_t* path) {
  RelayModeRequest request{};
  request.head.command = kRelaySubmitMode;
  request.head.length = 12;
  const std::size_t n = static_cast<std::size_t>(win::lstrlenW(path));
  // An empty path sends the 12-byte head alone with offset 0. A path of 4 characters gives 12 + 5
  // * 2 = 22 bytes; one of 260 or more is cut to 260 and fills the record's 534 bytes. The
  // terminator comes from the zeroed request.
  if (n != 0) {
    const std::size_t chars = n < kRelayPathChars ? n : kRelayPathChars;
    std::memcpy(request.path, path, chars * 2);
    request.path_offset = 12;
    request.head.length = static_cast<std::uint32_t>(12 + (chars + 1) * 2);
  }
  RelayModeReply reply{};
  if (Call(&request, request.head.length, &reply, sizeof(reply)) != 0) return 0;
  return reply.answer;
}

std::uint32_t CRelayClient::SubmitBuffer(const char* text, std::uint32_t ignored, std::uint32_t value1,
                                         std::uint32_t value2, std::uint32_t value3, const SampleItem* items,
                                         std::uint32_t count, const void* data, std::uint32_t data_length,
                                         std::uint32_t* out1, std::uint32_t* out2, std::uint32_t* out3,
                                         std::uint32_t context) {
  // Without data there is nothing to store, so the request goes out with a null path and the items
  // and texts alone.
  if (data == nullptr || data_length == 0) {
    return SubmitObject(text, ignored, value1, value2, value3, items, count, nullptr, out1, out2, out3, context);
  }
  WCHAR name[kTempNameChars];
  if (MakeTempFileName(u"ORX", name) != 0) return 1;
  const win::HANDLE file = CreateTempFile(name, win::CREATE_ALWAYS);
  if (file == win::INVALID_HANDLE_VALUE) {
    DeleteTempFile(name);
    return 1;
  }
  // The copy on disk is scrambled; the caller's buffer is left as it was.
  const std::int32_t written = WriteScrambled(data, data_length, [file](const void* chunk, std::uint32_t n) {
    win::DWORD done = 0;
    return win::WriteFile(file, chunk, n, &done, nullptr) != 0 && done == n;
  });
  // The file is closed before its name is sent, so that the contents are complete when the service
  // opens it.
  CloseTempFile(file);
  std::uint32_t result = 1;
  // A short or failed write is not submitted, and the result stays 1. The file is deleted either
  // way, so its path holds for the service only until this call returns.
  if (written == static_cast<std::int32_t>(data_length)) {
    result = SubmitObject(text, ignored, value1, value2, value3, items, count, name, out1, out2, out3, context);
  }
  DeleteTempFile(name);
  return result;
}

std::uint32_t CRelayClient::SubmitObject(const char* text, std::uint32_t, std::uint32_t value1, std::uint32_t value2,
                                         std::uint32_t value3, const SampleItem* items, std::uint32_t count,
                                         const char16_t* path, std::uint32_t* out1, std::uint32_t* out2,
                                         std::uint32_t* out3, std::uint32_t context) {
  // Tested before any copying, so that no temporary file is made for a request that cannot be
  // sent.
  if (endpoint_ == nullptr) return 1;
  std::u16string temp;
  // A session path means something only to the scan host, so the object is copied to a real file
  // and that name is sent instead. If the token gives no session or the copy fails, the original
  // path goes out unchanged. `path` then points into `temp`, which must stay unmodified until the
  // request is built.
  if (IsSessionPath(path) && context != 0) {
    if (ScanSession* session = SessionFromToken(context)) {
      temp = CopyObjectToTemp(session, path);
      if (!temp.empty()) path = temp.c_str();
    }
  }

  // Zeroed, because the path's terminator is not written separately. The size is the 40-byte head
  // plus the largest text with its terminator, 2048 bytes. `at` is the next free offset from here
  // on.
  std::unique_ptr<std::uint8_t[]> area(new (std::nothrow) std::uint8_t[kRelaySubmitArea]());
  if (!area) {
    if (!temp.empty()) DeleteTempFile(temp.c_str());
    return 1;
  }
  RelaySubmitRequest head{};
  head.head.command = kRelaySubmit;
  head.values[0] = value1;
  head.values[1] = value2;
  head.values[2] = value3;
  std::uint32_t at = sizeof(RelaySubmitRequest);
  char* text_area = reinterpret_cast<char*>(area.get() + at);
  CopyAnsiString(text_area, text, kRelaySubmitTextBytes);
  const std::uint32_t text_length = static_cast<std::uint32_t>(std::strlen(text_area));
  // An empty text takes no room: its offset stays 0 and the path starts directly behind the head.
  if (text_length != 0) {
    head.text_offset = at;
    head.text_length = text_length;
    at += text_length + 1;
  }
  const std::size_t path_chars = static_cast<std::size_t>(win::lstrlenW(path));
  // The path gets what the text left, cut to fit with its terminator. A text of 2,047 bytes moves
  // `at` to 2088 and the path is dropped; one of 2,045 moves it to 2086, which leaves room for an
  // empty path.
  if (path_chars != 0 && at + 2 <= kRelaySubmitArea) {
    const std::size_t room = (kRelaySubmitArea - at) / 2 - 1;
    const std::size_t chars = path_chars < room ? path_chars : room;
    std::memcpy(area.get() + at, path, chars * 2);  // the terminator is the zeroed area's
    head.path_offset = at;
    at += static_cast<std::uint32_t>((chars + 1) * 2);
  }
  if (items != nullptr && count != 0) {
    head.items_offset = at;
    // How many items fit: each takes a table entry and its value.
    struct Piece {
      const std::uint8_t* bytes;
      std::uint32_t length;
    };
    // If this allocation fails, the loop below does not start and the request is sent with no
    // items.
    std::unique_ptr<Piece[]> pieces(new (std::nothrow) Piece[count]);
    std::uint32_t fitting = 0;
    std::uint64_t values_bytes = 0;
    // Items are taken in order until one is unreadable or does not fit; that one and those after
    // it are left out, and the submission still goes ahead. The count is settled first because the
    // values start behind the table, whose size depends on it.
    for (; pieces && fitting < count; ++fitting) {
      const SampleItem& item = items[fitting];
      const std::uint8_t* value = ItemValue(item);
      if (value == nullptr) break;
      std::uint32_t from = 0, bytes = item.length;
      if (item.tag == kTagName) AttachmentName(value, item.length, &from, &bytes);
      // Summed in 64 bits, as an item's length can be near 4 GB and would wrap a 32-bit sum past
      // the limit test.
      const std::uint64_t end = std::uint64_t{at} + 12ull * (fitting + 1) + values_bytes + bytes;
      if (end > kRelaySubmitArea) break;
      pieces[fitting] = {value + from, bytes};
      values_bytes += bytes;
    }
    // With `at` 40 and two items of 100 and 50 bytes, the table takes 40 to 63, the values start
    // at 64 and 164, and the request ends at 214.
    std::uint32_t value_at = at + 12 * fitting;
    for (std::uint32_t i = 0; i < fitting; ++i) {
      const RelayItemEntry entry{items[i].tag, pieces[i].length, value_at};
      std::memcpy(area.get() + at + 12 * i, &entry, sizeof(entry));
      if (pieces[i].length != 0) std::memcpy(area.get() + value_at, pieces[i].bytes, pieces[i].length);
      value_at += pieces[i].length;
    }
    head.item_count = fitting;
    at = value_at;
  }
  // The head is copied in last, once the offsets and the total length are known.
  head.head.length = at;
  std::memcpy(area.get(), &head, sizeof(head));

  RelaySubmitReply reply{};
  // Stands when the transport fails, and the out cells then keep their old contents.
  std::uint32_t result = 1;
  if (Call(area.get(), at, &reply, sizeof(reply)) == 0) {
    if (out1 != nullptr) *out1 = reply.values[0];
    if (out2 != nullptr) *out2 = reply.values[1];
    if (out3 != nullptr) *out3 = reply.values[2];
    result = reply.result;
  }
  // The copy made for a session path is removed whether or not the request got through.
  if (!temp.empty()) DeleteTempFile(temp.c_str());
  return result;
}

std::uint32_t CRelayClient::HandleCommand(std::uint32_t command, std::uint32_t handle) {
  // The braces follow the head's field order, length before command.
  const RelayHandleRequest request{{sizeof(RelayHandleRequest), command}, handle, 0};
  RelayResultReply reply{};
  if (Call(&request, sizeof(request), &reply, sizeof(reply)) != 0) return 1;
  return reply.result;
}

std::uint32_t CRelayClient::NotifySample(std::uint32_t handle, std::uint32_t) {
  return HandleCommand(kRelayNotify, handle);
}

std::uint32_t CRelayClient::DiscardSample(std::uint32_t handle, std::uint32_t) {
  return HandleCommand(kRelayDiscard, handle);
}

namespace {

// Sub-commands 3 and 6: the text and its length after the head.
std::uint32_t BuildKeyRequest(std::uint32_t command, const char* text, RelayKeyRequest* request) {
  *request = RelayKeyRequest{};
  request->head.command = command;
  // The text is cut to 80 bytes, and its length is taken after the cut so that request and length
  // agree.
  CopyAnsiString(request->text, text, kRelayKeyTextBytes);
  const std::uint32_t length = static_cast<std::uint32_t>(std::strlen(request->text));
  // The text starts at 16, behind the head and two fields. "abc" gives a request of 16 + 3 + 1 =
  // 20 bytes; an empty text gives 16 with offset 0.
  request->head.length = 16;
  if (length != 0) {
    request->text_offset = 16;
    request->text_length = length;
    request->head.length = 16 + length + 1;
  }
  return request->head.length;
}

}  // namespace

std::uint32_t CRelayClient::QueryKey(const char* text, std::uint32_t, std::uint32_t) {
  RelayKeyRequest request;
  const std::uint32_t length = BuildKeyRequest(kRelayQueryKey, text, &request);
  RelayResultReply reply{};
  if (Call(&request, length, &reply, sizeof(reply)) != 0) return 1;
  return reply.result;
}

std::uint32_t CRelayClient::FindSampleByKey(const char* key, std::uint32_t, std::uint32_t* handle, std::uint32_t) {
  RelayKeyRequest request;
  const std::uint32_t length = BuildKeyRequest(kRelayFindByKey, key, &request);
  RelayFindReply reply{};
  // Here 0 means failure as well as not found, unlike the operations that return 1 on failure.
  // `handle` is left alone in both cases.
  if (Call(&request, length, &reply, sizeof(reply)) != 0 || reply.found == 0) return 0;
  if (handle != nullptr) *handle = reply.handle;
  return 1;
}

std::uint32_t CRelayClient::GetSampleStatus(std::uint32_t handle, char* text, std::uint32_t* length,
                                            std::uint32_t* const values[kRelayStatusValues], std::uint32_t) {
  // The text is requested only when the caller gave both a buffer and its capacity.
  const std::uint32_t asked = text != nullptr && length != nullptr ? (*length < 80 ? *length : 80) : 0;
  const RelayStatusRequest request{{sizeof(RelayStatusRequest), kRelayStatus}, handle, asked};
  RelayStatusReply reply{};
  if (Call(&request, sizeof(request), &reply, sizeof(reply)) != 0) return 1;
  // A text that does not lie inside the reply is empty.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&reply);
  // The offset is checked first so that the subtraction cannot go below zero. In the 125-byte
  // reply a text at 44 may have up to 81 bytes.
  const bool inside = reply.text_offset >= offsetof(RelayStatusReply, text) && reply.text_offset <= sizeof(reply) &&
                      reply.text_length <= sizeof(reply) - reply.text_offset;
  const std::uint32_t text_length = inside ? reply.text_length : 0;
  if (text != nullptr && length != nullptr) {
    // One byte larger than the reply and zeroed, so the text is terminated even if the service
    // sent no terminator.
    char copy[sizeof(RelayStatusReply) + 1] = {};
    if (text_length != 0) std::memcpy(copy, bytes + reply.text_offset, text_length);
    CopyAnsiString(text, copy, static_cast<int>(*length));
  }
  // Overwritten after the copy, which still needs the capacity. This is the reply's text length,
  // not the number of bytes copied: with a capacity of 10 and a text of 20, the caller gets 9
  // bytes and the value 20.
  if (length != nullptr) *length = text_length;
  if (values != nullptr) {
    for (std::uint32_t i = 0; i < kRelayStatusValues; ++i)
      if (values[i] != nullptr) *values[i] = reply.values[i];
  }
  return reply.result;
}

std::uint32_t CRelayClient::SetSampleState(std::uint32_t handle, const std::uint32_t values[5], std::uint32_t) {
  RelaySetStateRequest request{{sizeof(RelaySetStateRequest), kRelaySetState}, handle, {}};
  // A null `values` sends five zeros.
  if (values != nullptr) std::memcpy(request.values, values, sizeof(request.values));
  RelayResultReply reply{};
  if (Call(&request, sizeof(request), &reply, sizeof(reply)) != 0) return 1;
  return reply.result;
}

std::uint32_t CRelayClient::ValueCommand(std::uint32_t command, std::uint32_t handle, std::uint32_t selector,
                                         SampleValueBuffer* buffer) {
  if (buffer == nullptr) return 1;
  constexpr std::uint32_t kFrame = sizeof(RelayValueReplyHead) + sizeof(RelayValueRecord) + 1;
  // `buffer->length` is the capacity on entry and the copied length on return, so a caller reusing
  // the buffer has to set it again. Returns before the reply is unpacked leave the buffer
  // unchanged.
  const std::uint32_t capacity = buffer->length;
  // The reply is the caller's capacity plus 25 bytes for head, record and one more; a capacity
  // that would wrap this sum is refused.
  if (capacity > 0xFFFFFFFFu - kFrame) return 1;
  const std::uint32_t size = capacity + kFrame;
  std::unique_ptr<std::uint8_t[]> reply(new (std::nothrow) std::uint8_t[size]());
  if (!reply) return 1;
  const RelayValueRequest request{{sizeof(RelayValueRequest), command}, handle, selector, capacity};
  if (Call(&request, sizeof(request), reply.get(), size) != 0) return 1;
  RelayValueReplyHead head;
  std::memcpy(&head, reply.get(), sizeof(head));
  // A record or data that does not lie inside the reply is an empty value.
  RelayValueRecord record{};
  if (head.record_offset <= size && size - head.record_offset >= sizeof(record)) {
    std::memcpy(&record, reply.get() + head.record_offset, sizeof(record));
  }
  std::uint32_t length = record.length < capacity ? record.length : capacity;
  std::uint32_t terminator = 0;
  if (command == kRelayText) {
    // Six bits of the tag, from bit 12 up, give the type. Tag 0x89001 gives 0x89 & 0x3F = 9, so
    // its text ends with two zero bytes.
    const std::uint32_t type = (record.tag >> 12) & 0x3F;
    terminator = type == 8 ? 1 : type == 9 ? 2 : 0;
    // The terminator goes inside the capacity, after what still fits.
    if (terminator != 0) {
      // With type 9, capacity 9 and a longer value, 9 - 2 = 7 is rounded down to 6, so no half
      // character is kept and the terminator takes bytes 6 and 7. A capacity smaller than the
      // terminator gives length 0 and no terminator.
      length = capacity < terminator ? 0 : (length < capacity - terminator ? length : capacity - terminator);
      if (terminator == 2) length &= ~1u;
    }
  }
  // Checked after the cut to the capacity, so what counts is whether the bytes to be copied lie
  // inside the reply.
  if (record.data_offset > size || length > size - record.data_offset) length = 0;
  buffer->tag = record.tag;
  // The length does not include the terminator. With a null `data` the tag and length are still
  // set and nothing is copied.
  buffer->length = length;
  auto* data = static_cast<std::uint8_t*>(buffer->data);
  if (data != nullptr && length != 0) std::memcpy(data, reply.get() + record.data_offset, length);
  if (data != nullptr && terminator != 0 && capacity >= terminator) std::memset(data + length, 0, terminator);
  return head.result;
}

std::uint32_t CRelayClient::GetSampleValue(std::uint32_t handle, std::uint32_t selector, SampleValueBuffer* buffer,
                                           std::uint32_t) {
  return ValueCommand(kRelayValue, handle, selector, buffer);
}

std::uint32_t CRelayClient::GetSampleText(std::uint32_t handle, std::uint32_t selector, SampleValueBuffer* buffer,
                                          std::uint32_t) {
  return ValueCommand(kRelayText, handle, selector, buffer);
}

}  // namespace orvex
