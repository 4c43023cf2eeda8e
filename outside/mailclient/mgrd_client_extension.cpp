// Mgrd.so, the e-mail client monitor's extension inside the mail client: it
// reads the monitor's settings from the current profile and, at delivery,
// read and send (each by its switch), writes the message's attachments (and
// its bodies by "Scan Plain Text" and "Scan RTF") to private temporary
// files, which the monitor (svc_mgrd over 'MGR2' to 'MGR1') has the kernel
// service scan. An infected message gets the subject prefix and the notice
// and goes where "Move Message Method" says; a clean one is stamped with
// the version of message 1 and is not checked again while that holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/transport.h"
#include "outside/mailclient/client_extension.h"
#include "outside/mapi/mime_message.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "plugins/framework/event_logger.h"
#include "plugins/framework/plugin_interface.h"
#include "plugins/mgrd/mgrd_channel.h"
#include "plugins/mgrd/mgrd_settings.h"

#define MGRD_EXPORT extern "C" __attribute__((visibility("default")))

namespace orvex::mailclient {
namespace {

using mgrd::MgrdSettings;

constexpr DWORD kCallTimeoutMs = 180000;
constexpr DWORD kReplyBytes = mgrd::kMgrdSharedAreaSize;
// The header field that carries the stamp of a checked message.
constexpr std::string_view kStampField = "X-Orvex-Mgrd-Stamp";
constexpr std::string_view kVirusNameMark = "%VIRUSNAME%";

// Words of message 3's reply: the clean notice, the checked line, the head
// of an infected message's notice and its foot.
constexpr std::size_t kNoticeInfectedHead = 3;
constexpr std::size_t kNoticeFoot = 4;
constexpr const char* kNoticeLineBreak = "<BR>\r\n";

// "Move Message Method".
enum MoveMethod : std::uint32_t { kMoveLeave = 0, kMoveDelete = 1, kMoveDestroy = 2, kMoveToFolder = 3 };

// Events of the monitor's table.
constexpr std::uint32_t kEventReadScan = 28;
constexpr std::uint32_t kEventSendScan = 29;
constexpr std::uint32_t kEventDeliveryScan = 30;

// One call over the channel: the reply's bytes, empty when the monitor is
// not there or the status is not 0.
std::string Ask(DWORD code, const std::string& data) {
  TransportEndpoint* channel =
      TransportCreate(mgrd::kMgrdChannelPeerId, mgrd::kMgrdChannelOwnId, 0, 0, nullptr, kCallTimeoutMs,
                      TRANSPORT_SENDER);
  if (!channel) return {};
  std::string reply(kReplyBytes, '\0');
  const DWORD status = TransportSend(channel, code, data.data(), static_cast<DWORD>(data.size()), reply.data(),
                                     kReplyBytes, 0);
  TransportClose(channel);
  if (status != 0) return {};
  std::uint32_t used = 0;
  std::memcpy(&used, reply.data(), 4);
  if (used < 4 || used > kReplyBytes) return {};
  reply.resize(used);
  return reply;
}

std::uint32_t WordOf(const std::string& reply, std::size_t index) {
  std::uint32_t value = 0;
  if (reply.size() >= 4 * (index + 1)) std::memcpy(&value, reply.data() + 4 * index, 4);
  return value;
}

// The 8-bit text at an offset of the reply; empty when it does not end
// inside it.
std::string TextAt(const std::string& reply, std::uint32_t offset) {
  if (offset == 0 || offset >= reply.size()) return {};
  const std::size_t end = reply.find('\0', offset);
  if (end == std::string::npos) return {};
  return reply.substr(offset, end - offset);
}

std::string Wide(const std::u16string& text) {
  return std::string(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * 2);
}

void LogEvent(std::uint32_t event_id, const std::u16string& arguments) {
  EventRecordHead head{};
  head.text_offset = sizeof head;
  const std::string text = Wide(arguments);
  head.size = static_cast<std::uint32_t>(sizeof head + text.size());
  head.event_id = event_id;
  Ask(mgrd::MGRD_MSG_EVENTS, std::string(reinterpret_cast<const char*>(&head), sizeof head) + text);
}

// A file only this user can read, removed when it ends.
class PrivateFile {
 public:
  explicit PrivateFile(const std::string& data) {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvex-mgrd-XXXXXX").string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0) return;
    fchmod(fd, 0600);
    std::size_t written = 0;
    while (written < data.size()) {
      const ssize_t n = write(fd, data.data() + written, data.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    close(fd);
    path_ = pattern;
    if (written != data.size()) path_.clear();
  }
  ~PrivateFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Finding {
  bool infected = false;
  std::string name;
};

// Message 6 for one object written to a private file.
Finding ScanObject(const std::string& data, const std::string& display_name) {
  Finding finding;
  PrivateFile file(data);
  if (file.path().empty()) return finding;
  mgrd::MgrdScanMessage head{};
  head.is_file = 1;
  const std::u16string object = win::LinuxToWindowsPath(file.path());
  const std::u16string display = win::WideFromAnsi(display_name);
  head.object_name_offset = sizeof head;
  head.display_name_offset = static_cast<std::uint32_t>(sizeof head + (object.size() + 1) * 2);
  const std::string reply =
      Ask(mgrd::MGRD_MSG_SCAN, std::string(reinterpret_cast<const char*>(&head), sizeof head) + Wide(object) +
                                   Wide(display));
  if (reply.size() < sizeof(mgrd::MgrdScanReply)) return finding;
  finding.infected = (WordOf(reply, 1) & kScanFound) != 0;
  finding.name = TextAt(reply, WordOf(reply, 3));
  return finding;
}

bool IsBody(const mapi::MimePart& part, const MgrdSettings& settings) {
  if (part.disposition == "attachment" || !part.children.empty()) return false;
  if (part.type == "text" && part.subtype == "plain") return settings.scan_plain_text != 0;
  if ((part.type == "text" || part.type == "application") && part.subtype == "rtf") return settings.scan_rtf != 0;
  return false;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// The message with the header field set (replaced, or added at the head's
// start).
std::string SetField(const std::string& bytes, std::string_view name, const std::string& value) {
  const mapi::MimeMessage message = mapi::ParseMimeMessage(bytes);
  const std::string line = std::string(name) + ": " + value + message.eol;
  const std::string lower = Lower(name);
  for (const mapi::HeaderField& field : message.parts[0].fields)
    if (field.name == lower) return bytes.substr(0, field.start) + line + bytes.substr(field.end);
  const std::size_t at = message.parts[0].header_start;
  return bytes.substr(0, at) + line + bytes.substr(at);
}

// The notice after the message's text: a part of its own before a
// multipart's closing delimiter, else after the single body.
std::string AppendNotice(const std::string& bytes, const std::string& notice) {
  const mapi::MimeMessage message = mapi::ParseMimeMessage(bytes);
  const mapi::MimePart& root = message.parts[0];
  const std::string& eol = message.eol;
  if (root.type == "multipart" && !root.children.empty()) {
    std::string boundary;
    for (const mapi::MimeParam& param : root.type_params)
      if (param.name == "boundary") boundary = param.value;
    if (!boundary.empty()) {
      const std::size_t at = message.parts[root.children.back()].next_delimiter;
      const std::string part = "--" + boundary + eol + "Content-Type: text/plain; charset=windows-1251" + eol +
                               "Content-Transfer-Encoding: 8bit" + eol + eol + notice + eol;
      // A multipart that lacks its closing delimiter ends with its last part.
      const std::string before = at > 0 && bytes[at - 1] != '\n' ? eol : std::string();
      if (at <= bytes.size()) return bytes.substr(0, at) + before + part + bytes.substr(at);
    }
  }
  if (root.encoding.empty() || root.encoding == "7bit" || root.encoding == "8bit") {
    std::string text = bytes.substr(0, root.body_end);
    if (!text.empty() && text.back() != '\n') text += eol;
    return text + eol + notice + eol + bytes.substr(root.body_end);
  }
  return bytes;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The subject field as written (encoded words kept), unfolded.
std::string RawSubject(const std::string& bytes) {
  const mapi::MimeMessage message = mapi::ParseMimeMessage(bytes);
  for (const mapi::HeaderField& field : message.parts[0].fields)
    if (field.name == "subject") return std::string(Trimmed(field.value));
  return {};
}

// A text fit for one header line.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

std::string ReplaceAll(std::string text, std::string_view mark, const std::string& value) {
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
    text.replace(at, mark.size(), value);
  return text;
}

class MgrdExtension final : public ClientExtension {
 public:
  void OnMessage(MailEvent event, MailItem* item) override {
    MgrdSettings settings;
    mgrd::LoadMgrdSettings(&settings);
    if (!settings.enabled) return;
    const bool wanted = event == MailEvent::kDelivery ? settings.delivery_scan
                        : event == MailEvent::kRead   ? settings.read_scan
                                                      : settings.send_scan;
    if (!wanted) return;

    const std::string stamp_reply = Ask(mgrd::MGRD_MSG_VERSION_STAMP, {});
    const std::string stamp = stamp_reply.size() >= 8 ? std::to_string(WordOf(stamp_reply, 1)) : std::string();
    mapi::MimeMessage message = mapi::ParseMimeMessage(item->bytes);
    if (!stamp.empty()) {
      const std::string lower = Lower(kStampField);
      for (const mapi::HeaderField& field : message.parts[0].fields)
        if (field.name == lower && Trimmed(field.value) == stamp) return;
    }
    if (settings.log_level)
      LogEvent(event == MailEvent::kDelivery ? kEventDeliveryScan
               : event == MailEvent::kRead   ? kEventReadScan
                                             : kEventSendScan,
               win::WideFromAnsi(message.subject));

    std::vector<std::string> names;
    auto check = [&](std::size_t part_index, const std::string& display) {
      const mapi::MimePart& part = message.parts[part_index];
      const std::string data = mapi::DecodePartBody(item->bytes, part);
      const Finding finding = ScanObject(data, display);
      if (finding.infected) names.push_back(finding.name.empty() ? display : finding.name);
    };
    for (const mapi::AttachmentInfo& attachment : message.attachments)
      if (attachment.part < message.parts.size())
        check(attachment.part, attachment.long_name.empty() ? "attachment" : attachment.long_name);
    for (std::size_t i = 0; i < message.parts.size(); ++i) {
      bool is_attachment = false;
      for (const mapi::AttachmentInfo& attachment : message.attachments) is_attachment |= attachment.part == i;
      if (!is_attachment && IsBody(message.parts[i], settings)) check(i, message.subject);
    }

    if (names.empty()) {
      if (!stamp.empty()) item->bytes = SetField(item->bytes, kStampField, stamp);
      return;
    }
    Infected(event, settings, names, item);
  }

 private:
  void Infected(MailEvent event, const MgrdSettings& settings, const std::vector<std::string>& names,
                MailItem* item) {
    const bool sending = event == MailEvent::kSend;
    const bool modify_subject = sending ? settings.modify_send_subject : settings.modify_delivery_subject;
    if (modify_subject) {
      const std::string texts = Ask(mgrd::MGRD_MSG_SUBJECT_TEXTS, {});
      const std::string prefix = TextAt(texts, WordOf(texts, 1));
      const std::string several = TextAt(texts, WordOf(texts, 2));
      if (!prefix.empty()) {
        const std::string name = names.size() > 1 && !several.empty() ? several : names.front();
        item->bytes = SetField(item->bytes, "Subject",
                               OneLine(ReplaceAll(prefix, kVirusNameMark, name)) + " " + RawSubject(item->bytes));
      }
    }
    const bool notify = sending ? settings.send_notification : settings.delivery_notification;
    if (notify) {
      // The product's own texts (message 4 holds the same in English): the
      // head naming the database, the findings, the foot.
      const std::string texts = Ask(mgrd::MGRD_MSG_NOTICE_TEXTS, {});
      const std::string head = TextAt(texts, WordOf(texts, kNoticeInfectedHead));
      if (!head.empty()) {
        std::string notice = head;
        for (const std::string& name : names) notice += name + kNoticeLineBreak;
        notice += TextAt(texts, WordOf(texts, kNoticeFoot));
        item->bytes = AppendNotice(item->bytes, notice);
      }
    }
    if (sending) return;  // a message sent goes out with its marks
    switch (settings.move_message_method) {
      case kMoveDelete: item->disposition = MailDisposition::kDeleted; break;
      case kMoveDestroy: item->disposition = MailDisposition::kDestroyed; break;
      case kMoveToFolder:
        item->disposition = MailDisposition::kMoved;
        item->folder = win::Utf8FromWide(settings.move_folder);
        break;
      default: break;
    }
  }
};

}  // namespace
}  // namespace orvex::mailclient

MGRD_EXPORT orvex::mailclient::ClientExtension* CreateClientExtension() {
  return new orvex::mailclient::MgrdExtension;
}
