// WinSock 1.1 over Linux sockets: TCP over IPv4, the Windows fd_set and
// error numbers, 32-bit socket handles.
//
// Every Linux descriptor is non-blocking underneath; a socket in blocking
// mode waits in poll() beside a wake-up descriptor of its own, so that
// closesocket() from another thread ends a blocked select(), connect(),
// send() or recv() at once (WSAEINTR, as a cancelled blocking call). The
// descriptor itself is closed only when the last call using it returns, so
// a closed handle never reaches a descriptor that was reused meanwhile; a
// handle, once closed, answers WSAENOTSOCK.
//
// Name lookups read the hosts file of the Windows folder
// ("system32\drivers\etc\hosts") first, then the system's resolver; tests
// can turn the resolver off so that no query leaves the machine.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

namespace win {

using SOCKET = std::uint32_t;
using u_short = std::uint16_t;
using u_int = std::uint32_t;
using u_long = std::uint32_t;  // 32 bits, as Windows' long

constexpr SOCKET INVALID_SOCKET = 0xFFFFFFFFu;
constexpr int SOCKET_ERROR = -1;

constexpr int AF_INET = 2;
constexpr int SOCK_STREAM = 1;
constexpr int IPPROTO_TCP = 6;
constexpr u_long INADDR_ANY = 0;
constexpr u_long INADDR_NONE = 0xFFFFFFFFu;

// The Windows values; Linux headers define macros of these names with other
// values, so a file that includes <sys/ioctl.h> uses the WSA_ forms.
constexpr long WSA_FIONBIO = static_cast<long>(0x8004667Eu);
constexpr long WSA_FIONREAD = 0x4004667F;
#ifndef FIONBIO
constexpr long FIONBIO = WSA_FIONBIO;
constexpr long FIONREAD = WSA_FIONREAD;
#endif

constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

constexpr int WSAEINTR = 10004;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_DATA = 11004;

// Windows' FD_SETSIZE (glibc's macro of that name is 1024).
constexpr int kFdSetSize = 64;

// The Windows set: a count and an array of handles, not a bit mask.
struct fd_set {
  u_int fd_count;
  SOCKET fd_array[kFdSetSize];
};
static_assert(sizeof(fd_set) == 4 + 4 * kFdSetSize);

// FD_ZERO, FD_SET, FD_CLR, FD_ISSET (glibc keeps those names as macros).
inline void FdZero(fd_set* set) { set->fd_count = 0; }
void FdSet(SOCKET socket, fd_set* set);
void FdClr(SOCKET socket, fd_set* set);
bool FdIsSet(SOCKET socket, const fd_set* set);

// Windows' timeval: two 32-bit longs.
struct timeval {
  std::int32_t tv_sec;
  std::int32_t tv_usec;
};

struct in_addr {
  u_long s_addr;
};

struct sockaddr {
  u_short sa_family;
  char sa_data[14];
};
static_assert(sizeof(sockaddr) == 16);

struct sockaddr_in {
  std::int16_t sin_family;
  u_short sin_port;
  in_addr sin_addr;
  char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);

// Stays in the process, so its pointers are native.
struct hostent {
  char* h_name;
  char** h_aliases;
  std::int16_t h_addrtype;
  std::int16_t h_length;
  char** h_addr_list;
};

constexpr int WSADESCRIPTION_LEN = 256;
constexpr int WSASYS_STATUS_LEN = 128;

// The field order of the platform's 64-bit record, where the vendor
// pointer comes before the texts; the 32-bit record keeps the old order.
struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
#if UINTPTR_MAX > 0xFFFFFFFFu
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
#else
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
#endif
};
static_assert(sizeof(WSADATA) == (sizeof(void*) == 8 ? 408 : 400));

constexpr WORD MakeWord(BYTE low, BYTE high) { return static_cast<WORD>(low | (high << 8)); }

// Versions 1.0 to 2.2; the answer carries the version asked for (at most
// 2.2). Every call below fails with WSANOTINITIALISED until it succeeded.
int WSAStartup(WORD version_requested, WSADATA* data);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int error);

SOCKET socket(int af, int type, int protocol);
int closesocket(SOCKET socket);
int ioctlsocket(SOCKET socket, long command, u_long* argument);
int connect(SOCKET socket, const sockaddr* name, int name_length);
int bind(SOCKET socket, const sockaddr* name, int name_length);
int listen(SOCKET socket, int backlog);
SOCKET accept(SOCKET socket, sockaddr* address, int* address_length);
int getsockname(SOCKET socket, sockaddr* name, int* name_length);
// `nfds` is ignored, as on Windows. A null timeout waits without limit.
// A connect in progress counts as writable once it succeeded and as an
// exception once it failed.
int select(int nfds, fd_set* read_set, fd_set* write_set, fd_set* except_set, const timeval* timeout);
int send(SOCKET socket, const char* buffer, int length, int flags);
int recv(SOCKET socket, char* buffer, int length, int flags);
int shutdown(SOCKET socket, int how);

// Dotted IPv4 text to the address in network order; INADDR_NONE when it is
// not one.
u_long inet_addr(const char* text);
// One answer per thread, valid until the thread's next lookup; null with
// WSAHOST_NOT_FOUND when neither the hosts file nor the resolver knows it.
hostent* gethostbyname(const char* name);

inline u_short htons(u_short value) { return static_cast<u_short>((value << 8) | (value >> 8)); }
inline u_short ntohs(u_short value) { return htons(value); }
inline u_long htonl(u_long value) { return __builtin_bswap32(value); }
inline u_long ntohl(u_long value) { return htonl(value); }

// Off: names the hosts file does not hold are not found, and no query is
// sent. On by default.
void SetSystemResolverForTesting(bool on);

}  // namespace win
