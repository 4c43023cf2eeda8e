// The update module's HTTP/1.0 client over WinSock 1.1: one GET per file,
// optionally through a proxy, Basic or NTLM towards the server and the
// proxy, every socket wait bounded.
#pragma once

#include <cstdint>

#include "platform/winsock.h"
#include "plugins/fetch/transfers.h"

namespace orvex::fetch {

using win::SOCKET;

struct HttpReply {
  std::uint32_t status = 0;
  std::uint32_t scheme = 0;  // 1 Basic, 2 NTLM, 3 other, 0 none
  char challenge[1024] = {};
  std::uint32_t content_length = 0;
  bool has_content_length = false;
};

constexpr DWORD kSchemeBasic = 1;
constexpr DWORD kSchemeNtlm = 2;
constexpr DWORD kSchemeOther = 3;

// Socket waits in seconds (60); tests shorten them.
void SetSocketWaitSecondsForTesting(int seconds);
int SocketWaitSeconds();

DWORD HttpDownload(CTransferSession* session, DWORD mode, const WCHAR* host, const WCHAR* folder, const WCHAR* file,
                   const WCHAR* user, const WCHAR* password, const WCHAR* target, const WCHAR* proxy_host,
                   DWORD proxy_port, const WCHAR* proxy_user, const WCHAR* proxy_password);

// The request head without its final empty line, filled as the server
// sees it (exposed for tests of the head's bytes).
std::string BuildRequestHead(const char* target_prefix, const char* host, const char* folder, const char* file);

DWORD LookupAuthScheme(const char* word);

// 0, 2 (no socket), 3 (lookup failed) or 4 (connect failed).
DWORD ConnectToHost(CTransferSession* session, const char* host, std::uint16_t port);
bool ConnectWithTimeout(SOCKET socket, const win::sockaddr_in& address, int seconds);
int SendAll(SOCKET socket, const char* data, int length, int seconds);
int ReceiveSome(SOCKET socket, char* buffer, int size, int seconds);
// A line with its line feed, or capacity-1 bytes; false when the
// connection ended before the first byte or a receive failed.
bool ReadHttpLine(char* buffer, int capacity, SOCKET socket);
void CloseSocket(CTransferSession* session);

// The SSPI binding, made once: secur32.dll, else security.dll.
bool LoadSspi();

// The partner device platform's network configuration file: a variable
// naming the device's contents folder and a path below it.
extern const WCHAR kDeviceNetworkFile[];

enum class ProxyFound { kNotFound, kDisabled, kFound };
// The device's [PROXY] settings: host (a leading "http://" dropped) and port.
ProxyFound DetectDeviceProxy(WCHAR* host, int capacity, DWORD* port);
// The browser's proxy of the current user.
ProxyFound DetectIeProxy(WCHAR* host, int capacity, DWORD* port);
// For the set-up program: the device's proxy, else the browser's; a
// disabled device proxy empties the host. What was found goes into host
// and port; with nothing found they stay as they are.
void DetectSetupProxy(WCHAR* host, int capacity, DWORD* port);

}  // namespace orvex::fetch
