/*
 * Answers the messages that arrive on the plug-in's channel. MgrdChannelCallback picks a handler
 * by message code, and most handlers fill the caller's reply area with a head of 32-bit words
 * followed by 8-bit texts that the words point to by offset. The handlers share one
 * MgrdChannelState, whose settings are read and changed under settings_lock. A scan goes on to the
 * host through CallHost; a list text too long for the reply waits in the pending store until a
 * fetch message collects it.
 */
#include "plugins/mgrd/mgrd_channel.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/module_object.h"
#include "common/resource_chain.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "plugins/framework/channel_text.h"
#include "plugins/framework/host_services.h"
#include "plugins/framework/plugin_interface.h"

namespace orvex::mgrd {
namespace {

constexpr int kResourceTextChars = 1024;
constexpr int kFindingWideChars = 256;
constexpr int kFindingNarrowBytes = 512;
constexpr std::uint32_t kKindWord = 0x10012;
constexpr std::uint32_t kKindWordFile = 0x1001A;
constexpr std::uint32_t kScanParamA = 0x30;
constexpr std::uint32_t kScanParamB = 0x721;

constexpr int kSubjectSeveralId = 14;
// The first index is the set NoticeTexts is called with. In each row the first three texts take
// the version and the fourth is sent as it stands.
constexpr int kNoticeIds[2][4] = {{46, 47, 48, 49}, {164, 165, 166, 167}};
constexpr int kMenuFirstId = 147;
constexpr int kMenuTexts = 5;

// Host codes the extension gives without data: the bracket of its modal
// windows. Any other code could make the host act for it on data it never
// sent.
constexpr DWORD kAllowedHostCommands[] = {HOST_MODAL_BEGIN, HOST_MODAL_END};

// Event ids and kinds; each event's text is string 500 + id.
constexpr std::uint32_t kEventErrors[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 19, 21, 22, 23, 25, 26, 27};
// The table's rows come out in this order, which is not numeric: 20 stands between 19 and 15. An
// id has to be listed here to get a row; kEventErrors only decides its kind.
constexpr std::uint32_t kEventOrder[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 19,
                                         20, 15, 16, 17, 18, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
constexpr std::uint32_t kEventStringBase = 500;

// Event 1 becomes {1, information, 501} and event 2 becomes {2, error, 502}.
std::vector<EventTableRow> BuildEventTable() {
  std::vector<EventTableRow> rows;
  for (std::uint32_t id : kEventOrder) {
    std::uint32_t kind = kMessageInformation;
    for (std::uint32_t error : kEventErrors)
      if (error == id) kind = kMessageError;
    rows.push_back({id, kind, kEventStringBase + id});
  }
  // EventTable hands out a bare pointer without a count, so this row is what marks the end.
  rows.push_back({kEventTableEnd, 0, 0});
  return rows;
}

std::u16string ResourceText(int id) {
  // The buffer starts as zeros, so if nothing is loaded into it, it reads as an empty text.
  std::vector<WCHAR> text(kResourceTextChars);
  LoadModuleString(id, text.data(), kResourceTextChars);
  return text.data();
}

// A reply area: zeroed, a head, then 8-bit texts at increasing offsets; the
// first word counts the bytes used.
class ReplyTexts {
 public:
  // head_size is the number of bytes taken by the leading words, and the first text starts right
  // behind them. A null reply counts as capacity 0.
  ReplyTexts(void* reply, DWORD capacity, std::uint32_t head_size)
      : out_(static_cast<std::uint8_t*>(reply)), capacity_(reply ? capacity : 0), used_(head_size) {
    // Zeroing gives each word that is not set later the value 0, which stands for no text.
    if (out_ && capacity_) std::memset(out_, 0, capacity_);
  }
  // Has to be tested before Word, Close or room: those do not check the capacity themselves.
  bool holds_head() const { return out_ && capacity_ >= used_; }
  // The text's offset, or 0 when it does not fit with its terminator.
  std::uint32_t Append(std::string_view text) {
    // Added in 64 bits so that a long text cannot wrap the sum and seem to fit. With 12 bytes
    // used, "abc" gets offset 12 and leaves 16 used. Offset 0 is free to mean failure because the
    // head lies there.
    if (static_cast<std::uint64_t>(used_) + text.size() + 1 > capacity_) return 0;
    const std::uint32_t offset = used_;
    std::memcpy(out_ + offset, text.data(), text.size());
    out_[offset + text.size()] = 0;
    used_ += static_cast<std::uint32_t>(text.size() + 1);
    return offset;
  }
  std::uint32_t room() const { return capacity_ - used_; }
  // The index counts 4-byte words; memcpy makes no demand on the alignment of the reply.
  void Word(std::uint32_t index, std::uint32_t value) { std::memcpy(out_ + 4 * index, &value, 4); }
  // Writes the used count; call last.
  void Close() { Word(0, used_); }

 private:
  std::uint8_t* out_;
  std::uint32_t capacity_;
  std::uint32_t used_;
};

DWORD VersionStamp(void* reply, DWORD capacity) {
  const EngineInfo info = HostEngineInfo();
  MgrdChannelState& state = MgrdChannel();
  // Held until the settings are saved, so no other holder of the lock can change them between the
  // read and the write.
  std::lock_guard<std::mutex> hold(state.settings_lock);
  const std::uint32_t rescan = state.settings.rescan_status;
  const std::uint32_t high = rescan >> 16, low = rescan & 0xFFFF;
  ReplyTexts texts(reply, capacity, 8);
  if (texts.holds_head()) {
    // With version 4000 and a high half of 3 the stamp is 400003.
    texts.Word(1, info.version * 100 + high);
    texts.Close();
  }
  // Differing halves mark a change not yet taken in. Multiplying by 65537 puts the high half into
  // both, so 0x00030002 becomes 0x00030003 and the next call has nothing to save. This happens
  // even when the reply was too small for the stamp.
  if (low != high) {
    state.settings.rescan_status = high * 65537u;
    SaveMgrdSettings(&state.settings);
  }
  return kStatusOk;
}

DWORD SubjectTexts(void* reply, DWORD capacity) {
  ReplyTexts texts(reply, capacity, 12);
  // A reply too small for the head is not an error: the status is still OK, and the used count
  // stays 0.
  if (!texts.holds_head()) return kStatusOk;
  std::u16string prefix;
  bool wanted;
  {
    // The settings are copied inside this block so that the lock is free again before the texts
    // are loaded and converted.
    MgrdChannelState& state = MgrdChannel();
    std::lock_guard<std::mutex> hold(state.settings_lock);
    prefix = state.settings.subject_prefix;
    wanted = state.settings.modify_delivery_subject || state.settings.modify_send_subject;
  }
  // Otherwise both offsets stay 0 and the used count is just the 12 bytes of the head.
  if (wanted && !prefix.empty()) {
    texts.Word(1, texts.Append(win::AnsiFromWide(prefix)));
    texts.Word(2, texts.Append(win::AnsiFromWide(ResourceText(kSubjectSeveralId))));
  }
  texts.Close();
  return kStatusOk;
}

DWORD NoticeTexts(int set, void* reply, DWORD capacity) {
  ReplyTexts texts(reply, capacity, 20);
  if (!texts.holds_head()) return kStatusOk;
  // One of the two notification switches is enough to send the texts; with both off the offsets
  // stay 0.
  bool wanted;
  {
    MgrdChannelState& state = MgrdChannel();
    std::lock_guard<std::mutex> hold(state.settings_lock);
    wanted = state.settings.delivery_notification || state.settings.send_notification;
  }
  if (wanted) {
    const EngineInfo info = HostEngineInfo();
    for (int i = 0; i < 4; ++i) {
      std::u16string text = ResourceText(kNoticeIds[set][i]);
      // The three heads take the database version through their "%s".
      if (i < 3) text = SubstituteEventArguments(text.c_str(), info.version_text, kResourceTextChars);
      // Offsets go into words 1 to 4. A text that does not fit leaves its word 0, while a shorter
      // one after it may still get in.
      texts.Word(1 + i, texts.Append(win::AnsiFromWide(text)));
    }
  }
  texts.Close();
  return kStatusOk;
}

DWORD MenuTexts(void* reply, DWORD capacity) {
  ReplyTexts texts(reply, capacity, 24);
  if (!texts.holds_head()) return kStatusOk;
  // Strings 147 to 151 go into words 1 to 5; word 0 is the used count, which makes the head 24
  // bytes.
  for (int i = 0; i < kMenuTexts; ++i)
    texts.Word(1 + i, texts.Append(win::AnsiFromWide(ResourceText(kMenuFirstId + i))));
  texts.Close();
  return kStatusOk;
}

// A host-owned list of 8-bit strings ended by an empty one, joined.
std::string JoinList(const char* list) {
  std::string joined;
  // The items "a" and "b" give "a<BR>\r\nb", with no separator at the end. A null list gives an
  // empty text.
  for (const char* item = list; item && *item; item += std::strlen(item) + 1) {
    if (!joined.empty()) joined += "<BR>\r\n";
    joined += item;
  }
  return joined;
}

// The host made the list, so it has to release it. The call passes the address of the pointer, not
// the list itself.
void GiveBack(void* list) {
  if (!list) return;
  CallHost(HOST_RELEASE, 0, 0, &list, sizeof list, nullptr, nullptr, nullptr);
}

DWORD Scan(DWORD process_id, DWORD thread_id, const void* data, DWORD length, void* reply, DWORD capacity) {
  if (!data || length < sizeof(MgrdScanMessage)) return kStatusBadArgument;
  MgrdScanMessage message;
  // Copied out after the length check, so the fields can be read whatever the alignment of the
  // data.
  std::memcpy(&message, data, sizeof message);
  std::u16string object_name, display_name;
  // A text that cannot be taken from the message rejects it here, before the host is asked to scan
  // anything.
  if (!ChannelTextAt(data, length, message.object_name_offset, sizeof message, &object_name) ||
      !ChannelTextAt(data, length, message.display_name_offset, sizeof message, &display_name))
    return kStatusBadArgument;

  std::uint32_t context = 0, flags = 0;
  void* list = nullptr;
  void* list2 = nullptr;
  std::vector<WCHAR> wide(kFindingWideChars, 0);
  std::vector<char> narrow(kFindingNarrowBytes, 0);
  ScanObjectRequest request{};
  // The request holds pointers to these local strings and buffers, so they have to stay in place
  // until CallHost returns.
  request.object_name = object_name.c_str();
  request.display_name = display_name.c_str();
  request.kind_a = request.kind_b = message.is_file ? kKindWordFile : kKindWord;
  request.word16 = 0xFFFFFFFFu;
  request.param_a = kScanParamA;
  request.param_b = kScanParamB;
  request.context = &context;
  request.result_flags = &flags;
  request.string_list = &list;
  request.string_list2 = &list2;
  request.wide_text = wide.data();
  request.narrow_text = narrow.data();
  DWORD result = 0;
  // When the host call itself fails, the result is set to 1 in place of whatever the host left
  // there.
  if (CallHost(HOST_SCAN_OBJECT, process_id, thread_id, &request, sizeof request, nullptr, nullptr, &result) != 0)
    result = 1;
  // A text that fills its buffer to the end might lack a terminator; this keeps the reads below
  // inside the buffer.
  wide.back() = 0;
  narrow.back() = 0;

  ReplyTexts texts(reply, capacity, sizeof(MgrdScanReply));
  if (texts.holds_head()) {
    texts.Word(1, flags);
    texts.Word(2, result);
    // text_choice selects a pair: the wide finding with the first list, or the narrow finding with
    // the second.
    const std::string finding = message.text_choice ? win::AnsiFromWide(wide.data()) : std::string(narrow.data());
    if (!finding.empty()) texts.Word(3, texts.Append(finding));
    const std::string joined = JoinList(static_cast<const char*>(message.text_choice ? list : list2));
    const std::uint32_t joined_bytes = static_cast<std::uint32_t>(joined.size() + 1);
    // Word 5 gives the size with the terminator in both cases, so the caller knows how much to
    // fetch when the text was left out.
    texts.Word(5, joined_bytes);
    // The same limit as in Append: with 100 bytes of room a text of 100 bytes still goes inline,
    // and 101 go to the pending store. Word 4 then identifies the stored text, while word 6 is the
    // offset of an inline one. The process id is stored with it, and a fetch passes its own.
    if (joined_bytes > texts.room()) {
      texts.Word(4, MgrdChannel().pending.Add(joined.c_str(), joined_bytes, process_id));
    } else {
      texts.Word(6, texts.Append(joined));
    }
    texts.Close();
  }
  // Both lists go back after JoinList has copied what it needs, and also when the reply had no
  // room for the head.
  GiveBack(list);
  GiveBack(list2);
  if (MgrdChannel().status_text) MgrdChannel().status_text();
  return kStatusOk;
}

DWORD HostCommand(DWORD process_id, const void* data, DWORD length) {
  if (!data || length < sizeof(MgrdHostCommand)) return kStatusBadArgument;
  MgrdHostCommand command;
  std::memcpy(&command, data, sizeof command);
  for (DWORD allowed : kAllowedHostCommands)
    if (command.host_code == allowed) {
      // Just the code and the process id are passed on. The host's own result is dropped, so OK
      // means that the command was allowed and handed over.
      CallHost(command.host_code, process_id, 0, nullptr, 0, nullptr, nullptr, nullptr);
      return kStatusOk;
    }
  return kStatusUnknownMessage;
}

}  // namespace

const EventTableRow* CMgrdEventLogger::EventTable() const {
  // Built on the first call and kept, so the pointer returned stays valid for later calls.
  static const std::vector<EventTableRow> rows = BuildEventTable();
  return rows.data();
}

MgrdChannelState::MgrdChannelState() : logger(win::GetCurrentProcessId()) { MgrdSettingsDefaults(&settings); }

MgrdChannelState& MgrdChannel() {
  // Freed with the plug-in: what nobody fetched stays until then.
  static MgrdChannelState state;
  return state;
}

// Codes outside this list get kStatusUnknownMessage. Host commands and events are given no reply
// area, so their answer is the status alone.
DWORD MgrdChannelCallback(DWORD code, DWORD process_id, DWORD thread_id, const void* data, DWORD length, void* reply,
                          DWORD reply_capacity) {
  switch (code) {
    case MGRD_MSG_VERSION_STAMP: return VersionStamp(reply, reply_capacity);
    case MGRD_MSG_SUBJECT_TEXTS: return SubjectTexts(reply, reply_capacity);
    case MGRD_MSG_NOTICE_TEXTS: return NoticeTexts(0, reply, reply_capacity);
    case MGRD_MSG_NOTICE_TEXTS_ALT: return NoticeTexts(1, reply, reply_capacity);
    case MGRD_MSG_FETCH_TEXT:
      return AnswerPendingFetch(&MgrdChannel().pending, process_id, data, length, reply, reply_capacity);
    case MGRD_MSG_SCAN: return Scan(process_id, thread_id, data, length, reply, reply_capacity);
    case MGRD_MSG_MENU_TEXTS: return MenuTexts(reply, reply_capacity);
    case MGRD_MSG_HOST_COMMAND: return HostCommand(process_id, data, length);
    case MGRD_MSG_EVENTS: return MgrdChannel().logger.LogEvents(data, length);
    default: return kStatusUnknownMessage;
  }
}

}  // namespace orvex::mgrd
