/*
 * Carries out the updater's file transfers over HTTP or from shares and drive paths, and reports
 * their progress. DownloadUrl splits a URL, StartTransfer stores the request in the session, and
 * RunTransfer calls HttpDownload or CopyFromShare, asks for credentials again when they are
 * refused and, on request, checks the package received. The session holds the credentials with the
 * scope they belong to, the abort flag and the progress counters. SetProgressTotal starts a run's
 * counters afresh, and ReportProgress passes the abort flag back to the code that is copying. The
 * file helpers at the end retry while another process holds a file.
 */
#include "plugins/fetch/transfers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/registry_access.h"
#include "common/strings.h"
#include "platform/crt.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/timeapi.h"
#include "platform/wnet.h"
#include "plugins/fetch/http_client.h"
#include "plugins/fetch/update_packages.h"
#include "plugins/fetch/update_servers.h"
#include "scanner/engine/quarantine.h"

namespace orvex::fetch {

namespace {

// Scales every wait made through ScaledSleep; 100 means the full time.
std::atomic<std::uint32_t> g_wait_percent{100};
// The second of the run last shown in the speed texts, for the module.
std::atomic<std::uint32_t> g_last_second{0xFFFFFFFFu};

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && win::EqualIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// Replaces one occurrence, so nested calls fill successive placeholders of a message from left to
// right.
std::u16string ReplaceFirst(std::u16string text, std::u16string_view what, std::u16string_view with) {
  std::size_t at = text.find(what);
  if (at != std::u16string::npos) text.replace(at, what.size(), with);
  return text;
}

bool IsNtPlatform() { return win::CurrentEmulatedPlatform().platform_id == win::VER_PLATFORM_WIN32_NT; }

// Where a transfer's credentials belong: the HTTP host as written, or the
// server of a share ("\\\\server"); a drive path has none.
std::u16string CredentialScope(DWORD kind, const WCHAR* host, const WCHAR* folder) {
  if (kind != kUrlFile) return host ? host : u"";
  std::u16string path(folder ? folder : u"");
  if (!StartsWithNoCase(path, u"\\\\")) return u"";
  return path.substr(0, path.find(u'\\', 2));
}

}  // namespace

void SetWaitScaleForTesting(std::uint32_t percent) { g_wait_percent.store(percent); }

void ScaledSleep(DWORD milliseconds) {
  // 300 ms at 10 percent becomes 30 ms; the product is taken in 64 bits, and a result of 0 does
  // not sleep at all.
  std::uint64_t ms = static_cast<std::uint64_t>(milliseconds) * g_wait_percent.load() / 100;
  if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void ResetProgressClockForTesting() { g_last_second.store(0xFFFFFFFFu); }

void CopyBounded(WCHAR* out, const WCHAR* text, int capacity) { CopyString(out, text ? text : u"", capacity); }

bool ClassifyUrl(const WCHAR* url, DWORD* kind, WCHAR* host, int host_capacity, WCHAR* folder, int folder_capacity,
                 WCHAR* file, int file_capacity) {
  if (!url) return false;
  std::u16string input(url);
  // Plain paths, recognised by two leading slashes or a colon in second place, get the FILE:
  // prefix, so that one scheme test below handles both forms.
  const bool is_path = StartsWithNoCase(input, u"\\\\") || StartsWithNoCase(input, u"//") ||
                       (input.size() >= 2 && input[1] == u':');
  std::u16string text = (is_path ? u"FILE:" : u"") + input;
  if (text.size() > 276) text.resize(276);
  std::replace(text.begin(), text.end(), u'\\', u'/');
  if (StartsWithNoCase(text, u"FTP://")) *kind = kUrlFtp, text.erase(0, 6);
  else if (StartsWithNoCase(text, u"HTTP://")) *kind = kUrlHttp, text.erase(0, 7);
  else if (StartsWithNoCase(text, u"FILE:")) *kind = kUrlFile, text.erase(0, 5);
  else return false;
  std::u16string file_part;
  // The last slash ends the folder, which keeps it. Without a slash the whole text stays as host
  // or folder and the file name is empty.
  if (std::size_t slash = text.rfind(u'/'); slash != std::u16string::npos) {
    file_part = text.substr(slash + 1);
    text.resize(slash + 1);
  }
  std::u16string host_part, folder_part;
  if (*kind == kUrlFile) {
    folder_part = text;
    std::replace(folder_part.begin(), folder_part.end(), u'/', u'\\');
  } else {
    std::size_t slash = text.find(u'/');
    host_part = text.substr(0, slash);
    folder_part = slash == std::u16string::npos ? u"" : text.substr(slash);
  }
  CopyBounded(host, host_part.c_str(), host_capacity);
  CopyBounded(folder, folder_part.c_str(), folder_capacity);
  CopyBounded(file, file_part.c_str(), file_capacity);
  return true;
}

void MakeFolderUrl(WCHAR* url, int capacity, WCHAR* root, int root_capacity) {
  std::u16string text(url);
  std::replace(text.begin(), text.end(), u'\\', u'/');
  const bool share_or_file = StartsWithNoCase(text, u"FILE:") || StartsWithNoCase(text, u"//");
  std::size_t start = 0;
  std::size_t colon = text.find(u':');
  // A colon at index 1 is a drive letter, not a scheme, so the search then starts at the
  // beginning: C:/a/b gives the root C:.
  if (colon != std::u16string::npos && colon >= 2) start = colon + 1;
  std::size_t end = text.size();
  if (start + 2 <= text.size()) {
    std::size_t slash = text.find(u'/', start + 2);
    end = slash == std::u16string::npos ? text.size() : slash;
    if (share_or_file && slash != std::u16string::npos) {
      std::size_t next = text.find(u'/', slash + 1);
      end = next == std::u16string::npos ? text.size() : next;
    }
  }
  if (root) CopyBounded(root, text.substr(0, end).c_str(), root_capacity);
  if (text.empty() || text.back() != u'/') text += u'/';
  CopyBounded(url, text.c_str(), capacity);
}

DWORD DownloadUrl(CTransferSession* session, const WCHAR* url, const WCHAR* target, const WCHAR* user,
                  const WCHAR* password, std::int32_t expected_size, DWORD check_package) {
  DWORD kind = 0;
  // The session is given pointers to these arrays, so they have to outlive the transfer;
  // StartTransfer does not return until it is over.
  WCHAR host[256], folder[260], file[256];
  if (!ClassifyUrl(url, &kind, host, 256, folder, 260, file, 256)) return kRunBadUrl;
  return StartTransfer(session, 0, kind, host, folder, file, target, user, password, expected_size, check_package);
}

DWORD StartTransfer(CTransferSession* session, DWORD mode, DWORD kind, const WCHAR* host, const WCHAR* folder,
                    const WCHAR* file, const WCHAR* target, const WCHAR* user, const WCHAR* password,
                    std::int32_t expected_size, DWORD check_package) {
  SendStatusText(-1, nullptr, -1, nullptr, file, nullptr, nullptr, nullptr);
  // A null user or password leaves what the session already has. The scope is stored with the
  // user, so that RunTransfer can tell which server the credentials are for.
  if (user) {
    CopyBounded(session->user_name, user, 256);
    CopyBounded(session->credential_host, CredentialScope(kind, host, folder).c_str(), 256);
  }
  if (password) CopyBounded(session->password, password, 256);
  session->host = host;
  session->folder = folder;
  session->file_name = file;
  session->target = target;
  session->request_mode = mode;
  session->url_kind = kind;
  session->expected_size = expected_size;
  session->check_package = check_package;
  if (HostRefusesConnection(host)) return kRunConnectFailed;
  return RunTransfer(session);
}

DWORD RunTransfer(CTransferSession* session) {
  // The abort flag stays as it is: an abort asked for before the transfer
  // stops it too.
  session->new_transfer = 1;
  session->last_result = kRunUnknownAuth;
  SendStatusText(3, session->host, -1, nullptr, nullptr, u"", u"", u"");
  DWORD result;
  // Goes round again only when the server refused the credentials and the user entered new ones;
  // any other result leaves the loop.
  for (;;) {
    if (session->abort.load()) {
      result = kRunAborted;
      break;
    }
    // Stored credentials only for the host they came with.
    const std::u16string scope = CredentialScope(session->url_kind, session->host, session->folder);
    const bool own_host = win::lstrcmpiW(scope.c_str(), session->credential_host) == 0;
    const WCHAR* user = own_host ? session->user_name : u"";
    const WCHAR* password = own_host ? session->password : u"";
    if (session->url_kind == kUrlHttp) {
      const UpdaterSettings& s = session->settings;
      const bool proxy = s.UseProxy != 0;
      result = HttpDownload(session, session->request_mode, session->host, session->folder, session->file_name,
                            user, password, session->target, proxy ? s.Proxy : nullptr, proxy ? s.ProxyPort : 0,
                            proxy ? s.ProxyUsername : nullptr, proxy ? s.ProxyPassword : nullptr);
    } else if (session->url_kind == kUrlFile) {
      std::u16string source = std::u16string(session->folder) + session->file_name;
      // The prompt below names session->host, which for a share is to be its folder. The scope of
      // a file transfer is taken from the folder, so this does not affect it.
      session->host = session->folder;
      result = CopyFromShare(session, source.c_str(), user, password, session->target);
    } else {
      result = kRunBadUrl;
    }
    // An abort makes a running transfer fail in whatever way it happens to, so the failure is
    // reported as an abort. A transfer that finished anyway stays done.
    if (result != kRunDone && session->abort.load()) result = kRunAborted;
    session->last_result = result;
    if (result != kRunServerAuthFailed) break;
    WCHAR prompt_template[1024];
    LoadFetchString(4, prompt_template, 1024);
    std::u16string prompt = ReplaceFirst(prompt_template, u"%s", session->host ? session->host : u"");
    WCHAR new_user[256], new_password[256] = {};
    // The user name is offered again only if it belongs to this server; otherwise the prompt
    // starts empty and does not show another server's name.
    CopyBounded(new_user, own_host ? session->user_name : u"", 256);
    // If the prompt is declined, the result stays kRunServerAuthFailed.
    if (!HostAskCredentials(prompt.c_str(), new_user, 256, new_password, 256, Owner().client_process_id.load()))
      break;
    CopyBounded(session->user_name, new_user, 256);
    CopyBounded(session->password, new_password, 256);
    // Without the new scope the next round would not match the credentials to this server and
    // would send empty ones.
    CopyBounded(session->credential_host, scope.c_str(), 256);
  }
  if (result != kRunDone || !session->check_package) return result;
  WCHAR header[260];
  int check = ReadUpdatePackage(session->target, kNoPayloadTarget, header, 260, false);
  // The check may leave a header file behind; only its result is needed, so the file is removed
  // whatever the outcome.
  if (header[0]) DeleteFileRetry(header);
  DWORD checked;
  switch (check) {
    case 0: checked = kRunDone; break;
    case 2: checked = kRunDamaged; break;
    case 11:
      // One Yes holds for the session's later packages too, until ClearTransferSession takes it
      // back.
      if (session->signature_waived) {
        checked = kRunDone;
      } else if (ShowResourceMessage(371, 52, 2, kAnswerNo, Owner().client_process_id.load()) == kAnswerYes) {
        session->signature_waived = 1;
        checked = kRunDone;
      } else {
        checked = kRunSignatureDeclined;
      }
      break;
    default: checked = kRunWriteFailed; break;
  }
  // A package that fails its check is not kept.
  if (checked != kRunDone) DeleteFileRetry(session->target);
  return checked;
}

// Connects the share a path lies on. Returns 0 at once for a path that is not on a share, and then
// leaves connected empty, so a caller can tell that there is nothing to disconnect.
DWORD ConnectShare(const WCHAR* path, const WCHAR* user, const WCHAR* password, bool with_owner, WCHAR* connected,
                   int connected_capacity) {
  std::u16string text(path ? path : u"");
  if (text.size() > 1024) text.resize(1024);
  std::replace(text.begin(), text.end(), u'/', u'\\');
  if (connected && connected_capacity > 0) connected[0] = 0;
  if (!StartsWithNoCase(text, u"\\\\")) return 0;
  // Two backslashes, server, backslash, share.
  std::size_t server_end = text.find(u'\\', 2);
  // From \\srv\share\dir the remote name is \\srv\share and the server \\srv. With no further
  // backslash the end is npos and substr takes the whole text.
  std::size_t share_end = server_end == std::u16string::npos ? std::u16string::npos : text.find(u'\\', server_end + 1);
  std::u16string remote = text.substr(0, share_end);
  std::u16string server = text.substr(0, server_end);
  const bool named = user && *user;
  win::NETRESOURCEW resource{};
  resource.dwType = win::RESOURCETYPE_DISK;
  resource.lpRemoteName = remote.data();
  // Without a user name both pointers are null, so Windows uses the default credentials of the
  // calling process; a password without a name is not passed on.
  auto add = [&] {
    return win::WNetAddConnection2W(&resource, named ? password : nullptr, named ? user : nullptr, 0);
  };
  DWORD result = 0;
  // Waits and tries again while the network is busy or not yet there, at most 11 times. The wait
  // follows the last attempt too, so a network that stays busy holds the caller for 11 * 20 = 220
  // seconds at full scale.
  for (int attempt = 0; attempt < 11; ++attempt) {
    result = add();
    if (result == win::ERROR_BUSY) ScaledSleep(20000);
    else if (result == win::ERROR_NETWORK_UNREACHABLE) ScaledSleep(1000);
    else if (result == win::ERROR_NO_NETWORK) ScaledSleep(2000);
    else break;
    if (attempt == 10) break;
  }
  // Windows refuses a second connection to a server under another user name. On Yes the share's
  // connection is dropped, then, if that is not enough, the one to the server itself, with a new
  // attempt after each. On No, which is also the answer without an owner, the work goes on over
  // what is connected; any other answer leaves the conflict as a failed connection.
  if (result == win::ERROR_SESSION_CREDENTIAL_CONFLICT) {
    DWORD answer = kAnswerNo;
    if (with_owner) {
      WCHAR question[1024];
      LoadFetchString(328, question, 1024);
      answer = ShowMessageText(ReplaceFirst(question, u"%s", remote).c_str(), 35, 2, kAnswerNo,
                               Owner().client_process_id.load());
    }
    if (answer == kAnswerYes) {
      win::WNetCancelConnection2W(remote.c_str(), 0, win::TRUE);
      result = add();
      if (result == win::ERROR_SESSION_CREDENTIAL_CONFLICT) {
        win::WNetCancelConnection2W(server.c_str(), 0, win::TRUE);
        result = add();
      }
    } else if (answer == kAnswerNo) {
      result = 0;
    }
  }
  // Keeps the Windows code itself, because the return value below merges many codes into a few;
  // CopyFromShare puts it into its message.
  Owner().last_error_code.store(result);
  switch (result) {
    case 0:
      if (connected) CopyBounded(connected, remote.c_str(), connected_capacity);
      return 0;
    // These codes count as refused credentials, which lets RunTransfer ask for new ones.
    case 5: case 86: case 259: case 1312: case 1317: case 1326: return kRunServerAuthFailed;
    case win::ERROR_EXTENDED_ERROR:
      if (with_owner) {
        // For this error the text comes from the network provider and is fetched separately;
        // without an owner nothing is shown.
        DWORD code = 0;
        WCHAR error_text[1024], provider[1024];
        if (win::WNetGetLastErrorW(&code, error_text, 1024, provider, 1024) == 0) {
          std::u16string message = std::u16string(provider) + u": " + error_text;
          ShowMessageText(message.c_str(), 0, 8, kAnswerOk, Owner().client_process_id.load());
        }
      }
      return kRunConnectFailed;
    case win::ERROR_NO_NETWORK: return kRunNoNetwork;
    default: return kRunConnectFailed;
  }
}

// Reads the whole source into memory, disconnects, and only then creates the target, so a source
// that cannot be read leaves an existing target untouched.
DWORD CopyFromShare(CTransferSession* session, const WCHAR* source, const WCHAR* user, const WCHAR* password,
                    const WCHAR* target) {
  // Copies run as the service: shares are folders mounted for it, so
  // `LanUserType` changes no identity here.
  WCHAR connected[1024] = {};
  if (source[0] == u'\\' && source[1] == u'\\') {
    DWORD result = ConnectShare(source, user, password, true, connected, 1024);
    // Off the NT platform a refusal is tried again without credentials; if that is refused too,
    // the copy goes on and opening the file decides.
    if (!IsNtPlatform() && result == kRunServerAuthFailed) {
      ScaledSleep(1000);
      result = ConnectShare(source, nullptr, nullptr, true, connected, 1024);
      if (result == kRunServerAuthFailed) result = 0;
    }
    if (result == kRunNoNetwork) return result;
    if (result != 0) {
      WCHAR line[1024];
      LoadFetchString(336, line, 1024);
      std::u16string text = ReplaceFirst(ReplaceFirst(line, u"%s", u"MapNetworkDrive"), u"%s", u"");
      text = ReplaceFirst(text, u"%i", win::WideFromUtf8(std::to_string(Owner().last_error_code.load()).c_str()));
      ShowMessageText(text.c_str(), 0, 17, kAnswerOk, 0);
      return result;
    }
  }
  auto disconnect = [&] {
    // connected is filled only when ConnectShare succeeded on a share, so drive paths never reach
    // the cancel call.
    if (connected[0] && session->settings.DisconnectLan) win::WNetCancelConnection2W(connected, 0, win::TRUE);
  };
  HANDLE file = OpenFileRetry(source, win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                              win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL);
  if (file == win::INVALID_HANDLE_VALUE) {
    // Read before disconnecting, since the calls made there can replace the thread's last error.
    DWORD error = win::GetLastError();
    disconnect();
    if (error == win::ERROR_FILE_NOT_FOUND || error == win::ERROR_PATH_NOT_FOUND) return kRunNotFound;
    // Reported as refused credentials, so that RunTransfer asks for others and tries again.
    if (error == win::ERROR_ACCESS_DENIED) return kRunServerAuthFailed;
    return kRunHttpFailed;
  }
  DWORD size = win::GetFileSize(file, nullptr);
  std::unique_ptr<std::uint8_t[]> bytes;
  DWORD got = 0;
  bool read = false;
  // 0xFFFFFFFF is how GetFileSize reports failure. An empty file is not read either, and both end
  // as kRunReadFailed below.
  if (size != 0xFFFFFFFFu && size > 0) {
    bytes.reset(new (std::nothrow) std::uint8_t[size]);
    read = bytes && win::ReadFile(file, bytes.get(), size, &got, nullptr);
  }
  win::CloseHandle(file);
  ReportProgress(session, got, static_cast<std::int32_t>(size));
  disconnect();
  if (size == 0 || size == 0xFFFFFFFFu || !bytes || !read || got < size) return kRunReadFailed;
  // A negative expected size means it is not known. A larger file is refused before the target is
  // touched; a smaller one passes this test.
  if (session->expected_size >= 0 && size > static_cast<std::uint32_t>(session->expected_size)) return kRunDamaged;
  HANDLE out = CreateFileWithDirs(target, win::GENERIC_WRITE, 0, win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL);
  if (out == win::INVALID_HANDLE_VALUE) return kRunWriteFailed;
  DWORD written = 0;
  bool ok = win::WriteFile(out, bytes.get(), size, &written, nullptr) && written == size;
  win::CloseHandle(out);
  ReportProgress(session, got, static_cast<std::int32_t>(size));
  if (!ok) {
    // A partly written target is removed so that nobody takes it for a complete file.
    DeleteFileRetry(target);
    return kRunWriteFailed;
  }
  return kRunDone;
}

// Writes both texts, for which the buffers need room for 64 characters. 1048576 bytes done in 10
// seconds with 2097152 left give 2097152 * 10 / 1048576 = 20 seconds, shown as 00:00:20. With no
// time or no bytes yet both texts stay empty, which also avoids dividing by zero.
void SpeedAndTimeLeftTexts(std::uint64_t done, std::uint64_t left, std::uint32_t seconds, WCHAR* speed,
                           WCHAR* time_left) {
  speed[0] = time_left[0] = 0;
  if (seconds == 0 || done == 0) return;
  // In 64 bits, so that large downloads keep their texts.
  std::uint64_t remaining = left * seconds / done;
  char text[64];
  std::snprintf(text, sizeof(text), "%02d:%02d:%02d", static_cast<int>(remaining / 3600),
                static_cast<int>((remaining / 60) % 60), static_cast<int>(remaining % 60));
  CopyBounded(time_left, win::WideFromUtf8(text).c_str(), 64);
  // The rate in thousandths of a byte per second, so that slow transfers keep some precision in
  // whole numbers. 1048576 bytes in 10 seconds give 104857600, shown as 100.00 KB/sec.
  std::uint64_t v = done * 1000 / seconds;
  if (v <= 10240) std::snprintf(text, sizeof(text), "%i Bytes/sec", static_cast<int>(v >> 10));
  else std::snprintf(text, sizeof(text), "%.2f KB/sec", static_cast<double>(v) / 1048576.0);
  CopyBounded(speed, win::WideFromUtf8(text).c_str(), 64);
}

void FormatSpeedAndTimeLeft(CTransferSession* session, std::uint32_t bytes, std::int32_t expected_size) {
  std::uint32_t t = (win::GetTickCount() - session->run_start_tick) / 1000;
  // The texts change at most once per elapsed second, however often progress is reported, and not
  // at all while the size is unknown.
  if (expected_size == -1 || bytes == 0 || t == g_last_second.load()) return;
  g_last_second.store(t);
  WCHAR speed[64], time_left[64];
  std::uint64_t done = static_cast<std::uint64_t>(session->done_before) + bytes;
  std::uint64_t total = static_cast<std::uint32_t>(session->run_total);
  // More bytes than announced give 0 left; the unsigned subtraction would otherwise wrap to a huge
  // time.
  SpeedAndTimeLeftTexts(done, total > done ? total - done : 0, t, speed, time_left);
  SendStatusText(-1, nullptr, -1, nullptr, nullptr, nullptr, speed, time_left);
}

// Called with the bytes of the current file so far. Returns the abort flag, so a copying loop can
// stop on a nonzero result.
std::uint32_t ReportProgress(CTransferSession* session, std::uint32_t bytes, std::int32_t expected_size) {
  FormatSpeedAndTimeLeft(session, bytes, expected_size);
  // The clock starts at a run's first report and not in SetProgressTotal, so time spent before any
  // data arrives does not lower the speed.
  if (session->new_run) {
    session->new_run = 0;
    session->run_start_tick = win::GetTickCount();
    session->done_before = 0;
    session->current_size = 0;
  }
  if (session->new_transfer) {
    session->new_transfer = 0;
    // Adds the previous file's size to what the run has done. With files of 100 KB and 50 KB, the
    // second one's reports start from 100 KB.
    session->done_before += session->current_size;
    session->transfer_start_tick = win::GetTickCount();
    session->current_size = expected_size == -1 ? 0 : static_cast<std::uint32_t>(expected_size);
  }
  std::uint64_t done = static_cast<std::uint64_t>(session->done_before) + bytes;
  char text[64];
  // Without a known total the text shows the amount alone, which also keeps a total of 0 out of
  // the division. 512000 of 1024000 bytes read as 500 KB / 1000 KB (50%).
  if (expected_size == -1 || session->run_total == -1 || session->run_total == 0)
    std::snprintf(text, sizeof(text), "%d KB", static_cast<int>(done >> 10));
  else
    std::snprintf(text, sizeof(text), "%d KB / %d KB (%d%%)", static_cast<int>(done >> 10),
                  static_cast<int>(session->run_total / 1024),
                  static_cast<int>(done * 100 / static_cast<std::uint32_t>(session->run_total)));
  SendStatusText(3, nullptr, -1, nullptr, nullptr, win::WideFromUtf8(text).c_str(), nullptr, nullptr);
  return session->abort.load();
}

void SetProgressTotal(CTransferSession* session, std::int32_t total) {
  session->run_total = total;
  // Only flags the new run; the next ReportProgress sets the start time.
  session->new_run = 1;
  session->done_before = 0;
  session->current_size = 0;
}

void CopySettingsToSession(CTransferSession* session, const UpdaterSettings& settings) {
  session->settings = settings;
  // An earlier abort is cleared here and not in RunTransfer, so settings have to be copied before
  // a run starts and not while an abort may be pending.
  session->abort.store(0);
  // The bound of a body whose size nothing states: `MaxDownloadSize` of
  // the module key, in bytes.
  session->download_limit = kDefaultDownloadLimit;
  if (win::HKEY key = OpenModuleKey(false)) {
    DWORD limit = 0;
    // A stored 0 counts as not set and leaves the default limit.
    if (ReadRegistryDword(key, u"MaxDownloadSize", &limit) && limit) session->download_limit = limit;
    win::RegCloseKey(key);
  }
}

void ClearTransferSession(CTransferSession* session) {
  session->signature_waived = 0;
  SendStatusText(-1, nullptr, -1, nullptr, nullptr, u"", u"", u"");
}

void AbortTransferSession(CTransferSession* session) {
  // The flag has to be set before the socket is closed: the transfer that then fails finds it and
  // reports an abort instead of a network error.
  session->abort.store(1);
  CloseSocket(session);
}

// Tries up to five times with 300 ms between, 1.2 seconds at full scale. The attributes are reset
// first because Windows does not delete a read-only file. A missing file returns false, so false
// does not prove that the file is still there.
bool DeleteFileRetry(const WCHAR* path) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    win::SetFileAttributesW(path, win::FILE_ATTRIBUTE_NORMAL);
    if (win::DeleteFileW(path)) return true;
    DWORD error = win::GetLastError();
    // A file that is not there is gone already.
    if (error == win::ERROR_FILE_NOT_FOUND || error == win::ERROR_PATH_NOT_FOUND) return false;
    if (attempt < 4) ScaledSleep(300);
  }
  return false;
}

// Waits only for a sharing violation, up to six attempts; other errors return at once. No sleep
// follows the last attempt, so the caller can still read its error with GetLastError.
HANDLE OpenFileRetry(const WCHAR* path, DWORD access, DWORD share, DWORD disposition, DWORD attributes) {
  HANDLE file = win::INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 6; ++attempt) {
    file = win::CreateFileW(path, access, share, nullptr, disposition, attributes, 0);
    if (file != win::INVALID_HANDLE_VALUE || win::GetLastError() != win::ERROR_SHARING_VIOLATION) break;
    if (attempt < 5) ScaledSleep(300);
  }
  return file;
}

// Creates the missing folders only after the first attempt reports a missing path, then tries once
// more; any other error goes back to the caller as it is.
HANDLE CreateFileWithDirs(const WCHAR* path, DWORD access, DWORD share, DWORD disposition, DWORD attributes) {
  HANDLE file = win::CreateFileW(path, access, share, nullptr, disposition, attributes, 0);
  if (file != win::INVALID_HANDLE_VALUE || win::GetLastError() != win::ERROR_PATH_NOT_FOUND) return file;
  std::u16string folder(path);
  std::size_t slash = folder.find_last_of(u"\\/");
  if (slash == std::u16string::npos) return file;
  folder.resize(slash);
  CreateDirectoryPath(folder.c_str());
  return win::CreateFileW(path, access, share, nullptr, disposition, attributes, 0);
}

bool CopyFileRetry(const WCHAR* source, const WCHAR* target) {
  // CopyFileW does not overwrite a read-only target, so its attributes are cleared first.
  win::SetFileAttributesW(target, win::FILE_ATTRIBUTE_NORMAL);
  for (int attempt = 0; attempt < 30; ++attempt) {
    if (win::CopyFileW(source, target, win::FALSE)) return true;
    DWORD error = win::GetLastError();
    // A missing target folder is created and the copy tried again without a wait. Sharing
    // violations wait 300 ms each, at most 30 times or 9 seconds at full scale; any other error
    // ends the copy.
    if (error == win::ERROR_PATH_NOT_FOUND) {
      std::u16string folder(target);
      std::size_t slash = folder.find_last_of(u"\\/");
      if (slash == std::u16string::npos) return false;
      folder.resize(slash);
      CreateDirectoryPath(folder.c_str());
    } else if (error == win::ERROR_SHARING_VIOLATION) {
      ScaledSleep(300);
    } else {
      return false;
    }
  }
  return false;
}

// Fills the pattern's %04X with a random number, 175 becoming 00AF, until a file of that name can
// be created. The empty file stays behind to hold the name for the caller; after 32 failures the
// result is false and out is unchanged.
bool CreateUniqueFile(const WCHAR* pattern, WCHAR* out, int capacity) {
  for (int attempt = 0; attempt < 32; ++attempt) {
    char digits[8];
    std::snprintf(digits, sizeof(digits), "%04X", static_cast<unsigned>(win::rand() & 0xFFFF));
    std::u16string name = ReplaceFirst(pattern, u"%04X", win::WideFromUtf8(digits));
    // The pattern is written as for printf, where a doubled percent sign stands for one; this
    // handles the first such pair.
    name = ReplaceFirst(name, u"%%", u"%");
    // CREATE_NEW fails if the name exists, so checking and claiming it are one step and two
    // callers cannot get the same file.
    HANDLE file = win::CreateFileW(name.c_str(), win::GENERIC_READ,
                                   win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE, nullptr,
                                   win::CREATE_NEW, win::FILE_ATTRIBUTE_NORMAL, 0);
    if (file == win::INVALID_HANDLE_VALUE) continue;
    win::CloseHandle(file);
    CopyBounded(out, name.c_str(), capacity);
    return true;
  }
  return false;
}

}  // namespace orvex::fetch
