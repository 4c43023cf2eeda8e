// sgrd.so, the virus-scanning library that the mail server loads: reads
// each message's MIME tree, scans its attachments (and, as the settings
// say, its bodies) with the installed engine, replaces infected
// attachments by a text part or has the message deleted, and reports to
// the store monitor over the channel 'SGR2' to 'SGR1'.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/result_records.h"
#include "common/strings.h"
#include "common/string_blocks.h"
#include "common/transport.h"
#include "outside/mailstore/scan_library.h"
#include "outside/mapi/mime_message.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "plugins/sgrd/sgrd_channel.h"
#include "plugins/sgrd/sgrd_exchange.h"
#include "plugins/sgrd/sgrd_settings.h"
#include "scanner/engine/engine_pool.h"
#include "scanner/engine/engine_session.h"
#include "scanner/engine/object_scan.h"
#include "scanner/engine/pipeline.h"

namespace orvex::mailstore {
namespace {

using sgrd::SgrdSettings;

constexpr int kEngineSessions = 4;
constexpr DWORD kChannelAckMs = 2000;
constexpr DWORD kResultsReplyBytes = 1024;
constexpr DWORD kFetchReplyBytes = 64 * 1024;

// Events of the store monitor's table that the library sends.
constexpr DWORD kEventScannerLoaded = 17;
constexpr DWORD kEventScannerNotLoaded = 18;
constexpr DWORD kEventFileClean = 34;
constexpr DWORD kEventFileInfected = 35;
constexpr DWORD kEventFileInfectedRemoved = 36;
constexpr DWORD kEventFileDeleted = 40;

// The state shared by start, check and stop. The engines and engines_open are used without the
// lock, so the server must not call start or stop while a check is running.
struct Library {
  std::mutex lock;  // the channel and the settings
  // Made at each start, freed at each stop.
  std::unique_ptr<EnginePool> engines;
  bool engines_open = false;
  TransportEndpoint* channel = nullptr;
  SgrdSettings settings{};
  // Which bodies to scan, read from the registry at start and guarded by the lock as well.
  // Attachments are scanned whatever these say.
  DWORD scan_plain_text = 0, scan_rtf = 1;
  std::atomic<std::uint32_t> temp_counter{0};
};
Library& L() {
  // Freed when the server unloads the library.
  static Library library;
  return library;
}

// The folder of this library, ending in a backslash.
std::u16string OwnFolder() {
  // Asks the loader which file holds this very function, so the answer follows the library
  // wherever it is installed. If that fails, the empty result keeps the start from opening an
  // engine there.
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&OwnFolder), &info) || !info.dli_fname) return u"";
  std::string path = info.dli_fname;
  path.resize(path.rfind('/') + 1);
  std::u16string folder = win::LinuxToWindowsPath(path);
  if (folder.empty() || folder.back() != u'\\') folder.push_back(u'\\');
  return folder;
}

// The installed engine's folder: the installation's, else this library's;
// ending in a backslash.
std::u16string EngineFolder() {
  WCHAR install[win::MAX_PATH + 1] = {};
  if (ReadInstallDir(install, win::MAX_PATH + 1)) {
    std::u16string folder = install;
    if (folder.back() != u'\\') folder.push_back(u'\\');
    return folder;
  }
  return OwnFolder();
}

// Sends one message over the channel, one sender at a time. It takes the lock itself and
// std::mutex is not recursive, so a caller that already holds L().lock would hang. A reply string
// comes back `capacity` bytes long whatever the answer's length, with zeros where nothing was
// written.
DWORD Send(DWORD code, const std::string& data, std::string* reply, DWORD capacity) {
  std::lock_guard<std::mutex> hold(L().lock);
  if (!L().channel) return kTransportNotConnected;
  if (reply) reply->assign(capacity, '\0');
  return TransportSend(L().channel, code, data.data(), static_cast<DWORD>(data.size()),
                       reply ? reply->data() : nullptr, reply ? capacity : 0, reply ? 0 : SEND_NO_REPLY);
}

std::string Words(std::initializer_list<std::uint32_t> words) {
  std::string bytes;
  for (std::uint32_t w : words) bytes.append(reinterpret_cast<const char*>(&w), 4);
  return bytes;
}

std::uint32_t WordAt(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  if (at + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// One event record with its arguments joined by "|".
void LogEvent(DWORD id, const std::u16string& arguments) {
  const std::size_t text_bytes = (arguments.size() + 1) * 2;
  // The record is its total size, the event id and the offset of the text (12, just after these
  // three words), then the UTF-16 text with its terminator. "ab" takes 6 bytes, so the size word
  // says 18.
  std::string record = Words({static_cast<std::uint32_t>(12 + text_bytes), id, 12});
  record.append(reinterpret_cast<const char*>(arguments.c_str()), text_bytes);
  Send(sgrd::SGRD_MSG_EVENTS, record, nullptr, 0);
}

// Copies the level out and releases the lock before the caller goes on to LogEvent, whose Send
// needs the same lock.
DWORD LogLevel() {
  std::lock_guard<std::mutex> hold(L().lock);
  return L().settings.log_level;
}

std::u16string Wide(const std::string& text) {
  std::u16string wide(text.size() + 1, u'\0');
  AnsiToWide(text.c_str(), wide.data(), static_cast<int>(wide.size()));
  wide.resize(std::char_traits<char16_t>::length(wide.c_str()));
  return wide;
}

// A temporary file holding the bytes, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes) {
    WCHAR folder[win::MAX_PATH + 1] = {};
    win::GetTempPathW(win::MAX_PATH + 1, folder);
    WCHAR name[win::MAX_PATH + 1] = {};
    if (!win::GetTempFileNameW(folder, u"sgr", 0, name)) return;
    // Kept before the file is opened, so the destructor removes it even when opening or writing
    // fails.
    path_ = name;
    const win::HANDLE file =
        win::CreateFileW(name, win::GENERIC_WRITE, 0, nullptr, win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, 0);
    if (file == win::INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    // A short write counts as failure, or the engine would scan a truncated part. A part of 4 GiB
    // or more fails too, since the length passed is cut to 32 bits and cannot equal the full size.
    ok_ = win::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
          written == bytes.size();
    win::CloseHandle(file);
  }
  ~TempFile() {
    if (!path_.empty()) win::DeleteFileW(path_.c_str());
  }
  bool ok() const { return ok_; }
  const std::u16string& path() const { return path_; }

 private:
  std::u16string path_;
  bool ok_ = false;
};

struct PartVerdict {
  bool done = false;     // the scan ran (a session and a file could be had)
  bool scanned = false;  // the engine read the part
  bool found = false;
  std::u16string text;  // the finding's text, from the store monitor
};

// The monitor's text of the findings: message 3 reports them and answers
// their joined text, inline or by an id to fetch.
std::u16string ReportFindings(const std::vector<ResultItem>& findings) {
  ResultBlock* block = PackResultBlock(findings.data(), static_cast<std::uint32_t>(findings.size()), nullptr, 0, 0,
                                       kResultCollectStrings);
  // An empty text does not undo the finding: the part stays found, and the caller writes
  // "infected" in its place.
  if (!block) return u"";
  const std::string data(reinterpret_cast<const char*>(block), block->total_size);
  std::free(block);
  std::string reply;
  if (Send(sgrd::SGRD_MSG_RESULTS, data, &reply, kResultsReplyBytes) != 0) return u"";
  const std::uint32_t id = WordAt(reply, 4), bytes = WordAt(reply, 8), offset = WordAt(reply, 12);
  std::string text;
  // Id 0 means that the text lies in the reply itself, right after the 16-byte head. The count
  // comes from the other side, so it is checked against the buffer: of 1024 bytes at most 1008 can
  // be text.
  if (id == 0 && offset == 16 && bytes >= 2 && bytes <= reply.size() - 16) {
    text = reply.substr(16, bytes);
  } else if (id != 0) {
    std::string fetched;
    // Any other id names a text to fetch, and the answer must place it at byte 8. The count from
    // the first reply is capped by this buffer, so 65536 - 8 = 65528 bytes is the longest text
    // taken.
    if (Send(sgrd::SGRD_MSG_FETCH_TEXT, Words({8, id}), &fetched, kFetchReplyBytes) != 0 || WordAt(fetched, 4) != 8)
      return u"";
    text = fetched.substr(8, std::min<std::size_t>(bytes, fetched.size() - 8));
  }
  std::u16string wide(text.size() / 2, u'\0');
  std::memcpy(wide.data(), text.data(), wide.size() * 2);
  wide.resize(std::char_traits<char16_t>::length(wide.c_str()));
  return wide;
}

// Writes the decoded part to a temporary file, scans it with a pooled session and reports what was
// found. The returns before the scan leave `done` false, which puts off the whole message. Locals
// are destroyed in reverse order, so the results and the session go before the file is deleted.
PartVerdict ScanPart(const std::string& data, const std::u16string& display) {
  PartVerdict verdict;
  TempFile file(data);
  if (!file.ok()) return verdict;
  PooledSession pooled(*L().engines);
  ScanSession* session = pooled.get();
  if (!session) return verdict;
  DefaultScanSettings(&session->settings, nullptr, 0, 0);
  // The engine must only report: SgrdScanCheckMessage does the replacing in the message itself,
  // and a change to the temporary file would be lost. The loop has to follow DefaultScanSettings,
  // which fills the same settings.
  for (ScanTargetSettings& target : session->settings.targets) {
    target.action = kActionNone;
    target.uncl_action = kActionNone;
  }
  // Every part, whatever its name says: the temporary file's name is ours.
  session->settings.added.count = 1;
  session->settings.added.entries[0].text[0] = u'*';
  session->settings.added.entries[0].text[1] = 0;
  session->settings.log_all = 1;
  session->acting = 0;
  session->result_text_mode = 2;
  session->ui_callback = nullptr;
  session->entry_hook = nullptr;
  session->result_callback = nullptr;
  ClearSessionHooks(session);
  ApplySessionSettings(session);
  ScopedResultList scoped;
  ScanOutcome outcome;
  {
    RootObject root(session, file.path().c_str(), display.c_str(), 0xFFFFFFFFu);
    if (!root.ok()) return verdict;
    ScanTarget(root.get(), &scoped.list, 0);
    outcome = ReadOutcome(session, root.get(), scoped.list);
  }
  verdict.done = true;
  verdict.scanned = outcome.read;
  verdict.found = outcome.found;
  if (!outcome.found) return verdict;
  std::vector<ResultItem> findings;
  for (std::uint32_t i = 0; i < scoped.list.count; ++i)
    if (IsFinding(scoped.list.items[i])) findings.push_back(scoped.list.items[i]);
  // The copy leaves out items that are not findings, so positions in the list no longer hold; no
  // finding keeps a link to a parent.
  for (ResultItem& item : findings) item.parent = -1;
  verdict.text = ReportFindings(findings);
  return verdict;
}

// A part is a body when it is a text part that is not an attachment.
bool IsAttachment(const mapi::MimeMessage& message, std::size_t part) {
  for (const mapi::AttachmentInfo& a : message.attachments)
    if (a.part == part) return true;
  return false;
}

std::string Utf8Text(const std::u16string& text) { return win::Utf8FromWide(text); }

}  // namespace
}  // namespace orvex::mailstore

using namespace orvex;
using namespace orvex::mailstore;

// May be called again: settings are read afresh, an existing channel is kept, and the engines are
// opened only if they are not open yet. The channel comes before the engines so that the outcome
// of opening can be reported. The inner block ends the lock before LogLevel and LogEvent, which
// take it themselves.
extern "C" __attribute__((visibility("default"))) int SgrdScanStart() {
  Library& l = L();
  {
    std::lock_guard<std::mutex> hold(l.lock);
    sgrd::LoadSgrdSettings(&l.settings);
    RegistryKey key;
    if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, sgrd::kVirusScanKey, 0, win::KEY_READ, key.out()) == 0) {
      ReadRegistryDword(key.get(), u"ScanPlainText", &l.scan_plain_text);
      ReadRegistryDword(key.get(), u"ScanRTF", &l.scan_rtf);
    }
    if (!l.channel)
      l.channel = TransportCreate(sgrd::kSgrdChannelPeerId, sgrd::kSgrdChannelOwnId, 0, 0, nullptr, kChannelAckMs,
                                  TRANSPORT_SENDER);
  }
  if (!l.engines_open) {
    const std::u16string folder = EngineFolder();
    l.engines = std::make_unique<EnginePool>();
    l.engines_open = !folder.empty() && l.engines->Open(folder.c_str(), kEngineSessions) == 0;
  }
  if (LogLevel()) LogEvent(l.engines_open ? kEventScannerLoaded : kEventScannerNotLoaded, u"");
  return l.engines_open ? 0 : 1;
}

extern "C" __attribute__((visibility("default"))) int SgrdScanCheckMessage(const char* bytes, std::size_t length,
                                                                          const char* name, std::uint32_t timeout_ms,
                                                                          char** out, std::size_t* out_length) {
  if (out) *out = nullptr;
  if (out_length) *out_length = 0;
  Library& l = L();
  if (!l.engines_open || !bytes) return kScanMessageNotDone;
  // Tested only between parts: a scan that has begun runs to its end, so a check can take longer
  // than timeout_ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const std::string_view message_bytes(bytes, length);
  const mapi::MimeMessage message = mapi::ParseMimeMessage(message_bytes);
  SgrdSettings settings;
  DWORD plain, rtf;
  {
    std::lock_guard<std::mutex> hold(l.lock);
    settings = l.settings;
    plain = l.scan_plain_text;
    rtf = l.scan_rtf;
  }
  const std::u16string message_name = Wide(name ? name : "");
  std::uint32_t scanned = 0, infected = 0, cleaned = 0;
  struct Replacement {
    std::size_t part;
    std::string text;
  };
  std::vector<Replacement> replacements;
  bool delete_message = false;
  for (std::size_t i = 0; i < message.parts.size(); ++i) {
    const mapi::MimePart& part = message.parts[i];
    // Containers are passed over because their children stand in the same list as parts of their
    // own. An attached message without parsed children is scanned as one piece.
    if (part.type == "multipart" || (part.type == "message" && part.subtype == "rfc822" && !part.children.empty()))
      continue;
    const bool attachment = IsAttachment(message, i);
    if (!attachment) {
      // RTF goes by subtype, so application/rtf counts as a body too, under scan_rtf. Every other
      // text subtype, text/html included, falls under scan_plain_text.
      const bool is_rtf = part.subtype == "rtf" || part.subtype == "richtext";
      if (part.type != "text" && !is_rtf) continue;
      if (is_rtf ? !rtf : !plain) continue;
    }
    if (std::chrono::steady_clock::now() > deadline) return kScanMessageNotDone;
    std::string part_name;
    for (const mapi::AttachmentInfo& a : message.attachments)
      if (a.part == i) part_name = a.long_name;
    if (part_name.empty()) part_name = attachment ? "attachment" : "body";
    const std::u16string display = message_name + u"/" + Wide(part_name);
    const PartVerdict verdict = ScanPart(mapi::DecodePartBody(message_bytes, part), display);
    // A part that could not be scanned at all leaves the message for later,
    // never delivered as if it were clean.
    if (!verdict.done) return kScanMessageNotDone;
    if (!verdict.scanned) continue;
    ++scanned;
    if (!verdict.found) {
      if (settings.log_level >= 2) LogEvent(kEventFileClean, display);
      continue;
    }
    ++infected;
    // An infected body condemns the message only with this setting. The loop still goes on, so
    // that the remaining parts are scanned, logged and counted. Without it, a body is replaced
    // like an attachment if attachment deletion is set.
    if (!attachment && settings.method_message_deletion) {
      delete_message = true;
      if (settings.log_level) LogEvent(kEventFileInfected, display);
      continue;
    }
    if (settings.method_attachment_deletion) {
      replacements.push_back({i, Utf8Text(verdict.text.empty() ? u"infected" : verdict.text)});
      ++cleaned;
      if (settings.log_level) {
        LogEvent(kEventFileInfectedRemoved, display);
        LogEvent(kEventFileDeleted, display);
      }
    } else if (settings.log_level) {
      LogEvent(kEventFileInfected, display);
    }
  }
  // Sent only after the loop has gone through all parts. A check put off by the deadline or by a
  // failed scan counts nothing, so a later try does not count the same parts twice.
  Send(sgrd::SGRD_MSG_COUNTERS, Words({0, scanned, infected, cleaned}), nullptr, 0);
  if (delete_message) return kScanMessageDelete;
  if (replacements.empty()) return kScanMessageClean;
  // Each infected part becomes a text part with the finding's text; the
  // splices go from the last part back, so earlier offsets stay true.
  std::string result(message_bytes);
  // Suppose parts at 100-200 and 300-400 are replaced: changing the later one first leaves 100-200
  // where the parser found it.
  for (auto it = replacements.rbegin(); it != replacements.rend(); ++it) {
    const mapi::MimePart& part = message.parts[it->part];
    std::string name;
    for (const mapi::AttachmentInfo& a : message.attachments)
      if (a.part == it->part) name = a.long_name;
    const std::string& eol = message.eol;
    std::string replacement = "Content-Type: text/plain; charset=utf-8" + eol +
                              "Content-Transfer-Encoding: 8bit" + eol;
    if (!name.empty()) replacement += "Content-Disposition: attachment; filename=\"" + name + ".txt\"" + eol;
    // The line break before the next delimiter stays the message's own.
    replacement += eol + it->text;
    if (it->part == 0) {
      // The whole message was the infected part: its header goes too.
      result = replacement + eol;
      break;
    }
    result.replace(part.header_start, part.body_end - part.header_start, replacement);
  }
  // Allocated with malloc because SgrdScanFree releases it with free. At least 1 byte is asked
  // for, as malloc(0) may return null and would look like a failure.
  char* copy = static_cast<char*>(std::malloc(result.size() ? result.size() : 1));
  if (!copy) return kScanMessageNotDone;
  std::memcpy(copy, result.data(), result.size());
  *out = copy;
  *out_length = result.size();
  return kScanMessageChanged;
}

extern "C" __attribute__((visibility("default"))) void SgrdScanFree(char* bytes) { std::free(bytes); }

extern "C" __attribute__((visibility("default"))) void SgrdScanStop() {
  Library& l = L();
  // Later checks answer kScanMessageNotDone until the next start builds a new pool.
  l.engines.reset();
  l.engines_open = false;
  std::lock_guard<std::mutex> hold(l.lock);
  if (l.channel) l.channel = TransportClose(l.channel);
}
