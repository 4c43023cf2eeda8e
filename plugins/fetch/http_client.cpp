/*
 * Fetches files with HTTP/1.0 GET requests, directly or through a proxy, and finds the proxy
 * settings to use. HttpDownload has the request sent and its reply head parsed, then copies the
 * body from the session's socket to the target. A 401 or 407 leads into Basic or NTLM
 * authorisation, which sends the request again with an added header. The session's socket and
 * abort flag are atomics, so an abort can come from another thread; failures seen while the flag
 * is set are reported as kRunAborted.
 */
#include "plugins/fetch/http_client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "common/codecs.h"
#include "common/strings.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/ini_files.h"
#include "platform/registry.h"
#include "common/registry_access.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/modules.h"
#include "platform/sspi.h"
#include "platform/system.h"
#include "platform/text.h"
#include "plugins/fetch/version_file.h"

namespace orvex::fetch {

namespace {

// Text longer than the field is cut at 1023 characters and still terminated.
void CopyBoundedAnsi(char (&field)[1024], const char* text) {
  std::size_t n = std::min<std::size_t>(std::strlen(text), sizeof(field) - 1);
  std::memcpy(field, text, n);
  field[n] = 0;
}

// Bounds each single wait for the socket, not the whole transfer: a server that sends a little
// within every 60 seconds can go on for as long as it likes.
std::atomic<int> g_wait_seconds{60};

constexpr DWORD kErrorTimeout = 1460;  // ERROR_TIMEOUT

// Entry points of the security library. LoadSspi fills them once; use them only after it has
// returned true, since until then some may be null.
struct Sspi {
  bool loaded = false;
  win::AcquireCredentialsHandleAFn acquire = nullptr;
  win::InitializeSecurityContextAFn initialize = nullptr;
  win::FreeCredentialsHandleFn free_credentials = nullptr;
  win::DeleteSecurityContextFn delete_context = nullptr;
};
Sspi g_sspi;
std::once_flag g_sspi_once;

// The session's socket, as a value.
SOCKET SocketOf(CTransferSession* s) { return s->socket.load(); }

// A failure while the transfer is being aborted is the abort.
DWORD Aborted(CTransferSession* s, DWORD result) {
  // Closing the socket from outside makes the pending call fail with an ordinary error, which this
  // turns into kRunAborted. A finished result stays kRunDone even if the flag is set.
  return result != kRunDone && s->abort.load() ? kRunAborted : result;
}

// Null gives an empty string. The buffer is sized first and then cut at its first zero, so the
// length matches the text.
std::string Ansi(const WCHAR* text, int capacity) {
  std::string out(static_cast<std::size_t>(capacity), '\0');
  WideToAnsi(text ? text : u"", out.data(), capacity);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The head without its "Connection: close" line, for the legs of an NTLM
// handshake that keep the connection.
std::string WithoutConnectionClose(const std::string& head) {
  std::string out = head;
  // The pattern takes in the line ends on both sides, so it matches the whole line only. The erase
  // leaves the second line end in place, where it now closes the preceding header.
  std::size_t at = out.find("\r\nConnection: close\r\n");
  if (at != std::string::npos) out.erase(at, std::strlen("\r\nConnection: close"));
  return out;
}

DWORD SendAndParseResponse(CTransferSession* s, const std::string& head, const char* body, HttpReply* reply,
                           bool keep_open);

// ReadHttpLine, telling a receive failure from the connection's end.
bool ReadLine(char* buffer, int capacity, SOCKET socket, bool* receive_failed) {
  // Reads byte by byte, because anything read past the blank line would be lost to the code that
  // reads the body. A line longer than the buffer comes back in pieces over several calls.
  int n = 0;
  while (n < capacity - 1) {
    char c;
    int got = ReceiveSome(socket, &c, 1, g_wait_seconds.load());
    if (got <= 0) {
      *receive_failed = got < 0;
      // When the connection ends in the middle of a line, the part already read is returned as a
      // line; false means a failure or an end with nothing read.
      if (got < 0 || n == 0) {
        buffer[0] = 0;
        return false;
      }
      break;
    }
    buffer[n++] = c;
    if (c == '\n') break;
  }
  buffer[n] = 0;
  return true;
}

// Declared ahead because the calls form a circle: this function authorises with the proxy through
// Authorize, and authorising with the server sends its request through this function again.
DWORD RequestWithProxyAuth(CTransferSession* s, const std::string& head, const char* body, HttpReply* reply,
                           const char* connect_host, std::uint16_t port, const char* proxy_user,
                           const char* proxy_password, bool keep_open);

DWORD AuthorizeBasic(CTransferSession* s, const std::string& head, const char* body, HttpReply* reply,
                     const char* connect_host, std::uint16_t port, bool for_proxy, const char* user,
                     const char* password, bool keep_open, const char* proxy_user, const char* proxy_password);

DWORD AuthorizeNtlm(CTransferSession* s, const std::string& head, const char* body, HttpReply* reply,
                    const char* connect_host, std::uint16_t port, bool for_proxy, const char* user,
                    const char* password, bool keep_open, const char* proxy_user, const char* proxy_password);

// Chooses by the scheme that the last reply asked for; `failure` is what the caller gets when that
// scheme is neither Basic nor NTLM.
DWORD Authorize(CTransferSession* s, const std::string& head, const char* body, HttpReply* reply,
                const char* connect_host, std::uint16_t port, bool for_proxy, const char* user, const char* password,
                bool keep_open, const char* proxy_user, const char* proxy_password, DWORD failure) {
  if (reply->scheme == kSchemeBasic)
    return AuthorizeBasic(s, head, body, reply, connect_host, port, for_proxy, user, password, keep_open, proxy_user,
                          proxy_password);
  if (reply->scheme == kSchemeNtlm)
    return AuthorizeNtlm(s, head, body, reply, connect_host, port, for_proxy, user, password, keep_open, proxy_user,
                         proxy_password);
  return failure;
}

// Sends one request on the socket already connected and parses the reply head. After kRunDone the
// socket stands just behind the head, ready for the body. With keep_open a 401 or 407 leaves it
// open too, which the NTLM handshake depends on.
DWORD SendAndParseResponse(CTransferSession* s, const std::string& head, const char* body, HttpReply* reply,
                           bool keep_open) {
  *reply = HttpReply{};
  // The head already ends with a line end, so this one makes the blank line that closes the
  // headers.
  std::string request = head + "\r\n";
  if (body) request += body;
  if (SendAll(SocketOf(s), request.data(), static_cast<int>(request.size()), g_wait_seconds.load()) < 0) {
    CloseSocket(s);
    return Aborted(s, kRunConnectFailed);
  }
  char line[2048];
  bool first = true;
  DWORD result = kRunDone;
  for (;;) {
    bool receive_failed = false;
    if (!ReadLine(line, sizeof(line), SocketOf(s), &receive_failed)) {
      // Silence or a broken connection before the status line is a
      // receive failure; a server that only closed sent a bad reply.
      if (first && receive_failed) {
        CloseSocket(s);
        return Aborted(s, kRunReceiveFailed);
      }
      break;
    }
    std::size_t n = std::strlen(line);
    while (n && (line[n - 1] == '\r' || line[n - 1] == '\n')) line[--n] = 0;
    if (first) {
      first = false;
      char major, minor;
      int status;
      if (std::sscanf(line, "HTTP/%c.%c %d", &major, &minor, &status) != 3) {
        CloseSocket(s);
        return Aborted(s, kRunBadStatusLine);
      }
      reply->status = static_cast<std::uint32_t>(status);
      Owner().last_error_code.store(static_cast<DWORD>(status));
      // Statuses put in `closing` end the exchange at once. 401 and 407 go into `result` instead,
      // because the headers that follow name the scheme and carry the challenge. Redirects are not
      // followed: a 302 ends as kRunNotFound.
      DWORD closing = kRunDone;
      if (status < 200 || (status >= 300 && status <= 399)) closing = kRunNotFound;
      else if (status == 401) result = kRunServerAuthFailed;
      else if (status == 403) closing = kRunForbidden;
      else if (status == 404) closing = kRunNotFound;
      else if (status == 407) result = kRunProxyAuthFailed;
      else if (status >= 400 && status <= 499) closing = kRunHttpFailed;
      else if (status >= 500) closing = kRunServerError;
      if (closing != kRunDone) {
        CloseSocket(s);
        return Aborted(s, closing);
      }
      continue;
    }
    if (n == 0) break;
    // The name part, upper-cased, then the value as sent.
    char* colon = std::strchr(line, ':');
    // Only the header name is upper-cased, so names match in any case while the value keeps its
    // own; a Base64 challenge would be ruined by the change.
    for (char* p = line; *p && p != colon; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    int length;
    char word[1024], second[1024];
    if (std::sscanf(line, "CONTENT-LENGTH: %d", &length) == 1) {
      reply->content_length = static_cast<std::uint32_t>(length);
      // A negative length counts as not given.
      reply->has_content_length = length >= 0;
    } else if (reply->status == 407 && (reply->scheme == 0 || reply->scheme == kSchemeOther) &&
               std::sscanf(line, "PROXY-AUTHENTICATE: %1023s %1023s", word, second) >= 1) {
      // Reached only while no usable scheme has been found, so when the proxy offers several, the
      // first Basic or NTLM line stays.
      reply->scheme = LookupAuthScheme(word);
      // A scheme without a second word, such as a bare "NTLM", leaves the challenge empty;
      // AuthorizeNtlm relies on that to tell an offer from a handshake reply.
      if (std::sscanf(line, "PROXY-AUTHENTICATE: %*s %1023s", second) == 1) CopyBoundedAnsi(reply->challenge, second);
      else reply->challenge[0] = 0;
    } else if (reply->status == 401 && std::sscanf(line, "WWW-AUTHENTICATE: %1023s", word) == 1) {
      reply->scheme = LookupAuthScheme(word);
      if (std::sscanf(line, "WWW-AUTHENTICATE: %*s %1023s", second) == 1) CopyBoundedAnsi(reply->challenge, second);
      else reply->challenge[0] = 0;
    }
  }
  if (first) {
    // No status line came.
    CloseSocket(s);
    return Aborted(s, kRunBadStatusLine);
  }
  if ((result == kRunServerAuthFailed || result == kRunProxyAuthFailed) && !keep_open) CloseSocket(s);
  return Aborted(s, result);
}

// Opens a new connection, sends the request and handles the proxy's 407 itself, so callers see
// kRunProxyAuthFailed only when the credentials are missing or did not help. A 401 is passed back
// for the caller to deal with. Both the proxy user and the password must be non-empty for a second
// attempt.
DWORD RequestWithProxyAuth(CTransferSession* s, const std::string& head, const char* body, HttpReply* reply,
                           const char* connect_host, std::uint16_t port, const char* proxy_user,
                           const char* proxy_password, bool keep_open) {
  DWORD result = ConnectToHost(s, connect_host, port);
  if (result != kRunDone) return Aborted(s, result);
  result = SendAndParseResponse(s, head, body, reply, keep_open);
  if (result == kRunProxyAuthFailed && proxy_user && *proxy_user && proxy_password && *proxy_password) {
    // The body of the 407 is still unread on the old connection and would be taken for the next
    // reply, so authorisation starts on a new one.
    CloseSocket(s);
    result = ConnectToHost(s, connect_host, port);
    if (result == kRunDone)
      result = Authorize(s, head, body, reply, connect_host, port, true, proxy_user, proxy_password, keep_open,
                         proxy_user, proxy_password, kRunProxyAuthFailed);
  }
  if (result != kRunDone && !keep_open) CloseSocket(s);
  return Aborted(s, result);
}

DWORD AuthorizeBasic(CTransferSession* s, const std::string& head, const char* body, HttpReply* reply,
                     const char* connect_host, std::uint16_t port, bool for_proxy, const char* user,
                     const char* password, bool keep_open, const char* proxy_user, const char* proxy_password) {
  // The same routine serves both sides; for_proxy selects the header and the result that means
  // "refused".
  const DWORD failure = for_proxy ? kRunProxyAuthFailed : kRunServerAuthFailed;
  if (!user || !*user) return failure;
  // An empty password is allowed, an empty user name is not. RequestHttp limits each to 128 bytes,
  // so the pair has at most 257 bytes and its Base64 form 344 characters, which fits the 512
  // below.
  std::string pair = std::string(user) + ":" + (password ? password : "");
  char encoded[512];
  int size = 0;
  if (!Base64Encode(pair.data(), static_cast<int>(pair.size()), encoded, sizeof(encoded), &size)) return failure;
  std::string next = head + (for_proxy ? "Proxy-Authorization: " : "Authorization: ") + "Basic " + encoded + "\r\n";
  // For the proxy, the caller has just connected, so the request goes out on that socket. For the
  // server, a fresh connection is made and a 407 on the way is answered too, with the server's
  // authorisation already part of the head.
  if (for_proxy) return SendAndParseResponse(s, next, body, reply, keep_open);
  return RequestWithProxyAuth(s, next, body, reply, connect_host, port, proxy_user, proxy_password, keep_open);
}

// Runs the handshake in two requests on one connection: the first carries the opening token, the
// refusal brings the challenge, and the second carries the answer computed from it. After the
// credentials are acquired, each way out has to call `release`, and the failures in mid-handshake
// also close the socket, since its state is of no use to another request.
DWORD AuthorizeNtlm(CTransferSession* s, const std::string& head, const char* body, HttpReply* reply,
                    const char* connect_host, std::uint16_t port, bool for_proxy, const char* user,
                    const char* password, bool keep_open, const char* proxy_user, const char* proxy_password) {
  const DWORD failure = for_proxy ? kRunProxyAuthFailed : kRunServerAuthFailed;
  if (!LoadSspi()) return failure;
  // "domain\user" or "domain/user"; without one the domain is empty.
  std::string text = user ? user : "";
  std::replace(text.begin(), text.end(), '/', '\\');
  std::string domain, name = text;
  // "CORP/anna" has become "CORP\anna" by now and splits into the domain "CORP" and the name
  // "anna".
  if (std::size_t slash = text.find('\\'); slash != std::string::npos) {
    domain = text.substr(0, slash);
    name = text.substr(slash + 1);
  }
  std::string secret = password ? password : "";
  // Holds pointers into name, domain and secret, not copies, so these strings must stay unchanged
  // while the record is in use.
  win::SEC_WINNT_AUTH_IDENTITY_A identity{
      reinterpret_cast<unsigned char*>(name.data()),   static_cast<win::ULONG>(name.size()),
      reinterpret_cast<unsigned char*>(domain.data()), static_cast<win::ULONG>(domain.size()),
      reinterpret_cast<unsigned char*>(secret.data()), static_cast<win::ULONG>(secret.size()),
      win::SEC_WINNT_AUTH_IDENTITY_ANSI};
  char package[] = "NTLM";
  win::CredHandle credentials;
  win::TimeStamp expiry;
  if (g_sspi.acquire(nullptr, package, win::SECPKG_CRED_OUTBOUND, nullptr, &identity, nullptr, nullptr, &credentials,
                     &expiry) != win::SEC_E_OK)
    return failure;
  std::string target = connect_host;
  std::uint8_t token[512];
  // cbBuffer works both ways: it goes in as the room in token and comes back as the length of the
  // token written.
  win::SecBuffer out_buffer{sizeof(token), win::SECBUFFER_TOKEN, token};
  win::SecBufferDesc out{win::SECBUFFER_VERSION, 1, &out_buffer};
  win::CtxtHandle context{};
  bool have_context = false;
  win::ULONG attributes = 0;
  // The context is deleted only if one was made, and before the credentials it was built on.
  auto release = [&] {
    if (have_context) g_sspi.delete_context(&context);
    g_sspi.free_credentials(&credentials);
  };
  // No delegation: the proxy or server gets no right to act as the user.
  win::SECURITY_STATUS status = g_sspi.initialize(&credentials, nullptr, target.data(), 0, 0,
                                                  win::SECURITY_NATIVE_DREP, nullptr, 0, &context, &out,
                                                  &attributes, &expiry);
  have_context = status == win::SEC_I_CONTINUE_NEEDED || status == win::SEC_E_OK;
  // The first step has to ask for a reply from the other side; even SEC_E_OK is a failure here, as
  // it would leave no challenge to wait for.
  if (status != win::SEC_I_CONTINUE_NEEDED) {
    release();
    return failure;
  }
  // Encodes whatever token holds at the time of the call, so call it after the step that produced
  // the token. 512 token bytes make 684 characters, within the 1024.
  auto leg = [&](const char* connection) {
    char encoded[1024];
    int size = 0;
    Base64Encode(token, static_cast<int>(out_buffer.cbBuffer), encoded, sizeof(encoded), &size);
    return std::string(for_proxy ? "Proxy-Authorization: NTLM " : "Authorization: NTLM ") + encoded + "\r\n" +
           (for_proxy ? "Proxy-Connection: " : "Connection: ") + connection + "\r\n";
  };
  // Every leg keeps the one connection: the handshake belongs to it.
  std::string first = WithoutConnectionClose(head) + leg("Keep-Alive");
  // The proxy leg uses the socket the caller connected. The server leg needs a new connection, and
  // if a proxy in between demands its own authorisation, that happens inside this call. Both pass
  // keep_open as true, so the refusal with the challenge leaves the socket usable.
  DWORD answer = for_proxy ? SendAndParseResponse(s, first, body, reply, true)
                           : RequestWithProxyAuth(s, first, body, reply, connect_host, port, proxy_user,
                                                  proxy_password, true);
  // The handshake goes on only if the same side refused again and sent an NTLM challenge. Another
  // outcome, success included, is final.
  if (answer != failure || reply->scheme != kSchemeNtlm || !reply->challenge[0]) {
    release();
    // A leg answered 200 keeps its socket: the body follows on it.
    if (answer != kRunDone) CloseSocket(s);
    return Aborted(s, answer);
  }
  // The 401/407 body comes first on the connection.
  std::uint32_t left = reply->content_length;
  char drop[2536];
  // Exactly the announced number of bytes is read and dropped; leftovers would be read as the
  // status line of the next reply. Without a Content-Length nothing is dropped.
  while (left > 0) {
    int n = ReceiveSome(SocketOf(s), drop, static_cast<int>(std::min<std::uint32_t>(left, sizeof(drop))),
                        g_wait_seconds.load());
    if (n <= 0) {
      release();
      CloseSocket(s);
      return Aborted(s, kRunReceiveFailed);
    }
    left -= static_cast<std::uint32_t>(n);
  }
  std::uint8_t challenge[512];
  int challenge_size = 0;
  if (!Base64Decode(reply->challenge, -1, challenge, sizeof(challenge), &challenge_size)) {
    release();
    CloseSocket(s);
    return failure;
  }
  win::SecBuffer in_buffer{static_cast<win::ULONG>(challenge_size), win::SECBUFFER_TOKEN, challenge};
  win::SecBufferDesc in{win::SECBUFFER_VERSION, 1, &in_buffer};
  // The first step left its token's length here; without the reset the second step would see a
  // buffer of only that size.
  out_buffer.cbBuffer = sizeof(token);
  status = g_sspi.initialize(&credentials, &context, target.data(), 0, 0, win::SECURITY_NATIVE_DREP, &in, 0, &context,
                             &out, &attributes, &expiry);
  if (status != win::SEC_E_OK) {
    release();
    CloseSocket(s);
    return failure;
  }
  // The server leg adds its own Connection line, so the one in the head has to go. The proxy leg
  // adds Proxy-Connection instead, and the head keeps its "Connection: close".
  std::string last = (for_proxy ? head : WithoutConnectionClose(head)) + leg("Close");
  // Sent directly on the open socket: going through RequestWithProxyAuth would reconnect and lose
  // the handshake.
  answer = SendAndParseResponse(s, last, body, reply, keep_open);
  release();
  return Aborted(s, answer);
}

// The host text's port: "h:8080" gives 8080 and "h"; a ':' without a
// number stays in the host.
std::uint16_t SplitPort(std::string* host) {
  std::size_t colon = host->find(':');
  // Port 80 also applies to "h:", whose colon then stays in the host name.
  if (colon == std::string::npos) return 80;
  const char* digits = host->c_str() + colon + 1;
  if (!std::isdigit(static_cast<unsigned char>(*digits))) return 80;
  unsigned port = static_cast<unsigned>(std::strtoul(digits, nullptr, 10));
  host->resize(colon);
  return static_cast<std::uint16_t>(port);
}

// Sends the first attempt without the server's credentials and adds them only after a 401. On
// kRunDone the socket is left open for the body.
DWORD RequestHttp(CTransferSession* s, DWORD, const WCHAR* host, const WCHAR* folder, const WCHAR* file,
                  const WCHAR* user, const WCHAR* password, const WCHAR* proxy_host, DWORD proxy_port,
                  const WCHAR* proxy_user, const WCHAR* proxy_password, HttpReply* reply) {
  std::string h = Ansi(host, 260), f = Ansi(folder, 260), n = Ansi(file, 260);
  std::string u = Ansi(user, 128), p = Ansi(password, 128);
  std::string ph = Ansi(proxy_host, 260), pu = Ansi(proxy_user, 128), pp = Ansi(proxy_password, 128);
  std::string connect_host;
  std::uint16_t port;
  std::string head;
  if (proxy_host && *proxy_host) {
    connect_host = ph;
    port = static_cast<std::uint16_t>(proxy_port);
    // A proxy needs the full URL in the request line, so the prefix is given here; a direct
    // request names only folder and file.
    head = BuildRequestHead("http://", h.c_str(), f.c_str(), n.c_str());
  } else {
    connect_host = h;
    // Only the copy used for connecting loses its port. For "h:8080" the Host header, built from
    // h, still says "h:8080".
    port = SplitPort(&connect_host);
    head = BuildRequestHead("", h.c_str(), f.c_str(), n.c_str());
  }
  DWORD result =
      RequestWithProxyAuth(s, head, nullptr, reply, connect_host.c_str(), port, pu.c_str(), pp.c_str(), false);
  // The password may be empty but not null, and an empty user name means no attempt.
  if (result == kRunServerAuthFailed && !u.empty() && user && password) {
    result = Authorize(s, head, nullptr, reply, connect_host.c_str(), port, false, u.c_str(), p.c_str(), false,
                       pu.c_str(), pp.c_str(), kRunServerAuthFailed);
  }
  return Aborted(s, result);
}

}  // namespace

// Zero or a negative number restores the default of 60 seconds.
void SetSocketWaitSecondsForTesting(int seconds) { g_wait_seconds.store(seconds > 0 ? seconds : 60); }
int SocketWaitSeconds() { return g_wait_seconds.load(); }

// The head ends after its last header without the blank line, so authorisation headers can be
// appended; SendAndParseResponse closes it.
std::string BuildRequestHead(const char* target_prefix, const char* host, const char* folder, const char* file) {
  win::OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  // When the extended record is refused, the plain one supplies the version, and the service pack
  // numbers stay 0 from the reset.
  if (!win::GetVersionExW(&version)) {
    version = {};
    win::OSVERSIONINFOW plain{};
    plain.dwOSVersionInfoSize = sizeof(plain);
    win::GetVersionExW(&plain);
    version.dwMajorVersion = plain.dwMajorVersion;
    version.dwMinorVersion = plain.dwMinorVersion;
    version.dwBuildNumber = plain.dwBuildNumber;
    version.dwPlatformId = plain.dwPlatformId;
  }
  UpdateOwner& owner = Owner();
  // Of the low 24 bits, the upper 16 are split by 1000 and the lowest byte stands alone: 0x1B5D14
  // has 0x1B5D = 7005 and 0x14 = 20, and prints as 7.5.20.
  const std::uint32_t b = owner.base_build.load();
  const bool nt = version.dwPlatformId == win::VER_PLATFORM_WIN32_NT;
  // One byte more than the field, so a tail that fills all 128 bytes still ends with a zero.
  char tail[129] = {};
  std::memcpy(tail, owner.user_agent_tail, 128);
  char text[4096];
  std::snprintf(text, sizeof(text),
                "GET %s%s%s%s HTTP/1.0\r\n"
                "Accept: */*\r\n"
                "User-Agent: ORVEX Update (Windows; U; 32bit; VDB %d; BPC %d.%d.%d; OS: %d.%d.%d SP %d.%d %s%s%s)\r\n"
                "Host: %s\r\n"
                "Connection: close\r\n"
                "X-ORVEX-Mode: passive\r\n"
                "Pragma: no-cache\r\n"
                "Cache-Control: no-cache\r\n",
                target_prefix, *target_prefix ? host : "", folder, file,
                static_cast<int>(owner.database_version.load()), static_cast<int>(((b & 0xFFFFFF) >> 8) / 1000),
                static_cast<int>(((b & 0xFFFFFF) >> 8) % 1000), static_cast<int>(b & 0xFF),
                static_cast<int>(version.dwMajorVersion), static_cast<int>(version.dwMinorVersion),
                static_cast<int>(version.dwBuildNumber), version.wServicePackMajor, version.wServicePackMinor,
                nt ? "NT" : "9x", IsMirrorEnabled() ? "; Mirror" : "", tail, host);
  return text;
}

DWORD LookupAuthScheme(const char* word) {
  // Compares only the scheme's own letters, in any case. A shorter word stops at its terminator,
  // which differs from the letter expected, so nothing beyond it is read.
  auto starts = [&](const char* scheme) {
    std::size_t n = std::strlen(scheme);
    for (std::size_t i = 0; i < n; ++i)
      if (std::toupper(static_cast<unsigned char>(word[i])) != scheme[i]) return false;
    return true;
  };
  if (starts("BASIC")) return kSchemeBasic;
  if (starts("NTLM")) return kSchemeNtlm;
  return kSchemeOther;
}

// Replaces the session's connection. The socket is stored in the session before the lookup and the
// connect, so an abort can close it during either.
DWORD ConnectToHost(CTransferSession* s, const char* host, std::uint16_t port) {
  CloseSocket(s);
  if (s->abort.load()) return kRunAborted;
  SOCKET socket = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
  if (socket == win::INVALID_SOCKET) return kRunNoSocket;
  s->socket.store(socket);
  // An abort that came before the socket was stored found nothing to close.
  if (s->abort.load()) {
    CloseSocket(s);
    return kRunAborted;
  }
  win::sockaddr_in address{};
  address.sin_family = win::AF_INET;
  address.sin_port = win::htons(port);
  address.sin_addr.s_addr = win::inet_addr(host);
  // Not a dotted address, so the name is looked up.
  if (address.sin_addr.s_addr == win::INADDR_NONE) {
    win::hostent* entry = win::gethostbyname(host);
    if (!entry) {
      Owner().last_error_code.store(static_cast<DWORD>(win::WSAGetLastError()));
      CloseSocket(s);
      return kRunLookupFailed;
    }
    // Only the first address of the lookup is tried.
    std::memcpy(&address.sin_addr.s_addr, entry->h_addr_list[0], 4);
  }
  if (!ConnectWithTimeout(socket, address, g_wait_seconds.load())) {
    CloseSocket(s);
    return Aborted(s, kRunConnectFailed);
  }
  return kRunDone;
}

// Puts the socket into non-blocking mode so that connect returns at once and select can bound the
// wait. The socket stays in that mode, which is why SendAll and ReceiveSome wait with select and
// retry on WSAEWOULDBLOCK.
bool ConnectWithTimeout(SOCKET socket, const win::sockaddr_in& address, int seconds) {
  win::u_long on = 1;
  if (win::ioctlsocket(socket, win::WSA_FIONBIO, &on) != 0) return false;
  if (win::connect(socket, reinterpret_cast<const win::sockaddr*>(&address), sizeof(address)) == 0) return true;
  if (win::WSAGetLastError() != win::WSAEWOULDBLOCK) return false;
  win::fd_set writable, failed;
  win::FdZero(&writable);
  win::FdZero(&failed);
  win::FdSet(socket, &writable);
  // Winsock reports a refused connect through this third set; watching only for writability would
  // sit out the full timeout. The final test then tells success from refusal.
  win::FdSet(socket, &failed);
  win::timeval wait{seconds, 0};
  if (win::select(0, nullptr, &writable, &failed, &wait) <= 0) return false;
  return win::FdIsSet(socket, &writable);
}

// Returns length once everything is sent, otherwise -1; a partial send is continued from where it
// stopped. The wait starts anew for each piece.
int SendAll(SOCKET socket, const char* data, int length, int seconds) {
  int sent = 0;
  while (sent < length) {
    win::fd_set writable;
    win::FdZero(&writable);
    win::FdSet(socket, &writable);
    win::timeval wait{seconds, 0};
    int ready = win::select(0, nullptr, &writable, nullptr, &wait);
    // A select that times out sets no error itself, so one is set for callers that read the last
    // error.
    if (ready == 0) win::SetLastError(kErrorTimeout);
    if (ready <= 0 || !win::FdIsSet(socket, &writable)) return -1;
    int n = win::send(socket, data + sent, length - sent, 0);
    if (n == win::SOCKET_ERROR) {
      if (win::WSAGetLastError() == win::WSAEWOULDBLOCK) continue;
      return -1;
    }
    sent += n;
  }
  return length;
}

// Returns the number of bytes read, 0 when the other side closed the connection, and -1 for an
// error or a timeout.
int ReceiveSome(SOCKET socket, char* buffer, int size, int seconds) {
  for (;;) {
    win::fd_set readable;
    win::FdZero(&readable);
    win::FdSet(socket, &readable);
    win::timeval wait{seconds, 0};
    int ready = win::select(0, &readable, nullptr, nullptr, &wait);
    if (ready < 0) return -1;
    if (ready == 0 || !win::FdIsSet(socket, &readable)) {
      win::SetLastError(kErrorTimeout);
      return -1;
    }
    int n = win::recv(socket, buffer, size, 0);
    // Readiness can be gone by the time of the read, so this goes back to waiting instead of
    // failing.
    if (n == win::SOCKET_ERROR && win::WSAGetLastError() == win::WSAEWOULDBLOCK) continue;
    return n;
  }
}

bool ReadHttpLine(char* buffer, int capacity, SOCKET socket) {
  bool receive_failed = false;
  return ReadLine(buffer, capacity, socket, &receive_failed);
}

void CloseSocket(CTransferSession* s) {
  // The exchange hands the socket to one caller only. If an abort and the transfer close at the
  // same moment, the second finds INVALID_SOCKET and does nothing, so a repeated call does no harm
  // either.
  SOCKET socket = s->socket.exchange(win::INVALID_SOCKET);
  if (socket != win::INVALID_SOCKET) win::closesocket(socket);
}

bool LoadSspi() {
  // Runs once per process, and a failure is remembered as well: later calls return false without
  // trying again. The library stays loaded because the stored pointers lead into it.
  std::call_once(g_sspi_once, [] {
    win::HMODULE library = win::LoadLibraryW(u"secur32.dll");
    if (!library) library = win::LoadLibraryW(u"security.dll");
    if (!library) return;
    g_sspi.free_credentials =
        reinterpret_cast<win::FreeCredentialsHandleFn>(win::GetProcAddress(library, "FreeCredentialsHandle"));
    g_sspi.delete_context =
        reinterpret_cast<win::DeleteSecurityContextFn>(win::GetProcAddress(library, "DeleteSecurityContext"));
    g_sspi.initialize = reinterpret_cast<win::InitializeSecurityContextAFn>(
        win::GetProcAddress(library, "InitializeSecurityContextA"));
    g_sspi.acquire =
        reinterpret_cast<win::AcquireCredentialsHandleAFn>(win::GetProcAddress(library, "AcquireCredentialsHandleA"));
    // A missing entry point makes the whole set unusable, so callers need only the one flag.
    g_sspi.loaded = g_sspi.free_credentials && g_sspi.delete_context && g_sspi.initialize && g_sspi.acquire;
  });
  return g_sspi.loaded;
}

// The target is created only after the request succeeded, so a refused or failed request leaves an
// existing file alone. Once the file has been created, a failure deletes it, so no partial
// download remains.
DWORD HttpDownload(CTransferSession* s, DWORD mode, const WCHAR* host, const WCHAR* folder, const WCHAR* file,
                   const WCHAR* user, const WCHAR* password, const WCHAR* target, const WCHAR* proxy_host,
                   DWORD proxy_port, const WCHAR* proxy_user, const WCHAR* proxy_password) {
  HttpReply reply;
  DWORD result = RequestHttp(s, mode, host, folder, file, user, password, proxy_host, proxy_port, proxy_user,
                             proxy_password, &reply);
  if (result != kRunDone) return result;
  HANDLE out = CreateFileWithDirs(target, win::GENERIC_WRITE, 0, win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL);
  if (out == win::INVALID_HANDLE_VALUE) {
    CloseSocket(s);
    return kRunWriteFailed;
  }
  // How far the body may go: its Content-Length, the item's size, or the
  // session's limit when neither is known.
  std::uint64_t limit = s->download_limit;
  if (reply.has_content_length) limit = reply.content_length;
  // The smaller bound wins: with a Content-Length of 5000 and an expected size of 4000, the limit
  // is 4000. A negative expected size means unknown.
  if (s->expected_size >= 0) limit = std::min<std::uint64_t>(limit, static_cast<std::uint32_t>(s->expected_size));
  std::uint64_t count = 0;
  ReportProgress(s, 0, s->expected_size);
  for (;;) {
    int n = ReceiveSome(SocketOf(s), reinterpret_cast<char*>(s->receive_buffer), sizeof(s->receive_buffer),
                        g_wait_seconds.load());
    if (n == 0) {
      // The server's end: a body short of its Content-Length broke off.
      if (reply.has_content_length && count < reply.content_length) result = kRunReceiveFailed;
      break;
    }
    if (n < 0) {
      result = kRunReceiveFailed;
      break;
    }
    count += static_cast<std::uint32_t>(n);
    // Checked before the write, so bytes beyond the limit do not reach the file.
    if (count > limit) {
      result = kRunDamaged;
      break;
    }
    DWORD written = 0;
    if (!win::WriteFile(out, s->receive_buffer, static_cast<DWORD>(n), &written, nullptr) ||
        written != static_cast<DWORD>(n)) {
      result = kRunWriteFailed;
      break;
    }
    // A true return from the progress report ends the transfer as aborted.
    if (ReportProgress(s, static_cast<std::uint32_t>(count), s->expected_size)) {
      result = kRunAborted;
      break;
    }
  }
  // Closed before the delete below, which an open handle can block on Windows.
  win::CloseHandle(out);
  CloseSocket(s);
  result = Aborted(s, result);
  if (result != kRunDone) DeleteFileRetry(target);
  return result;
}

const WCHAR kDeviceNetworkFile[] = u"%ORVEX_PARTNER_DEVICE%\\settings\\network.ini";

namespace {

// A leading "http://" of any case goes.
std::u16string WithoutHttp(std::u16string text) {
  if (text.size() >= 7 && win::EqualIgnoreCase(std::u16string_view(text).substr(0, 7), u"http://")) text.erase(0, 7);
  return text;
}

}  // namespace

// Reads the proxy from the device's settings file. kDisabled is kept apart from kNotFound because
// DetectSetupProxy goes on to the Internet Settings only for the latter. Host and port are written
// only with kFound.
ProxyFound DetectDeviceProxy(WCHAR* host, int capacity, DWORD* port) {
  WCHAR path[1024];
  DWORD n = win::ExpandEnvironmentStringsW(kDeviceNetworkFile, path, 1024);
  // A result above 1024 means the path did not fit. An undefined variable is left unexpanded, so
  // the path still begins with '%'.
  if (n == 0 || n > 1024 || path[0] == u'%') return ProxyFound::kNotFound;
  if (win::GetFileAttributesW(path) == win::INVALID_FILE_ATTRIBUTES) return ProxyFound::kNotFound;
  // A missing EnableProxy reads as 0 and so counts as disabled.
  if (win::GetPrivateProfileIntW(u"PROXY", u"EnableProxy", 0, path) == 0) return ProxyFound::kDisabled;
  WCHAR server[128];
  win::GetPrivateProfileStringW(u"PROXY", u"Http_Proxy_Server", u"", server, 128, path);
  const DWORD server_port = win::GetPrivateProfileIntW(u"PROXY", u"Http_Proxy_Port", 0, path);
  std::u16string name = WithoutHttp(server);
  if (name.empty() || server_port == 0) return ProxyFound::kNotFound;
  CopyString(host, name.c_str(), capacity);
  *port = server_port;
  return ProxyFound::kFound;
}

ProxyFound DetectIeProxy(WCHAR* host, int capacity, DWORD* port) {
  win::HKEY key = 0;
  if (win::RegOpenKeyExW(win::HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                         win::KEY_READ, &key) != 0)
    return ProxyFound::kNotFound;
  DWORD enabled = 0;
  WCHAR server[1024] = {};
  // The server text is read only if the proxy is switched on; a missing value in either place
  // means not found.
  const bool found = ReadRegistryDword(key, u"ProxyEnable", &enabled) && enabled &&
                     ReadRegistryString(key, u"ProxyServer", server, 1024);
  win::RegCloseKey(key);
  if (!found) return ProxyFound::kNotFound;
  std::u16string text(server);
  // The value may list one proxy per protocol. "http=proxy:3128;ftp=other:21" is cut to
  // "proxy:3128", then split into the host "proxy" and the port 3128.
  if (std::size_t at = text.find(u"http="); at != std::u16string::npos) {
    text = text.substr(at + 5);
    text = text.substr(0, text.find(u';'));
  }
  text = WithoutHttp(text);
  DWORD number = 0;
  if (std::size_t colon = text.find(u':'); colon != std::u16string::npos) {
    // Stops at the first character that is not a digit, so "proxy:8080/" still gives 8080; without
    // a colon the port is 0.
    for (std::size_t i = colon + 1; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i)
      number = number * 10 + (text[i] - u'0');
    text.resize(colon);
  }
  CopyString(host, text.c_str(), capacity);
  *port = number;
  return ProxyFound::kFound;
}

// The device's file goes first. If it disables the proxy, the host is emptied and the Internet
// Settings are not asked; if neither source has a proxy, host and port keep what the caller put
// there.
void DetectSetupProxy(WCHAR* host, int capacity, DWORD* port) {
  ProxyFound device = DetectDeviceProxy(host, capacity, port);
  if (device == ProxyFound::kNotFound) DetectIeProxy(host, capacity, port);
  else if (device == ProxyFound::kDisabled && capacity > 0) host[0] = 0;
}

}  // namespace orvex::fetch
