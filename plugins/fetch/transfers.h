// Transfers: every file the update module fetches goes through one
// session that classifies its URL, fetches it over HTTP or copies it from
// a folder or share, reports progress into the status text and, for
// packages, checks what arrived.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/winsock.h"
#include "platform/wintypes.h"
#include "plugins/fetch/fetch_host.h"
#include "plugins/fetch/updater_settings.h"

namespace orvex::fetch {

using win::HANDLE;

constexpr DWORD kUrlFtp = 1;
constexpr DWORD kUrlHttp = 3;
constexpr DWORD kUrlFile = 4097;

// A body with neither Content-Length nor an expected size may grow to
// this many bytes, unless the module key's `MaxDownloadSize` says
// otherwise (CopySettingsToSession reads it).
constexpr std::uint64_t kDefaultDownloadLimit = 256ull << 20;

struct CTransferSession {
  std::int32_t run_total = -1;
  std::uint32_t done_before = 0;
  std::uint32_t current_size = 0;
  std::uint32_t run_start_tick = 0;
  std::uint32_t transfer_start_tick = 0;
  std::atomic<std::uint32_t> abort{0};
  std::uint32_t new_transfer = 1;
  std::uint32_t new_run = 1;
  WCHAR user_name[256] = {};
  WCHAR password[256] = {};
  // Where the credentials above may go: the host they came with. Others get
  // none, so a version file cannot send them elsewhere.
  WCHAR credential_host[256] = {};
  const WCHAR* host = nullptr;
  const WCHAR* folder = nullptr;
  const WCHAR* file_name = nullptr;
  const WCHAR* target = nullptr;
  std::uint32_t request_mode = 0;
  std::uint32_t last_result = 0;
  std::uint32_t url_kind = 0;
  std::uint8_t receive_buffer[4096] = {};
  std::int32_t expected_size = -1;
  std::atomic<win::SOCKET> socket{win::INVALID_SOCKET};
  std::uint32_t check_package = 0;
  UpdaterSettings settings = DefaultUpdaterSettings();
  std::uint32_t signature_waived = 0;
  std::uint64_t download_limit = kDefaultDownloadLimit;
};

// The session's clock for speed and time left: one value for the module.
void ResetProgressClockForTesting();

bool ClassifyUrl(const WCHAR* url, DWORD* kind, WCHAR* host, int host_capacity, WCHAR* folder, int folder_capacity,
                 WCHAR* file, int file_capacity);
// In place: a folder URL (backslashes made '/', a trailing '/'); the root
// (scheme and host, share, or drive) into `root` when given.
void MakeFolderUrl(WCHAR* url, int capacity, WCHAR* root, int root_capacity);

DWORD DownloadUrl(CTransferSession* session, const WCHAR* url, const WCHAR* target, const WCHAR* user,
                  const WCHAR* password, std::int32_t expected_size, DWORD check_package);
DWORD StartTransfer(CTransferSession* session, DWORD mode, DWORD kind, const WCHAR* host, const WCHAR* folder,
                    const WCHAR* file, const WCHAR* target, const WCHAR* user, const WCHAR* password,
                    std::int32_t expected_size, DWORD check_package);
DWORD RunTransfer(CTransferSession* session);
DWORD CopyFromShare(CTransferSession* session, const WCHAR* source, const WCHAR* user, const WCHAR* password,
                    const WCHAR* target);
// 0 connected (the remote name copied into `connected`) or nothing to
// connect; 4, 8 or 24.
DWORD ConnectShare(const WCHAR* path, const WCHAR* user, const WCHAR* password, bool with_owner, WCHAR* connected,
                   int connected_capacity);

// The abort flag (non-zero stops the transfer).
std::uint32_t ReportProgress(CTransferSession* session, std::uint32_t bytes, std::int32_t expected_size);
void SetProgressTotal(CTransferSession* session, std::int32_t total);
// "%i Bytes/sec" / "%.2f KB/sec" and "%02d:%02d:%02d" into the status.
void FormatSpeedAndTimeLeft(CTransferSession* session, std::uint32_t bytes, std::int32_t expected_size);
// The texts FormatSpeedAndTimeLeft shows for bytes done over seconds with
// `left` bytes to go; empty for 0 seconds.
void SpeedAndTimeLeftTexts(std::uint64_t done, std::uint64_t left, std::uint32_t seconds, WCHAR* speed,
                           WCHAR* time_left);

// A copy of the run's settings and the download limit; a new run is not
// aborted.
void CopySettingsToSession(CTransferSession* session, const UpdaterSettings& settings);
void ClearTransferSession(CTransferSession* session);
// From any thread: the flag, and the socket closed so its waits end.
void AbortTransferSession(CTransferSession* session);

bool DeleteFileRetry(const WCHAR* path);
HANDLE OpenFileRetry(const WCHAR* path, DWORD access, DWORD share, DWORD disposition, DWORD attributes);
HANDLE CreateFileWithDirs(const WCHAR* path, DWORD access, DWORD share, DWORD disposition, DWORD attributes);
bool CopyFileRetry(const WCHAR* source, const WCHAR* target);
bool CreateUniqueFile(const WCHAR* pattern, WCHAR* out, int capacity);
void CopyBounded(WCHAR* out, const WCHAR* text, int capacity);

// Waits of the share code and the file retries, in milliseconds, scaled
// by this factor in percent (tests shorten them).
void SetWaitScaleForTesting(std::uint32_t percent);
void ScaledSleep(DWORD milliseconds);

}  // namespace orvex::fetch
