// The product-wide settings as the service holds them (read at the start
// and again on request 9) and the test notification of request 16: an
// event record naming the recipients, the mail through SMTP, and the
// outcome as a second record. Network pop-up messages have no peer on this
// system; they are recorded as not sent.
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/codecs.h"
#include "common/common_settings.h"
#include "common/strings.h"
#include "outside/kernel/kernel_service.h"
#include "outside/kernel/smtp_client.h"
#include "platform/text.h"

namespace orvex::kernel {

namespace {

// How long one SMTP step (connecting, each reply) may take.
constexpr int kSmtpStepMs = 15000;

// Serves both as the mail's subject and as the notification text that StartTestNotification
// publishes.
constexpr char16_t kTestSubject[] = u"Тестовое уведомление";
constexpr char16_t kTestBody[] =
    u"Это тестовое уведомление системы Orvex.\r\n"
    u"Если вы получили это сообщение, уведомления по электронной почте работают.\r\n";

// Strips spaces and tabs at both ends; text made only of them becomes empty, which AddAddresses
// then skips.
std::u16string Trimmed(std::u16string_view text) {
  const std::size_t first = text.find_first_not_of(u" \t");
  if (first == text.npos) return {};
  const std::size_t last = text.find_last_not_of(u" \t");
  return std::u16string(text.substr(first, last - first + 1));
}

// The addresses of a field: separated by ',' or ';', each once.
void AddAddresses(std::u16string_view field, std::vector<std::u16string>* out) {
  while (!field.empty()) {
    const std::size_t end = field.find_first_of(u",;");
    const std::u16string address = Trimmed(field.substr(0, end));
    // An empty piece is treated as already known, so "a@x; b@x,,a@x" adds a@x and b@x. Addresses
    // already in the list count as well, which is how two fields filled into one list share no
    // duplicates. The comparison is exact, including case.
    bool known = address.empty();
    for (const std::u16string& have : *out) known = known || have == address;
    if (!known) out->push_back(address);
    // The last piece has no separator after it. Going on would compute npos + 1, which wraps to 0,
    // and the loop would never advance.
    if (end == field.npos) break;
    field.remove_prefix(end + 1);
  }
}

std::u16string Joined(const std::vector<std::u16string>& parts, std::u16string_view between) {
  std::u16string out;
  for (const std::u16string& part : parts) {
    if (!out.empty()) out += between;
    out += part;
  }
  return out;
}

// Gives the date in the mail header form, in UTC. The names come from fixed tables, so the locale
// cannot change them: a time of 0 gives "Thu, 01 Jan 1970 00:00:00 +0000".
std::string MailDate(std::time_t now) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[utc.tm_wday], utc.tm_mday,
                kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

// The test mail: UTF-8 text, the subject encoded as RFC 2047 asks and the
// body in base64, so that no line of it can be taken for a command.
std::string TestMailContent(const std::string& sender, const std::vector<std::string>& recipients) {
  std::string to;
  for (const std::string& address : recipients) to += (to.empty() ? "" : ", ") + address;
  // The sender and recipients enter the header lines as they are, so the caller must have checked
  // that none contains a line break. The empty line at the end separates the headers from the
  // body.
  std::string content = "From: <" + sender + ">\r\nTo: " + to + "\r\nSubject: =?UTF-8?B?" +
                        Base64Text(win::Utf8FromWide(kTestSubject)) + "?=\r\nDate: " + MailDate(std::time(nullptr)) +
                        "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                        "Content-Transfer-Encoding: base64\r\n\r\n";
  const std::string body = Base64Text(win::Utf8FromWide(kTestBody));
  // MIME limits base64 lines to 76 characters, so 200 characters become lines of 76, 76 and 48.
  for (std::size_t at = 0; at < body.size(); at += 76) content += body.substr(at, 76) + "\r\n";
  return content;
}

}  // namespace

// Both sets are read before the lock is taken, so readers wait only for the exchange and see
// either the old pair or the new one. The old objects are destroyed here, so a reader must finish
// with them, or copy them, while holding settings_lock_.
void KernelService::ReloadSettings() {
  auto common = std::make_unique<CommonSettings>();
  auto kernel = std::make_unique<KernelSettings>();
  LoadCommonSettings(common.get(), 1);
  KernelSettingsDefaults(kernel.get());
  // Loaded over the defaults laid down just before, so the order of these two calls matters.
  LoadKernelSettings(kernel.get(), 0xFFFFFFFFu, 0);
  std::lock_guard<std::mutex> hold(settings_lock_);
  common_settings_ = std::move(common);
  kernel_settings_ = std::move(kernel);
}

DWORD KernelService::SampleEnableSetting() {
  std::lock_guard<std::mutex> hold(settings_lock_);
  // Until the first ReloadSettings there are no kernel settings, and 1 is the answer.
  return kernel_settings_ ? kernel_settings_->SampleEnable : 1;
}

// The first record and the notification text at once; the mail on a
// thread of its own, so that a slow server holds up no request.
DWORD KernelService::StartTestNotification() {
  std::lock_guard<std::mutex> hold(notice_thread_lock_);
  if (stopping_) return kStatusFailed;
  // A request made while a mail is still being sent is answered with success, but adds no record
  // and no second mail.
  if (notice_running_) {
    Journal("test notification: one is being sent already");
    return kStatusOk;
  }
  // The sending thread works on its own copy, since ReloadSettings may replace common_settings_
  // while the mail is under way.
  auto settings = std::make_shared<CommonSettings>();
  {
    std::lock_guard<std::mutex> held(settings_lock_);
    if (common_settings_) {
      *settings = *common_settings_;
    } else {
      CommonSettingsDefaults(settings.get());
    }
  }
  std::vector<std::u16string> mail_to, popup_to;
  if (settings->Use_SMTP) {
    // Both fields go into one list, so an address set for viruses and for errors gets a single
    // mail.
    AddAddresses(FieldText(settings->SMTP_Address_Virus), &mail_to);
    AddAddresses(FieldText(settings->SMTP_Address_Error), &mail_to);
  }
  if (settings->Use_Winpopup) AddAddresses(FieldText(settings->Winpopup_Address), &popup_to);
  std::vector<std::u16string> named;
  // An enabled method is named even when it has no address, with the word for "none" in place of
  // the list. Thus an empty named means that no method is enabled.
  if (settings->Use_SMTP) named.push_back(u"электронная почта: " + (mail_to.empty() ? u"нет" : Joined(mail_to, u", ")));
  if (settings->Use_Winpopup)
    named.push_back(u"сетевые сообщения: " + (popup_to.empty() ? u"нет" : Joined(popup_to, u", ")));
  const std::u16string first = named.empty() ? u"Тестовое уведомление: способы уведомления не включены"
                                             : u"Тестовое уведомление. Получатели: " + Joined(named, u"; ");
  if (!WriteEventRecord(kKernelEndpointId, kMessageInformation, first))
    Journal("test notification: the event record could not be written");
  {
    std::lock_guard<std::mutex> held(notice_lock_);
    // The text is stored before the counter moves, so a reader that reacts to the counter finds
    // the new text.
    notification_ = kTestSubject;
  }
  BumpSharedCounter(offsetof(KernelSharedArea, notification_counter));
  if (named.empty()) return kStatusOk;
  // An earlier sender that has finished is still joinable, and assigning over it would end the
  // process. As notice_running_ is already false, the join has next to nothing to wait for.
  if (notice_thread_.joinable()) notice_thread_.join();
  // Raised before the thread exists. Set afterwards, it could overwrite the thread's own false and
  // turn away later requests for good.
  notice_running_ = true;
  notice_thread_ = std::thread([this, settings, mail_to] {
    DeliverTestNotification(*settings, mail_to);
    // The password is cleared from the private copy before notice_running_ lets another request
    // start.
    std::fill(std::begin(settings->SMTP_Password), std::end(settings->SMTP_Password), u'\0');
    notice_running_ = false;
  });
  return kStatusOk;
}

// Runs on the notice thread, tries the mail, and gathers a line per enabled method into one
// closing record. StartTestNotification starts it only when at least one method is enabled, so
// that record has text.
void KernelService::DeliverTestNotification(const CommonSettings& settings, const std::vector<std::u16string>& mail_to) {
  std::vector<std::u16string> outcome;
  DWORD kind = kMessageInformation;
  if (settings.Use_SMTP) {
    const std::u16string server_text = FieldText(settings.SMTP_Server);
    SmtpMessage mail;
    std::string failure;
    bool sent = false;
    // The checks go from server to sender to line breaks, and the first that fails supplies the
    // reason quoted in the record. Nothing is sent in those cases.
    if (!SplitSmtpServer(win::Utf8FromWide(server_text), &mail.host, &mail.port)) {
      failure = "сервер не указан";
    } else if (FieldText(settings.SMTP_Address_Sender).empty()) {
      failure = "не указан адрес отправителя";
    } else {
      mail.user = win::Utf8FromWide(FieldText(settings.SMTP_Username));
      mail.password = win::Utf8FromWide(FieldText(settings.SMTP_Password));
      mail.sender = win::Utf8FromWide(FieldText(settings.SMTP_Address_Sender));
      for (const std::u16string& to : mail_to) mail.recipients.push_back(win::Utf8FromWide(to));
      bool single = IsSingleLine(mail.sender);
      for (const std::string& to : mail.recipients) single = single && IsSingleLine(to);
      // A value that would break a header line is refused before anything
      // is built from it.
      if (single) {
        mail.content = TestMailContent(mail.sender, mail.recipients);
        // The time limit applies to a single step, so the whole exchange may take longer than 15
        // seconds. The stop flag is passed by address, so its current value can be read during
        // sending.
        sent = SendSmtpMessage(mail, kSmtpStepMs, &stopping_, &failure);
      } else {
        failure = "адрес содержит перевод строки";
      }
    }
    // Clears the password after the attempt, whatever its result; if a check failed earlier, it is
    // still empty.
    std::fill(mail.password.begin(), mail.password.end(), '\0');
    const std::u16string where = u"SMTP-сервер " + (server_text.empty() ? u"не указан" : server_text);
    if (sent) {
      outcome.push_back(u"Тестовое уведомление отправлено, " + where);
    } else {
      outcome.push_back(u"Тестовое уведомление не отправлено, " + where + u": " + win::WideFromUtf8(failure));
      kind = kMessageError;
    }
    Journal("test notification: mail %s", sent ? "sent" : "not sent");
  }
  if (settings.Use_Winpopup) {
    outcome.push_back(u"сетевые сообщения не отправлены: в этой системе их нет");
    // The record takes the graver kind: a sent mail plus pop-ups gives a warning, while a failed
    // mail stays an error.
    if (kind != kMessageError) kind = kMessageWarning;
  }
  if (!WriteEventRecord(kKernelEndpointId, kind, Joined(outcome, u"; ")))
    Journal("test notification: the outcome could not be written");
}

}  // namespace orvex::kernel
